#pragma once
// Who is at the other end of a connection. The service listens on a loopback port that every
// process of every user on the machine can reach; it serves a connection only when the process
// that opened it runs as the service's own user.

#include <sys/types.h>

#include <cstdint>
#include <optional>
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
// Linux asks the kernel's socket-diagnostics service (one netlink round trip, a few
// microseconds; the wait for the answer is bounded to 100 ms). No privileges are needed.
// macOS offers no such query for TCP: there the answer is always the process's real user id.
[[nodiscard]] std::optional<uid_t> peerOwner(int connectedSocket);

// The TCP socket that listens on 127.0.0.1:`port`, or on every IPv4 address and that port: the
// one a connection to 127.0.0.1:`port` reaches. Asked of the same service as peerOwner, about a
// listening socket instead of a peer, for -check.
struct Listener {
  uid_t owner = 0;
  std::uint64_t inode = 0;  // the socket's inode, as /proc/PID/fd shows it: socket:[inode]
};
// nullopt inside: no such socket. An error when the system cannot be asked (macOS) or its
// answer is unusable.
[[nodiscard]] Result<std::optional<Listener>> loopbackListener(std::uint16_t port);

// A process that holds a socket.
struct Holder {
  pid_t pid = 0;
  std::string name;  // its command name
};
// The processes holding the socket with `inode` among those this process may look at (its own
// user's; every process for root), lowest process id first; empty where the system cannot tell.
[[nodiscard]] std::vector<Holder> socketHolders(std::uint64_t inode);

}  // namespace oskel::platform
