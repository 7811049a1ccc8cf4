#include <pwd.h>

#include <cerrno>
#include <vector>

#include "platform/peer.h"

namespace oskel::platform {

std::string userName(uid_t uid) {
  // An entry larger than the room is ERANGE; the room grows to a bound no real entry reaches.
  for (std::size_t room = 16384; room <= (1 << 20); room *= 2) {
    std::vector<char> buffer(room);
    passwd entry{};
    passwd* found = nullptr;
    const int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE) continue;
    if (err != 0 || found == nullptr) return {};
    return entry.pw_name;
  }
  return {};
}

}  // namespace oskel::platform
