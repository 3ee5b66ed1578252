// The fuzzer's strict reply reader: it must accept exactly the framing the
// server writes, or the fuzzer's checks could pass on broken replies.

#include <gtest/gtest.h>

#include <string>

#include "fuzz/response_reader.h"

namespace peerlet::fuzz {
namespace {

// Ends in its own CRLF, so it can be spliced between other field lines; appending it to a head
// that already has it makes the duplicate-field case below.
const std::string kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// Reads every reply of `stream`, each with a body; returns the bodies joined
// by "|", or "error: <why>".
std::string readAll(const std::string& stream) {
  ResponseReader reader(stream);
  std::string bodies;
  while (!reader.atEnd()) {
    ResponseHead head;
    std::string body;
    // The || stops at the first failure, so no body is read after a bad head. The true says that a
    // body follows the head.
    if (!reader.readHead(head) || !reader.readBody(head, true, body)) {
      // Bodies gathered so far are dropped, so one bad reply turns the whole result into an error.
      return "error: " + reader.error();
    }
    // The separator depends on the text gathered, not on a reply count: bodies "" and "x" give
    // "x", not "|x". An empty stream gives "" rather than an error.
    if (!bodies.empty()) bodies += '|';
    bodies += body;
  }
  return bodies;
}

TEST(FuzzResponseReader, ReadsTheFramingsTheServerWrites) {
  const std::string lengthFramed =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" + kDate +
      "Content-Length: 3\r\n\r\nab\n";
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                              kDate + "Transfer-Encoding: chunked\r\n\r\n3\r\nab\n\r\n0\r\n\r\n";
  // With neither a length nor chunks, the body runs to the end of the stream, so this reply has to
  // come last; placed earlier, it would take in the replies after it.
  const std::string toClose = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n" +
                              kDate + "Connection: close\r\n\r\nrest of it";
  EXPECT_EQ(readAll(lengthFramed + chunked + toClose), "ab\n|ab\n|rest of it");

  const std::string two = lengthFramed + chunked;
  ResponseReader reader(two);
  ResponseHead head;
  std::string body;
  ASSERT_TRUE(reader.readHead(head));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(head.contentLength, 3u);
  // A reply to HEAD: the next reply follows the head at once.
  ASSERT_TRUE(reader.readBody(head, false, body));
  EXPECT_EQ(body, "");
  // With false, the body is skipped as absent and the reader stays just past the blank line, at
  // "ab\n". The chunked reply further on must not count: only a reply starting right here would.
  EXPECT_FALSE(reader.atResponse());  // the body bytes are there, so this is not a reply
}

TEST(FuzzResponseReader, RefusesWhatALenientClientWouldForgive) {
  // Stops before the blank line, so each case adds its remaining fields and ends the head itself.
  // Cases that alter the status line or leave out the Date spell out their own start.
  const std::string head = "HTTP/1.1 200 OK\r\n" + kDate;
  const struct {
    const char* what;
    std::string stream;
  } cases[] = {
      {"bare LF ending a line", "HTTP/1.1 200 OK\n" + kDate + "Content-Length: 0\r\n\r\n"},
      {"bare CR inside a line", "HTTP/1.1 200 O\rK\r\n" + kDate + "Content-Length: 0\r\n\r\n"},
      {"HTTP/1.0 status line", "HTTP/1.0 200 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n"},
      {"status with two digits", "HTTP/1.1 20 OK\r\n" + kDate + "Content-Length: 0\r\n\r\n"},
      {"no Date", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"two Dates", head + kDate + "Content-Length: 0\r\n\r\n"},
      {"unknown field", head + "Server: x\r\nContent-Length: 0\r\n\r\n"},
      {"no space after colon", head + "Content-Length:0\r\n\r\n"},
      {"control character in a value", head + "Location: /a\x1b[2J\r\nContent-Length: 0\r\n\r\n"},
      {"DEL in a value", head + "Location: /a\x7f\r\nContent-Length: 0\r\n\r\n"},
      {"leading zero in a length", head + "Content-Length: 03\r\n\r\nab\n"},
      {"signed length", head + "Content-Length: +3\r\n\r\nab\n"},
      {"two lengths", head + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nab\n"},
      {"length and chunked",
       head + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"body shorter than its length", head + "Content-Length: 9\r\n\r\nab\n"},
      {"chunk extension", head + "Transfer-Encoding: chunked\r\n\r\n3;x\r\nab\n\r\n0\r\n\r\n"},
      {"chunk without CRLF", head + "Transfer-Encoding: chunked\r\n\r\n3\r\nab\n0\r\n\r\n"},
      {"chunk shorter than its size", head + "Transfer-Encoding: chunked\r\n\r\n9\r\nab\n\r\n"},
      {"trailer field", head + "Transfer-Encoding: chunked\r\n\r\n0\r\nX: y\r\n\r\n"},
      {"other transfer coding", head + "Transfer-Encoding: gzip\r\n\r\n"},
      {"unframed body, connection open", head + "\r\nab\n"},
      {"odd Connection value", head + "Connection: upgrade\r\nContent-Length: 0\r\n\r\n"},
      {"head cut short", head + "Content-Length: 0\r\n"},
  };
  for (const auto& c : cases) {
    // Only the prefix is compared, so any refusal passes. Keep a new case well formed apart from
    // the defect it names, or it may be refused for something else.
    EXPECT_TRUE(readAll(c.stream).starts_with("error: ")) << c.what;
  }
}

}  // namespace
}  // namespace peerlet::fuzz
