#include "http/mime_sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace peerlet::http {
namespace {

using namespace std::string_view_literals;

// Only this much of the body is looked at: a signature that ends further in
// does not count, and neither does a binary byte further in.
constexpr std::size_t kSniffLength = 512;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

// One byte signature. The header matches when, after the optional leading
// whitespace, every byte ANDed with its mask byte equals the pattern byte.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // same length as pattern; empty means every byte counts
  std::string_view type;
  bool skipsWhitespace = false;  // leading whitespace bytes are passed over first
  bool caseless = false;         // ASCII letters of the pattern match either case
  bool tagTerminated = false;    // a space or '>' must follow the pattern
};

constexpr Signature exact(std::string_view pattern, std::string_view type) {
  return {pattern, {}, type};
}

constexpr Signature masked(std::string_view pattern, std::string_view mask, std::string_view type) {
  return {pattern, mask, type};
}

// An HTML opening: optional leading whitespace, the tag in any case, then a
// tag-terminating byte, so "<html5" or "<bogus" are not taken for markup.
constexpr Signature htmlTag(std::string_view tag) {
  return {tag, {}, kHTML, true, true, true};
}

constexpr std::array kScriptable = {
    htmlTag("<!DOCTYPE HTML"),
    htmlTag("<HTML"),
    htmlTag("<HEAD"),
    htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),
    htmlTag("<H1"),
    htmlTag("<DIV"),
    htmlTag("<FONT"),
    htmlTag("<TABLE"),
    htmlTag("<A"),
    htmlTag("<STYLE"),
    htmlTag("<TITLE"),
    htmlTag("<B"),
    htmlTag("<BODY"),
    htmlTag("<BR"),
    htmlTag("<P"),
    htmlTag("<!--"),
    Signature{"<?xml", {}, "text/xml; charset=utf-8", true},
    exact("%PDF-", "application/pdf"),
};

// The byte order marks are four-byte patterns whose last bytes (one or two)
// are masked out, so a body must hold at least four bytes to match one.
constexpr std::array kNonScriptable = {
    exact("%!PS-Adobe-", "application/postscript"),
    masked("\xFE\xFF\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\0\0"sv, "\xFF\xFF\0\0"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\0"sv, "\xFF\xFF\xFF\0"sv, kPlainTextType),
};

// RIFF-style containers: a four-byte tag, a four-byte size that is ignored,
// then the form type.
constexpr std::string_view kChunkMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

constexpr std::array kImage = {
    exact("\0\0\x01\0"sv, "image/x-icon"),  // icon
    exact("\0\0\x02\0"sv, "image/x-icon"),  // cursor
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\0\0\0\0WEBPVP"sv, "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv,
           "image/webp"),
    exact("\x89PNG\r\n\x1A\n"sv, "image/png"),
    exact("\xFF\xD8\xFF"sv, "image/jpeg"),
};

constexpr std::array kAudioVideo = {
    masked("FORM\0\0\0\0AIFF"sv, kChunkMask, "audio/aiff"),
    exact("ID3", "audio/mpeg"),
    exact("OggS\0"sv, "application/ogg"),
    exact("MThd\0\0\0\x06"sv, "audio/midi"),
    masked("RIFF\0\0\0\0AVI "sv, kChunkMask, "video/avi"),
    masked("RIFF\0\0\0\0WAVE"sv, kChunkMask, "audio/wave"),
};

// Embedded OpenType: 34 bytes of any value, then "LP".
constexpr std::size_t kEOTLength = 36;
constexpr auto kEOTPattern = [] {
  std::array<char, kEOTLength> bytes{};
  bytes[34] = 'L';
  bytes[35] = 'P';
  return bytes;
}();
constexpr auto kEOTMask = [] {
  std::array<char, kEOTLength> bytes{};
  bytes[34] = '\xFF';
  bytes[35] = '\xFF';
  return bytes;
}();

