#include "log/service_log.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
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

// How many of the first `written` bytes of `lines` belong to a line that
// they do not hold whole: the bytes after the last line feed among them.
std::size_t cutLength(std::string_view lines, std::size_t written) {
  const std::size_t lastFeed = lines.rfind('\n', written - 1);
  return lastFeed == std::string_view::npos ? written : written - lastFeed - 1;
}

// The longest start of `lines` that is whole lines and at most `room` bytes.
std::string_view wholeLinesWithin(std::string_view lines, std::size_t room) {
  if (lines.size() <= room) return lines;
  if (room == 0) return {};
  const std::size_t lastFeed = lines.rfind('\n', room - 1);
  return lastFeed == std::string_view::npos ? std::string_view{} : lines.substr(0, lastFeed + 1);
}

// The bytes a file of `size` bytes may still grow by under the process's
// file-size limit. The limit is read again only when it would hold a line
// back, or after a write it cut: another process may raise or lower it at
// any time (prlimit), and a write past a lowered one is merely cut short.
rlim_t cachedSizeLimit = RLIM_INFINITY;  // guarded by outputLock

std::size_t roomUnderSizeLimit(off_t size, std::size_t wanted, bool reread) {
  auto room = [&] {
    if (cachedSizeLimit == RLIM_INFINITY) return static_cast<std::size_t>(-1);
    const auto limit = static_cast<unsigned long long>(cachedSizeLimit);
    const auto used = static_cast<unsigned long long>(size);
    return limit > used ? static_cast<std::size_t>(limit - used) : std::size_t{0};
  };
  if (!reread && room() >= wanted) return room();
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0) cachedSizeLimit = limit.rlim_cur;
  return room();
}

// False once the output's file system refused a reservation: from then on
// the log writes without one, and a full disk cuts writes as it will.
bool reservable = true;  // guarded by outputLock
off_t blockSize = 4096;  // the output file's, guarded by outputLock

// Space is reserved ahead, this much past the end at a time, so that the
// reservation costs one call per this many bytes of lines rather than one
// per block. Reserved space past the end counts as used on the disk; a
// truncation gives it back. Where the disk no longer has it, each write
// reserves what it needs.
constexpr off_t kReserveAhead = 1024 * 1024;
// Guarded by outputLock: the file's end after the log's last write (-1:
// not known), and the end of the space reserved, which holds while the file
// still ends where the log left it (a truncation frees what was reserved).
off_t expectedEnd = -1;
off_t reservedTo = 0;

// Reserves the disk space of the whole lines `lines` before they are written
// at `size`, the file's end, so that a full disk refuses them before a byte
// is written instead of cutting the write inside a line. A reservation keeps
// the file's size: nothing of it can be read until a write fills it. The
// block `size` falls in is already the file's, so lines that end inside it
// need none. Where the disk has room for only some of the lines, the first
// half of them is tried, then the first half of that, down to the first
// line; the rest are lost whole. Returns the lines to write, empty when not
// even the first fits.
std::string_view reserveWholeLines(std::string_view lines, off_t size, std::size_t room) {
  if (size != expectedEnd) reservedTo = 0;
  const auto length = [&] { return static_cast<off_t>(lines.size()); };
  const bool insideLastBlock = size % blockSize != 0 && size % blockSize + length() <= blockSize;
  if (!reservable || insideLastBlock || size + length() <= reservedTo) return lines;
  off_t ahead = std::max(length(), static_cast<off_t>(std::min<std::size_t>(kReserveAhead, room)));
  while (!lines.empty()) {
    if (retryOnEintr([&] { return ::fallocate(outputFd, FALLOC_FL_KEEP_SIZE, size, ahead); }) ==
        0) {
      reservedTo = size + ahead;
      break;
    }
    if (errno != ENOSPC && errno != EDQUOT) {
      reservable = false;  // not supported here (or not for this file): write unreserved
      break;
    }
    if (ahead > length()) {
      ahead = length();  // no room ahead: only what these lines need
      continue;
    }
    const std::size_t firstFeed = lines.find('\n');
    if (firstFeed == std::string_view::npos || firstFeed + 1 >= lines.size()) {
      return {};  // a single line, and it does not fit
    }
    const std::size_t half = lines.rfind('\n', lines.size() / 2);
    lines = lines.substr(
        0, (half == std::string_view::npos ? firstFeed : std::max(half, firstFeed)) + 1);
    ahead = length();
  }
  return lines;
}

