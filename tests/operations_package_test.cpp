// The Debian package, built by scripts/package (dpkg-buildpackage over
// debian/) once per test run: its control fields, exactly the files it
// installs and which of them are conffiles, the hardening of its binary, and
// that binary, which must serve on port 90 and stop on SIGTERM when run from
// the extracted tree. Installing it under systemd is scripts/test-systemd's.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "operations_support.h"
#include "support/files.h"
#include "support/netns.h"
#include "support/service.h"

namespace peerlet::test::operations {
namespace {

class OperationsPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpkgDeb_ = findProgram("dpkg-deb");
    ASSERT_NE(dpkgDeb_, "") << "dpkg-deb is missing";
    for (const auto& entry : std::filesystem::directory_iterator(PEERLET_PACKAGE_DIR)) {
      if (entry.path().extension() == ".deb" &&
          entry.path().filename().string().starts_with("peerlet_")) {
        ASSERT_EQ(deb_, "") << "more than one package built";
        deb_ = entry.path();
      }
    }
    ASSERT_NE(deb_, "") << "scripts/package made no .deb in " << PEERLET_PACKAGE_DIR;
  }

  // Unpacks the package's files under a directory of the work area.
  std::string extract() {
    const std::string root = work_.file("root");
    const Finished run = runTool({dpkgDeb_, "-x", deb_, root});
    EXPECT_TRUE(run.exited && run.status == 0) << describe(run);
    return root;
  }

  TempDir work_;
  std::string dpkgDeb_;
  std::string deb_;
};

// "Field: value" lines of the control file.
std::map<std::string, std::string> controlFields(const std::string& text) {
  std::map<std::string, std::string> fields;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t colon = line.find(": ");
    if (!line.empty() && line[0] != ' ' && colon != std::string::npos) {
      fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
  }
  return fields;
}

struct Entry {
  std::string mode;
  std::string owner;
};

// The regular files of a `dpkg-deb -c` listing, by path.
std::map<std::string, Entry> packagedFiles(const std::string& listing) {
  std::map<std::string, Entry> files;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, owner, size, date, time, path;
    fields >> mode >> owner >> size >> date >> time >> path;
    if (!mode.empty() && mode[0] == '-') files[path] = {mode, owner};
  }
  return files;
}

