// The service log meets a rotation between any two of its system calls:
// the file copied and emptied, or renamed, while a batch is written whole,
// while a write is cut short inside a line, and while the disk has room for
// only some of a batch's lines. The moments are reached through the log's
// calls themselves (support/log_calls.h), so no timing is involved. Every
// file the lines end up in (each copy, each renamed file, the live one)
// must hold whole lines of the log's form only: no fragment, no zero byte,
// no line twice; and a line logged once there is room again is written.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/owned_fd.h"
#include "log/service_log.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/log_calls.h"
#include "support/log_lines.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;

enum class Rotation { CopyThenTruncate, Rename };

// A file the log's lines ended up in: a copy a rotation took, or a file the
// log wrote (the live one, or one renamed while the log had it open).
struct LogText {
  std::string text;
  bool copy;
};

// Rotates the log at `path` as logrotate's two ways do, and keeps what each
// rotation took: a copy's text, or the name the file was renamed to (the
// log's descriptor follows the renamed file, so it is read at the end).
class Rotator {
 public:
  Rotator(std::string path, Rotation how) : path_(std::move(path)), how_(how) {}
  void rotate() {
    if (how_ == Rotation::CopyThenTruncate) {
      copies_.push_back(readFile(path_));
      EXPECT_EQ(::truncate(path_.c_str(), 0), 0) << std::strerror(errno);
    } else {
      const std::string renamed = path_ + "." + std::to_string(renamed_.size() + 1);
      EXPECT_EQ(::rename(path_.c_str(), renamed.c_str()), 0) << std::strerror(errno);
      renamed_.push_back(renamed);
      EXPECT_TRUE(writeWholeFile(path_, ""));
    }
  }
  // Every text the log's lines are in now, the live file's last.
  std::vector<LogText> texts() const {
    std::vector<LogText> all;
    for (const std::string& copy : copies_) all.push_back({copy, true});
    for (const std::string& name : renamed_) all.push_back({readFile(name), false});
    all.push_back({readFile(path_), false});
    return all;
  }

 private:
  std::string path_;
  Rotation how_;
  std::vector<std::string> copies_;
  std::vector<std::string> renamed_;
};

// What is wrong with `texts` as files of whole lines "<stamp> <message>\n"
// whose messages match `message`, each message at most once; "" when
// nothing is. `counts` gets how often each message was found. Where a write
// is cut, a copy taken in the moment between the cut and the log taking the
// cut line's start back out ends with that start: the copy is a snapshot
// the log cannot reach. Only there, at a copy's end, may it stand.
std::string wrongLines(const std::vector<LogText>& texts, const std::regex& message,
                       std::map<std::string, int>* counts, bool writesCut) {
  static const std::regex stamped(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*))");
  for (std::size_t f = 0; f < texts.size(); ++f) {
    std::string text = texts[f].text;
    if (texts[f].copy && writesCut) text.erase(text.rfind('\n') + 1);
    const std::string where = "file " + std::to_string(f) + ": ";
    if (text.find('\0') != std::string::npos) {
      return where + "a zero byte at " + std::to_string(text.find('\0'));
    }
    if (!text.empty() && text.back() != '\n') return where + "ends inside a line";
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_match(line, m, stamped) || !std::regex_match(m[1].str(), message)) {
        return where + "not a whole line: \"" + line + "\"";
      }
      if (++(*counts)[m[1].str()] > 1) return where + "written twice: " + line;
    }
  }
  return "";
}

// How the calls of one run go, besides the rotation.
struct Disk {
  const char* name;
  std::size_t cutBatchAt;  // the batch's write is cut after this many bytes (0: never)
  std::size_t room;        // a reservation past this many bytes fails with ENOSPC
  bool reserves;           // false: the file system refuses reservations
};

constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

class LogRotationTest : public ::testing::TestWithParam<Rotation> {
 protected:
  // One run: a line that leaves the file `roomInBlock` bytes short of a
  // block's end (so that the batch needs space of its own), then a batch of
  // three lines and one line more, with the file rotated before the log's
  // call number `rotateAt`. Returns how many calls the log made.
  std::size_t run(const Disk& disk, std::size_t rotateAt, std::size_t roomInBlock,
                  std::vector<LogText>* texts) {
    TempDir dir;
    const std::string path = dir.file("peerlet.log");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    log::setOutput(OwnedFd(fd));
    struct stat file;
    EXPECT_EQ(::fstat(fd, &file), 0);
    const auto block = static_cast<std::size_t>(file.st_blksize);
    log::print(std::string(block - roomInBlock - 21, 'p'));  // 20 bytes of stamp, 1 line feed
    Rotator rotator(path, GetParam());
    std::size_t calls = 0;
    {
      bool cut = false;
      LogCalls seam(fd, [&](LogCall& call) {
        if (call.index == rotateAt) rotator.rotate();
        if (call.name == std::string("write") && disk.cutBatchAt != 0 && !cut) {
          cut = true;  // the batch's write: the first since the seam began
          call.writeAtMost = disk.cutBatchAt;
        }
        if (call.name == std::string("fallocate")) {
          if (!disk.reserves) call.failWith = EOPNOTSUPP;
          if (call.bytes > disk.room) call.failWith = ENOSPC;
        }
      });
      std::thread loop([] {
        const log::BatchScope batch;
        for (const char* tag : {"batch-0", "batch-1", "batch-2"}) log::print(tag);
      });
      loop.join();
      log::print("next");
      calls = seam.count();
    }
    log::print("room-again");  // the disk has room again
    *texts = rotator.texts();
    log::closeOutput();
    return calls;
  }

