// The service unit: the service manager accepts it, it is hardened, and it
// agrees with how the service behaves and with the other packaged files
// (where the PID file and the log end up, who owns them, where the binary is).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "operations_support.h"
#include "support/files.h"

namespace peerlet::test::operations {
namespace {

constexpr const char* kPackagedExecStart = "ExecStart=/usr/sbin/peerlet\n";

// Key=value settings of a unit or config file; comments and section headers
// are left out, and a key given twice keeps its last value.
std::map<std::string, std::string> unitSettings(const std::string& text) {
  std::map<std::string, std::string> settings;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return settings;
}

// The first line of `text` that starts with `prefix`, without the prefix.
std::string lineAfter(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, prefix.size(), prefix) == 0) {
      return line.substr(start + prefix.size());
    }
  }
  return "";
}

TEST(OperationsServiceUnit, SystemdAnalyzeVerifyAcceptsIt) {
  const std::string analyze = findProgram("systemd-analyze");
  ASSERT_NE(analyze, "") << "systemd-analyze (systemd) is missing";
  // The packaged binary path does not exist here: point ExecStart at the
  // built one. The manual page the unit names is put where man finds it.
  TempDir dir;
  int replaced = 0;
  const std::string unit =
      replaceAll(readFile(sourcePath("packaging/peerlet.service")), kPackagedExecStart,
                 std::string("ExecStart=") + PEERLET_BINARY + "\n", &replaced);
  ASSERT_EQ(replaced, 1) << "the unit should start " << kPackagedExecStart;
  ASSERT_TRUE(writeWholeFile(dir.file("peerlet.service"), unit));
  ASSERT_EQ(::mkdir(dir.file("man").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("man/man8").c_str(), 0755), 0);
  ASSERT_TRUE(
      writeWholeFile(dir.file("man/man8/peerlet.8"), readFile(sourcePath("man/peerlet.8"))));

  const Finished run = runTool({analyze, "verify", dir.file("peerlet.service")}, dir.path(),
                               {"MANPATH=" + dir.file("man")});
  ASSERT_TRUE(run.exited) << describe(run);
  EXPECT_EQ(run.status, 0) << describe(run);
  // Mistakes in a unit file are reported as warnings ("Unknown key name",
  // "Failed to parse ..., ignoring") with exit status 0: any line about our
  // unit is a fault. Lines about the host's own units are not ours.
  std::istringstream lines(run.out + run.err);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_EQ(line.find("peerlet"), std::string::npos) << line;
  }
}

// The unit leaves the service only what it needs (scripts/test-systemd runs
// it that way through install, restarts, rotation and descriptor
// exhaustion): systemd's own measure of what stays exposed is at most 1.5.
TEST(OperationsServiceUnit, ExposureIsAtMostOneAndAHalf) {
  const std::string analyze = findProgram("systemd-analyze");
  ASSERT_NE(analyze, "") << "systemd-analyze (systemd) is missing";
  TempDir dir;
  ASSERT_TRUE(writeWholeFile(dir.file("peerlet.service"),
                             readFile(sourcePath("packaging/peerlet.service"))));
  const Finished run =
      runTool({analyze, "security", "--offline=yes", "--no-pager", dir.file("peerlet.service")},
              dir.path());
  ASSERT_TRUE(run.exited) << describe(run);
  const std::string level = lineAfter(run.out, "→ Overall exposure level for peerlet.service: ");
  ASSERT_NE(level, "") << run.out << run.err;
  EXPECT_LE(std::stod(level), 1.5) << run.out;
}

TEST(OperationsServiceUnit, AgreesWithTheServiceAndTheOtherPackagedFiles) {
  const std::string text = readFile(sourcePath("packaging/peerlet.service"));
  auto unit = unitSettings(text);
  // The service reports its main process and readiness itself; no PID file
  // is read. It works in the log directory the package makes, the one
  // directory it may write.
  EXPECT_EQ(unit["Type"], "notify");
  EXPECT_EQ(unit["NotifyAccess"], "main");
  EXPECT_EQ(unit.count("PIDFile"), 0u);
  EXPECT_EQ(unit["WorkingDirectory"], "/var/log/peerlet");
  EXPECT_EQ(unit["ReadWritePaths"], unit["WorkingDirectory"]);
  const std::string postinst = readFile(sourcePath("debian/peerlet.postinst"));
  EXPECT_NE(postinst.find("-g adm -m 2750 " + unit["WorkingDirectory"]), std::string::npos)
      << postinst;
  EXPECT_NE(text.find(kPackagedExecStart), std::string::npos);
  EXPECT_NE(unit["User"], "");
  EXPECT_NE(unit["User"], "root");
  EXPECT_EQ(unit["AmbientCapabilities"], "CAP_NET_BIND_SERVICE");
  EXPECT_EQ(unit["CapabilityBoundingSet"], "CAP_NET_BIND_SERVICE");

  // The log rotation example rotates that directory's log as that user and
  // the directory's group.
  const std::string rotation = readFile(sourcePath("packaging/peerlet.logrotate"));
  EXPECT_NE(lineAfter(rotation, unit["WorkingDirectory"] + "/peerlet.log"), "") << rotation;
  EXPECT_EQ(lineAfter(rotation, "su "), unit["User"] + " adm") << rotation;
}

}  // namespace
}  // namespace peerlet::test::operations
