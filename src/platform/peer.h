#pragma once
// Who is at the other end of a connection. The service listens on a loopback port that every
// process of every user on the machine can reach; it serves a connection only when the process
// that opened it runs as the service's own user.

#include <sys/types.h>

#include <optional>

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

}  // namespace oskel::platform
