#pragma once
// Helpers for the operations tests: where the sources and the build are,
// finding system tools, and launching a service binary of the test's
// choosing (a copy with a capability, a packaged one) through a wrapper
// command such as setpriv.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"

namespace peerlet::test::operations {

// A file of the source tree, by its path relative to the repository root.
std::string sourcePath(const std::string& relative);

// The top-level build directory, on the same disk as the build.
std::string buildDir();

// Replaces every occurrence of `from`; *count gets how many there were.
std::string replaceAll(std::string text, std::string_view from, std::string_view to, int* count);

// Runs argv to its end in `cwd` (or the test's own directory), output captured.
Finished runTool(const std::vector<std::string>& argv, const std::string& cwd = "",
                 const std::vector<std::string>& extraEnv = {});

// One line for a failure message: exit status and both outputs.
std::string describe(const Finished& run);

// GET / on 127.0.0.1:90, waiting up to the deadline for the listener;
// the reply body, or "" when nothing answered.
std::string askAddress(std::chrono::milliseconds deadline = std::chrono::seconds(10));

}  // namespace peerlet::test::operations
