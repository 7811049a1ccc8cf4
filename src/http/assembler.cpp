// g++ 12 at -O2 takes the optional content length inside Beast's request parser for possibly
// uninitialised when it inlines the parser here: a false positive that stopped the optimised
// build (make run, make bench) with warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http/assembler.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>
#include <utility>
#include <variant>

namespace oskel::http {
namespace {

namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

bool isHttpError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

boost::asio::const_buffer bytes(std::string_view in) { return {in.data(), in.size()}; }

}  // namespace

void Assembler::begin() {
  parser_.emplace(request_);
  parser_->header_limit(kHeaderLimit);
  // The body limit is the handler's, named once it has seen the header section; Beast's own check
  // of Content-Length at the end of the header section must not answer before the handler does.
  parser_->body_limit(boost::none);
  state_ = State::header;
  headerBytes_ = 0;
  bodyLimit_ = 0;
  bodyFailed_ = false;
  version_ = 11;
  head_ = false;
  keepAlive_ = false;
  reply_ = {};
}

Assembler::Step Assembler::put(std::string_view in, std::size_t& used) {
  ErrorCode ec;
  while (state_ == State::header) {
    const std::size_t n = parser_->put(bytes(in), ec);
    used += n;
    headerBytes_ += n;
    in.remove_prefix(n);
    if (ec == bhttp::error::need_more) {
      // Beast may take the request line of a header section that is not whole yet; what it left
      // is put again once more bytes have come.
      if (n > 0 && !in.empty()) continue;
      return Step::read;
    }
    if (const Step step = headerDone(ec); step != Step::read) return step;
  }
  while (!in.empty() && !parser_->is_done()) {
    const std::size_t n = parser_->put(bytes(in), ec);
    used += n;
    in.remove_prefix(n);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec || n == 0) break;
  }
  // A body whose framing does not parse (a bad chunk, a trailer naming Content-Length or
  // Transfer-Encoding) is a request that cannot be parsed: 400, and the connection ends. Only a
  // body over the limit, or one that did not come in time, is the handler's to refuse.
  if (isHttpError(ec) && ec != bhttp::error::body_limit) {
    Response w;
    refuse(w, 400);
    return finish(std::move(w), false);
  }
  if (ec || parser_->is_done()) return bodyDone(static_cast<bool>(ec));
  return Step::read;
}

Assembler::Step Assembler::readFailed(const ErrorCode& ec) {
  if (state_ == State::body) return bodyDone(true);
  if (ec == bhttp::error::buffer_overflow) return headerDone(ec);
  return Step::close;  // closed before or inside the header section, or too slow
}

// `headerBytes_`: the bytes of the header section. Beast's own header limit is counted from the
// first field it has not yet taken in, so it bounds the reading but not the exact size.
Assembler::Step Assembler::headerDone(const ErrorCode& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
      (!ec && headerBytes_ > kHeaderLimit)) {
    Response w;
    refuse(w, 431);
    return finish(std::move(w), false);
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      (ec && !isHttpError(ec)))
    return Step::close;
  if (!ec) {
    version_ = parser_->version();
    head_ = parser_->isHead();
  }
  // A request that does not parse, whose length is a guess, or whose target or Host does not
  // hold, is answered 400 and the connection ends unread.
  if (ec || parser_->faultyFraming() || !parser_->wellFormed()) {
    Response w;
    refuse(w, 400);
    return finish(std::move(w), false);
  }

  Verdict verdict;
  try {
    verdict = handler_.admit(request_);
  } catch (const std::exception&) {
    return Step::close;
  }
  // A refusal or the preflight answer: any body stays unread, so the connection ends with this
  // reply unless the request had none.
  if (auto* finished = std::get_if<Response>(&verdict))
    return finish(std::move(*finished), parser_->is_done() && parser_->keep_alive());
  bodyLimit_ = std::get<BodyLimit>(verdict).bytes;
  if (parser_->is_done()) return bodyDone(false);
  if (auto length = parser_->content_length(); length && *length > bodyLimit_)
    return bodyDone(true);
  // Also stops a chunked body as soon as its chunks announce more than the limit; each put then
  // takes as much of the body as it is given.
  parser_->limitBody(bodyLimit_);
  parser_->eager(true);
  state_ = State::body;
  // The client waits for this before it sends the body (RFC 9110 section 10.1.1).
  if (version_ == 11 && boost::beast::iequals(request_.header("Expect"), "100-continue"))
    return Step::sendContinue;
  return Step::read;
}

Assembler::Step Assembler::bodyDone(bool failed) {
  state_ = State::done;
  bodyFailed_ = failed;
  keepAlive_ = !failed && parser_->keep_alive();
  return Step::serve;
}

Assembler::Step Assembler::finish(Response reply, bool keepAlive) {
  state_ = State::done;
  reply_ = std::move(reply);
  keepAlive_ = keepAlive;
  return Step::reply;
}

void Assembler::serve(Deadline deadline, std::stop_token stop, Completion done) {
  handler_.serve(request_,
                 bodyFailed_ ? std::nullopt : std::optional<std::string_view>(request_.body),
                 deadline, std::move(stop), std::move(done));
}

}  // namespace oskel::http
