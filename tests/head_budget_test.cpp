// The bound on memory held by unfinished requests: which connection is
// refused, on which loop, and the memory limits it is derived from.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "server/head_budget.h"
#include "server/usable_memory.h"
#include "support/files.h"

namespace peerlet::server {
namespace {

constexpr std::size_t kKiB = 1024;

// A loop whose wake-ups are counted instead of sent.
struct CountedLoop {
  explicit CountedLoop(HeadBudget& budget) : loop(budget, [this] { ++wakes; }) {}
  int wakes = 0;
  HeadLedger loop;
};

TEST(HeadBudgetTest, RefusesTheLargestRequestOfTheProcessOnlyWhileOverTheBudget) {
  HeadBudget budget(200 * kKiB);
  CountedLoop a(budget), b(budget);
  HeadAccount small, medium, large, elsewhere;
  a.loop.update(small, 8 * kKiB);
  a.loop.update(medium, 60 * kKiB);
  a.loop.update(large, 90 * kKiB);
  b.loop.update(elsewhere, 40 * kKiB);
  EXPECT_EQ(budget.held(), 198 * kKiB);
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr) << "within the budget";

  // Over it: the largest goes first, then the next largest, until within.
  a.loop.update(small, 12 * kKiB);
  EXPECT_EQ(a.loop.nextToRefuse(), &large);
  a.loop.update(large, 0);
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr) << "back within the budget";

  // A request that shrinks is no longer its loop's largest: the other
  // loop's now is, and a refuses nothing of its own.
  a.loop.update(large, 100 * kKiB);
  a.loop.update(large, 20 * kKiB);
  b.loop.update(elsewhere, 110 * kKiB);
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr);
  EXPECT_EQ(b.wakes, 1);
  EXPECT_EQ(b.loop.nextToRefuse(), &elsewhere);
  a.loop.update(small, 0);
  a.loop.update(medium, 0);
  a.loop.update(large, 0);
  b.loop.update(elsewhere, 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(a.wakes, 0);
}

TEST(HeadBudgetTest, AsksTheLoopHoldingTheLargestRequestOnceAndItChecksAgain) {
  HeadBudget budget(100 * kKiB);
  CountedLoop a(budget), b(budget);
  HeadAccount mine, theirs, theirSmall;
  b.loop.update(theirs, 80 * kKiB);
  b.loop.update(theirSmall, 4 * kKiB);
  a.loop.update(mine, 30 * kKiB);

  // Loop a sees the budget passed, but b holds the largest: b is woken, once
  // however often a asks, and a refuses nothing itself.
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr);
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr);
  EXPECT_EQ(b.wakes, 1);
  EXPECT_EQ(a.wakes, 0);
  EXPECT_EQ(b.loop.nextToRefuse(), &theirs);
  b.loop.update(theirs, 0);
  EXPECT_EQ(b.loop.nextToRefuse(), nullptr);

  // Asked again, b finds the request finished meanwhile and refuses nothing.
  b.loop.update(theirs, 80 * kKiB);
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr);
  EXPECT_EQ(b.wakes, 2);
  b.loop.update(theirs, 0);
  EXPECT_EQ(b.loop.nextToRefuse(), nullptr);

  // Only small requests over the budget: none is worth refusing.
  HeadBudget tiny(4 * kKiB);
  CountedLoop c(tiny);
  HeadAccount one, two;
  c.loop.update(one, 3 * kKiB);
  c.loop.update(two, 3 * kKiB);
  EXPECT_EQ(c.loop.nextToRefuse(), nullptr);
  a.loop.update(mine, 0);
  b.loop.update(theirSmall, 0);
  c.loop.update(one, 0);
  c.loop.update(two, 0);
  EXPECT_EQ(budget.held() + tiny.held(), 0u);
}

TEST(HeadBudgetTest, NamesTheRightConnectionAfterOthersLeaveTheLargeOnes) {
  // Requests leaving the large ones from the front and the middle move the
  // others in the loop's list; each refusal must still name its own account.
  HeadBudget budget(150 * kKiB);
  CountedLoop a(budget);
  HeadAccount heads[4];
  const std::size_t sizes[4] = {20 * kKiB, 70 * kKiB, 30 * kKiB, 50 * kKiB};
  for (int i = 0; i < 4; ++i) a.loop.update(heads[i], sizes[i]);
  EXPECT_EQ(a.loop.nextToRefuse(), &heads[1]);
  a.loop.update(heads[0], 0);
  a.loop.update(heads[1], 1 * kKiB);  // small now: no longer a candidate
  a.loop.update(heads[2], 100 * kKiB);
  EXPECT_EQ(a.loop.nextToRefuse(), &heads[2]);
  a.loop.update(heads[2], 0);
  EXPECT_EQ(a.loop.nextToRefuse(), nullptr);
  a.loop.update(heads[3], 160 * kKiB);
  EXPECT_EQ(a.loop.nextToRefuse(), &heads[3]);

  // A figure beyond what an account counts is held at its bound, and taken
  // back whole.
  a.loop.update(heads[3], std::size_t{5} << 30);
  EXPECT_EQ(budget.held(), 1 * kKiB + UINT32_MAX);
  a.loop.update(heads[3], 0);
  a.loop.update(heads[1], 0);
  EXPECT_EQ(budget.held(), 0u);
}

// A cgroup tree as the kernel mounts it, in a temporary directory.
class CgroupLimitTest : public ::testing::Test {
 protected:
  void put(const std::string& path, const std::string& content) {
    std::string dir = root_.path();
    for (std::size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at) {
      ::mkdir((dir + path.substr(0, at)).c_str(), 0755);
    }
    ASSERT_TRUE(test::writeWholeFile(dir + path, content + "\n"));
  }
  std::uint64_t limit(const std::string& selfCgroup) {
    return cgroupMemoryLimit(selfCgroup, root_.path());
  }
  test::TempDir root_;
};

TEST_F(CgroupLimitTest, TakesTheLowestLimitOnTheGroupsPath) {
  put("/a/memory.max", "max");
  put("/a/b/memory.max", "600000");
  put("/a/b/c/memory.max", "max");
  put("/memory/x/memory.limit_in_bytes", "700000");
  put("/memory/x/y/memory.limit_in_bytes", "9223372036854771712");  // v1's "none"

  EXPECT_EQ(limit("0::/a/b/c\n"), 600000u);  // the parent's limit binds the child
  EXPECT_EQ(limit("0::/a\n"), UINT64_MAX);
  EXPECT_EQ(limit("5:cpu,memory:/x/y\n3:pids:/\n"), 700000u);
  EXPECT_EQ(limit("0::/a/b/c\n5:memory:/x\n"), 600000u);  // hybrid: both count
  EXPECT_EQ(limit("0::/nowhere\n"), UINT64_MAX);
  EXPECT_EQ(limit("2:cpuset:/x\n"), UINT64_MAX);  // no memory controller
  EXPECT_EQ(limit(""), UINT64_MAX);
  EXPECT_EQ(limit("garbage"), UINT64_MAX);
}

}  // namespace
}  // namespace peerlet::server
