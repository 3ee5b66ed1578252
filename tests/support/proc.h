#pragma once
// Reading another process through /proc.

#include <sys/types.h>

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

}  // namespace peerlet::test
