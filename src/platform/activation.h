#pragma once
// Socket activation: the listening socket a service manager (systemd, or systemd-socket-activate)
// opened for the service and handed over at start, by the sd_listen_fds(3) protocol. LISTEN_PID
// names the process the descriptors are meant for, LISTEN_FDS how many there are; they start at
// descriptor 3.

#include <cstdint>
#include <optional>

#include "base/error.h"

namespace oskel::platform {

// The first descriptor a service manager passes (SD_LISTEN_FDS_START).
inline constexpr int kFirstListenFd = 3;

// The listening socket this process was given, checked to be a TCP listener (a listening
// SOCK_STREAM socket of AF_INET) bound to 127.0.0.1:`port`, and marked close-on-exec.
// nullopt when none was passed: LISTEN_PID or LISTEN_FDS unset, LISTEN_PID naming another
// process (or no number), or LISTEN_FDS 0. An error when something was passed that the service
// cannot serve: a count other than one, a malformed count, or a descriptor that is not such a
// listener. LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES are removed from the environment in every
// case, so that the programs the service starts do not take them for theirs. Call it at start-up,
// before any other thread runs (it changes the environment).
[[nodiscard]] Result<std::optional<int>> inheritedListener(std::uint16_t port);

// Closes every descriptor from `first` on, close-on-exec or not: what the process was started with
// beyond standard input, output and error and the listening socket it was handed. A descriptor a
// parent left open (a listening socket on the service's own port, a file) would otherwise stay
// open for the service's whole life, keep the port from it, and reach nobody who needs it. Call it
// at start-up, before anything else opens a descriptor.
void closeInheritedDescriptors(int first);

}  // namespace oskel::platform
