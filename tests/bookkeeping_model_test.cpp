// The event loops' bookkeeping driven through long random sequences of the
// operations it supports, each step checked against a plain model doing the
// same job slowly: the client records, the head budget's accounts, the
// accept back-off's tickets, the hand-off inbox and the io_uring send slots.
// Each run takes its seed from PEERLET_TEST_SEED, or a fresh one, and names
// it on failure so the sequence can be run again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log/service_log.h"
#include "server/accept_backoff.h"
#include "server/client_inbox.h"
#include "server/client_pool.h"
#include "server/head_budget.h"
#include "server/send_slots.h"

namespace peerlet::server {
namespace {

constexpr int kSteps = 200000;

uint64_t seed() {
  if (const char* given = std::getenv("PEERLET_TEST_SEED"))
    return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// A seeded generator whose seed every failure of the test names.
class Steps {
 public:
  Steps()
      : seed_(seed()),
        random_(seed_),
        trace_(__FILE__, __LINE__, "PEERLET_TEST_SEED=" + std::to_string(seed_)) {}
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
  }
  bool oneIn(std::size_t n) { return below(n) == 0; }

 private:
  uint64_t seed_;
  std::mt19937_64 random_;
  ::testing::ScopedTrace trace_;
};

OwnedFd openFd() {
  OwnedFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd) << "cannot open /dev/null";
  return fd;
}

// A record and its descriptor as one number; the visit's sum of them is the
// model's only when it visits the same records, each once.
uint64_t fingerprint(const Client* client, int fd) {
  uint64_t x =
      reinterpret_cast<uintptr_t>(client) * 0x9e3779b97f4a7c15u ^ static_cast<uint64_t>(fd);
  x ^= x >> 31;
  return x * 0xbf58476d1ce4e5b9u;
}

bool isOpen(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// Records are acquired and released at random, the count swinging past
// one block and back to none, as a loop's clients come and go in waves.
TEST(BookkeepingModelTest, ClientPoolHoldsExactlyTheRecordsInUse) {
  Steps steps;
  ClientPool pool;
  std::unordered_map<Client*, int> model;  // record -> the descriptor it owns
  std::vector<Client*> live;
  uint64_t modelSum = 0;
  std::size_t target = 700;
  for (int step = 0; step < kSteps; ++step) {
    if (live.empty()) target = 1 + steps.below(700);
    const bool grow = live.size() < target ? !steps.oneIn(4) : steps.oneIn(4);
    if (grow || live.empty()) {
      OwnedFd fd = openFd();
      const int number = fd.get();
      Client* client = pool.acquire(std::move(fd));
      ASSERT_EQ(client->channel.fd.get(), number);
      ASSERT_EQ(client->state, ConnectionState::Reading);
      ASSERT_EQ(client->channel.marks, 0);
      ASSERT_TRUE(client->input.empty() && client->output.empty());
      ASSERT_TRUE(model.emplace(client, number).second) << "a record in use was handed out again";
      modelSum += fingerprint(client, number);
      client->channel.marks = static_cast<uint8_t>(step);  // written, so reuse shows
      live.push_back(client);
    } else {
      const std::size_t at = steps.below(live.size());
      Client* client = live[at];
      const int number = model.at(client);
      pool.release(client);
      modelSum -= fingerprint(client, number);
      ASSERT_FALSE(isOpen(number)) << "a released record kept its descriptor";
      model.erase(client);
      live[at] = live.back();
      live.pop_back();
      if (target > live.size() && steps.oneIn(600)) target = live.size();  // the wave turns
    }
    // The visit, summed as the model sums the records in use.
    std::size_t visited = 0;
    uint64_t visitedSum = 0;
    pool.forEachInUse([&](Client* c) {
      ++visited;
      visitedSum += fingerprint(c, c->channel.fd.get());
    });
    ASSERT_EQ(visited, model.size()) << "step " << step;
    ASSERT_EQ(visitedSum, modelSum) << "step " << step << ": the visit is not the records in use";
  }
  for (Client* client : live) pool.release(client);
}

// Accounts on three loops of one budget grow and shrink at random, small
// and large; after each step the budget's count is the model's sum, and a
// loop asked whom to refuse names the largest request of the process when
// it is its own, or asks the loop that holds it.
TEST(BookkeepingModelTest, HeadBudgetRefusesTheLargestRequestOfTheProcess) {
  constexpr std::size_t kLoops = 3, kAccounts = 48;
  constexpr std::size_t kLimit = 2u << 20;
  Steps steps;
  HeadBudget budget(kLimit);
  std::vector<int> wakes(kLoops, 0);
  std::vector<std::unique_ptr<HeadLedger>> loops;
  for (std::size_t l = 0; l < kLoops; ++l) {
    loops.push_back(std::make_unique<HeadLedger>(budget, [&wakes, l] { ++wakes[l]; }));
  }
  std::vector<HeadAccount> accounts(kAccounts);
  std::vector<std::size_t> bytes(kAccounts, 0);  // the model
  std::vector<bool> asked(kLoops, false);
  std::vector<int> expectedWakes(kLoops, 0);
  auto loopOf = [](std::size_t a) { return a % kLoops; };
  auto largestOn = [&](std::size_t l) {
    std::size_t largest = 0;
    for (std::size_t a = l; a < kAccounts; a += kLoops) {
      if (bytes[a] >= HeadLedger::kLargeRequest) largest = std::max(largest, bytes[a]);
    }
    return largest;
  };
  for (int step = 0; step < kSteps; ++step) {
    if (!steps.oneIn(4)) {
      const std::size_t a = steps.below(kAccounts);
      std::size_t n;
      switch (steps.below(4)) {
        case 0:
          n = 0;
          break;
        case 1:
          n = steps.below(HeadLedger::kLargeRequest);
          break;
        case 2:
          n = HeadLedger::kLargeRequest + steps.below(4);
          break;  // at the edge
        default:
          n = steps.below(1u << 20);
          break;
      }
      loops[loopOf(a)]->update(accounts[a], n);
      bytes[a] = n;
    } else {
      const std::size_t l = steps.below(kLoops);
      asked[l] = false;
      HeadAccount* refused = loops[l]->nextToRefuse();
      std::size_t sum = 0;
      for (std::size_t n : bytes) sum += n;
      std::size_t holder = l, largest = largestOn(l);
      for (std::size_t other = 0; other < kLoops; ++other) {
        if (largestOn(other) > largest) {
          holder = other;
          largest = largestOn(other);
        }
      }
      if (sum <= kLimit || holder != l || largest == 0) {
        ASSERT_EQ(refused, nullptr) << "step " << step;
        if (sum > kLimit && holder != l && !asked[holder]) {
          asked[holder] = true;  // asked once until it looks itself
          ++expectedWakes[holder];
        }
      } else {
        ASSERT_NE(refused, nullptr) << "step " << step;
        const std::size_t a = static_cast<std::size_t>(refused - accounts.data());
        ASSERT_EQ(loopOf(a), l);
        ASSERT_EQ(bytes[a], largest) << "step " << step << ": not the largest refused";
        loops[l]->update(accounts[a], 0);  // the refused request holds nothing now
        bytes[a] = 0;
      }
    }
    std::size_t sum = 0;
    for (std::size_t a = 0; a < kAccounts; ++a) {
      sum += bytes[a];
      ASSERT_EQ(accounts[a].bytes, bytes[a]);
      ASSERT_EQ(accounts[a].largeIndex >= 0, bytes[a] >= HeadLedger::kLargeRequest)
          << "step " << step;
    }
    ASSERT_EQ(budget.held(), sum) << "step " << step;
    ASSERT_EQ(wakes, expectedWakes) << "step " << step;
  }
}

// Attempts begin, succeed and fail at random on what could be many loops,
// with failures inside a wait and after it: the back-off's delays and its
// tickets follow the model's, a success resetting only when no failure came
// since its ticket.
TEST(BookkeepingModelTest, AcceptBackoffFollowsItsTickets) {
  using Clock = AcceptBackoff::Clock;
  using std::chrono::milliseconds;
  Steps steps;
  OwnedFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(devNull);
  log::setOutput(std::move(devNull));  // one line per new wait
  AcceptBackoff backoff;
  uint64_t failures = 0;
  milliseconds delay{0};
  Clock::time_point retryAt{};
  std::vector<AcceptBackoff::Ticket> outstanding;
  Clock::time_point now = Clock::now();
  for (int step = 0; step < kSteps; ++step) {
    switch (steps.below(3)) {
      case 0:
        ASSERT_EQ(backoff.beginAttempt(), failures);
        outstanding.push_back(backoff.beginAttempt());
        break;
      case 1: {
        if (outstanding.empty()) break;
        const std::size_t at = steps.below(outstanding.size());
        const AcceptBackoff::Ticket ticket = outstanding[at];
        outstanding[at] = outstanding.back();
        outstanding.pop_back();
        backoff.succeeded(ticket);
        if (delay.count() != 0 && ticket == failures) {
          delay = milliseconds(0);
          retryAt = Clock::time_point{};
        }
        break;
      }
      default: {
        // Now inside the wait, at its end, or past it.
        now += std::chrono::microseconds(steps.below(3000));
        if (steps.oneIn(3) && retryAt > now) now = retryAt;
        ++failures;
        if (now >= retryAt) {
          delay = delay.count() == 0 ? AcceptBackoff::kFirstDelay
                                     : std::min(delay * 2, AcceptBackoff::kMaxDelay);
          retryAt = now + delay;
        }
        ASSERT_EQ(backoff.failed(now, "e"), retryAt) << "step " << step;
      }
    }
    if (outstanding.size() > 64) outstanding.erase(outstanding.begin());
  }
  log::closeOutput();
}

// Connections posted, then taken all at once: the inbox is readable exactly
// while something waits in it, gives back what was posted in order, and
// closes what was never taken.
TEST(BookkeepingModelTest, ClientInboxHandsOverEveryPostedConnectionInOrder) {
  Steps steps;
  std::deque<int> model;
  {
    ClientInbox inbox;
    ASSERT_FALSE(inbox.open());
    std::vector<Arrival> taken;
    for (int step = 0; step < kSteps; ++step) {
      if (model.size() < 200 && !steps.oneIn(3)) {
        OwnedFd fd = openFd();
        model.push_back(fd.get());
        sockaddr_in6 peer{};
        peer.sin6_port = static_cast<in_port_t>(step);
        inbox.post(Arrival{std::move(fd), peer});
      } else {
        inbox.takeAll(taken);
        ASSERT_EQ(taken.size(), model.size()) << "step " << step;
        for (const Arrival& arrival : taken) {
          ASSERT_EQ(arrival.fd.get(), model.front()) << "step " << step;
          model.pop_front();
        }
        taken.clear();
      }
      pollfd ready{inbox.fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 0), model.empty() ? 0 : 1) << "step " << step;
    }
  }
  for (int fd : model) EXPECT_FALSE(isOpen(fd)) << "a connection never taken was left open";
}

// Slots taken and given back at random, with few kept: every slot taken
// holds its bytes until it is given back, the count of slots made is those
// taken and those kept free, and a reused slot comes back empty.
TEST(BookkeepingModelTest, SendSlotsKeepTakenSlotsAndABoundOfFreeOnes) {
  constexpr std::size_t kKept = 8, kKeptBytes = 64;
  Steps steps;
  SendSlots slots(kKept, kKeptBytes);
  std::map<SendSlot*, std::string> taken;  // slot -> the bytes it must hold
  std::vector<SendSlot*> order;
  std::size_t free = 0;
  Channel channel;
  for (int step = 0; step < kSteps; ++step) {
    if (order.size() < 40 && (order.empty() || !steps.oneIn(2))) {
      SendSlot* slot = slots.take();
      ASSERT_EQ(slot->channel, nullptr) << "step " << step;
      ASSERT_TRUE(slot->bytes.empty()) << "step " << step;
      ASSERT_EQ(taken.count(slot), 0u) << "a slot in flight was handed out again";
      if (free > 0) --free;
      // Some past the capacity a free slot keeps.
      std::string bytes(steps.below(2 * kKeptBytes), static_cast<char>('a' + step % 26));
      bytes += std::to_string(step);
      slot->channel = &channel;
      slot->bytes = bytes;
      taken.emplace(slot, bytes);
      order.push_back(slot);
    } else {
      const std::size_t at = steps.below(order.size());
      SendSlot* slot = order[at];
      order[at] = order.back();
      order.pop_back();
      taken.erase(slot);
      slots.giveBack(slot);
      if (free < kKept) ++free;
    }
    ASSERT_EQ(slots.free(), free) << "step " << step;
    ASSERT_EQ(slots.made(), taken.size() + free) << "step " << step;
    for (const auto& [slot, bytes] : taken) {
      ASSERT_EQ(slot->bytes, bytes) << "step " << step << ": a slot in flight lost its bytes";
    }
  }
  for (SendSlot* slot : order) slots.giveBack(slot);
}

}  // namespace
}  // namespace peerlet::server
