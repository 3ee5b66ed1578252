#pragma once
// The process-wide service log. Each line is the local date and time
// ("YYYY/MM/DD HH:MM:SS "), the message, and a line feed unless the message
// already ends with one. Lines go out whole under the log's lock, so lines
// from different threads never interleave. Failing writes are ignored: the
// line is lost and the service goes on.
//
// A file is written only whole lines at a time, and each write is made so
// that the system does not cut it short: only the lines that fit under the
// process's file-size limit go out, and their disk space is reserved before
// they are written, so a full disk refuses lines before a byte of them is
// written. Lines that do not fit are lost whole; the next that fits goes on
// normally. The kernel appends each write whole, so a rotation (copy then
// truncate, rename) never meets a line half written. A write cut anyway (a
// limit lowered meanwhile, space taken by another process after the
// reservation) is not followed by its rest: the start of the cut line is
// taken back out of the file. Where it cannot be (the truncation fails), and
// on outputs that pass bytes on at once (a pipe, a terminal: a short write
// there is followed by its rest), the next write that succeeds begins with a
// line feed: the line is visibly cut off and never runs into the next.
//
// Batching: a thread that runs an event loop collects the lines of one loop
// turn and writes them in one write(2). While a BatchScope lives on a thread,
// print() on that thread appends to the thread's batch; the batch goes out
// when flushBatch() is called, when it grows past kBatchLimit, and when the
// scope ends. The loop must call flushBatch() before it hands any reply of
// the turn to the kernel, so the line of every answered request is in the
// file before its answer leaves. Threads without a scope (the entry thread,
// tests, the fuzzer) write each line at once. A thread whose flush finds the
// output busy hands its lines to the next holder, which writes them with
// others' in one write(2); the flush still returns only once they are out.

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "common/owned_fd.h"

namespace peerlet::log {

// Makes `fd` the log's output (standard error until then): the log owns it
// from here on, and closeOutput, closeOutputAfter or the next setOutput
// closes it.
void setOutput(OwnedFd fd);

// Drops every later line and closes the output if setOutput handed one over;
// standard error, the output before that, is never closed. The descriptor is
// detached under the lock before it is closed, so a line racing with the
// close can never land on a descriptor number that was reused meanwhile.
void closeOutput();

// Writes one last line, then closes the output as closeOutput does, both in
// one hold of the lock: no other thread's line can follow it.
void closeOutputAfter(std::string_view lastMessage);

// Writes one line whose message is the concatenation of `pieces`, or adds it
// to the calling thread's batch while the thread has one.
void print(std::initializer_list<std::string_view> pieces);
inline void print(std::string_view message) {
  print({message});
}

// Writes the calling thread's batch, if any, and this line at once, in one
// write: for lines whose order against other threads' lines matters.
void printNow(std::initializer_list<std::string_view> pieces);

// Writes the line (after the calling thread's batch), then ends the process
// at once with status 1: no stop sequence, no destructors, no flushing of
// anything else.
[[noreturn]] void fatal(std::initializer_list<std::string_view> pieces);
[[noreturn]] inline void fatal(std::string_view message) {
  fatal({message});
}

// A batch past this many bytes is written at once, so it never grows without
// limit however much one loop turn logs.
inline constexpr std::size_t kBatchLimit = 64 * 1024;

// Turns batching on for the calling thread for the scope's lifetime; the
// destructor writes what is left. Scopes do not nest.
class BatchScope {
 public:
  BatchScope();
  ~BatchScope();
  BatchScope(const BatchScope&) = delete;
  BatchScope& operator=(const BatchScope&) = delete;
};

// Writes the calling thread's batch in one write(2), if it holds anything.
void flushBatch();

// The local-time stamp of `seconds` as "YYYY/MM/DD HH:MM:SS" (19 bytes).
// Formatted once per second per thread; the view stays valid until the
// calling thread's next call.
std::string_view localTimestamp(long seconds);

}  // namespace peerlet::log
