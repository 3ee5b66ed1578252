#pragma once
// The signature tables of sniffContentType (mime_sniff.h), for its own
// implementation and its tests: one list, from which the matcher and its
// first-byte shortcut are both derived.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

#include "http/mime_sniff.h"

namespace peerlet::http::sniffing {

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

// Every signature in the order it is tried: the tables above, one after the
// other. The MP4 and WebM checks, which parse their headers instead of
// comparing fixed bytes, come after the first kSignaturesBeforeContainers.
template <std::size_t... Sizes>
constexpr auto concatenate(const std::array<Signature, Sizes>&... tables) {
  std::array<Signature, (Sizes + ...)> all{};
  std::size_t at = 0;
  ((std::copy(tables.begin(), tables.end(), all.begin() + static_cast<std::ptrdiff_t>(at)),
    at += tables.size()),
   ...);
  return all;
}
constexpr auto kSignatures =
    concatenate(kScriptable, kNonScriptable, kImage, kAudioVideo, kFont, kArchive);
constexpr std::size_t kSignaturesBeforeContainers =
    kScriptable.size() + kNonScriptable.size() + kImage.size() + kAudioVideo.size();

// A mask must cover its pattern byte for byte; checked here so that a table
// edit cannot make the matcher read past a mask.
constexpr bool masksFitPatterns() {
  for (const Signature& signature : kSignatures) {
    if (!signature.mask.empty() && signature.mask.size() != signature.pattern.size()) return false;
  }
  return true;
}
static_assert(masksFitPatterns());

}  // namespace peerlet::http::sniffing
