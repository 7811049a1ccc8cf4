#include "http/session.h"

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

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <utility>

#include "http/message.h"
#include "http/server.h"

namespace oskel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using ErrorCode = boost::system::error_code;

// Worker threads for the requests that may reach the card. Only one request at a time holds the
// server's lock and may block (card work, the PIN dialog); the others answer "busy" or "consent"
// at once, so a few threads are always enough, whatever the number of connections.
constexpr std::size_t kWorkers = 4;
// After a reply that ends the connection, how long unread request bytes are still taken in and
// dropped, so that closing with unread data does not reset the connection under the client
// before it has read the reply (RFC 9112 section 9.6).
constexpr auto kLingerTime = std::chrono::seconds(1);
// The read buffer holds at most a header section and what follows it in the same reads.
constexpr std::size_t kBufferLimit = 4 * kHeaderLimit;
// What the idle wait of a kept-alive connection reads at most before the next header section.
constexpr std::size_t kIdleRead = 512;

// The paths whose handler may take the server's lock and then block for as long as the card or
// the holder takes.
bool mayBlock(std::string_view path) {
  return path == "/v1/read" || path == "/v1/sign-cert" || path == "/v1/sign";
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Programs started by the service (the PIN-entry program, launchctl) must not inherit the
// listener or a connection: a child that outlives us would keep the port.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// An IMF-fixdate (RFC 9110 section 5.6.7) of the current time.
std::string httpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(text, n);
}

