// Before any include: the warnings concern inlined code of the standard and Boost headers.
//
// Asio's handler invocation uses a standalone fence, which ThreadSanitizer does not model; g++
// says so for every handler. The handoff between the serving thread and the workers goes through
// the workers' queue and asio's, which TSan sees through their mutexes.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

// g++ 12 at -O2 takes the optional content length inside Beast's request parser for possibly
// uninitialised when it inlines the parser here: a false positive that stopped the optimised
// build (make run, make bench) with warnings as errors.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "http/connection.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/wipe.h"
#include "http/request_reader.h"
#include "http/response_head.h"
#include "http/server.h"

namespace oskel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// After a reply that ends the connection, how long unread request bytes are still taken in and
// dropped, so that closing with unread data does not reset the connection under the client
// before it has read the reply (RFC 9112 section 9.6).
constexpr auto kLingerTime = std::chrono::seconds(1);
// The read buffer holds at most a header section and what follows it in the same reads.
constexpr std::size_t kBufferLimit = 4 * kHeaderLimit;
// What the idle wait of a kept-alive connection reads at most before the next header section.
constexpr std::size_t kIdleRead = 512;
// The read buffer an idle connection keeps for its next request (a usual header section fits).
constexpr std::size_t kKeptBuffer = 4096;

// An IMF-fixdate (RFC 9110 section 5.6.7) of the current time, formatted once a second on each
// serving thread.
std::string_view httpDate() {
  thread_local std::time_t shown = -1;
  thread_local char text[40];
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shown) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    shown = now;
  }
  return {text, size};
}

