#include "platform/peer.h"

#include <unistd.h>

namespace oskel::platform {

// macOS has no unprivileged query for the owner of a TCP peer socket (getpeereid covers local
// sockets only), so every connection counts as the service's own user's.
std::optional<uid_t> peerOwner(int /*connectedSocket*/) { return ::getuid(); }

}  // namespace oskel::platform
