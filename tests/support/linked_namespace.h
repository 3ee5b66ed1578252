#pragma once
// Further network namespaces for end-to-end tests, each linked to the test's
// own by a veth pair: several services can then listen on the same port, each
// reached at its own address. The addresses exist only inside these
// namespaces, so no traffic reaches the host's network.

#include <sys/types.h>

#include <string>
#include <vector>

namespace peerlet::test {

class LinkedNamespace {
 public:
  LinkedNamespace() = default;
  LinkedNamespace(const LinkedNamespace&) = delete;
  LinkedNamespace& operator=(const LinkedNamespace&) = delete;
  // Ends the process that holds the namespace; the namespace, and the link
  // with it, goes once no other process runs in it.
  ~LinkedNamespace();

  // Creates the namespace, held by a child process of ours, and a veth pair:
  // `outerName` with `outerCidr` (such as "198.18.1.1/24") in the caller's
  // namespace, "eth0" with `innerCidr` inside, both up, and the namespace's
  // loopback up. The caller must be able to administer its own namespace (it
  // has entered a private one). Returns "" or what went wrong.
  std::string create(const std::string& outerName, const std::string& outerCidr,
                     const std::string& innerCidr);

  // The command prefix that runs a program inside the namespace.
  std::vector<std::string> enterCommand() const;

  // The content of a file of the namespace's /proc/net (such as "snmp" or
  // "tcp6"), as a process inside it would read it.
  std::string procNet(const std::string& name) const;

 private:
  pid_t holder_ = -1;
};

// Accepted TCP connections (both families) in a /proc/net tcp or tcp6 table
// whose local port is `port` and whose receive queue holds unread bytes.
int connectionsWithUnreadData(const std::string& table, int port);

// The TCP PassiveOpens counter of a /proc/net/snmp text: how many
// connections the namespace has accepted; -1 when it is not there.
long passiveOpens(const std::string& snmp);

}  // namespace peerlet::test