bool isHttpError(const ErrorCode& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

Response plainAnswer(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
  return r;
}

// One accepted connection: requests in sequence, each read, put to the server and answered.
// Lives as long as an operation of its own is pending or a worker holds it.
class Connection final : public std::enable_shared_from_this<Connection>,
                         public ConnectionSet::Member,
                         private Deadlines::Entry {
 public:
  Connection(Socket socket, Server& server, Workers& workers,
             const Limits& limits, ConnectionSet& connections, Deadlines& deadlines)
      : socket_(std::move(socket)),
        deadlines_(deadlines),
        buffer_(kBufferLimit),
        server_(server),
        workers_(workers),
        limits_(limits),
        connections_(connections) {
    connections_.join(*this);
  }
  // Only when serving stopped with the connection still open (the listener going away).
  ~Connection() {
    deadlines_.clear(*this);
    connections_.leave(*this);
  }

  void start() { readHeader(); }

 private:
  void evict() override { close(); }

  // Every read and write runs under a deadline. When it passes, the pending operation is
  // cancelled but the socket stays open: a body that did not arrive in time still gets its
  // refusal written.
  void armDeadline(Clock::time_point at) { deadlines_.set(*this, at); }

  void expired() override {
    ErrorCode ignored;
    socket_.cancel(ignored);
  }

  void readHeader() {
    connections_.waiting(*this);
    started_ = Clock::now();
    parser_.emplace(request_);
    parser_->header_limit(kHeaderLimit);
    // The path's body limit applies once the gate has seen the header section; Beast's own check
    // of Content-Length at the end of the header section must not answer before the gate does.
    parser_->body_limit(boost::none);
    armDeadline(started_ + limits_.header);
    // What is already in the buffer is parsed at once: a whole header section (the usual case,
    // it came in one read) is then served without a round through the event loop. Of one that
    // is not whole, Beast may already have taken the request line; the read goes on from there.
    std::size_t used = 0;
    if (buffer_.size() > 0) {
      ErrorCode ec;
      used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec != bhttp::error::need_more) return onHeader(ec, used);
    }
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this(), used](ErrorCode ec, std::size_t n) {
                               self->onHeader(ec, used + n);
                             });
  }

  // `size`: the bytes of the header section. Beast's own header limit is counted from the first
  // field it has not yet taken in, so it bounds the reading but not the exact size.
  void onHeader(ErrorCode ec, std::size_t size) {
    connections_.busy(*this);
    headerEnd_ = Clock::now();
    version_ = 11;
    head_ = false;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow ||
        (!ec && size > kHeaderLimit))
      return reply(plainAnswer(431, "431 Request Header Fields Too Large"), false);
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return close();
    if (isHttpError(ec)) return reply(plainAnswer(400, "400 Bad Request"), false);
    if (ec) return close();  // time-out, reset

    version_ = parser_->version();
    head_ = parser_->isHead();
    // A request whose length is a guess, or whose target or Host does not hold, is answered 400
    // and the connection ends unread.
    if (parser_->faultyFraming() || !parser_->wellFormed())
      return reply(plainAnswer(400, "400 Bad Request"), false);

    Verdict verdict;
    try {
      verdict = server_.admit(request_);
    } catch (const std::exception&) {
      return close();
    }
    // A refusal or the preflight answer: any body stays unread, so the connection ends with this
    // reply unless the request had none.
    if (auto* finished = std::get_if<Response>(&verdict))
      return reply(std::move(*finished), parser_->is_done() && parser_->keep_alive());
    admission_ = std::move(std::get<Admission>(verdict));
    if (parser_->is_done()) return dispatch();

    const std::size_t limit = admission_->route->bodyLimit;
    if (auto length = parser_->content_length(); length && *length > limit) {
      request_.bodyFailed = true;
      return dispatch();
    }
    if (version_ == 11 && beast::iequals(request_.header("Expect"), "100-continue")) {
      // The client waits for this before it sends the body (RFC 9110 section 10.1.1).
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      armDeadline(started_ + limits_.request);
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this(), limit](ErrorCode e, std::size_t) {
                          if (e) return self->close();
                          self->readBody(limit);
                        });
      return;
    }
    readBody(limit);
  }

  void readBody(std::size_t limit) {
    // Also stops a chunked body as soon as its chunks announce more than the limit.
    parser_->body_limit(limit);
    // The usual body came in the same reads as its header section: taken from the buffer at
    // once, without a round through the event loop.
    ErrorCode ec;
    while (buffer_.size() > 0 && !parser_->is_done()) {
      const std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || used == 0) break;
    }
    if (ec || parser_->is_done()) return bodyRead(ec);
    armDeadline(started_ + limits_.request);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](ErrorCode e, std::size_t) { self->bodyRead(e); });
  }

  void bodyRead(const ErrorCode& ec) {
    // A body whose framing does not parse (a bad chunk, a trailer naming Content-Length or
    // Transfer-Encoding) is a request that cannot be parsed; only a body over the limit, or one
    // that did not come in time, is the endpoint's to refuse.
    if (isHttpError(ec) && ec != bhttp::error::body_limit) {
      admission_.reset();
      return reply(plainAnswer(400, "400 Bad Request"), false);
    }
    if (ec) request_.bodyFailed = true;
    dispatch();
  }

  // Hands the body, or its absence when it was too large or failed, to the admitted endpoint.
  void dispatch() {
    const bool keepAlive = !request_.bodyFailed && parser_->keep_alive();
    if (!admission_->route->touchesCard) {
      std::optional<Response> response;
      try {
        response = serve();
      } catch (const std::exception&) {
        return close();
      }
      return reply(std::move(*response), keepAlive);
    }
    // No operation of this connection is pending while the worker runs, so the worker alone
    // touches request_, admission_ and the reply; no deadline either, as none has anything to
    // cancel until the reply is written.
    deadlines_.clear(*this);
    workers_.post([self = shared_from_this(), keepAlive, io = socket_.get_executor(),
                   fd = socket_.native_handle()] {
      std::optional<Response> response;
      try {
        response = self->serve();
      } catch (const std::exception&) {
      }
      // The reply leaves from here when the socket takes it at once, as it usually does: the
      // page need not wait for the serving thread to wake. That thread writes what is left, if
      // anything, and carries on with the connection.
      const bool ready = response && self->prepare(std::move(*response), keepAlive);
      const std::size_t sent = ready ? self->sendAtOnce(fd) : 0;
      // A reply written whole frees the card here: the page that has it may ask for the card
      // again before the serving thread hears of the write, and must not find it busy.
      if (ready && sent == self->replySize()) self->response_.hold.reset();
      // What the card operation left in the dead frames of this worker's stack: file chunks, the
      // PIN block of a VERIFY the card refused. Once the reply is on its way: the page does not
      // wait for it.
      wipeStack();
      asio::post(io, [self, ready, sent] {
        self->parser_.reset();
        if (!ready) return self->close();
        self->writeFrom(sent);
      });
    });
  }

  Response serve() {
    Admission admission = std::move(*admission_);
    admission_.reset();
    return server_.serve(std::move(admission),
                         request_.bodyFailed ? std::nullopt
                                             : std::optional<std::string_view>(request_.body));
  }

  void reply(Response response, bool keepAlive) {
    parser_.reset();
    if (!prepare(std::move(response), keepAlive)) return close();
    writeFrom(sendAtOnce(socket_.native_handle()));
  }

  // Takes `response` as the reply and writes its head; false when the handler ran past the write
  // limit and the reply cannot be delivered.
  bool prepare(Response response, bool keepAlive) {
    // Kept until the write has finished: a reply may hold the card lock.
    response_ = std::move(response);
    keepAlive_ = keepAlive;
    if (Clock::now() >= headerEnd_ + limits_.write) return false;
    writeResponseHead(replyHead_, response_, version_, keepAlive, httpDate());
    return true;
  }

  // The reply's bytes: its head, then its content unless the status has none or the request was
  // a HEAD.
  std::array<asio::const_buffer, 2> wire() const {
    const bool content = statusHasContent(response_.status) && !head_;
    return {asio::buffer(replyHead_),
            content ? asio::buffer(response_.body) : asio::const_buffer()};
  }

  std::size_t replySize() const {
    const auto buffers = wire();
    return buffers[0].size() + buffers[1].size();
  }

  // One non-blocking send of the whole reply on `fd`: the bytes the socket took, 0 when it took
  // none or failed (the asynchronous write of the rest then meets the failure).
  std::size_t sendAtOnce(int fd) const {
    const auto buffers = wire();
    iovec parts[2];
    for (std::size_t i = 0; i < 2; ++i)
      parts[i] = {const_cast<void*>(buffers[i].data()), buffers[i].size()};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
#if defined(MSG_NOSIGNAL)
    constexpr int kFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
    constexpr int kFlags = MSG_DONTWAIT;  // SIGPIPE is caught by the service (main.cpp)
#endif
    const ssize_t n = ::sendmsg(fd, &message, kFlags);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  // Writes the reply from byte `sent` on; nothing to wait for when all of it has been sent.
  void writeFrom(std::size_t sent) {
    auto buffers = wire();
    for (auto& b : buffers) {
      const std::size_t skip = std::min(sent, b.size());
      b += skip;
      sent -= skip;
    }
    if (buffers[0].size() + buffers[1].size() == 0) return written({});
    armDeadline(headerEnd_ + limits_.write);
    asio::async_write(socket_, buffers, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->written(ec);
    });
  }

  void written(const ErrorCode& ec) {
    // The body may carry the holder's files: zeroed before its memory is given back.
    wipe(response_.body);
    response_ = {};  // releases the card lock if this reply held it
    admission_.reset();
    if (ec) return close();
    if (!keepAlive_) return linger();
    awaitNext();
  }

  // Between requests of a kept-alive connection: the next header section starts its clock when
  // its first bytes arrive.
  void awaitNext() {
    if (buffer_.size() > 0) {
      // Pipelined: read in a later round of the event loop, so that a buffer full of small
      // requests is served one after another rather than in ever deeper calls.
      return asio::post(socket_.get_executor(),
                        [self = shared_from_this()] { self->readHeader(); });
    }
    // A long header section grew the buffer: an idle connection gives that memory back.
    if (buffer_.capacity() > kKeptBuffer) buffer_.shrink_to_fit();
    connections_.waiting(*this);
    armDeadline(Clock::now() + limits_.idle);
    socket_.async_read_some(buffer_.prepare(kIdleRead),
                            [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  // Ends the connection after a reply: no more sending, then unread bytes are dropped until the
  // client closes or the linger time is over.
  void linger() {
    ErrorCode ec;
    socket_.shutdown(Socket::shutdown_send, ec);
    if (ec) return close();
    armDeadline(Clock::now() + kLingerTime);
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    socket_.async_read_some(buffer_.prepare(kHeaderLimit),
                            [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->drain();
                            });
  }

  void close() {
    wipe(response_.body);  // a reply that was never written
    response_ = {};
    deadlines_.clear(*this);
    ErrorCode ignored;
    socket_.close(ignored);
    connections_.leave(*this);
  }

  Socket socket_;
  Deadlines& deadlines_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> parser_;  // reads request_
  Server& server_;
  Workers& workers_;
  const Limits limits_;
  ConnectionSet& connections_;
  Clock::time_point started_;    // the connection started reading the current request
  Clock::time_point headerEnd_;  // its header section was complete
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  Request request_;
  std::optional<Admission> admission_;  // set from the admission until the endpoint runs
  Response response_;
  std::string replyHead_;  // the status line and header section of the reply being written
};

}  // namespace

bool ConnectionSet::makeRoom() {
  while (open_ >= bound_) {
    if (first_ == nullptr) return false;
    Member& oldest = *first_;
    busy(oldest);
    oldest.evict();
  }
  return true;
}

void ConnectionSet::join(Member& member) {
  if (member.open_) return;
  member.open_ = true;
  ++open_;
}

void ConnectionSet::leave(Member& member) {
  if (!member.open_) return;
  busy(member);
  member.open_ = false;
  --open_;
}

void ConnectionSet::waiting(Member& member) {
  if (member.waiting_ || !member.open_) return;
  member.waiting_ = true;
  member.earlier_ = last_;
  member.later_ = nullptr;
  (last_ != nullptr ? last_->later_ : first_) = &member;
  last_ = &member;
}

void ConnectionSet::busy(Member& member) {
  if (!member.waiting_) return;
  member.waiting_ = false;
  (member.earlier_ != nullptr ? member.earlier_->later_ : first_) = member.later_;
  (member.later_ != nullptr ? member.later_->earlier_ : last_) = member.earlier_;
  member.earlier_ = member.later_ = nullptr;
}

void startConnection(Socket socket, Server& server, Workers& workers,
                     const Limits& limits, ConnectionSet& connections, Deadlines& deadlines) {
  std::make_shared<Connection>(std::move(socket), server, workers, limits, connections, deadlines)
      ->start();
}

}  // namespace oskel::http
