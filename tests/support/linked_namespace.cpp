/*
 * Keeps a network namespace alive with a forked child that only sleeps, and reaches it through
 * that child's /proc entries. create() forks the holder, waits until it has left the caller's
 * namespace, then runs ip for the outer end of the link and, behind the nsenter prefix, for the
 * inner end. enterCommand() and procNet() build their paths from the holder's process ID, so they
 * need a create() that got past the fork. The two free functions only parse text such as procNet()
 * returns.
 */
#include "linked_namespace.h"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "files.h"
#include "process.h"

namespace peerlet::test {
namespace {

// The link's target identifies the namespace, as in "net:[...]", so equal strings mean a shared
// namespace. A link that cannot be read gives "".
std::string namespaceOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/ns/net", ec).string();
}

// Runs a command to its end; "" when it exited with 0.
std::string run(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.argv = argv;
  const Finished done = runProcess(options, std::chrono::seconds(10));
  if (done.exited && done.status == 0) return "";
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  return command + " failed (status " + std::to_string(done.status) + "): " + done.err;
}

}  // namespace

LinkedNamespace::~LinkedNamespace() {
  // holder_ is -1 until a fork succeeds, and kill() with -1 would signal every process the caller
  // may signal. Waiting after the kill reaps the child, so no zombie stays behind.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

std::string LinkedNamespace::create(const std::string& outerName, const std::string& outerCidr,
                                    const std::string& innerCidr) {
  const pid_t parent = ::getpid();
  const std::string own = namespaceOf(parent);
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork: ") + std::strerror(errno);
  if (child == 0) {
    // The holder: it keeps none of the test's descriptors, ends with the
    // test, and does nothing but exist in its own namespace.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Had the parent died before prctl took effect, its death signal would never arrive; a changed
    // parent ID reveals that case.
    if (::getppid() != parent) ::_exit(1);
    ::close_range(3, UINT_MAX, 0);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  // Stored before any later step can fail, so the destructor ends the child after an error return
  // too.
  holder_ = child;
  // fork() returns before the child has called unshare, and until then the child is still in the
  // caller's namespace, where the peer end would land if the link were made now. An empty name, as
  // for a child that has already exited, does not count as moved.
  const bool moved = waitUntil(
      [&] {
        const std::string now = namespaceOf(child);
        return !now.empty() && now != own;
      },
      std::chrono::seconds(5));
  if (!moved) return "the namespace holder did not enter a namespace of its own";

  const std::string ip = findProgram("ip");
  if (ip.empty()) return "ip (iproute2) is missing";
  const std::string pid = std::to_string(holder_);
  // In order, each only once the one before it worked.
  std::vector<std::string> inside = enterCommand();
  inside.push_back(ip);
  // The first step makes both ends and puts the peer straight into the holder's namespace, so
  // "eth0" cannot clash with an interface of the caller. The inside steps find "eth0" only once
  // this has run.
  const std::vector<std::vector<std::string>> outsideSteps = {
      {ip, "link", "add", outerName, "type", "veth", "peer", "name", "eth0", "netns", pid},
      {ip, "address", "add", outerCidr, "dev", outerName},
      {ip, "link", "set", outerName, "up"},
  };
  const std::vector<std::vector<std::string>> insideSteps = {
      {"address", "add", innerCidr, "dev", "eth0"},
      {"link", "set", "eth0", "up"},
      {"link", "set", "lo", "up"},
  };
  for (const std::vector<std::string>& step : outsideSteps) {
    if (std::string err = run(step); !err.empty()) return err;
  }
  for (const std::vector<std::string>& step : insideSteps) {
    std::vector<std::string> argv = inside;
    argv.insert(argv.end(), step.begin(), step.end());
    if (std::string err = run(argv); !err.empty()) return err;
  }
  return "";
}

std::vector<std::string> LinkedNamespace::enterCommand() const {
  const std::string nsenter = findProgram("nsenter");  // util-linux
  return {nsenter.empty() ? "nsenter" : nsenter,
          "--net=/proc/" + std::to_string(holder_) + "/ns/net"};
}

std::string LinkedNamespace::procNet(const std::string& name) const {
  return readFile("/proc/" + std::to_string(holder_) + "/net/" + name);
}

int connectionsWithUnreadData(const std::string& table, int port) {
  // Rows: "sl local_address rem_address st tx_queue:rx_queue ...", addresses
  // as hex "ADDRESS:PORT", state 01 for established, queues in hex.
  int count = 0;
  std::istringstream rows(table);
  std::string row;
  std::getline(rows, row);  // the header
  while (std::getline(rows, row)) {
    std::istringstream fields(row);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = local.rfind(':');
    const std::size_t queueColon = queues.find(':');
    if (colon == std::string::npos || queueColon == std::string::npos) continue;
    // For port 90, a row with local "0100007F:005A", state "01" and queues "00000000:00000005"
    // counts: hex 5A is 90, and five bytes are unread. The state test drops the listening socket,
    // which has the same local port.
    if (std::stoi(local.substr(colon + 1), nullptr, 16) != port || state != "01") continue;
    if (std::stoul(queues.substr(queueColon + 1), nullptr, 16) > 0) ++count;
  }
  return count;
}

long passiveOpens(const std::string& snmp) {
  // Two "Tcp:" lines: the counters' names, then their values.
  std::istringstream lines(snmp);
  // Filled by the first "Tcp:" line; the second is then matched to it by position, so the value at
  // index i belongs to the name at index i.
  std::vector<std::string> names;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Tcp:")) continue;
    std::istringstream fields(line.substr(4));
    std::vector<std::string> row;
    for (std::string f; fields >> f;) row.push_back(f);
    if (names.empty()) {
      names = row;
      continue;
    }
    for (std::size_t i = 0; i < names.size() && i < row.size(); ++i) {
      if (names[i] == "PassiveOpens") return std::stol(row[i]);
    }
  }
  return -1;
}

}  // namespace peerlet::test
