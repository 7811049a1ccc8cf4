#include "platform/peer.h"

#include <unistd.h>

namespace oskel::platform {

// macOS has no unprivileged query for the owner of a TCP peer socket (getpeereid covers local
// sockets only), so every connection counts as the service's own user's, and the holder of a
// port cannot be told.
std::optional<uid_t> peerOwner(int /*connectedSocket*/) { return ::getuid(); }

struct PeerOwners::Impl {};

PeerOwners::PeerOwners() = default;
PeerOwners::~PeerOwners() = default;

void PeerOwners::lookup(std::span<const int> /*connectedSockets*/,
                        std::span<std::optional<uid_t>> owners) {
  for (auto& owner : owners) owner = ::getuid();
}

Result<std::optional<Listener>> loopbackListener(std::uint16_t /*port*/) {
  return fail("macOS does not tell who holds a listening TCP socket");
}

std::optional<uid_t> listenerOwner(std::uint16_t /*port*/) { return std::nullopt; }

std::vector<Holder> socketHolders(std::uint64_t /*inode*/) { return {}; }

}  // namespace oskel::platform