constexpr std::array kFont = {
    masked({kEOTPattern.data(), kEOTLength}, {kEOTMask.data(), kEOTLength},
           "application/vnd.ms-fontobject"),
    exact("\0\x01\0\0"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
};

constexpr std::array kArchive = {
    exact("\x1F\x8B\x08"sv, "application/x-gzip"),
    exact("PK\x03\x04"sv, "application/zip"),
    exact("Rar!\x1A\x07\0"sv, "application/x-rar-compressed"),
};

// The signature tables in the order they are tried. The MP4 and WebM checks,
// which parse their headers instead of comparing fixed bytes, come between.
constexpr std::array<std::span<const Signature>, 4> kTablesBeforeContainers = {
    kScriptable, kNonScriptable, kImage, kAudioVideo};
constexpr std::array<std::span<const Signature>, 2> kTablesAfterContainers = {kFont, kArchive};

// A mask must cover its pattern byte for byte; checked here so that a table
// edit cannot make the matcher read past a mask.
constexpr bool masksFitPatterns(std::span<const Signature> table) {
  for (const Signature& signature : table) {
    if (!signature.mask.empty() && signature.mask.size() != signature.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns(kScriptable) && masksFitPatterns(kNonScriptable) &&
              masksFitPatterns(kImage) && masksFitPatterns(kAudioVideo) &&
              masksFitPatterns(kFont) && masksFitPatterns(kArchive));

unsigned char byteAt(std::string_view bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

bool isWhitespaceByte(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

bool isTagTerminatingByte(unsigned char b) {
  return b == 0x20 || b == 0x3E;
}

bool isASCIILetter(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Control bytes that do not occur in text; ESC (0x1B), tab, line feed, form
// feed and carriage return do.
bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

bool matches(std::string_view header, const Signature& signature) {
  std::size_t at = 0;
  if (signature.skipsWhitespace) {
    while (at < header.size() && isWhitespaceByte(byteAt(header, at))) ++at;
  }
  const std::size_t needed = signature.pattern.size() + (signature.tagTerminated ? 1 : 0);
  if (header.size() - at < needed) return false;
  for (std::size_t p = 0; p < signature.pattern.size(); ++p, ++at) {
    const unsigned char want = byteAt(signature.pattern, p);
    unsigned char mask = signature.mask.empty() ? 0xFF : byteAt(signature.mask, p);
    // Clearing bit 5 folds a lower-case letter onto its capital.
    if (signature.caseless && isASCIILetter(want)) mask = 0xDF;
    if ((byteAt(header, at) & mask) != want) return false;
  }
  return !signature.tagTerminated || isTagTerminatingByte(byteAt(header, at));
}

// The type of the first signature in `table` that the header matches, or "".
std::string_view firstMatch(std::string_view header, std::span<const Signature> table) {
  for (const Signature& signature : table) {
    if (matches(header, signature)) return signature.type;
  }
  return {};
}

std::uint32_t readBigEndian32(std::string_view bytes) {
  return static_cast<std::uint32_t>(byteAt(bytes, 0)) << 24 |
         static_cast<std::uint32_t>(byteAt(bytes, 1)) << 16 |
         static_cast<std::uint32_t>(byteAt(bytes, 2)) << 8 |
         static_cast<std::uint32_t>(byteAt(bytes, 3));
}

// An ISO base media file: a leading "ftyp" box, wholly inside the header,
// whose major brand or one of whose compatible brands starts with "mp4".
bool matchesMP4(std::string_view header) {
  if (header.size() < 12) return false;
  const std::uint32_t boxSize = readBigEndian32(header);
  if (header.size() < boxSize || boxSize % 4 != 0) return false;
  if (header.substr(4, 4) != "ftyp") return false;
  if (header.substr(8, 3) == "mp4") return true;
  // Bytes 12..15 are the major brand's version; compatible brands follow.
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (header.substr(at, 3) == "mp4") return true;
  }
  return false;
}

struct VariableInt {
  std::uint64_t value = 0;
  std::size_t length = 1;  // bytes the number takes, 1 to 8
};

// An EBML variable-size integer starting at `at` (which must be inside
// `bytes`). The count of leading zero bits in the first byte gives the number
// of bytes that follow it; the marker bit after them is not part of the value.
// A number cut off by the end of `bytes` keeps the bytes that are there.
VariableInt parseVariableInt(std::string_view bytes, std::size_t at) {
  const unsigned char first = byteAt(bytes, at);
  VariableInt number;
  unsigned marker = 0x80;
  while (number.length < 8 && (first & marker) == 0) {
    marker >>= 1;
    ++number.length;
  }
  number.value = first & ~marker & 0xFFu;
  for (std::size_t i = 1; i < number.length && at + i < bytes.size(); ++i) {
    number.value = number.value << 8 | byteAt(bytes, at + i);
  }
  return number;
}

// The element data at the start of `data`, `size` bytes long and wholly
// present, is "webm" preceded by nothing but zero bytes.
bool isPaddedWebMDocType(std::string_view data, std::uint64_t size) {
  constexpr std::string_view kDocType = "webm";
  if (size < kDocType.size() || size > data.size()) return false;
  const std::string_view value = data.substr(0, static_cast<std::size_t>(size));
  if (!value.ends_with(kDocType)) return false;
  for (std::size_t i = 0; i + kDocType.size() < value.size(); ++i) {
    if (value[i] != '\0') return false;
  }
  return true;
}

// An EBML stream whose header, within its first 38 bytes, has a DocType
// element (ID 0x42 0x82) naming "webm".
bool matchesWebM(std::string_view header) {
  if (!header.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  const std::size_t length = header.size();
  std::size_t iter = 4;
  while (iter < length && iter < 38) {
    if (iter + 1 < length && byteAt(header, iter) == 0x42 && byteAt(header, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= length) return false;
      const VariableInt size = parseVariableInt(header, iter);
      iter += size.length;
      // The DocType and at least one byte after it must be in the header.
      if (iter + 4 >= length) return false;
      if (isPaddedWebMDocType(header.substr(iter), size.value)) return true;
    }
    ++iter;
  }
  return false;
}

bool hasBinaryDataByte(std::string_view header) {
  for (std::size_t i = 0; i < header.size(); ++i) {
    if (isBinaryDataByte(byteAt(header, i))) return true;
  }
  return false;
}

// The containers, whose signatures have no fixed first byte; empty for none.
std::string_view containerType(std::string_view header) {
  if (matchesMP4(header)) return "video/mp4";
  if (matchesWebM(header)) return "video/webm";
  return {};
}

// Which first bytes can begin a match of some signature, so that the usual
// body (an address: a digit or "[") skips every table at once.
std::array<bool, 256> signatureStarts() {
  std::array<bool, 256> starts{};
  auto add = [&](std::span<const Signature> table) {
    for (const Signature& signature : table) {
      for (unsigned b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        if (signature.skipsWhitespace && isWhitespaceByte(byte)) starts[b] = true;
        const char one[1] = {static_cast<char>(byte)};
        Signature first = signature;
        first.pattern = signature.pattern.substr(0, 1);
        first.mask = signature.mask.substr(0, signature.mask.empty() ? 0 : 1);
        first.skipsWhitespace = false;
        first.tagTerminated = false;
        if (matches(std::string_view(one, 1), first)) starts[b] = true;
      }
    }
  };
  for (std::span<const Signature> table : kTablesBeforeContainers) add(table);
  for (std::span<const Signature> table : kTablesAfterContainers) add(table);
  return starts;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  const std::string_view header = body.substr(0, kSniffLength);
  static const std::array<bool, 256> kStarts = signatureStarts();
  // The usual body begins with a byte no table signature begins with.
  const bool tablesMayMatch = !header.empty() && kStarts[byteAt(header, 0)];
  if (tablesMayMatch) {
    for (std::span<const Signature> table : kTablesBeforeContainers) {
      if (const std::string_view type = firstMatch(header, table); !type.empty()) return type;
    }
  }
  if (const std::string_view type = containerType(header); !type.empty()) return type;
  if (tablesMayMatch) {
    for (std::span<const Signature> table : kTablesAfterContainers) {
      if (const std::string_view type = firstMatch(header, table); !type.empty()) return type;
    }
  }
  return hasBinaryDataByte(header) ? kBinary : kPlainTextType;
}

}  // namespace peerlet::http
