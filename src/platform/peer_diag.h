#pragma once
// The Linux lookups behind peer.h, in the pieces that tests replace or feed: the four-tuple of the
// peer socket, the netlink request that asks the kernel's socket-diagnostics service
// (NETLINK_SOCK_DIAG, as `ss -e` does) for exactly that socket, the parse of its answer, and the
// exchange with the kernel.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/fd.h"
#include "platform/peer.h"

namespace oskel::platform::sockdiag {

// A TCP socket as the kernel keys it: its own (source) address and port and its remote
// (destination) address and port. Addresses are in network order; IPv4 uses the first four bytes
// and leaves the rest zero. Ports are in host order.
struct FourTuple {
  int family = 0;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  std::uint16_t srcPort = 0;
  std::uint16_t dstPort = 0;
  bool operator==(const FourTuple&) const = default;
};

// The four-tuple of the socket at the other end of `connectedSocket`: its source is our remote
// end, its destination our local end. nullopt unless `connectedSocket` is a connected TCP socket
// over IPv4 or IPv6; IPv4-mapped IPv6 addresses (a dual-stack listener) are not looked up.
[[nodiscard]] std::optional<FourTuple> peerTuple(int connectedSocket);

// The netlink message asking for the one TCP socket with `tuple` (an exact lookup, no dump). The
// kernel finds it as it would route a packet to the tuple's source from its destination, so a
// tuple with a zero destination finds the socket listening on the source address and port.
[[nodiscard]] Bytes lookupRequest(const FourTuple& tuple);

// The owner's user id from the kernel's answer datagram to lookupRequest(tuple). nullopt unless
// the answer's first message describes a socket of exactly `tuple` that a process still holds: an
// NLMSG_ERROR (the socket was not found), NLMSG_DONE, any other message type, a length that does
// not fit the datagram, or an entry for another socket all give nullopt.
[[nodiscard]] std::optional<uid_t> ownerFromAnswer(std::span<const std::uint8_t> answer,
                                                   const FourTuple& tuple);

// The listener of the kernel's answer to the lookup of the listener on 127.0.0.1:`port`: by the
// rules of ownerFromAnswer, but the entry must be a listening socket on `port`, whatever its
// address and family.
[[nodiscard]] std::optional<Listener> listenerFromAnswer(std::span<const std::uint8_t> answer,
                                                         std::uint16_t port);
// Whether the answer is the kernel's "no such socket" (NLMSG_ERROR with ENOENT).
[[nodiscard]] bool answersNoSocket(std::span<const std::uint8_t> answer);

// Sends the `requests` (lookupRequest messages) to the kernel and returns one answer datagram
// for each, in their order; nullopt for an answer that did not come. Blocks the calling thread
// until the answers arrive, at most a bounded time.
using Exchange =
    std::function<std::vector<std::optional<Bytes>>(std::span<const Bytes> requests)>;

// The exchange with the kernel over one NETLINK_SOCK_DIAG socket, opened on first use and kept:
// all the requests of a call leave in one datagram (the kernel answers each one, in order, from
// within that send), each is numbered so that only its own answer counts, and the answers are
// waited for at most 100 ms in all.
class KernelLink {
 public:
  [[nodiscard]] std::vector<std::optional<Bytes>> exchange(std::span<const Bytes> requests);
  // The socket's descriptor, -1 before the first exchange.
  int descriptor() const { return socket_.get(); }

 private:
  Fd socket_;
  std::uint32_t sequence_ = 0;
  Bytes datagram_;  // the requests of the current exchange, numbered
  Bytes answer_;    // room for one answer
};

// The owners of the peers of `connectedSockets`, as PeerOwners::lookup, with the kernel replaced
// by `exchange` (asked once, for the sockets whose tuple can be told).
void peerOwners(std::span<const int> connectedSockets, std::span<std::optional<uid_t>> owners,
                const Exchange& exchange);

// loopbackListener with the kernel replaced by `exchange`.
[[nodiscard]] Result<std::optional<Listener>> loopbackListener(std::uint16_t port,
                                                               const Exchange& exchange);

}  // namespace oskel::platform::sockdiag
