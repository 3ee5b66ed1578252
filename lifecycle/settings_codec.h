#pragma once
// The settings the launching instance hands to the background instance over
// the pipe on its standard input.
//
// The encoding is versioned and self-delimiting, so the background instance
// can tell a complete hand-over from one cut short:
//
//   peerlet-handover 1\n
//   pid-file <length>:<absolute path>\n
//   umask <length>:<octal mask>\n
//   end\n
//
// Values carry their length, so a path may hold any byte but NUL (newlines
// included). Nothing may follow "end\n".

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace peerlet::lifecycle {

struct HandOverSettings {
  std::string pidFilePath;  // absolute, as the launching instance resolved it
  mode_t fileCreationMask = 0;
};

// More than this is never a hand-over; the reader stops there.
inline constexpr std::size_t kMaxHandOverBytes = 65536;

std::string encodeHandOverSettings(const HandOverSettings& settings);

// Accepts exactly one complete encoding. Input that stops early is reported
// as ended early; anything else that does not fit is reported as malformed,
// with the byte offset where it went wrong.
Result<HandOverSettings> decodeHandOverSettings(std::string_view bytes);

}  // namespace peerlet::lifecycle