TEST_F(OperationsPackageTest, InstallsTheServiceItsManualAndTheExamples) {
  const Finished control = runTool({dpkgDeb_, "-f", deb_});
  ASSERT_TRUE(control.exited && control.status == 0) << describe(control);
  auto fields = controlFields(control.out);
  const Finished arch = runTool({findProgram("dpkg"), "--print-architecture"});
  EXPECT_EQ(fields["Package"], "peerlet");
  EXPECT_EQ(fields["Section"], "net");
  EXPECT_EQ(fields["Architecture"] + "\n", arch.out);
  EXPECT_TRUE(std::regex_match(fields["Maintainer"], std::regex(R"([^<>]+ <[^<>@ ]+@[^<>@ ]+>)")))
      << fields["Maintainer"];
  EXPECT_NE(fields["Description"], "");
  // Computed from the binary's shared libraries, and the maintainer
  // scripts' adduser.
  for (const char* needed : {"libc6", "liburing2", "adduser"}) {
    EXPECT_NE(fields["Depends"].find(needed), std::string::npos) << fields["Depends"];
  }

  const Finished listing = runTool({dpkgDeb_, "-c", deb_});
  ASSERT_TRUE(listing.exited && listing.status == 0) << describe(listing);
  const auto files = packagedFiles(listing.out);
  // debhelper installs units under /lib on Debian 12 and under /usr/lib from
  // Debian 13 on (its /usr is merged); the set below takes exactly one.
  const std::string unit = files.contains("./usr/lib/systemd/system/peerlet.service")
                               ? "usr/lib/systemd/system/peerlet.service"
                               : "lib/systemd/system/peerlet.service";
  std::set<std::string> paths;
  for (const auto& [path, entry] : files) paths.insert(path);
  EXPECT_EQ(paths, (std::set<std::string>{
                       "./usr/sbin/peerlet",
                       "./usr/share/man/man8/peerlet.8.gz",
                       "./" + unit,
                       "./etc/logrotate.d/peerlet",
                       "./usr/share/doc/peerlet/examples/peerlet.nginx.conf",
                       "./usr/share/doc/peerlet/examples/peerlet.haproxy.cfg",
                       "./usr/share/doc/peerlet/copyright",
                       "./usr/share/doc/peerlet/changelog.gz",
                   }))
      << listing.out;
  for (const auto& [path, entry] : files) {
    EXPECT_EQ(entry.owner, "root/root") << path;
    EXPECT_EQ(entry.mode, path == "./usr/sbin/peerlet" ? "-rwxr-xr-x" : "-rw-r--r--") << path;
  }
  // The log rotation rule is the administrator's to change: a conffile,
  // and the only one.
  TempDir controlDir;
  const Finished controlArea = runTool({dpkgDeb_, "-e", deb_, controlDir.file("DEBIAN")});
  ASSERT_TRUE(controlArea.exited && controlArea.status == 0) << describe(controlArea);
  EXPECT_EQ(readFile(controlDir.file("DEBIAN/conffiles")), "/etc/logrotate.d/peerlet\n");

  // The packaged files are the sources'.
  const std::string root = extract();
  const Finished manual =
      runTool({findProgram("gzip"), "-dc", root + "/usr/share/man/man8/peerlet.8.gz"});
  EXPECT_TRUE(manual.out == readFile(sourcePath("man/peerlet.8"))) << "the manual page differs";
  const std::pair<std::string, const char*> installed[] = {
      {unit, "packaging/peerlet.service"},
      {"etc/logrotate.d/peerlet", "packaging/peerlet.logrotate"},
      {"usr/share/doc/peerlet/examples/peerlet.nginx.conf", "packaging/peerlet.nginx.conf"},
      {"usr/share/doc/peerlet/examples/peerlet.haproxy.cfg", "packaging/peerlet.haproxy.cfg"},
      {"usr/share/doc/peerlet/copyright", "debian/copyright"},
  };
  for (const auto& [path, source] : installed) {
    EXPECT_TRUE(readFile(root + "/" + path) == readFile(sourcePath(source))) << path << " differs";
  }
}

// The hardening a Debian daemon has: PIE, stack protector, fortified libc
// calls, read-only relocations bound at start. Control-flow protection is
// left to the compiler flags: bookworm's C library start files carry no
// IBT/SHSTK note, so no binary linked with them can show one. Debian 13's
// hardening-check also asks every binary for arm64's branch protection; it
// is asked only of arm64 binaries.
TEST_F(OperationsPackageTest, PackagedBinaryIsHardened) {
  const std::string check = findProgram("hardening-check");
  ASSERT_NE(check, "") << "hardening-check (devscripts) is missing";
  std::vector<std::string> command{check, "--nocfprotection"};
#if !defined(__aarch64__)
  const Finished help = runTool({check, "--help"});
  if (help.out.find("--nobranchprotection") != std::string::npos) {
    command.push_back("--nobranchprotection");
  }
#endif
  const std::string root = extract();
  command.push_back(root + "/usr/sbin/peerlet");
  const Finished run = runTool(command);
  EXPECT_TRUE(run.exited && run.status == 0) << describe(run);
  for (const char* line :
       {"Position Independent Executable: yes", "Stack protected: yes",
        "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << run.out;
  }
}

TEST_F(OperationsPackageTest, PackagedBinaryServesOnPort90AndStopsOnSIGTERM) {
  if (const std::string why = enterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  const std::string root = extract();
  TempDir launchDir;
  LaunchedService service;
  ASSERT_EQ(service.launchCommand({root + "/usr/sbin/peerlet"}, launchDir.path()), "");
  const std::string body = askAddress();
  EXPECT_TRUE(std::regex_match(body, std::regex(R"(127\.0\.0\.1:\d+\n)"))) << body << service.log();
  const Exit end = service.stop(SIGTERM);
  ASSERT_TRUE(end.ended);
  EXPECT_TRUE(end.exited && end.status == 0);
  EXPECT_FALSE(fileExists(launchDir.file("peerlet.pid")));
  EXPECT_NE(service.log().find("Server stopped"), std::string::npos) << service.log();
}

}  // namespace
}  // namespace peerlet::test::operations
