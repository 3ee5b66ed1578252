// The built service under a service manager that listens for notifications:
// the test plays the manager on a datagram socket named in $NOTIFY_SOCKET and
// checks who reports what, and when: the launcher names the background
// instance, which reports ready once port 90 accepts connections, stopping
// when a stop begins, and the error of a failed start as its status.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/http_client.h"
#include "support/netns.h"
#include "support/service.h"

namespace peerlet::test {
namespace {

using namespace std::chrono_literals;

struct Report {
  pid_t sender = 0;
  std::string text;
  bool portAcceptedAtOnce = false;  // for READY=1: port 90 took a connection then
};

// The manager's side: receives every report with its sender's credentials,
// closes the descriptors that come with one (as a manager does with a
// barrier's, which releases the sender), and keeps the rest.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    const int on = 1;
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (ok_) receiver_ = std::thread([this] { receive(); });
  }
  ~NotifySocket() {
    done_ = true;
    if (receiver_.joinable()) receiver_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

  // The reports so far once one has `text`, or all at the deadline; barriers
  // left out.
  std::vector<Report> until(const std::string& text, std::chrono::milliseconds deadline = 10s) {
    std::unique_lock<std::mutex> lock(lock_);
    arrived_.wait_for(lock, deadline, [&] {
      return std::any_of(reports_.begin(), reports_.end(),
                         [&](const Report& r) { return r.text == text; });
    });
    return reports_;
  }

 private:
  void receive() {
    while (!done_) {
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      char text[4096];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
      iovec part{text, sizeof text};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
      if (n < 0) continue;
      Report report;
      report.text.assign(text, static_cast<std::size_t>(n));
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_CREDENTIALS) {
          ucred credentials;
          std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
          report.sender = credentials.pid;
        } else if (c->cmsg_type == SCM_RIGHTS) {
          const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
          }
        }
      }
      if (report.text == "BARRIER=1") continue;
      if (report.text.starts_with("READY=1")) {
        std::string error;
        const int probe = connectTo("127.0.0.1", 90, &error);
        report.portAcceptedAtOnce = probe >= 0;
        if (probe >= 0) ::close(probe);
      }
      std::lock_guard<std::mutex> guard(lock_);
      reports_.push_back(std::move(report));
      arrived_.notify_all();
    }
  }

  std::string path_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> done_{false};
  std::thread receiver_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<Report> reports_;
};

class ServiceNotifyTest : public ::testing::Test {
 protected:
  // The receiving thread starts once this process is in its network
  // namespace, so its probe of port 90 reaches the service's.
  void SetUp() override {
    if (std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    manager_ = std::make_unique<NotifySocket>(socketDir_.file("notify"));
    ASSERT_TRUE(manager_->ok()) << "cannot bind " << manager_->path();
  }
  std::string launch() {
    return service_.launchCommand(
        {"/usr/bin/env", "NOTIFY_SOCKET=" + manager_->path(), PEERLET_BINARY}, dir_.path());
  }

  TempDir dir_;
  TempDir socketDir_;
  std::unique_ptr<NotifySocket> manager_;
  LaunchedService service_;
};

TEST_F(ServiceNotifyTest, TheLauncherNamesTheInstanceWhichReportsReadyOnceServingAndItsStop) {
  ASSERT_EQ(launch(), "");
  const pid_t instance = service_.pid();
  const std::string ready = "READY=1\nMAINPID=" + std::to_string(instance);
  std::vector<Report> reports = manager_->until(ready);
  ASSERT_EQ(reports.size(), 2u) << service_.log();
  EXPECT_EQ(reports[0].text, "MAINPID=" + std::to_string(instance));
  EXPECT_NE(reports[0].sender, instance);  // the launcher, before it exits
  EXPECT_EQ(reports[1].text, ready);
  EXPECT_EQ(reports[1].sender, instance);
  EXPECT_TRUE(reports[1].portAcceptedAtOnce) << "ready before port 90 was bound";

  const Exit exit = service_.stop(SIGTERM);
  EXPECT_TRUE(exit.exited && exit.status == 0);
  reports = manager_->until("STOPPING=1");
  ASSERT_EQ(reports.size(), 3u) << service_.log();
  EXPECT_EQ(reports[2].text, "STOPPING=1");
  EXPECT_EQ(reports[2].sender, instance);
}

TEST_F(ServiceNotifyTest, AFailedStartReportsItsErrorAsStatusAndNeverReady) {
  const int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(90);
  const int off = 0;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ASSERT_EQ(launch(), "");
  const pid_t instance = service_.pid();
  const std::string status =
      "STATUS=Error starting server: listen tcp :90: bind: Address already in use";
  const std::vector<Report> reports = manager_->until(status);
  const Exit exit = service_.waitForEnd();
  EXPECT_TRUE(exit.exited && exit.status == 1);
  ASSERT_EQ(reports.size(), 2u) << service_.log();
  EXPECT_EQ(reports[0].text, "MAINPID=" + std::to_string(instance));
  EXPECT_EQ(reports[1].text, status);
  EXPECT_EQ(reports[1].sender, instance);
  ::close(blocker);
}

}  // namespace
}  // namespace peerlet::test
