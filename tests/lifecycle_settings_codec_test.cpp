/*
 * Pins down the text format that carries the PID file path and file-creation mask through a
 * hand-over. Settings are encoded to bytes and decoded back, then the decoder is fed truncated and
 * altered input. Its errors fall into three kinds: input that ends early, a byte that breaks the
 * format, and a well-formed value that is not acceptable.
 */
#include <gtest/gtest.h>

#include <string>

#include "lifecycle/settings_codec.h"

namespace peerlet::lifecycle {
namespace {

// The third path contains a colon, newlines and an "end" line of its own. It survives because the
// decoder takes the path by its length prefix rather than searching for a delimiter.
TEST(LifecycleHandOverSettings, RoundTripsAnyAbsolutePath) {
  const HandOverSettings cases[] = {
      {"/srv/ip/peerlet.pid", 027},
      {"/peerlet.pid", 0},
      {"/odd dir/with:colon\nand newline/end\n/peerlet.pid", 0777},
      {"/" + std::string(4000, 'x'), 022},
  };
  for (const HandOverSettings& settings : cases) {
    const std::string bytes = encodeHandOverSettings(settings);
    const Result<HandOverSettings> decoded = decodeHandOverSettings(bytes);
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded->pidFilePath, settings.pidFilePath);
    EXPECT_EQ(decoded->fileCreationMask, settings.fileCreationMask);
  }
}

TEST(LifecycleHandOverSettings, RejectsInputCutShortAtEveryPoint) {
  const std::string bytes = encodeHandOverSettings({"/srv/ip/peerlet.pid", 027});
  // The bound leaves out the full length, the one cut that is valid. A cut at 29 stops after the
  // first digit of "19:", which must count as incomplete, not as a length of 1.
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    const Result<HandOverSettings> decoded = decodeHandOverSettings(bytes.substr(0, cut));
    ASSERT_FALSE(decoded.ok()) << "accepted the first " << cut << " bytes";
    EXPECT_EQ(decoded.error().text, "read settings: input ended after " + std::to_string(cut) +
                                        " bytes, before the settings were complete");
  }
}

TEST(LifecycleHandOverSettings, RejectsMalformedInput) {
  const std::string good = encodeHandOverSettings({"/d/peerlet.pid", 027});
  ASSERT_EQ(good, "peerlet-handover 1\npid-file 14:/d/peerlet.pid\numask 3:027\nend\n");
  // Byte positions count from zero and name the first byte that cannot fit. The header line takes
  // 19 bytes and "pid-file " 9, so the length starts at byte 28: "014" fails at 29, where a colon
  // must follow the zero, and "999999" at 33, its sixth digit. A length of 15 swallows the newline
  // after the path, so the fault shows at 46. The explicit size on the NUL case keeps the string
  // from ending at that byte.
  const struct {
    std::string bytes;
    std::string error;
  } cases[] = {
      {good + "x", "malformed input at byte 62"},
      {"peerlet-handover 2\n", "malformed input at byte 17"},
      {"peerlet-handover 1\npid-file 014:/d/peerlet.pid\n", "malformed input at byte 29"},
      {"peerlet-handover 1\npid-file 15:/d/peerlet.pid\numask", "malformed input at byte 46"},
      {"peerlet-handover 1\npid-file 999999:/", "malformed input at byte 33"},
      {"peerlet-handover 1\npid-file :/", "malformed input at byte 28"},
      {"peerlet-handover 1\npid-file 11:peerlet.pid\numask 3:027\nend\n",
       "the PID file path is not absolute"},
      {std::string("peerlet-handover 1\npid-file 4:/a\0b\numask 3:027\nend\n", 49),
       "the PID file path is not absolute"},
      {"peerlet-handover 1\npid-file 2:/a\numask 3:028\nend\n",
       "the file-creation mask is not an octal mask of at most 0777"},
      {"peerlet-handover 1\npid-file 2:/a\numask 5:01000\nend\n",
       "the file-creation mask is not an octal mask of at most 0777"},
      {"peerlet-handover 1\npid-file 2:/a\numask 2:27\nend\n",
       "the file-creation mask is not an octal mask of at most 0777"},
  };
  for (const auto& c : cases) {
    const Result<HandOverSettings> decoded = decodeHandOverSettings(c.bytes);
    EXPECT_EQ(decoded.error().text, "read settings: " + c.error) << c.bytes;
  }
}

}  // namespace
}  // namespace peerlet::lifecycle
