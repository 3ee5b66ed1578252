#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/mime_sniff.h"
#include "http/mime_sniff_signatures.h"

namespace peerlet::http {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

struct SniffCase {
  std::string_view name;
  std::string body;
  std::string_view want;
};

// `fill` bytes of padding, then `tail`: places a signature at a chosen offset.
std::string after(std::size_t fill, char pad, std::string_view tail) {
  return std::string(fill, pad) + std::string(tail);
}

// A leading "ftyp" box: a one-byte size in a four-byte big-endian field, the
// box type, then `rest` (brands and version).
std::string ftypBox(char size, std::string_view rest) {
  return "\0\0\0"s + size + "ftyp" + std::string(rest);
}

// An EBML magic, filler up to `offset`, then a DocType element naming "webm"
// and the start of the next element.
std::string ebmlWithDocTypeAt(std::size_t offset) {
  std::string body = "\x1A\x45\xDF\xA3";
  body.append(offset - body.size(), 'x');
  return body + "\x42\x82\x84webm\x42\x87";
}

TEST(SniffContentType, ClassifiesEachFamily) {
  const std::vector<SniffCase> cases = {
      // Bodies the service actually sends.
      {"IPv4 address", "127.0.0.1:5000\n", kText},
      {"IPv6 address", "[fd00::5]:812\n", kText},
      {"empty body", "", kText},

      // HTML: the tag in any case, then a space or '>'.
      {"html tag", "<html>\n", kHTML},
      {"mixed-case tag with space", "<hTmL lang=en>", kHTML},
      {"doctype", "<!doctype HTML>", kHTML},
      {"comment", "<!-- note -->", kHTML},
      {"short tags", "<b>bold</b>", kHTML},
      {"h1", "<H1>", kHTML},
      {"script", "<script src=x>", kHTML},
      {"leading whitespace", " \t\r\n\x0C<html>", kHTML},
      {"tag runs on", "<html5>", kText},
      {"tag at end of body", "<html", kText},
      {"comment without terminator", "<!--x-->", kText},
      {"unknown tag", "<bogus>", kText},
      {"vertical tab is not whitespace", "\x0B<html>", kBinary},

      // XML and PDF.
      {"xml declaration", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n  <?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", kText},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"pdf allows no leading whitespace", " %PDF-1.7", kText},

      // PostScript and byte order marks (four bytes needed to match one).
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", kText},
      {"utf-8 bom hides html", "\xEF\xBB\xBF<html>", kText},
      {"bom alone is too short", "\xFE\xFF", kText},

      // Images.
      {"icon", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cursor", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"bmp", "BM6\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\n", "image/gif"},
      {"gif with a wrong version", "GIF88a\n", kText},
      {"webp", "RIFFsizeWEBPVP8 ", "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},

      // Audio and video with fixed signatures; RIFF-style size fields are ignored.
      {"aiff", "FORMsizeAIFFCOMM", "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"midi with a wrong header size", "MThd\0\0\0\x07"s, kBinary},
      {"avi", "RIFFsizeAVI LIST", "video/avi"},
      {"wave", "RIFFsizeWAVEfmt ", "audio/wave"},
      {"riff of an unknown form", "RIFFsizeWAVX", kText},

      // MP4: the ftyp box must fit in the header, be a multiple of four long,
      // and carry "mp4" as its major brand or a compatible brand.
      {"mp4 major brand", ftypBox(16, "mp42\0\0\0\0"sv), "video/mp4"},
      {"mp4 compatible brand", ftypBox(24, "isom\0\0\x02\0avc1mp41"sv), "video/mp4"},
      {"mp4 brand outside the box", ftypBox(20, "isom\0\0\x02\0avc1mp41"sv), kBinary},
      {"box longer than the body", ftypBox(32, "mp42\0\0\0\0"sv), kBinary},
      {"box size not a multiple of four", ftypBox(18, "mp42\0\0\0\0\0\0"sv), kBinary},
      {"version bytes are not a brand", ftypBox(16, "isommp41"sv), kBinary},

      // WebM: an EBML header whose DocType element (42 82) says "webm".
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87\x81\x02"s,
       "video/webm"},
      {"webm two-byte size", "\x1A\x45\xDF\xA3\x9F\x42\x82\x40\x04webm\x42\x87"s, "video/webm"},
      {"webm zero-padded", "\x1A\x45\xDF\xA3\x9F\x42\x82\x86\0\0webm\x42\x87"s, "video/webm"},
      {"webm padded with non-zero bytes", "\x1A\x45\xDF\xA3\x9F\x42\x82\x86xxwebm\x42\x87"s,
       kBinary},
      {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska\x42\x87"s, kBinary},
      {"webm at the very end", "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, kBinary},
      {"doctype starting at byte 37", ebmlWithDocTypeAt(37), "video/webm"},
      {"doctype starting at byte 38", ebmlWithDocTypeAt(38), kBinary},

      // Fonts.
      {"embedded opentype", after(34, '\x01', "LP"), "application/vnd.ms-fontobject"},
      {"embedded opentype needs LP at 34", after(35, '\x01', "LP"), kBinary},
      {"truetype", "\0\x01\0\0\0\x0F"s, "font/ttf"},
      {"opentype", "OTTO\0\x0B"s, "font/otf"},
      {"collection", "ttcf\0\x01"s, "font/collection"},
      {"woff", "wOFF\0\x01"s, "font/woff"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},

      // Archives.
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"gzip of another method", "\x1F\x8B\x07\0"s, kBinary},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},

      // Text or binary: ESC and the whitespace controls are text.
      {"escape sequence", "\x1B[1mbold\x1B[0m\n", kText},
      {"form feed and carriage return", "a\x0C\r\n\tb", kText},
      {"utf-8 and delete", "caf\xC3\xA9\x7F", kText},
      {"substitute byte", "a\x1A", kBinary},
      {"nul byte", "a\0b"s, kBinary},
      {"unit separator", "a\x1F", kBinary},

      // Only the first 512 bytes count.
      {"html ending at byte 511", after(506, ' ', "<html>"), kHTML},
      {"html ending at byte 512", after(507, ' ', "<html>"), kText},
      {"html far past the limit", after(600, '\n', "<html>"), kText},
      {"binary byte at 511", after(511, 'a', "\x01"), kBinary},
      {"binary byte at 512", after(512, 'a', "\x01"), kText},
  };
  for (const SniffCase& c : cases) {
    EXPECT_EQ(sniffContentType(c.body), c.want) << c.name;
  }
}

// The binary-byte scan looks at eight bytes at a time: each control byte
// must be found, or let through as text, wherever it stands in a group and
// in the tail after the last whole group.
TEST(SniffContentType, FindsABinaryByteAtEveryOffset) {
  const std::string_view textControls = "\t\n\x0C\r\x1B";
  for (unsigned b = 0; b < 0x20; ++b) {
    const bool binary = textControls.find(static_cast<char>(b)) == std::string_view::npos;
    for (std::size_t length = 1; length <= 19; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string body(length, 'a');
        body[at] = static_cast<char>(b);
        EXPECT_EQ(sniffContentType(body), binary ? kBinary : kText)
            << "byte " << b << " at " << at << " of " << length;
      }
    }
  }
}

// The shortcut skips the signatures a body's first byte rules out. It must
// agree with trying them all on the inputs where a signature is won or lost:
// each pattern whole, one byte short, with a terminator, in lower case, after
// whitespace, with every first byte replaced; and every first byte followed
// by each pattern's remainder and a few other tails.
TEST(SniffContentType, FirstByteShortcutAgreesWithTryingEverySignature) {
  std::vector<std::string> inputs = {"",
                                     "\0"s,
                                     " ",
                                     "\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm\x42\x87"s,
                                     ftypBox(16, "mp42\0\0\0\0"sv),
                                     after(34, 'x', "LP")};
  std::vector<std::string> tails = {"",
                                    " ",
                                    ">",
                                    "x",
                                    "\x01"s,
                                    "\0\0\0"s,
                                    "\0\0\0\x10"
                                    "ftypmp42\0\0\0\0"s,
                                    after(33, 'x', "LP")};
  for (const sniffing::Signature& signature : sniffing::kSignatures) {
    const std::string pattern(signature.pattern);
    std::string lower = pattern;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& whole : {pattern, lower, "\t\n\x0C\r " + pattern}) {
      inputs.push_back(whole);
      inputs.push_back(whole.substr(0, whole.size() - 1));
      inputs.push_back(whole + " ");
      inputs.push_back(whole + ">");
      inputs.push_back(whole + "x");
      inputs.push_back(whole + std::string(40, 'x'));
    }
    tails.push_back(pattern.substr(1));
    tails.push_back(pattern.substr(1) + " ");
    tails.push_back(pattern.substr(1) + std::string(40, '\x01'));
  }
  const std::size_t edges = inputs.size();
  for (std::size_t i = 0; i < edges; ++i) {
    for (unsigned b = 0; b < 256 && !inputs[i].empty(); ++b) {
      std::string replaced = inputs[i];
      replaced[0] = static_cast<char>(b);
      inputs.push_back(std::move(replaced));
    }
  }
  for (unsigned b = 0; b < 256; ++b) {
    for (const std::string& tail : tails) inputs.push_back(static_cast<char>(b) + tail);
  }
  std::set<std::string_view> seen;
  for (const std::string& input : inputs) {
    const std::string_view want = sniffContentTypeTryingEverySignature(input);
    ASSERT_EQ(sniffContentType(input), want) << testing::PrintToString(input);
    seen.insert(want);
  }
  // The edge inputs reach every signature, not only the text rule.
  for (const sniffing::Signature& signature : sniffing::kSignatures) {
    EXPECT_TRUE(seen.contains(signature.type)) << signature.type;
  }
}

}  // namespace
}  // namespace peerlet::http