// Takes the last `length` bytes the log wrote, the start of a line whose rest
// could not be written, back out of the output. True when the output no
// longer ends with them; false when they stay (a pipe or terminal passed
// them on, or the truncation failed).
//
// The service is the file's only writer, and it writes under the log's lock,
// but a rotation by copy and truncation may empty the file at any moment.
// So the check comes right before the truncation: the file must still end
// exactly where the log's own last write ended, which the descriptor's
// offset tells (an appending write leaves it at the end of what it wrote,
// and no other handle moves it). A file that is shorter was rotated: the
// fragment went with the copy, and the new file is left alone. One that is
// longer was written through another handle: the fragment is no longer the
// end, and truncating would take that text too.
//
// No call truncates a file only while it has a given size, so a rotation
// between the check and the truncation is still possible: the truncation
// then extends the emptied file, and what it adds is a hole, which the file's
// own lines never are. A file that holds a hole below its end is cut back to
// where the hole starts, where the rotation left it; a rotation in between
// again is met by the next round.
bool takeBackCutLine(std::size_t length) {
  const off_t end = ::lseek(outputFd, 0, SEEK_CUR);
  struct stat file;
  if (end < 0 || ::fstat(outputFd, &file) != 0 || !S_ISREG(file.st_mode)) return false;
  if (file.st_size != end) return true;
  off_t target = end - static_cast<off_t>(length);
  for (int round = 0; round < 8; ++round) {
    if (retryOnEintr([&] { return ::ftruncate(outputFd, target); }) != 0) return false;
    const off_t hole = ::lseek(outputFd, 0, SEEK_HOLE);
    if (hole < 0 || hole >= target) return true;
    target = hole;
  }
  return true;
}

// Writes whole lines to a regular file whose end is at `size`: only those
// that fit under the file-size limit and on the disk go out, in one write,
// so the write is not cut short: the kernel appends it whole, or not at all,
// in one step that a rotation (a truncation, a rename) cannot come inside.
// Only a limit lowered meanwhile, or space taken by another process between
// the reservation and the write, still cuts it; then the start of the line
// that was cut is taken back out, and the rest is never written after it:
// the file may have been emptied since, and the rest would begin it.
void writeToFileLocked(std::string_view lines, off_t size) {
  const std::size_t room = roomUnderSizeLimit(size, lines.size(), false);
  const std::string_view fit = reserveWholeLines(wholeLinesWithin(lines, room), size, room);
  expectedEnd = -1;
  if (fit.empty()) return;
  const ssize_t n = writeOnce(fit);
  if (n >= 0 && static_cast<std::size_t>(n) == fit.size()) {
    expectedEnd = size + n;
    return;
  }
  roomUnderSizeLimit(size, lines.size(), true);  // the limit may have been lowered
  if (n <= 0) return;
  const std::size_t cut = cutLength(fit, static_cast<std::size_t>(n));
  if (cut > 0) midLine = !takeBackCutLine(cut);
}

