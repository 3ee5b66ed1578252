#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/clean_path.h"
#include "http/canonical_path.h"

namespace peerlet {
namespace {

struct PathCase {
  std::string_view input;
  std::string_view want;
};

TEST(CleanPath, CleansLexically) {
  const PathCase cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"//abc", "/abc"},
      {"a//b///c", "a/b/c"},
      {"///", "/"},
      // "." elements.
      {"./", "."},
      {"/./", "/"},
      {"a/./b", "a/b"},
      {"a/.", "a"},
      {"/.", "/"},
      // ".." removes the element before it.
      {"a/b/..", "a"},
      {"a/b/../c", "a/c"},
      {"a/../..", ".."},
      {"/a/b/../../..", "/"},
      {"a/b/../../../x", "../x"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      // Leading ".." stays in a relative path, goes at the root.
      {"..", ".."},
      {"../../a", "../../a"},
      {"../a/..", ".."},
      {"/..", "/"},
      {"/../../a", "/a"},
      // Dots inside names are ordinary characters.
      {"a/...", "a/..."},
      {"..a/.b", "..a/.b"},
      {"/a./b..", "/a./b.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.input), c.want) << "input: \"" << c.input << '"';
  }
}

TEST(CleanPath, CleanedPathIsAFixedPoint) {
  const std::string_view inputs[] = {"a//b/../c/./", "/../x/./y/", "../../.", "/a/b/c/../../d"};
  for (const std::string_view input : inputs) {
    const std::string once = cleanPath(input);
    EXPECT_EQ(cleanPath(once), once) << "input: \"" << input << '"';
  }
}

struct JoinCase {
  std::string_view base;
  std::string_view relative;
  std::string_view want;
};

TEST(JoinPath, JoinsToTheBaseAndCleans) {
  const JoinCase cases[] = {
      {"/srv/ip", "peerlet.pid", "/srv/ip/peerlet.pid"},
      {"/", "peerlet.pid", "/peerlet.pid"},
      {"/a/b/../c/", "peerlet.pid", "/a/c/peerlet.pid"},
      {"/a//b/.", "x", "/a/b/x"},
      {"/srv/ip/", "../run/peerlet.pid", "/srv/run/peerlet.pid"},
      {"/", "../../x", "/x"},
      {"/srv", "", "/srv"},
      // An absolute second part stands alone.
      {"/srv/ip", "/run//peerlet.pid", "/run/peerlet.pid"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joinPath(c.base, c.relative), c.want)
        << "base: \"" << c.base << "\" relative: \"" << c.relative << '"';
  }
}

}  // namespace

namespace http {
namespace {

const PathCase kCanonicalCases[] = {
    // Already canonical: routed as they are.
    {"/", "/"},
    {"/anything", "/anything"},
    {"/deep/path/", "/deep/path/"},
    {"/a.b/..c/...", "/a.b/..c/..."},
    {"/%2e%2e/x", "/%2e%2e/x"},  // no percent-decoding
    // Redirected.
    {"", "/"},
    {"a/b", "/a/b"},
    {"a/b/", "/a/b/"},
    {"..", "/"},
    {"//a/./b", "/a/b"},
    {"/a/../b", "/b"},
    {"/a/b/..", "/a"},
    {"/a/b/../", "/a/"},
    {"/a/./", "/a/"},
    {"/a/.", "/a"},
    {"/a//", "/a/"},
    {"//", "/"},
    {"/..", "/"},
    {"/../", "/"},
    {"/../x/", "/x/"},
    {"/./", "/"},
};

TEST(CanonicalPath, CanonicalFormOfRequestPaths) {
  for (const auto& c : kCanonicalCases) {
    EXPECT_EQ(canonicalPath(c.input), c.want) << "input: \"" << c.input << '"';
  }
}

TEST(CanonicalPath, CanonicalFormIsCanonical) {
  for (const auto& c : kCanonicalCases) {
    EXPECT_TRUE(isCanonicalPath(canonicalPath(c.input))) << "input: \"" << c.input << '"';
  }
}

// The quick check must agree with the full computation, or a request would
// either loop on redirects or be routed under a second spelling.
void expectCheckAgrees(std::string_view path) {
  EXPECT_EQ(isCanonicalPath(path), canonicalPath(path) == path) << "path: \"" << path << '"';
}

TEST(CanonicalPath, QuickCheckAgreesOnTable) {
  for (const auto& c : kCanonicalCases) {
    expectCheckAgrees(c.input);
    expectCheckAgrees(c.want);
  }
}

TEST(CanonicalPath, QuickCheckAgreesOnAllShortPaths) {
  // Every string of up to six characters over '/', '.', 'a': 1093 paths.
  const std::string_view alphabet = "/.a";
  std::vector<std::string> level = {""};
  for (int length = 0; length <= 6; ++length) {
    std::vector<std::string> next;
    for (const std::string& path : level) {
      expectCheckAgrees(path);
      for (const char ch : alphabet) next.push_back(path + ch);
    }
    level = std::move(next);
  }
}

}  // namespace
}  // namespace http
}  // namespace peerlet