// Accept failures that concern one connection or a passing shortage (descriptors, memory);
// Linux also reports a pending network error of the new connection through accept(2).
bool transient(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  static constexpr int kTransient[] = {
      EMFILE,    ENFILE,   ENOBUFS,     ENOMEM,    ECONNABORTED, ECONNRESET,
      EINTR,     EAGAIN,   ETIMEDOUT,   EPROTO,    ENETDOWN,     ENOPROTOOPT,
      EHOSTDOWN, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM,
#if defined(ENONET)
      ENONET,
#endif
  };
  return std::ranges::find(kTransient, ec.value()) != std::end(kTransient);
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

// One accepted connection: requests in sequence, each read, handed to the gate and answered.
// Lives as long as an operation of its own is pending or a worker holds it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Server& server, asio::thread_pool& workers,
             const Limits& limits)
      : socket_(std::move(socket)),
        deadline_(socket_.get_executor()),
        buffer_(kBufferLimit),
        server_(server),
        workers_(workers),
        limits_(limits) {}

  void start() { readHeader(); }

 private:
  // Every read and write runs under a deadline. When it passes, the pending operation is
  // cancelled but the socket stays open: a body that did not arrive in time still gets its
  // refusal written.
  void armDeadline(Clock::time_point at) {
    deadline_.expires_at(at);
    deadline_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      // A later operation may have moved the deadline since this wait completed.
      if (self->deadline_.expiry() > Clock::now()) return;
      ErrorCode ignored;
      self->socket_.cancel(ignored);
    });
  }

  void readHeader() {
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
    auto target = parseTarget(req.target());
    const std::size_t hosts = req.count(bhttp::field::host);
    // RFC 9112 section 3.2: an HTTP/1.1 request without a Host field, or any request with more
    // than one, is a bad request.
    if (!target || hosts > 1 || (hosts == 0 && version_ == 11))
      return reply(plainAnswer(400, "400 Bad Request"), false);

    request_ = Request{};
    request_.method = std::string(req.method_string());
    request_.host = target->authority ? std::move(*target->authority)
                                      : std::string(req[bhttp::field::host]);
    request_.path = std::move(target->path);
    for (const auto& field : req)
      request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));

    std::optional<Response> early;
    try {
      early = server_.admit(request_);
    } catch (const std::exception&) {
      return close();
    }
    // A refusal or the preflight answer: any body stays unread, so the connection ends with this
    // reply unless the request had none.
    if (early) return reply(std::move(*early), parser_->is_done() && req.keep_alive());
    if (parser_->is_done()) return dispatch();

    const std::size_t limit = Server::bodyLimit(request_.path);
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

  void dispatch() {
    const bool keepAlive = !request_.bodyFailed && parser_->get().keep_alive();
    if (!mayBlock(request_.path)) {
      std::optional<Response> response;
      try {
        response = server_.ServeHTTP(request_);
      } catch (const std::exception&) {
        return close();
      }
      return reply(std::move(*response), keepAlive);
    }
    // No operation of this connection is pending while the worker runs, so the worker alone
    // touches request_; the reply comes back to the serving thread to be written.
    asio::post(workers_, [self = shared_from_this(), keepAlive, io = socket_.get_executor()] {
      std::optional<Response> response;
      try {
        response = self->server_.ServeHTTP(self->request_);
      } catch (const std::exception&) {
      }
      asio::post(io, [self, keepAlive, response = std::move(response)]() mutable {
        if (!response) return self->close();
        self->reply(std::move(*response), keepAlive);
      });
    });
  }

  void reply(Response response, bool keepAlive) {
    // Kept until the write has finished: a reply may hold the server's lock.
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
      self->wire_ = {};
      self->response_ = {};  // releases the server's lock if this reply held it
      self->request_ = {};
      if (ec) return self->close();
      if (!self->keepAlive_) return self->linger();
      self->awaitNext();
    });
  }

  // Between requests of a kept-alive connection: the next header section starts its clock when
  // its first bytes arrive.
  void awaitNext() {
    if (buffer_.size() > 0) return readHeader();  // pipelined
    buffer_.shrink_to_fit();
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
    response_ = {};
    deadline_.cancel();
    ErrorCode ignored;
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer deadline_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Server& server_;
  asio::thread_pool& workers_;
  const Limits limits_;
  Clock::time_point started_;    // the layer started reading the current request
  Clock::time_point headerEnd_;  // its header section was complete
  unsigned version_ = 11;
  bool head_ = false;
  bool keepAlive_ = false;
  Request request_;
  Response response_;
  bhttp::response<bhttp::string_body> wire_;
};

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  Target out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view path;
  if (!target.empty() && target[0] == '/') {
    path = target;
  } else {
    const auto sep = target.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const auto scheme = target.substr(0, sep);
    if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
    const auto rest = target.substr(sep + 3);
    const auto end = std::min(rest.find_first_of("/?"), rest.size());
    const auto authority = rest.substr(0, end);
    // RFC 9110 section 4.2.4: user information in an http URI is treated as an error.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    out.authority = std::string(authority);
    path = rest.substr(end);
  }
  path = path.substr(0, path.find('?'));
  out.path.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.path += path[i];
      continue;
    }
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexDigit(path[i + 1]), lo = hexDigit(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

struct Listener::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  std::chrono::milliseconds backoff{0};
  Server* server = nullptr;
  Limits limits;
  // Declared last: joined first when the listener goes, while the io_context still exists for
  // the connections that its abandoned tasks hold.
  std::optional<asio::thread_pool> workers;

  void accept() {
    acceptor.async_accept(io, [this](ErrorCode ec, tcp::socket socket) {
      if (ec) {
        if (!transient(ec)) {
          io.stop();  // the listener failed for good: serving ends
          return;
        }
        // Out of descriptors or memory, typically: try again a little later, never spin.
        backoff = std::min<std::chrono::milliseconds>(
            backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
            std::chrono::seconds(1));
        retry.expires_after(backoff);
        retry.async_wait([this](ErrorCode) { accept(); });
        return;
      }
      backoff = {};
      closeOnExec(socket.native_handle());
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Connection>(std::move(socket), *server, *workers, limits)->start();
      accept();
    });
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() {
  impl_->io.stop();
  if (impl_->workers) impl_->workers->join();
}

Result<std::unique_ptr<Listener>> Listener::open(std::uint16_t port, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
  ErrorCode ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    closeOnExec(impl->acceptor.native_handle());
    // Lets a restarted service bind while connections of the previous one are in TIME_WAIT; it
    // never lets two listeners share the port.
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return fail("listen tcp 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const {
  ErrorCode ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::serve(Server& server) {
  impl_->server = &server;
  impl_->workers.emplace(kWorkers);
  impl_->accept();
  impl_->io.run();
}

void Listener::stop() { impl_->io.stop(); }

}  // namespace oskel::http
