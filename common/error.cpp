/*
 * Turns an errno value into an Error, building its text in place.
 */
#include "common/error.h"

#include <cstring>

namespace peerlet {

Error systemError(std::string what, int errnum) {
  what += ": ";
  what += std::strerror(errnum);
  return Error{std::move(what), errnum};
}

}  // namespace peerlet
