#pragma once
// Starting a thread with the failure as a value: std::thread throws when the
// system refuses a thread (std::system_error) or there is no memory for its
// state (std::bad_alloc).

#include <cerrno>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "common/result.h"

namespace peerlet {

// The thread running `run(args...)`, or "pthread_create: <reason>".
template <class Function, class... Args>
Result<std::thread> startThread(Function&& run, Args&&... args) {
  try {
    return std::thread(std::forward<Function>(run), std::forward<Args>(args)...);
  } catch (const std::system_error& e) {
    return systemError("pthread_create", e.code().value());
  } catch (const std::bad_alloc&) {
    return systemError("pthread_create", ENOMEM);
  }
}

}  // namespace peerlet
