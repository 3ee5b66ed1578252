#include "log/service_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "common/owned_fd.h"
#include "common/per_second_text.h"
#include "common/retry.h"
#include "log/line_lock.h"

namespace peerlet::log {
namespace {

LineLock outputLock;
using Guard = std::lock_guard<LineLock>;

// Guarded by outputLock. The log owns outputFd once setOutput handed it over.
int outputFd = STDERR_FILENO;
bool ownsOutput = false;
// The last write stopped inside a line: the next one starts with a line feed.
bool midLine = false;

// Each thread's lines not yet written: its batch, or the one line being
// written. Reused, so logging allocates only while it grows past its largest.
struct ThreadLog {
  std::string pending;
  bool batching = false;
};

ThreadLog& threadLog() {
  thread_local ThreadLog state;
  return state;
}

// One write(2), retried on EINTR: the bytes written, or -1.
ssize_t writeOnce(std::string_view data) {
  return retryOnEintr([&] { return ::write(outputFd, data.data(), data.size()); });
}

// Takes the output away under the lock; the descriptor to close, or -1.
// Takes the output away from the log. What the log owned is closed once the
// caller lets go of it, outside the lock.
OwnedFd detachOutputLocked() {
  OwnedFd owned(ownsOutput ? outputFd : -1);
  outputFd = -1;
  ownsOutput = false;
  return owned;
}

// Writes whole lines. A short write is followed by the rest; when the rest
// cannot be written either, the cut is remembered and closed by a line feed
// ahead of the next write that succeeds.
void writeLocked(std::string_view lines) {
  if (outputFd < 0 || lines.empty()) return;
  if (midLine) {
    if (writeOnce("\n") != 1) return;  // still failing: this text is lost too
    midLine = false;
  }
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = writeOnce(lines.substr(written));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written > 0 && written < lines.size()) midLine = lines[written - 1] != '\n';
}

void appendLine(std::string& out, std::initializer_list<std::string_view> pieces) {
  out.append(localTimestamp(static_cast<long>(::time(nullptr))));
  out.push_back(' ');
  for (std::string_view piece : pieces) out.append(piece);
  if (out.back() != '\n') out.push_back('\n');
}

void writePending(ThreadLog& self) {
  if (self.pending.empty()) return;
  {
    Guard guard(outputLock);
    writeLocked(self.pending);
  }
  self.pending.clear();
}

}  // namespace

void setOutput(int fd) {
  OwnedFd previous;
  Guard guard(outputLock);
  previous = detachOutputLocked();
  outputFd = fd;
  ownsOutput = true;
  midLine = false;
}

void closeOutput() {
  OwnedFd output;
  Guard guard(outputLock);
  output = detachOutputLocked();
}

void closeOutputAfter(std::string_view lastMessage) {
  ThreadLog& self = threadLog();
  appendLine(self.pending, {lastMessage});
  OwnedFd output;
  {
    Guard guard(outputLock);
    writeLocked(self.pending);
    output = detachOutputLocked();
  }
  self.pending.clear();
}

void print(std::initializer_list<std::string_view> pieces) {
  ThreadLog& self = threadLog();
  appendLine(self.pending, pieces);
  if (!self.batching || self.pending.size() >= kBatchLimit) writePending(self);
}

void printNow(std::initializer_list<std::string_view> pieces) {
  ThreadLog& self = threadLog();
  appendLine(self.pending, pieces);
  writePending(self);
}

void fatal(std::initializer_list<std::string_view> pieces) {
  printNow(pieces);
  ::_exit(1);
}

BatchScope::BatchScope() {
  threadLog().batching = true;
}

BatchScope::~BatchScope() {
  ThreadLog& self = threadLog();
  writePending(self);
  self.batching = false;
}

void flushBatch() {
  writePending(threadLog());
}

std::string_view localTimestamp(long seconds) {
  thread_local PerSecondText<19> stamp;
  return stamp.get(seconds, [](long second, char* text) {
    const time_t t = static_cast<time_t>(second);
    tm local{};
    if (::localtime_r(&t, &local) == nullptr ||
        std::strftime(text, 20, "%Y/%m/%d %H:%M:%S", &local) != 19) {
      // Out-of-range clocks still give a well-formed stamp.
      std::snprintf(text, 20, "0000/00/00 00:00:00");
    }
  });
}

}  // namespace peerlet::log
