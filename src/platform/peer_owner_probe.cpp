// A test tool for the peer lookup without the service: it accepts one connection on a loopback
// port and prints the user that owns the client's socket, so that the lookup can be tried with
// clients of other users; or it times the lookup on a connection of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/fd.h"
#include "platform/peer.h"

namespace {

using oskel::Fd;
using oskel::platform::peerOwner;

// Goes to stderr, with exit status 2, for a command line that main cannot use; a failed socket
// call exits with 1 instead.
constexpr const char* usage =
    "usage: peer_owner_probe PORT\n"
    "         accept one connection on 127.0.0.1:PORT (0: any free port) and print the uid that\n"
    "         owns the client's socket, or \"unknown\"\n"
    "       peer_owner_probe --bench N\n"
    "         time N lookups on a loopback connection of the probe's own\n";

// The whole text must be one number that fits Number: for a port, "80x" stops before the end and
// "65536" is out of range, so both give nullopt, as does empty text.
template <class Number>
std::optional<Number> parse(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Port 0 leaves the choice to the kernel, and boundPort then reads back what it chose. Failure is
// already reported here, so callers only test the returned Fd.
Fd listenOn(std::uint16_t port) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!listener ||
      ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 1) != 0) {
    // The condition stops at the first call that fails, so errno still belongs to that call.
    std::perror("peer_owner_probe: listen");
    return {};
  }
  return listener;
}

std::uint16_t boundPort(int sock) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

void printOwner(std::optional<uid_t> owner) {
  if (owner) {
    std::printf("%u\n", static_cast<unsigned>(*owner));
  } else {
    std::printf("unknown\n");
  }
}

// Waits without limit for one client. That client must keep its socket open until the lookup is
// done, or the answer is "unknown".
int probe(std::uint16_t port) {
  const Fd listener = listenOn(port);
  if (!listener) return 1;
  // On stderr, so that stdout carries nothing but the answer.
  std::fprintf(stderr, "listening on 127.0.0.1:%u\n", boundPort(listener.get()));
  const Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) {
    std::perror("peer_owner_probe: accept");
    return 1;
  }
  printOwner(peerOwner(connection.get()));
  return 0;
}

// Times the one-off peerOwner, which on Linux opens and closes a netlink socket on every call, not
// the kept socket of a PeerOwners object. The caller passes at least 1, since the average divides
// by lookups.
int bench(unsigned long lookups) {
  const Fd listener = listenOn(0);
  if (!listener) return 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(boundPort(listener.get()));
  const Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // One thread can play both ends: the kernel completes the handshake into the listener's queue,
  // so connect returns before accept4 is called.
  if (!client ||
      ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("peer_owner_probe: connect");
    return 1;
  }
  const Fd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection) {
    std::perror("peer_owner_probe: accept");
    return 1;
  }
  // Timed in batches as well: on a busy machine the mean mostly measures waiting for the CPU,
  // the fastest batch the lookup itself.
  constexpr unsigned long batch = 100;
  const uid_t self = ::getuid();
  unsigned long wrong = 0;
  std::chrono::duration<double, std::micro> spent{0};
  double fastestBatch = 0;
  for (unsigned long done = 0; done < lookups;) {
    // The last batch takes what is left: 250 lookups run as 100, 100 and 50.
    const unsigned long count = std::min(batch, lookups - done);
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < count; ++i) {
      // This process made both sockets, so its own uid is expected; nullopt compares unequal and
      // counts as wrong too.
      if (peerOwner(connection.get()) != self) ++wrong;
    }
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    spent += took;
    // Per lookup rather than per batch, so that a short last batch compares fairly with full ones.
    const double each = took.count() / static_cast<double>(count);
    // The first batch sets the minimum, because no measured time would be below the initial 0.
    if (done == 0 || each < fastestBatch) fastestBatch = each;
    done += count;
  }
  std::printf("%lu lookups: %.2f us per lookup on average, %.2f us in the fastest batch; %lu not "
              "answered with uid %u\n",
              lookups, spent.count() / static_cast<double>(lookups), fastestBatch, wrong,
              static_cast<unsigned>(self));
  return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view first = argc > 1 ? argv[1] : "";
  if (argc == 3 && first == "--bench") {
    const auto lookups = parse<unsigned long>(argv[2]);
    // A count that is 0 or no number falls through to the usage text.
    if (lookups && *lookups > 0) return bench(*lookups);
  } else if (argc == 2) {
    if (const auto port = parse<std::uint16_t>(first)) return probe(*port);
  }
  std::fputs(usage, stderr);
  return 2;
}