// Writes whole lines to an output that is not a regular file (a pipe, a
// terminal). A short write is followed by the rest; when the rest cannot be
// written, the lines not begun are lost whole, and the line that was cut is
// closed by a line feed ahead of the next write that succeeds.
void writeToStreamLocked(std::string_view lines) {
  std::size_t written = 0;
  while (written < lines.size()) {
    const ssize_t n = writeOnce(lines.substr(written));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  if (written > 0 && written < lines.size() && cutLength(lines, written) > 0) midLine = true;
}

// The output's kind, learnt at its first write: a regular file, whose end
// each write looks up (a rotation may have moved it), or a stream.
enum class OutputKind { kUnknown, kFile, kStream };
OutputKind outputKind = OutputKind::kUnknown;  // guarded by outputLock

OutputKind kindOfOutput() {
  if (outputKind == OutputKind::kUnknown) {
    struct stat output;
    if (::fstat(outputFd, &output) != 0) return OutputKind::kStream;  // asked again next time
    outputKind = S_ISREG(output.st_mode) ? OutputKind::kFile : OutputKind::kStream;
    blockSize = output.st_blksize > 0 ? static_cast<off_t>(output.st_blksize) : 4096;
  }
  return outputKind;
}

void writeLocked(std::string_view lines) {
  if (outputFd < 0 || lines.empty()) return;
  const bool file = kindOfOutput() == OutputKind::kFile;
  // Where the log's last write ended (an appending write leaves the offset
  // there), read before the end is looked up, which moves it.
  const off_t lastEnd = file && midLine ? ::lseek(outputFd, 0, SEEK_CUR) : -1;
  off_t size = file ? ::lseek(outputFd, 0, SEEK_END) : -1;
  if (midLine) {
    // A cut line stayed at the end of the output. A file that no longer
    // ends there was rotated: the line went with the copy, and the new file
    // must begin with a line, not a line feed.
    if (!file || (lastEnd >= 0 && lastEnd == size)) {
      if (writeOnce("\n") != 1) return;  // still failing: this text is lost too
      if (file) ++size;
    }
    midLine = false;
  }
  if (size >= 0) {
    writeToFileLocked(lines, size);
  } else {
    writeToStreamLocked(lines);
  }
}

void appendLine(std::string& out, std::initializer_list<std::string_view> pieces) {
  out.append(localTimestamp(static_cast<long>(::time(nullptr))));
  out.push_back(' ');
  for (std::string_view piece : pieces) out.append(piece);
  if (out.back() != '\n') out.push_back('\n');
}

// Lines handed over by threads that found the output busy, in the order
// they came, for the next holder of the output to write in one go: with
// every loop flushing its lines before its sends, a busy output would
// otherwise cost each waiting loop a turn of its own at the lock and at the
// file. Tickets count the hand-overs: those up to `writtenTickets` are
// written.
LineLock handOverLock;             // held only to append to or take `handedOver`
std::string handedOver;            // guarded by handOverLock
std::uint64_t issuedTickets = 0;   // guarded by handOverLock
std::string beingWritten;          // guarded by outputLock
std::uint64_t writtenTickets = 0;  // guarded by outputLock

// A thread's hand-over may hold a whole batch; the buffers keep no more than
// a few batches' capacity between writes.
constexpr std::size_t kKeptHandOver = 4 * kBatchLimit;

std::uint64_t handOver(std::string& lines) {
  std::lock_guard<LineLock> guard(handOverLock);
  handedOver.append(lines);
  return ++issuedTickets;
}

// Writes what was handed over, ahead of the holder's own lines.
void writeHandedOverLocked() {
  std::uint64_t tickets;
  {
    std::lock_guard<LineLock> guard(handOverLock);
    if (issuedTickets == writtenTickets) return;
    handedOver.swap(beingWritten);
    tickets = issuedTickets;
  }
  writeLocked(beingWritten);
  writtenTickets = tickets;
  if (beingWritten.capacity() > kKeptHandOver) {
    std::string().swap(beingWritten);
  } else {
    beingWritten.clear();
  }
}

// Returns once the thread's lines are written (or lost to a failing output,
// as any line can be), so that what the caller sends next follows them.
void writePending(ThreadLog& self) {
  if (self.pending.empty()) return;
  if (outputLock.try_lock()) {
    Guard guard(outputLock, std::adopt_lock);
    writeHandedOverLocked();
    writeLocked(self.pending);
    self.pending.clear();
    return;
  }
  std::uint64_t ticket = 0;
  try {
    ticket = handOver(self.pending);
  } catch (const std::bad_alloc&) {
    // No memory to hand them over: written by this thread, as it waits anyway.
  }
  Guard guard(outputLock);
  if (ticket == 0) {
    writeHandedOverLocked();
    writeLocked(self.pending);
  } else if (writtenTickets < ticket) {
    // Not yet written by the holder before, with others'.
    writeHandedOverLocked();
  }
  self.pending.clear();
}

}  // namespace

void setOutput(OwnedFd fd) {
  OwnedFd previous;
  Guard guard(outputLock);
  writeHandedOverLocked();  // they were meant for the output they were handed to
  previous = detachOutputLocked();
  ownedOutput = std::move(fd);
  outputFd = ownedOutput.get();
  midLine = false;
  reservable = true;
  outputKind = OutputKind::kUnknown;
  expectedEnd = -1;
  rlimit limit{};
  cachedSizeLimit = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

void closeOutput() {
  OwnedFd output;
  Guard guard(outputLock);
  writeHandedOverLocked();
  output = detachOutputLocked();
}

void closeOutputAfter(std::string_view lastMessage) {
  ThreadLog& self = threadLog();
  appendLine(self.pending, {lastMessage});
  OwnedFd output;
  {
    Guard guard(outputLock);
    writeHandedOverLocked();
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
