#pragma once
// Content type of a reply body, decided from the body's first bytes. The
// handler never sets a Content-Type itself, so the server labels each reply
// with what its bytes look like.

#include <string_view>

namespace peerlet::http {

// The type of plain text, sniffed or labelled as such.
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// Returns the Content-Type for a reply body, decided from at most its first
// 512 bytes by the WHATWG "rules for identifying an unknown MIME type" with
// the sniff-scriptable flag set. Never fails; never allocates; the result is a
// static string.
//
// Order: HTML tags, XML and PDF; PostScript and the byte order marks; images;
// audio and video (fixed signatures, then MP4 and WebM); fonts; archives;
// finally text when no binary data byte occurs, else
// "application/octet-stream". An empty body is text.
//
// Only the signatures that the body's first byte leaves possible are tried,
// so a body no signature can begin with goes straight to the text rule.
std::string_view sniffContentType(std::string_view body);

// The same decision trying every signature in order, with no shortcut taken.
// sniffContentType must always agree with it; the tests and the fuzzer check
// that it does.
std::string_view sniffContentTypeTryingEverySignature(std::string_view body);

}  // namespace peerlet::http
