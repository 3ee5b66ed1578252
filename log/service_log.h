#pragma once
// The process-wide service log. Each line is the local date and time
// ("YYYY/MM/DD HH:MM:SS "), the message, and a line feed unless the message
// already ends with one. A line goes out in a single write(2) under the log's
// lock, so lines from different threads never interleave. Failing writes are
// ignored: the line is lost and the service goes on.

#include <initializer_list>
#include <string_view>

namespace peerlet::log {

// Makes `fd` the log's output (standard error until then). The log does not
// own the descriptor until closeOutput is called.
void setOutput(int fd);

// Closes the current output and drops every later line. The descriptor is
// detached under the lock before it is closed, so a line racing with the
// close can never land on a descriptor number that was reused meanwhile.
void closeOutput();

// Writes one last line, then closes the output as closeOutput does, both in
// one hold of the lock: no other thread's line can follow it.
void closeOutputAfter(std::string_view lastMessage);

// Writes one line whose message is the concatenation of `pieces`.
void print(std::initializer_list<std::string_view> pieces);
inline void print(std::string_view message) {
  print({message});
}

// Writes the line, then ends the process at once with status 1: no stop
// sequence, no destructors, no flushing of anything else.
[[noreturn]] void fatal(std::initializer_list<std::string_view> pieces);
[[noreturn]] inline void fatal(std::string_view message) {
  fatal({message});
}

// The local-time stamp of `seconds` as "YYYY/MM/DD HH:MM:SS" (19 bytes).
// Formatted once per second per thread; the view stays valid until the
// calling thread's next call.
std::string_view localTimestamp(long seconds);

}  // namespace peerlet::log
