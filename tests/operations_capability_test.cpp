// End-to-end: an unprivileged user (uid 65534) runs the service on port 90,
// given the bind capability either as a file capability on the binary or as
// an ambient capability the way the service unit hands it over (together
// with no-new-privileges); without either, the bind fails. The background
// instance is started again from /proc/self/exe, so this also shows that the
// capability survives the detachment.
//
// Needs real root (to set the file capability and change user) and a private
// network namespace; skips with the reason otherwise.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "operations_support.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/other_users.h"
#include "support/proc.h"
#include "support/service.h"

namespace peerlet::test::operations {
namespace {

constexpr uid_t kNobody = 65534;

enum class Grant { kFileCapability, kAmbientCapability, kNone };

struct Case {
  const char* name;
  Grant grant;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The real user ID of a running process, from /proc.
std::string realUID(pid_t pid) {
  std::istringstream fields(statusField(pid, "Uid"));
  std::string uid;
  fields >> uid;
  return uid;
}

class OperationsCapabilityTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a file capability and change user";
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1) {
      GTEST_SKIP() << "this process runs with no-new-privileges, which ignores file capabilities";
    }
    setpriv_ = findProgram("setpriv");
    ASSERT_NE(setpriv_, "") << "setpriv (util-linux) is missing";
    setcap_ = findProgram("setcap");
    ASSERT_NE(setcap_, "") << "setcap (libcap2-bin) is missing";
    if (const std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    // The copy lives on a disk (the build's, or /var/tmp when other users
    // cannot reach the build): a temporary file system may not keep the
    // capability's extended attribute.
    binary_ = std::make_unique<ReachableCopy>(PEERLET_BINARY, buildDir());
    ASSERT_EQ(binary_->error(), "");
    launchDir_ = std::make_unique<TempDir>();
    ASSERT_FALSE(launchDir_->path().empty());
    ASSERT_EQ(::chown(launchDir_->path().c_str(), kNobody, kNobody), 0);
    struct statvfs fs {};
    if (::statvfs(binary_->dir().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0) {
      GTEST_SKIP() << "the copy's file system is mounted nosuid, which ignores file capabilities";
    }
  }

  // Gives the copy the bind capability, or says why not for a skip.
  std::string setFileCapability() {
    const Finished run = runTool({setcap_, "cap_net_bind_service=+ep", binary_->path()});
    if (!run.exited || run.status != 0) return "setcap failed here: " + describe(run);
    if (::getxattr(binary_->path().c_str(), "security.capability", nullptr, 0) <= 0) {
      return "the file system did not keep the capability attribute";
    }
    return "";
  }

  std::vector<std::string> launchCommand(Grant grant) const {
    std::vector<std::string> argv = {setpriv_, "--reuid=65534", "--regid=65534", "--clear-groups"};
    if (grant == Grant::kAmbientCapability) {
      argv.insert(argv.end(), {"--inh-caps=+net_bind_service", "--ambient-caps=+net_bind_service",
                               "--no-new-privs"});
    }
    argv.push_back(binary_->path());
    return argv;
  }

  std::string setpriv_;
  std::string setcap_;
  std::unique_ptr<ReachableCopy> binary_;
  std::unique_ptr<TempDir> launchDir_;
};

TEST_P(OperationsCapabilityTest, UnprivilegedUserBindsPort90OnlyWithTheCapability) {
  const Case& c = GetParam();
  if (c.grant == Grant::kFileCapability) {
    if (const std::string why = setFileCapability(); !why.empty()) GTEST_SKIP() << why;
  }
  LaunchedService service;
  const std::string launched = service.launchCommand(launchCommand(c.grant), launchDir_->path());
  if (launched.find("setpriv:") != std::string::npos) {
    GTEST_SKIP() << "cannot switch to uid 65534 here: " << launched;
  }
  ASSERT_EQ(launched, "");
  EXPECT_EQ(realUID(service.pid()), "65534");

  if (c.grant == Grant::kNone) {
    const Exit end = service.waitForEnd();
    ASSERT_TRUE(end.ended) << service.log();
    EXPECT_TRUE(end.exited);
    EXPECT_EQ(end.status, 1);
    const std::string log = service.log();
    const std::size_t at = log.find("Error starting server: ");
    ASSERT_NE(at, std::string::npos) << log;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(lowerCase(line).find("permission denied"), std::string::npos) << line;
    return;
  }

  const std::string body = askAddress();
  EXPECT_TRUE(std::regex_match(body, std::regex(R"(127\.0\.0\.1:\d+\n)"))) << body << service.log();
  const Exit end = service.stop(SIGTERM);
  ASSERT_TRUE(end.ended);
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.status, 0);
  EXPECT_FALSE(fileExists(launchDir_->file("peerlet.pid")));
}

INSTANTIATE_TEST_SUITE_P(
    Grants, OperationsCapabilityTest,
    ::testing::Values(Case{"FileCapability", Grant::kFileCapability},
                      Case{"AmbientUnderNoNewPrivileges", Grant::kAmbientCapability},
                      Case{"NoCapability", Grant::kNone}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace peerlet::test::operations
