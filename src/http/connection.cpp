// Before any include: the warnings concern inlined code of the standard and Boost headers.
//
// Asio's handler invocation uses a standalone fence, which ThreadSanitizer does not model; g++
// says so for every handler. The handoff between the serving thread and the workers goes through
// asio's queues, which TSan sees through their mutexes.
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

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "base/wipe.h"
#include "http/server.h"
#include "http/target.h"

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

// A request whose body length cannot be told reliably (RFC 9112 sections 6.1 and 6.3): a
// Transfer-Encoding whose final coding is not chunked ("gzip", "chunked, identity", "xchunked"),
// a Transfer-Encoding next to a Content-Length, or one in an HTTP/1.0 request. Where such a
// request ends is a guess that a proxy in front of the service may guess otherwise, so the bytes
// that follow its header section could be taken for a request of their own (request smuggling):
// it is answered 400 and the connection ends unread. Beast refuses some of these forms itself
// (chunked twice, or Content-Length before Transfer-Encoding); the others it would frame by
// Content-Length or take as bodiless.
bool faultyFraming(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  if (head.count(bhttp::field::transfer_encoding) == 0) return false;
  return !parser.chunked() || head.count(bhttp::field::content_length) > 0 ||
         head.version() < 11;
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
  Connection(tcp::socket socket, Server& server, asio::thread_pool& workers,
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
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    // The path's body limit applies once the gate has seen the header section; Beast's own check
    // of Content-Length at the end of the header section must not answer before the gate does.
    parser_->body_limit(boost::none);
    armDeadline(started_ + limits_.header);
    bhttp::async_read_header(socket_, buffer_, *parser_,
                             [self = shared_from_this()](ErrorCode ec, std::size_t n) {
                               self->onHeader(ec, n);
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

    auto& req = parser_->get();
    version_ = req.version();  // 10 or 11: the parser refuses every other version
    head_ = req.method() == bhttp::verb::head;
    if (faultyFraming(*parser_)) return reply(plainAnswer(400, "400 Bad Request"), false);
    auto request = requestFromHeader(req);
    if (!request) return reply(plainAnswer(400, "400 Bad Request"), false);
    request_ = std::move(*request);

    Verdict verdict;
    try {
      verdict = server_.admit(request_);
    } catch (const std::exception&) {
      return close();
    }
    // A refusal or the preflight answer: any body stays unread, so the connection ends with this
    // reply unless the request had none.
    if (auto* finished = std::get_if<Response>(&verdict))
      return reply(std::move(*finished), parser_->is_done() && req.keep_alive());
    admission_ = std::move(std::get<Admission>(verdict));
    if (parser_->is_done()) return dispatch();

    const std::size_t limit = admission_->route->bodyLimit;
    if (auto length = parser_->content_length(); length && *length > limit) {
      request_.bodyFailed = true;
      return dispatch();
    }
    if (version_ == 11 && beast::iequals(req[bhttp::field::expect], "100-continue")) {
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
    armDeadline(started_ + limits_.request);
    bhttp::async_read(socket_, buffer_, *parser_,
                      [self = shared_from_this()](ErrorCode ec, std::size_t) {
                        if (ec)
                          self->request_.bodyFailed = true;
                        else
                          self->request_.body = std::move(self->parser_->get().body());
                        self->dispatch();
                      });
  }

  // Hands the body, or its absence when it was too large or failed, to the admitted endpoint.
  void dispatch() {
    const bool keepAlive = !request_.bodyFailed && parser_->get().keep_alive();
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
    // touches request_ and admission_; the reply comes back to the serving thread to be written.
    asio::post(workers_, [self = shared_from_this(), keepAlive, io = socket_.get_executor()] {
      std::optional<Response> response;
      try {
        response = self->serve();
      } catch (const std::exception&) {
      }
      // What the card operation left in the dead frames of this worker's stack: file chunks, the
      // PIN block of a VERIFY the card refused.
      wipeStack();
      asio::post(io, [self, keepAlive, response = std::move(response)]() mutable {
        if (!response) return self->close();
        self->reply(std::move(*response), keepAlive);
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
    // Kept until the write has finished: a reply may hold the card lock.
    response_ = std::move(response);
    parser_.reset();
    keepAlive_ = keepAlive;
    // A handler that ran past the write limit cannot deliver its reply.
    const auto writeDeadline = headerEnd_ + limits_.write;
    if (Clock::now() >= writeDeadline) return close();

    wire_ = {};
    wire_.version(version_);
    wire_.result(static_cast<unsigned>(response_.status));
    for (const auto& [name, value] : response_.headers) wire_.insert(name, value);
    wire_.set(bhttp::field::date, httpDate());
    const int status = response_.status;
    if (status >= 200 && status != 204 && status != 304) {
      wire_.content_length(response_.body.size());
      if (!head_) wire_.body() = std::move(response_.body);
    }
    wire_.keep_alive(keepAlive);
    armDeadline(writeDeadline);
    bhttp::async_write(socket_, wire_, [self = shared_from_this()](ErrorCode ec, std::size_t) {
      // The body may carry the holder's files: zeroed before its memory is given back.
      wipe(self->wire_.body());
      wipe(self->response_.body);
      self->wire_ = {};
      self->response_ = {};  // releases the card lock if this reply held it
      self->request_ = {};
      self->admission_.reset();
      if (ec) return self->close();
      if (!self->keepAlive_) return self->linger();
      self->awaitNext();
    });
  }

  // Between requests of a kept-alive connection: the next header section starts its clock when
  // its first bytes arrive.
  void awaitNext() {
    if (buffer_.size() > 0) return readHeader();  // pipelined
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
    socket_.shutdown(tcp::socket::shutdown_send, ec);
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

  tcp::socket socket_;
  Deadlines& deadlines_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Server& server_;
  asio::thread_pool& workers_;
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
  bhttp::response<bhttp::string_body> wire_;
};

}  // namespace

std::optional<Request> requestFromHeader(const bhttp::request_header<>& head) {
  auto target = parseTarget(head.target());
  const std::size_t hosts = head.count(bhttp::field::host);
  if (!target || hosts > 1 || (hosts == 0 && head.version() == 11)) return std::nullopt;
  Request request;
  request.method = std::string(head.method_string());
  request.host = target->authority ? std::move(*target->authority)
                                   : std::string(head[bhttp::field::host]);
  request.path = std::move(target->path);
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  return request;
}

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

void startConnection(tcp::socket socket, Server& server, asio::thread_pool& workers,
                     const Limits& limits, ConnectionSet& connections, Deadlines& deadlines) {
  std::make_shared<Connection>(std::move(socket), server, workers, limits, connections, deadlines)
      ->start();
}

}  // namespace oskel::http
