// The client records of one loop: reuse of released records, the visit of
// those in use, and the descriptors the records own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "server/client_pool.h"

namespace peerlet::server {
namespace {

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

OwnedFd openFd() {
  OwnedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << "cannot open /dev/null";
  return fd;
}

std::set<Client*> inUse(ClientPool& pool) {
  std::set<Client*> seen;
  pool.forEachInUse([&](Client* c) { EXPECT_TRUE(seen.insert(c).second) << "visited twice"; });
  return seen;
}

TEST(ClientPoolTest, ReusesReleasedRecordsAndVisitsOnlyThoseInUseOverSeveralBlocks) {
  ClientPool pool;
  // More than one block's worth, so the visit crosses a full block and a
  // partly used one.
  std::vector<Client*> clients;
  for (int i = 0; i < 700; ++i) clients.push_back(pool.acquire(openFd()));
  EXPECT_EQ(inUse(pool), std::set<Client*>(clients.begin(), clients.end()));

  // Released records close their descriptors, leave the visit, and come
  // back fresh, the last released first.
  const int firstFd = clients[3]->channel.fd.get();
  const int secondFd = clients[600]->channel.fd.get();
  clients[3]->input.append("held");
  clients[3]->drained = 7;
  pool.release(clients[3]);
  pool.release(clients[600]);
  EXPECT_FALSE(isOpen(firstFd));
  EXPECT_FALSE(isOpen(secondFd));
  std::set<Client*> expected(clients.begin(), clients.end());
  expected.erase(clients[3]);
  expected.erase(clients[600]);
  EXPECT_EQ(inUse(pool), expected);

  Client* again = pool.acquire(openFd());
  EXPECT_EQ(again, clients[600]);
  Client* reused = pool.acquire(openFd());
  EXPECT_EQ(reused, clients[3]);
  EXPECT_TRUE(reused->input.empty());
  EXPECT_EQ(reused->drained, 0u);
  EXPECT_EQ(reused->state, ConnectionState::Reading);
  EXPECT_EQ(inUse(pool).size(), clients.size());

  // A visit may release what it is given, as a loop does at its stop.
  std::vector<int> fds;
  for (Client* c : clients) fds.push_back(c->channel.fd.get());
  pool.forEachInUse([&](Client* c) { pool.release(c); });
  EXPECT_TRUE(inUse(pool).empty());
  for (int fd : fds) EXPECT_FALSE(isOpen(fd)) << "descriptor " << fd;
}

TEST(ClientPoolTest, ClosesTheDescriptorsOfRecordsInUseWhenItGoes) {
  int fds[2];
  {
    ClientPool pool;
    Client* kept = pool.acquire(openFd());
    Client* released = pool.acquire(openFd());
    fds[0] = kept->channel.fd.get();
    fds[1] = released->channel.fd.get();
    kept->output.append("unsent");
    pool.release(released);
    ASSERT_TRUE(isOpen(fds[0]));
  }
  EXPECT_FALSE(isOpen(fds[0]));
  EXPECT_FALSE(isOpen(fds[1]));
}

}  // namespace
}  // namespace peerlet::server
