#include "http/mime_sniff.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "http/byte_groups.h"
#include "http/mime_sniff_signatures.h"

namespace peerlet::http {
namespace {

using namespace sniffing;

constexpr unsigned char byteAt(std::string_view bytes, std::size_t index) {
  return static_cast<unsigned char>(bytes[index]);
}

constexpr bool isWhitespaceByte(unsigned char b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}

constexpr bool isTagTerminatingByte(unsigned char b) {
  return b == 0x20 || b == 0x3E;
}

constexpr bool isASCIILetter(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}

// Control bytes that do not occur in text; ESC (0x1B), tab, line feed, form
// feed and carriage return do.
constexpr bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

constexpr bool matches(std::string_view header, const Signature& signature) {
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

// Only a group that may hold a byte below 0x20 (in text, mostly a line end)
// is looked at byte by byte.
bool hasBinaryDataByte(std::string_view header) {
  return anyByte(
      header, [](std::uint64_t group) { return mayHoldByteBelow(group, 0x20); }, isBinaryDataByte);
}

// The containers, whose signatures have no fixed first byte; empty for none.
std::string_view containerType(std::string_view header) {
  if (matchesMP4(header)) return "video/mp4";
  if (matchesWebM(header)) return "video/webm";
  return {};
}

// A set of signatures, bit i standing for kSignatures[i].
using SignatureSet = std::uint64_t;
static_assert(kSignatures.size() <= 64, "a SignatureSet has a bit per signature");
constexpr SignatureSet kEverySignature = ~SignatureSet{0} >> (64 - kSignatures.size());
constexpr SignatureSet kBeforeContainers = ~SignatureSet{0} >> (64 - kSignaturesBeforeContainers);

// Whether a header whose first byte is `b` can match `signature`: either the
// signature passes `b` over as leading whitespace, or `b` meets the pattern's
// first byte under the same mask and case rule the matcher applies. A first
// mask byte of zero (as in the font whose marker is at byte 34) lets every
// byte through.
constexpr bool mayBeginWith(const Signature& signature, unsigned char b) {
  if (signature.skipsWhitespace && isWhitespaceByte(b)) return true;
  Signature first = signature;
  first.pattern = signature.pattern.substr(0, 1);
  first.mask = signature.mask.substr(0, signature.mask.empty() ? 0 : 1);
  first.skipsWhitespace = false;
  first.tagTerminated = false;
  const char one[1] = {static_cast<char>(b)};
  return matches(std::string_view(one, 1), first);
}

// For each first byte, the signatures a header starting with it may match;
// every other signature fails on that byte, so leaving it out changes no
// result. The usual body, an address, starts with a digit or "[", which only
// the signatures not anchored at the first byte admit.
constexpr std::array<SignatureSet, 256> kCandidatesByFirstByte = [] {
  std::array<SignatureSet, 256> candidates{};
  for (unsigned b = 0; b < 256; ++b) {
    for (std::size_t i = 0; i < kSignatures.size(); ++i) {
      if (mayBeginWith(kSignatures[i], static_cast<unsigned char>(b))) {
        candidates[b] |= SignatureSet{1} << i;
      }
    }
  }
  return candidates;
}();

// The type of the first signature of `candidates` (in table order) that the
// header matches, or "".
std::string_view firstMatch(std::string_view header, SignatureSet candidates) {
  for (; candidates != 0; candidates &= candidates - 1) {
    const Signature& signature =
        kSignatures[static_cast<std::size_t>(std::countr_zero(candidates))];
    if (matches(header, signature)) return signature.type;
  }
  return {};
}

// The rules in their order, trying only the signatures in `candidates`.
std::string_view sniff(std::string_view body, SignatureSet candidates) {
  const std::string_view header = body.substr(0, kSniffLength);
  if (const std::string_view type = firstMatch(header, candidates & kBeforeContainers);
      !type.empty()) {
    return type;
  }
  if (const std::string_view type = containerType(header); !type.empty()) return type;
  if (const std::string_view type = firstMatch(header, candidates & ~kBeforeContainers);
      !type.empty()) {
    return type;
  }
  return hasBinaryDataByte(header) ? kBinary : kPlainTextType;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  // No signature matches an empty header; the text rule decides.
  return sniff(body, body.empty() ? 0 : kCandidatesByFirstByte[byteAt(body, 0)]);
}

std::string_view sniffContentTypeTryingEverySignature(std::string_view body) {
  return sniff(body, kEverySignature);
}

}  // namespace peerlet::http
