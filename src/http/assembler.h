#pragma once
// One connection's requests, one after another, assembled from its bytes without any I/O: the
// header section read under its limit, the handler's verdict on it, the body read under the
// limit the handler names, then the request handed to the handler. The connection (connection.h)
// drives it with the bytes it reads off its socket, and so does the request fuzzer with bytes of
// its own: what the fuzzer checks is what production runs.
//
// The assembler answers on its own only what it cannot hand over: a header section over the
// limit (431) and a request it cannot parse (400), HTTP versions other than 1.0 and 1.1
// included; both end the connection.

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include "http/handler.h"
#include "http/message.h"
#include "http/request_reader.h"

namespace oskel::http {

// The request line and header fields together, final empty line included.
inline constexpr std::uint32_t kHeaderLimit = 16384;

class Assembler {
 public:
  // What the connection does next with the current request.
  enum class Step {
    read,          // read more bytes and put them
    sendContinue,  // send "100 Continue" (the client waits for it before the body), then read
    serve,         // the request is whole: call serve()
    reply,         // the reply is ready without the handler's work: takeReply()
    close,         // end the connection without a reply
  };

  explicit Assembler(Handler& handler) : handler_(handler) {}
  Assembler(const Assembler&) = delete;
  Assembler& operator=(const Assembler&) = delete;

  // Starts the next request of the connection, written over the strings of the last one.
  void begin();
  // Takes as many bytes from the front of `in` as the current request needs, adding their number
  // to `used`; the rest belongs to the next request. After `read` and `sendContinue` only.
  Step put(std::string_view in, std::size_t& used);
  // Reading the current request stopped: the peer closed, the time limit passed, or the read
  // buffer is full (boost::beast::http::error::buffer_overflow, answered as a header section
  // over the limit).
  Step readFailed(const boost::system::error_code& ec);

  // After `reply`: the reply.
  [[nodiscard]] Response takeReply() { return std::move(reply_); }
  // After `serve`: hands the request to the handler, whose completion `done` brings the reply.
  void serve(Deadline deadline, std::stop_token stop, Completion done);

  // Of the current request, for its reply: the HTTP version (10 or 11), whether it is a HEAD,
  // and whether the connection stays open after the reply.
  unsigned version() const { return version_; }
  bool head() const { return head_; }
  bool keepAlive() const { return keepAlive_; }
  // Whether the current request's header section is complete, that is its body is being read.
  bool pastHeader() const { return state_ != State::header; }
  // The current request as far as it has been read.
  const Request& request() const { return request_; }

 private:
  enum class State { header, body, done };

  Step headerDone(const boost::system::error_code& ec);
  Step bodyDone(bool failed);
  Step finish(Response reply, bool keepAlive);

  Handler& handler_;
  Request request_;
  std::optional<RequestReader> parser_;  // reads request_
  State state_ = State::header;
  std::size_t headerBytes_ = 0;
  std::size_t bodyLimit_ = 0;
  bool bodyFailed_ = false;
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  Response reply_;
};

}  // namespace oskel::http
