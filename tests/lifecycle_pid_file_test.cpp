#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "lifecycle/pid_file.h"
#include "support/files.h"

namespace peerlet::lifecycle {
namespace {

using test::fileExists;
using test::readFile;
using test::writeWholeFile;

// Each case works in a fresh directory, made the current one because the PID
// file's path is resolved against it.
class LifecyclePidFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
    ::umask(022);
  }
  void TearDown() override { ::chdir("/"); }

  std::string path() const { return dir_.file("peerlet.pid"); }

  // Whether a new open file description can take the lock right now.
  bool lockIsFree() const {
    const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  test::TempDir dir_;
};

TEST_F(LifecyclePidFileTest, CreatesLocksRecordsAndReleases) {
  OpenedPidFile opened = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_FALSE(opened.error) << opened.error.text;
  EXPECT_EQ(opened.file.path, path());
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(::fcntl(opened.file.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(lockIsFree());

  ASSERT_FALSE(recordPid(opened.file, 4321));
  EXPECT_EQ(readFile(path()), "4321");

  EXPECT_FALSE(releasePidFile(opened.file));
  EXPECT_EQ(opened.file.fd, -1);
  EXPECT_FALSE(fileExists(path()));
}

TEST_F(LifecyclePidFileTest, LockedFileIsRefusedAndLeftUntouched) {
  OpenedPidFile first = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_FALSE(first.error) << first.error.text;
  ASSERT_FALSE(recordPid(first.file, 77));

  const OpenedPidFile second = openAndLockPidFile("peerlet.pid", 0644);
  EXPECT_EQ(second.error.text, "daemon: Resource temporarily unavailable");
  EXPECT_EQ(second.file.fd, -1);
  EXPECT_EQ(readFile(path()), "77");
  EXPECT_FALSE(lockIsFree());
  releasePidFile(first.file);
}

TEST_F(LifecyclePidFileTest, RecordingReplacesLongerContentExactly) {
  ASSERT_TRUE(writeWholeFile(path(), "99999999999\n"));
  OpenedPidFile opened = openAndLockPidFile("./sub/../peerlet.pid", 0644);
  ASSERT_FALSE(opened.error) << opened.error.text;
  EXPECT_EQ(opened.file.path, path());
  EXPECT_EQ(readFile(path()), "99999999999\n") << "opening must not truncate";
  ASSERT_FALSE(recordPid(opened.file, 12));
  EXPECT_EQ(readFile(path()), "12");
  releasePidFile(opened.file);
}

TEST_F(LifecyclePidFileTest, ReleaseKeepsTheFileWhenUnlockingFails) {
  ASSERT_TRUE(writeWholeFile(path(), "55"));
  PidFile notHeld{-1, path()};
  const Error error = releasePidFile(notHeld);
  EXPECT_EQ(error.text, "unlock " + path() + ": Bad file descriptor");
  EXPECT_EQ(readFile(path()), "55");
}

TEST_F(LifecyclePidFileTest, RefusesSymbolicLinksAndNonRegularFiles) {
  const std::string target = dir_.file("precious");
  ASSERT_TRUE(writeWholeFile(target, "keep me"));
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  OpenedPidFile viaLink = openAndLockPidFile("peerlet.pid", 0644);
  EXPECT_EQ(viaLink.error.text, "open " + path() + ": Too many levels of symbolic links");
  EXPECT_EQ(readFile(target), "keep me");

  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0);
  OpenedPidFile fifo = openAndLockPidFile("peerlet.pid", 0644);
  EXPECT_EQ(fifo.error.text, "open " + path() + ": not a regular file");
}

TEST_F(LifecyclePidFileTest, InheritedDescriptorMustBeTheLockedFile) {
  OpenedPidFile opened = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_FALSE(opened.error) << opened.error.text;
  EXPECT_FALSE(checkInheritedPidFile(opened.file));

  // Another file under the PID file's name.
  const int other = ::open(dir_.file("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(other, 0);
  EXPECT_EQ(checkInheritedPidFile({other, path()}).text,
            "PID file descriptor " + std::to_string(other) + " is not " + path());
  ::close(other);

  // The right file, but the lock is held through another open file description.
  const int sameFile = ::open(path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(sameFile, 0);
  EXPECT_EQ(checkInheritedPidFile({sameFile, path()}).text,
            "daemon: Resource temporarily unavailable");
  ::close(sameFile);

  EXPECT_EQ(checkInheritedPidFile({-1, path()}).text,
            "PID file descriptor -1: Bad file descriptor");
  releasePidFile(opened.file);
}

}  // namespace
}  // namespace peerlet::lifecycle
