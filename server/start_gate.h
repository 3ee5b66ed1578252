#pragma once
// Where the server's loops meet before they serve: each sets itself up on
// its own thread and arrives with the outcome. They go on together once all
// have arrived set up; the first failure turns every one back, so either all
// loops serve or none does.

#include <condition_variable>
#include <mutex>

#include "common/error.h"

namespace peerlet::server {

class StartGate {
 public:
  explicit StartGate(unsigned loops) : waiting_(loops) {}
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;

  // Arrives with the loop's set-up outcome and waits for the others. True
  // when every loop was set up: serve. False once any failed, at once.
  bool pass(Error setUp);

  // A loop that cannot come (its thread could not be started): turns every
  // loop back.
  void fail(Error why);

  // The first failure; empty when every loop passed.
  Error failure();

 private:
  void failLocked(Error why);

  std::mutex lock_;
  std::condition_variable changed_;
  unsigned waiting_;  // loops that have not arrived yet
  Error failure_;
};

}  // namespace peerlet::server