  void checkEveryMoment(const Disk& disk, std::size_t roomInBlock) {
    std::vector<LogText> texts;
    const std::size_t calls = run(disk, kNoLimit, roomInBlock, &texts);
    for (std::size_t at = 0; at <= calls && !HasFailure(); ++at) {
      SCOPED_TRACE(std::string(disk.name) + ", rotated before call " + std::to_string(at) + " of " +
                   std::to_string(calls) + ", " + std::to_string(roomInBlock) +
                   " bytes left in the block");
      run(disk, at, roomInBlock, &texts);
      std::map<std::string, int> counts;
      EXPECT_EQ(wrongLines(texts, std::regex("p+|batch-\\d|next|room-again"), &counts,
                           disk.cutBatchAt != 0),
                "");
      EXPECT_EQ(counts["room-again"], 1) << "the first line once there is room";
      if (disk.cutBatchAt == 0 && disk.room == kNoLimit) {
        // Nothing was lost but what the copy could not take: lines written
        // between a copy and its truncation.
        EXPECT_GE(counts["batch-0"] + counts["batch-1"] + counts["batch-2"] + counts["next"],
                  GetParam() == Rotation::Rename ? 4 : 0);
      }
    }
  }
};

constexpr std::size_t kLine = 28;  // a stamp, a space, "batch-N", a line feed

TEST_P(LogRotationTest, KeepsWholeLinesWhenABatchIsWrittenWhole) {
  for (const std::size_t room : {std::size_t{200}, std::size_t{10}, std::size_t{0}}) {
    checkEveryMoment({"whole", 0, kNoLimit, true}, room);
  }
}

// The batch's write is cut at every byte (space taken by another process
// after the reservation, or a file system that reserves nothing): the cut
// line's start is taken back out, never finished later in a file that was
// emptied meanwhile, and never taken back out of one that was emptied.
TEST_P(LogRotationTest, KeepsWholeLinesWhenAWriteIsCutAtAnyByte) {
  for (const bool reserves : {true, false}) {
    for (std::size_t at = 1; at < 3 * kLine && !HasFailure(); ++at) {
      checkEveryMoment({reserves ? "cut, reserved" : "cut, unreserved", at, kNoLimit, reserves},
                       10);
    }
  }
}

// A full disk: room for no line, one, two or all three of the batch.
TEST_P(LogRotationTest, KeepsWholeLinesWhenTheDiskHasRoomForSomeLines) {
  for (std::size_t lines = 0; lines <= 3 && !HasFailure(); ++lines) {
    checkEveryMoment({"full disk", 0, lines * kLine, true}, 10);
  }
}

INSTANTIATE_TEST_SUITE_P(Rotations, LogRotationTest,
                         ::testing::Values(Rotation::CopyThenTruncate, Rotation::Rename),
                         [](const auto& p) {
                           return p.param == Rotation::Rename ? "Rename" : "CopyThenTruncate";
                         });

// The same in the server, on its loop's batches (once per backend): a turn's
// lines, its write cut inside a line or not, meet a rotation between any two
// of the log's calls while clients are answered.
TEST(LogRotationServerTest, KeepsWholeLinesOfServedRequestsAtEveryMoment) {
  for (const std::size_t cut : {std::size_t{0}, std::size_t{5}, std::size_t{40}}) {
    std::size_t calls = kNoLimit;
    for (std::size_t at = 0; at <= calls && !::testing::Test::HasFailure(); ++at) {
      SCOPED_TRACE("cut at " + std::to_string(cut) + ", rotated before call " + std::to_string(at));
      InProcessServer server;
      ASSERT_TRUE(server.ok()) << server.error();
      std::string error;
      const int conn = connectTo(server.host(), server.port(), &error);
      ASSERT_GE(conn, 0) << error;
      const OwnedFd owned(conn);
      ResponseReader reader(conn);
      auto ask = [&](const std::vector<std::string>& tags) {
        std::string requests;
        for (const std::string& tag : tags) {
          requests += "GET / HTTP/1.1\r\nHost: peerlet\r\nX-Real-Ip: " + tag + "\r\n\r\n";
        }
        if (!sendAll(conn, requests)) return false;
        bool all = true;
        for (const std::string& tag : tags) all = reader.next().body == tag + "\n" && all;
        return all;
      };
      ASSERT_TRUE(ask({"first"}));
      const int fd = descriptorOpenOn(server.logPath());
      ASSERT_GE(fd, 0);
      Rotator rotator(server.logPath(), Rotation::CopyThenTruncate);
      {
        bool cutDone = false;
        LogCalls seam(fd, [&](LogCall& call) {
          if (call.index == at) rotator.rotate();
          if (call.name == std::string("write") && cut != 0 && !cutDone) {
            cutDone = true;
            call.writeAtMost = cut;
          }
        });
        ASSERT_TRUE(ask({"b-0", "b-1", "b-2"}));
        ASSERT_TRUE(ask({"next"}));
        if (calls == kNoLimit) calls = seam.count();  // the first run: undisturbed
      }
      ASSERT_TRUE(ask({"last"}));
      std::map<std::string, int> counts;
      EXPECT_EQ(
          wrongLines(rotator.texts(), std::regex("Handled request from (first|b-\\d|next|last)"),
                     &counts, cut != 0),
          "");
      EXPECT_EQ(counts["Handled request from last"], 1);
    }
  }
}

}  // namespace
}  // namespace peerlet::test
