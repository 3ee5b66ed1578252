/*
 * Stores request header values by position: a name is looked up in kKeptHeaders, and its index
 * selects the matching value and presence flag.
 */
#include "http/request.h"

#include <strings.h>

#include "common/kept_capacity.h"

namespace peerlet::http {
namespace {

int keptIndex(std::string_view name) {
  for (std::size_t i = 0; i < kKeptHeaders.size(); ++i) {
    const std::string_view kept = kKeptHeaders[i];
    // Equal sizes come first, since strncasecmp compares only name.size() bytes: "X-Real" would
    // otherwise match "X-Real-Ip".
    if (kept.size() == name.size() && strncasecmp(kept.data(), name.data(), name.size()) == 0) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

std::string_view HeaderSet::get(std::string_view name) const {
  const int i = keptIndex(name);
  if (i < 0 || !present_[i]) return {};
  return values_[i];
}

void HeaderSet::add(std::string_view name, std::string_view value) {
  const int i = keptIndex(name);
  // The flag decides, not the text, so an empty first value still blocks later ones.
  if (i < 0 || present_[i]) return;
  present_[i] = true;
  values_[i].assign(value);
}

void HeaderSet::clear(std::size_t keptCapacity) {
  for (std::size_t i = 0; i < values_.size(); ++i) {
    present_[i] = false;
    clearKeeping(values_[i], keptCapacity);
  }
}

std::size_t HeaderSet::size() const {
  std::size_t n = 0;
  for (const std::string& value : values_) n += value.size();
  return n;
}

}  // namespace peerlet::http
