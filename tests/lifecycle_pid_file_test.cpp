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
  // Leaves the directory before it is removed; a failure here would leave
  // the next case in a deleted directory, so it fails this one.
  void TearDown() override { EXPECT_EQ(::chdir("/"), 0); }

  std::string path() const { return dir_.file("peerlet.pid"); }

  // Whether a new open file description can take the lock right now.
  bool lockIsFree() const {
    // A read-only descriptor is enough for an exclusive flock. A missing file also yields false,
    // so false alone does not prove that someone holds the lock.
    const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  test::TempDir dir_;
};

TEST_F(LifecyclePidFileTest, CreatesLocksRecordsAndReleases) {
  Result<PidFile> opened = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened->path, path());
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Opening only creates and locks; nothing is written until recordPid.
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_FALSE(lockIsFree());

  ASSERT_FALSE(recordPid(opened.value(), 4321));
  EXPECT_EQ(readFile(path()), "4321");

  EXPECT_FALSE(releasePidFile(opened.value()));
  EXPECT_EQ(opened->fd.get(), -1);
  EXPECT_FALSE(fileExists(path()));
}

TEST_F(LifecyclePidFileTest, LockedFileIsRefusedAndLeftUntouched) {
  Result<PidFile> first = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_TRUE(first.ok()) << first.error().text;
  ASSERT_FALSE(recordPid(first.value(), 77));

  const Result<PidFile> second = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text, "daemon: Resource temporarily unavailable");
  EXPECT_EQ(second.error().code, EWOULDBLOCK);
  EXPECT_EQ(readFile(path()), "77");
  // Closing the refused attempt's descriptor must not drop the first holder's lock, as it would
  // with fcntl record locks.
  EXPECT_FALSE(lockIsFree());
  EXPECT_FALSE(releasePidFile(first.value()));
}

TEST_F(LifecyclePidFileTest, RecordingReplacesLongerContentExactly) {
  ASSERT_TRUE(writeWholeFile(path(), "99999999999\n"));
  // No "sub" directory exists, so the kernel would refuse this path as written; it has to be
  // reduced to its plain form before the open.
  Result<PidFile> opened = openAndLockPidFile("./sub/../peerlet.pid", 0644);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  EXPECT_EQ(opened->path, path());
  EXPECT_EQ(readFile(path()), "99999999999\n") << "opening must not truncate";
  // Without truncation the two new bytes would merely overwrite the start, leaving
  // "12999999999\n".
  ASSERT_FALSE(recordPid(opened.value(), 12));
  EXPECT_EQ(readFile(path()), "12");
  EXPECT_FALSE(releasePidFile(opened.value()));
}

TEST_F(LifecyclePidFileTest, ReleaseKeepsTheFileWhenUnlockingFails) {
  ASSERT_TRUE(writeWholeFile(path(), "55"));
  // An empty OwnedFd holds -1, so the unlock fails with EBADF. Removal has to wait for a
  // successful unlock, or the file would be gone here.
  PidFile notHeld{OwnedFd(), path()};
  const Error error = releasePidFile(notHeld);
  EXPECT_EQ(error.text, "unlock " + path() + ": Bad file descriptor");
  EXPECT_EQ(error.code, EBADF);
  EXPECT_EQ(readFile(path()), "55");
}

TEST_F(LifecyclePidFileTest, RefusesSymbolicLinksAndNonRegularFiles) {
  const std::string target = dir_.file("precious");
  ASSERT_TRUE(writeWholeFile(target, "keep me"));
  ASSERT_EQ(::symlink(target.c_str(), path().c_str()), 0);
  const Result<PidFile> viaLink = openAndLockPidFile("peerlet.pid", 0644);
  // ELOOP does not mean a cycle here: it is what open reports for a link in the last component
  // under O_NOFOLLOW.
  EXPECT_EQ(viaLink.error().text, "open " + path() + ": Too many levels of symbolic links");
  EXPECT_EQ(viaLink.error().code, ELOOP);
  EXPECT_EQ(readFile(target), "keep me");

  // Removes the link itself, not its target, freeing the name for the FIFO.
  ASSERT_EQ(::unlink(path().c_str()), 0);
  ASSERT_EQ(::mkfifo(path().c_str(), 0644), 0);
  const Result<PidFile> fifo = openAndLockPidFile("peerlet.pid", 0644);
  EXPECT_EQ(fifo.error().text, "open " + path() + ": not a regular file");
}

TEST_F(LifecyclePidFileTest, InheritedDescriptorMustBeTheLockedFile) {
  Result<PidFile> opened = openAndLockPidFile("peerlet.pid", 0644);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  // Passes although the lock is already held, because locking again through the same open file
  // description succeeds.
  EXPECT_FALSE(checkInheritedPidFile(opened.value()));

  // Another file under the PID file's name.
  const PidFile other{
      OwnedFd(::open(dir_.file("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)), path()};
  ASSERT_TRUE(other.fd);
  EXPECT_EQ(checkInheritedPidFile(other).text,
            "PID file descriptor " + std::to_string(other.fd.get()) + " is not " + path());

  // The right file, but the lock is held through another open file description.
  const PidFile sameFile{OwnedFd(::open(path().c_str(), O_RDWR | O_CLOEXEC)), path()};
  ASSERT_TRUE(sameFile.fd);
  EXPECT_EQ(checkInheritedPidFile(sameFile).text, "daemon: Resource temporarily unavailable");

  EXPECT_EQ(checkInheritedPidFile({OwnedFd(), path()}).text,
            "PID file descriptor -1: Bad file descriptor");
  // The failed checks must leave the original holder's lock and file intact, so the release still
  // succeeds.
  EXPECT_FALSE(releasePidFile(opened.value()));
}

}  // namespace
}  // namespace peerlet::lifecycle
