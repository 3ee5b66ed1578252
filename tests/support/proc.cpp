/*
 * Reads the state of other processes from /proc, afresh on each call, so a result is a snapshot
 * that may be out of date at once. Only waitForChildInPidFile() waits: it polls a PID file and
 * uses readStat() to confirm that the number in it names a child of the caller.
 */
#include "support/proc.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/files.h"

namespace peerlet::test {

std::map<int, std::string> openDescriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fds;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    // readlink adds no terminating zero, so the string takes its length from n. A descriptor
    // closed since the listing gives "".
    const ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
    fds[std::atoi(entry->d_name)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
  }
  ::closedir(listing);
  return fds;
}

std::string statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The colon belongs to the match, so asking for "Vm" does not find "VmRSS:". Searching back
    // from position 0 accepts a match only at the start of the line.
    if (line.rfind(name + ":", 0) == 0) {
      const std::size_t value = line.find_first_not_of(" \t", name.size() + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
  }
  return "";
}

ProcStat readStat(pid_t pid) {
  ProcStat st;
  const std::string text = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The fields after the command name, which may itself hold spaces and ")".
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return st;
  // For "7 (a) b) S 1 ..." the cut at the last ")" leaves " S 1 ...", so the state is read as "S"
  // and the parent as 1.
  std::istringstream fields(text.substr(close + 1));
  fields >> st.state >> st.ppid >> st.pgrp >> st.session >> st.ttyNr;
  return st;
}

pid_t waitForChildInPidFile(const std::string& path, const std::string& previous,
                            std::chrono::milliseconds deadline) {
  pid_t pid = -1;
  const auto isChild = [&] {
    const std::string content = readFile(path);
    // Nine digits always fit in a pid_t, so the conversion below cannot overflow. An empty file or
    // one with any other character, a line feed included, is simply tried again.
    const bool digits =
        !content.empty() && content.size() <= 9 &&
        std::all_of(content.begin(), content.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || content == previous) return false;
    pid = static_cast<pid_t>(std::stol(content));
    // For a process that is gone readStat() leaves ppid at -1, which is never the caller's ID, so
    // a stale number is not accepted.
    return readStat(pid).ppid == ::getpid();
  };
  return waitUntil(isChild, deadline, std::chrono::milliseconds(1)) ? pid : -1;
}

}  // namespace peerlet::test
