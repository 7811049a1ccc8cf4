#pragma once
// Reads one request off the wire with Beast's parser (its grammar, its header and body limits,
// chunked bodies) straight into a Request: the request line and each field go into the
// Request's strings as they are parsed, with no field container in between, and the strings of
// the connection's previous request are written over rather than made anew.

#include <boost/beast/http/basic_parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/message.h"

namespace oskel::http {

class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `into`, which outlives the reader; what `into` held before is replaced.
  explicit RequestReader(Request& into);

  // Once the header section is done: whether it makes a request that can be served. Not when the
  // target does not parse (parseTarget), when an HTTP/1.1 request has no Host field, or when any
  // request has more than one (RFC 9112 section 3.2); those are answered 400. The Request then
  // holds the Host (from an absolute target when there is one) and the percent-decoded path.
  [[nodiscard]] bool wellFormed() const {
    return targetOK_ && hosts_ <= 1 && (hosts_ == 1 || version_ == 10);
  }
  // 10 or 11: Beast refuses every other version.
  unsigned version() const { return version_; }
  bool isHead() const { return head_; }
  // A request whose body length cannot be told reliably (RFC 9112 sections 6.1 and 6.3): a
  // Transfer-Encoding whose final coding is not chunked ("gzip", "chunked, identity",
  // "xchunked"), a Transfer-Encoding next to a Content-Length, or one in an HTTP/1.0 request.
  // Where such a request ends is a guess that a proxy in front of the service may guess
  // otherwise, so the bytes that follow its header section could be taken for a request of their
  // own (request smuggling). Beast refuses some of these forms itself (chunked twice, or
  // Content-Length before Transfer-Encoding); the others it would frame by Content-Length or
  // take as bodiless.
  [[nodiscard]] bool faultyFraming() const;
  // The body limit, in bytes: Beast's, and the most body memory set aside ahead.
  void limitBody(std::size_t bytes) {
    body_limit(bytes);
    bodyLimit_ = bytes;
  }

 private:
  using error_code = boost::system::error_code;
  using string_view = boost::beast::string_view;
  using field = boost::beast::http::field;
  using verb = boost::beast::http::verb;

  void on_request_impl(verb method, string_view method_str, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(field name, string_view name_string, string_view value,
                     error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override;
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request& into_;
  std::size_t fields_ = 0;
  std::size_t bodyLimit_ = 0;
  unsigned version_ = 11;
  bool head_ = false;
  bool targetOK_ = false;
  bool authority_ = false;  // the target carried the Host
  std::size_t hosts_ = 0, transferEncodings_ = 0, contentLengths_ = 0;
};

}  // namespace oskel::http
