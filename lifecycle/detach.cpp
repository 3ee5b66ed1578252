/*
 * Picks this process's role from its environment: a marker of exactly "1" finishes the detachment,
 * while a missing or different one launches the background instance.
 */
#include "lifecycle/detach.h"

#include <cstdlib>
#include <string_view>

#include "lifecycle/background_instance.h"
#include "lifecycle/launching_instance.h"

namespace peerlet::lifecycle {

Result<Detached> detachToBackground(const DetachSettings& settings) {
  const char* marker = std::getenv(kBackgroundInstanceMarker);
  if (marker != nullptr && std::string_view(marker) == "1") return finishDetachInBackground();
  return launchBackgroundInstance(settings);
}

}  // namespace peerlet::lifecycle
