// Before any include: the warnings concern inlined code of the standard and Boost headers.
//
// Asio's handler invocation uses a standalone fence, which ThreadSanitizer does not model; g++
// says so for every handler. A reply from the handler's own threads comes back through asio's
// queue, which TSan sees through its mutex.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "http/listener.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "platform/peer.h"

namespace oskel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// Descriptors kept free of connections: the handler's own (a few per request it works on, and
// those of its threads), the listener and the process's own files.
constexpr rlim_t kSpareDescriptors = 64;

// The most connections served at once: below the descriptor limit (as raised at start-up), with
// room for the card and the dialog, so that a new connection is always accepted and the
// connection idle longest makes way for it.
std::size_t connectionBound() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return 65536;
  return limit.rlim_cur > 2 * kSpareDescriptors ? limit.rlim_cur - kSpareDescriptors
                                                : limit.rlim_cur / 2;
}

// Only the holder's own programs: a connection is served when the process that opened it runs as
// the service's real user. Any other user, and a peer that cannot be told (the lookup failed,
// the peer socket is already gone), is refused (platform/peer.h).
bool ownPeer(Socket& socket) {
  const auto owner = platform::peerOwner(socket.native_handle());
  return owner && *owner == ::getuid();
}

// Programs started by the service (the PIN-entry program, launchctl) must not inherit the
// listener or a connection: a child that outlives us would keep the port.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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

}  // namespace

struct Listener::Impl {
  Impl() { deadlines.emplace(io); }
  // Before the io_context goes: the timer's descriptor is registered with it, and the connections
  // its queue still holds go with it. Also when opening failed and nothing was served.
  ~Impl() {
    if (deadlines) deadlines->close();
  }

  // Declared first: outlive the io_context, whose destruction ends the connections still open.
  std::optional<ConnectionSet> connections;
  // The connections' time limits and the accept back-off: no asio timer runs on this thread.
  std::optional<Deadlines> deadlines;
  // Only this thread does socket work (the handler's threads post back to it): the reactor's
  // descriptors need no locks.
  asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  asio::basic_socket_acceptor<tcp, asio::io_context::executor_type> acceptor{io};
  // Accepting again after a transient failure.
  struct Retry final : Deadlines::Entry {
    explicit Retry(Impl& listener) : owner(listener) {}
    ~Retry() { owner.deadlines->clear(*this); }
    void expired() override { owner.accept(); }
    Impl& owner;
  } retry{*this};
  std::chrono::milliseconds backoff{0};
  Handler* handler = nullptr;
  Limits limits;

  // Waits for the next connection, then takes every one already queued before anything else
  // runs: a burst of connections is accepted at once rather than one per round of the busy
  // connections' handlers.
  void accept() {
    acceptor.async_accept(io, [this](ErrorCode ec, Socket socket) {
      if (!take(ec, std::move(socket))) return;
      for (;;) {
        Socket next(io);
        acceptor.accept(next, ec);  // the acceptor does not block (serve)
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        if (!take(ec, std::move(next))) return;
      }
      accept();
    });
  }

  // One accepted connection, or the failure to accept one; false when accepting stops for now
  // (the back-off) or for good.
  bool take(const ErrorCode& ec, Socket socket) {
    if (ec) {
      if (!transient(ec)) {
        io.stop();  // the listener failed for good: serving ends
        return false;
      }
      // Out of descriptors or memory, typically: try again a little later, never spin.
      backoff = std::min<std::chrono::milliseconds>(
          backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
          std::chrono::seconds(1));
      deadlines->set(retry, std::chrono::steady_clock::now() + backoff);
      return false;
    }
    backoff = {};
    ErrorCode ignored;
    // Closed before a byte is read or sent: another user's program, or one that cannot be told,
    // learns nothing but that the port is open; and with every connection busy with a request,
    // a new one waits for none of them.
    if (!ownPeer(socket) || !connections->makeRoom()) {
      socket.close(ignored);
      return true;
    }
    closeOnExec(socket.native_handle());
    socket.set_option(tcp::no_delay(true), ignored);
    startConnection(std::move(socket), *handler, limits, *connections, *deadlines);
    return true;
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() { impl_->io.stop(); }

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

Result<std::unique_ptr<Listener>> Listener::adopt(int fd, Limits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  closeOnExec(fd);
  ErrorCode ec;
  impl->acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail("adopt listening socket " + std::to_string(fd) + ": " + ec.message());
  }
  return std::unique_ptr<Listener>(new Listener(std::move(impl)));
}

std::uint16_t Listener::port() const {
  ErrorCode ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void Listener::serve(Handler& handler) {
  impl_->handler = &handler;
  impl_->connections.emplace(connectionBound());
  ErrorCode ignored;
  impl_->acceptor.non_blocking(true, ignored);
  impl_->accept();
  impl_->io.run();
}

void Listener::stop() { impl_->io.stop(); }

}  // namespace oskel::http
