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
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/peer.h"

namespace oskel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

// The most connections taken off the listening socket in one round, before anything else runs.
// Their owners are asked in one exchange with the kernel, and a round costs some tens of
// microseconds a connection (nearly all of it the kernel's accepting and closing), so the
// connections already open wait about a millisecond for it, however fast another user's programs
// connect.
constexpr std::size_t kAcceptBurst = 16;
// Descriptors kept free of connections: the handler's own (a few per request it works on,
// and those of its threads), the listener, the peer lookups' socket, a
// round's connections whose owners are being asked, and the process's own files.
constexpr rlim_t kSpareDescriptors = 64 + kAcceptBurst;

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

// Programs started by the service (the PIN-entry program, launchctl) must not inherit the
// listener or a connection: a child that outlives us would keep the port.
void closeOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Accept failures that concern one connection or a passing shortage (descriptors, memory);
// Linux also reports a pending network error of the new connection through accept(2).
bool transient(int error) {
  static constexpr int kTransient[] = {
      EMFILE,    ENFILE,   ENOBUFS,     ENOMEM,    ECONNABORTED, ECONNRESET,
      EINTR,     EAGAIN,   ETIMEDOUT,   EPROTO,    ENETDOWN,     ENOPROTOOPT,
      EHOSTDOWN, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH, EPERM,
#if defined(ENONET)
      ENONET,
#endif
  };
  return std::ranges::find(kTransient, error) != std::end(kTransient);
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
    void expired() override { owner.round(); }
    Impl& owner;
  } retry{*this};
  std::chrono::milliseconds backoff{0};
  // Only the holder's own programs: a connection is served when its peer socket belongs to the
  // service's real user (a process of that user created it). Any other user, and a peer that
  // cannot be told (the lookup failed, the peer socket is already gone), is refused
  // (platform/peer.h).
  platform::PeerOwners peers;
  const uid_t holder = ::getuid();
  Handler* handler = nullptr;
  Limits limits;

  // Waits until a connection is queued, then takes a round.
  void accept() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](ErrorCode ec) {
      if (ec == asio::error::operation_aborted) return;
      round();
    });
  }

  // Takes up to kAcceptBurst queued connections, asks for their owners in one exchange, serves
  // the holder's and closes the others. With more queued, the next round waits its turn behind
  // the handlers that are ready now, the connections just started among them: another user's
  // flood of connections delays an open connection by one round at most, never by the whole
  // queue.
  void round() {
    std::array<int, kAcceptBurst> taken;
    std::size_t count = 0;
    int error = 0;
    while (count < taken.size()) {
      // Plain accept4: a connection that is refused never reaches the event loop.
      const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        taken[count++] = fd;
      } else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
    std::array<std::optional<uid_t>, kAcceptBurst> owners;
    peers.lookup(std::span(taken.data(), count), std::span(owners.data(), count));
    for (std::size_t i = 0; i < count; ++i) serveOrClose(taken[i], owners[i]);

    if (count > 0) backoff = {};
    if (count == taken.size()) {
      asio::post(io, [this] { round(); });
    } else if (error == EAGAIN || error == EWOULDBLOCK) {
      // Drained: the next connection to arrive wakes the wait.
      accept();
    } else if (transient(error)) {
      // Out of descriptors or memory, typically: try again a little later, never spin.
      backoff = std::min<std::chrono::milliseconds>(
          backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
          std::chrono::seconds(1));
      deadlines->set(retry, std::chrono::steady_clock::now() + backoff);
    } else {
      io.stop();  // the listener failed for good: serving ends
    }
  }

  // Closed before a byte is read or sent: another user's program, or one that cannot be told,
  // learns nothing but that the port is open; and with every connection busy with a request, a
  // new one waits for none of them. Closed with a reset: the socket goes at once, without the
  // closing handshake, and no closed socket is left waiting for a peer that keeps its end open.
  void serveOrClose(int fd, std::optional<uid_t> owner) {
    if (owner != holder || !connections->makeRoom()) {
      static constexpr linger kReset{.l_onoff = 1, .l_linger = 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &kReset, sizeof kReset);
      ::close(fd);
      return;
    }
    Socket socket(io);
    ErrorCode ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    closeOnExec(fd);
    socket.set_option(tcp::no_delay(true), ec);
    startConnection(std::move(socket), *handler, limits, *connections, *deadlines);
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
