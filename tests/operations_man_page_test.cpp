// The manual page renders cleanly: groff with all warnings on reports
// nothing (unknown macros, bad escapes, lines it cannot break).

#include <gtest/gtest.h>

#include <string>

#include "operations_support.h"

namespace peerlet::test::operations {
namespace {

TEST(OperationsManPage, RendersWithoutWarnings) {
  const std::string groff = findProgram("groff");
  ASSERT_NE(groff, "") << "groff (groff-base) is missing";
  for (const char* device : {"-Tutf8", "-Tascii"}) {
    const Finished run = runTool({groff, "-ww", "-z", "-man", device, sourcePath("man/peerlet.8")});
    ASSERT_TRUE(run.exited) << describe(run);
    EXPECT_EQ(run.status, 0) << device << ": " << describe(run);
    EXPECT_EQ(run.err, "") << device;
  }
}

}  // namespace
}  // namespace peerlet::test::operations
