#include "log/service_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "common/owned_fd.h"
#include "common/per_second_text.h"
#include "common/retry.h"
#include "log/line_lock.h"

namespace peerlet::log {
namespace {

LineLock outputLock;
using Guard = std::lock_guard<LineLock>;

// Guarded by outputLock. The output is standard error, which the log never
// closes, until setOutput hands it a descriptor to own; -1 once closed.
OwnedFd ownedOutput;
int outputFd = STDERR_FILENO;
// The output ends with the start of a line that could not be taken back: the
// next write starts with a line feed.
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

// Takes the output away from the log. What the log owned is closed once the
// caller lets go of it, outside the lock.
OwnedFd detachOutputLocked() {
  outputFd = -1;
  return std::move(ownedOutput);
}

// Takes the last `length` bytes the log wrote, the start of a line whose rest
// could not be written, back out of the output. True when the output no
// longer ends with them; false when they stay (a pipe or terminal passed
// them on, or the truncation failed).
//
// The service is the file's only writer, and it writes under the log's lock,
// but a rotation by copy and truncation (logrotate's copytruncate) may empty
// the file at any moment. ftruncate to a size larger than the file has then
// would extend it with zero bytes, which is worse than the fragment, and no
// call truncates a file only while it has a given size. So the check comes
// right before the truncation: the file must still end exactly where the
// log's own last write ended, which the descriptor's offset tells (an
// appending write leaves it at the end of what it wrote, and no other
// handle moves it). A file that is shorter was rotated: the fragment went
// with the copy, and the new file is left alone. One that is longer was
// written through another handle (standard output): the fragment is no
// longer the end, and truncating would take that text too. Only a rotation
// in the one system call between the check and the truncation would still
// be extended; copytruncate itself loses whatever is written between its
// copy and its truncation, a far wider window.
bool takeBackCutLine(std::size_t length) {
  const off_t end = ::lseek(outputFd, 0, SEEK_CUR);
  struct stat file;
  if (end < 0 || ::fstat(outputFd, &file) != 0 || !S_ISREG(file.st_mode)) return false;
  if (file.st_size != end) return true;
  const off_t lineStart = end - static_cast<off_t>(length);
  return retryOnEintr([&] { return ::ftruncate(outputFd, lineStart); }) == 0;
}

// Writes whole lines. A short write is followed by the rest; when the rest
// cannot be written, the lines not begun are lost whole, and the start of
// the line that was cut is taken back out of the file. Where it cannot be,
// the cut is remembered and closed by a line feed ahead of the next write
// that succeeds.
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
  if (written == 0 || written == lines.size()) return;
  const std::size_t lastFeed = lines.rfind('\n', written - 1);
  const std::size_t cut = lastFeed == std::string_view::npos ? written : written - lastFeed - 1;
  if (cut > 0) midLine = !takeBackCutLine(cut);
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

void setOutput(OwnedFd fd) {
  OwnedFd previous;
  Guard guard(outputLock);
  previous = detachOutputLocked();
  ownedOutput = std::move(fd);
  outputFd = ownedOutput.get();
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
