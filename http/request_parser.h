#pragma once
// An HTTP/1.x request parser built on Beast's basic_parser. It keeps only what
// the server needs: the request line, the kept header fields (kKeptHeaders),
// framing and keep-alive. Bodies are read and discarded, and so are the
// fields of a chunked body's trailer.
//
// Beast consumes the request line and each complete field as it goes, so the
// kept text is copied into the parser's Slot; a Slot outlives the Beast
// object, which cannot be reused across messages, so its string capacity is
// reused from one request to the next.

#include <boost/beast/http/basic_parser.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace peerlet::http {

struct ParserSlot;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  using Slot = ParserSlot;
  explicit RequestParser(Slot& slot);

  // After the header: whether the request is malformed in a way the parser
  // itself does not check (Host rules, transfer codings).
  bool headerFault() const;

  // A body was announced and the client waits for "100 Continue" before sending it.
  bool expectsContinue() const { return expectContinue_ && hasBody(); }
  bool hasBody() const;

  // Beast parses the header's lines as they come only until it first has to
  // wait for more; from then on it waits for the header's end (an empty line
  // after a CRLF) before it looks at a line again, so a line that ends in a
  // bare LF would leave it waiting for good. True when `unconsumed`, the
  // header's input from byte `offset` of the message on, holds an LF without
  // its CR. Each byte is looked at once, however the input arrives.
  bool hasBareLineFeed(std::string_view unconsumed, std::size_t offset);

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Slot& slot_;
  unsigned hostFields_ = 0;
  bool sawTransferEncoding_ = false;
  bool expectContinue_ = false;
  std::size_t lineFeedsCheckedTo_ =
      0;  // a message offset: hasBareLineFeed looked at what is before
};

// A parser and the storage that outlives it from one message to the next.
struct ParserSlot {
  std::optional<RequestParser> parser;
  std::string method;
  std::string target;
  Request request;
  // Begins a new message: a fresh Beast parser over this slot's storage,
  // which must be new or reset() since its last message.
  void begin();
  // Forgets a message's text, keeping modest capacity for the next one.
  void reset();
  // Bytes of the message's text held: request line and kept field values.
  std::size_t textBytes() const;
};

}  // namespace peerlet::http
