#pragma once
// The Linux lookup behind peerOwner, in the pieces that tests replace or feed: the four-tuple of
// the peer socket, the netlink request that asks the kernel's socket-diagnostics service
// (NETLINK_SOCK_DIAG, as `ss -e` does) for exactly that socket, the parse of its answer, and the
// exchange with the kernel.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/bytes.h"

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

// The netlink datagram asking for the one TCP socket with `tuple` (an exact lookup, no dump).
[[nodiscard]] Bytes lookupRequest(const FourTuple& tuple);

// The owner's user id from the kernel's answer datagram to lookupRequest(tuple). nullopt unless
// the answer's first message describes a socket of exactly `tuple` that a process still holds: an
// NLMSG_ERROR (the socket was not found), NLMSG_DONE, any other message type, a length that does
// not fit the datagram, or an entry for another socket all give nullopt.
[[nodiscard]] std::optional<uid_t> ownerFromAnswer(std::span<const std::uint8_t> answer,
                                                   const FourTuple& tuple);

// The socket an answer describes: its owner and its inode.
struct Entry {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};
// The entry of the kernel's answer, by the rules of ownerFromAnswer.
[[nodiscard]] std::optional<Entry> entryFromAnswer(std::span<const std::uint8_t> answer,
                                                   const FourTuple& tuple);
// Whether the answer is the kernel's "no such socket" (NLMSG_ERROR with ENOENT).
[[nodiscard]] bool answersNoSocket(std::span<const std::uint8_t> answer);

// Sends `request` to the kernel and returns its answer datagram, or nullopt when the exchange
// failed. Blocks the calling thread until the answer arrives, at most a bounded time.
using Exchange = std::function<std::optional<Bytes>(std::span<const std::uint8_t> request)>;

// The exchange over a fresh NETLINK_SOCK_DIAG socket, closed before returning; waits at most
// 100 ms for the answer.
[[nodiscard]] std::optional<Bytes> kernelExchange(std::span<const std::uint8_t> request);

// peerOwner with the kernel replaced by `exchange`.
[[nodiscard]] std::optional<uid_t> peerOwner(int connectedSocket, const Exchange& exchange);

}  // namespace oskel::platform::sockdiag
