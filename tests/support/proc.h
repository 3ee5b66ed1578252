#pragma once
// Reading another process through /proc.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>

namespace peerlet::test {

// The process's open descriptors by number, each with what it refers to (the
// target of its /proc/PID/fd link: a path, "socket:[...]", "anon_inode:..."),
// "" where the link could not be read. Empty when the process cannot be read.
std::map<int, std::string> openDescriptors(pid_t pid);

// The value of the field `name` in /proc/PID/status ("Umask", "VmRSS", "Uid"),
// without the leading blanks; "" when there is none or the process cannot be read.
std::string statusField(pid_t pid, const std::string& name);

// Fields of /proc/PID/stat; state '?' when the process cannot be read.
struct ProcStat {
  char state = '?';
  long ppid = -1;
  long pgrp = -1;
  long session = -1;
  long ttyNr = -1;
};
ProcStat readStat(pid_t pid);

// The process whose ID the PID file at `path` records once it has replaced
// `previous` (the file's content before the launch), or -1 if none does
// before the deadline. The file is written before it is truncated, so a
// longer old number can show through for a moment: only a child of this
// process (a subreaper, for a service that detaches) counts. Polled often,
// so a test can act on the process as soon as it is named.
pid_t waitForChildInPidFile(const std::string& path, const std::string& previous,
                            std::chrono::milliseconds deadline);

}  // namespace peerlet::test
