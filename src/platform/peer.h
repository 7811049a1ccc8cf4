#pragma once
// Who is at the other end of a connection, and who holds a listening port. The service listens on
// a loopback port that every process of every user on the machine can reach; it serves a
// connection only when the socket at its other end belongs to the service's own user, and when it
// finds its port taken it says by whom. A socket belongs to the user of the process that created
// it, wherever the socket has gone since (an inherited or passed descriptor keeps its owner).

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace oskel::platform {

// The user that owns the peer socket of `connectedSocket`, a connected TCP socket over IPv4 or
// IPv6 (normally one the service accepted on 127.0.0.1). nullopt when the owner cannot be
// determined: the descriptor is no connected TCP socket, the peer socket is gone or no longer
// held by any process, or the system's answer is missing or malformed. Callers close the
// connection then.
//
// Linux asks the kernel's socket-diagnostics service (one netlink round trip on a socket of its
// own, a few microseconds; the wait for the answer is bounded to 100 ms). No privileges are
// needed. macOS offers no such query for TCP: there the answer is always the process's real user
// id.
[[nodiscard]] std::optional<uid_t> peerOwner(int connectedSocket);

// peerOwner for many connections at once, for a listener that takes connections in bursts: one
// socket-diagnostics socket is kept open for the object's life and all the lookups of a call go
// to the kernel in one message and come back together, so that telling a connection's owner, and
// refusing it, costs no socket of its own. Used on one thread.
class PeerOwners {
 public:
  PeerOwners();
  ~PeerOwners();
  PeerOwners(const PeerOwners&) = delete;
  PeerOwners& operator=(const PeerOwners&) = delete;

  // `owners[i]` becomes peerOwner(`connectedSockets[i]`); the spans have the same size. Blocks
  // for at most 100 ms in all, whatever their number; an owner whose answer has not come by
  // then is nullopt.
  void lookup(std::span<const int> connectedSockets, std::span<std::optional<uid_t>> owners);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The TCP socket listening on 127.0.0.1:`port`, the one a connection to that address reaches (it
// may listen on a wildcard address, or be an IPv6 socket that also takes IPv4). Linux asks the
// socket-diagnostics service as peerOwner does, about a listening socket instead of a peer.
struct Listener {
  uid_t owner = 0;
  std::uint64_t inode = 0;  // the socket's inode, as /proc/PID/fd shows it: socket:[inode]
};
// nullopt inside: no socket listens there. An error when the system cannot be asked (macOS) or
// its answer is missing or unusable.
[[nodiscard]] Result<std::optional<Listener>> loopbackListener(std::uint16_t port);

// The owner of loopbackListener(`port`); nullopt when there is none or it cannot be told.
[[nodiscard]] std::optional<uid_t> listenerOwner(std::uint16_t port);

// A process that holds a socket.
struct Holder {
  pid_t pid = 0;
  std::string name;  // its command name
};
// The processes holding the socket with `inode` among those this process may look at (its own
// user's; every process for root), lowest process id first; empty where the system cannot tell.
[[nodiscard]] std::vector<Holder> socketHolders(std::uint64_t inode);

// The account name of `uid` in the user database, to name the user of a port's holder; "" when
// the uid has no account or the database cannot be read.
[[nodiscard]] std::string userName(uid_t uid);

}  // namespace oskel::platform
