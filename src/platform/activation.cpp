#include "platform/activation.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace oskel::platform {
namespace {

// A whole decimal number with nothing around it.
std::optional<long> number(const char* text) {
  if (text == nullptr) return std::nullopt;
  const std::string_view s(text);
  long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::string describe(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

int intOption(int fd, int option, int& value) {
  socklen_t size = sizeof value;
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size);
}

Status checkListener(int fd, std::uint16_t port) {
  const std::string what = "inherited descriptor " + std::to_string(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    return fail(what + ": " + std::generic_category().message(errno));
  if (!S_ISSOCK(info.st_mode)) return fail(what + ": not a socket");
  int type = 0, domain = 0, listening = 0;
  if (intOption(fd, SO_TYPE, type) != 0 || intOption(fd, SO_DOMAIN, domain) != 0 ||
      intOption(fd, SO_ACCEPTCONN, listening) != 0)
    return fail(what + ": " + std::generic_category().message(errno));
  if (domain != AF_INET) return fail(what + ": not an IPv4 socket");
  if (type != SOCK_STREAM) return fail(what + ": not a stream socket");
  if (listening == 0) return fail(what + ": not listening");
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    return fail(what + ": " + std::generic_category().message(errno));
  if (address.sin_addr.s_addr != htonl(INADDR_LOOPBACK) || ntohs(address.sin_port) != port) {
    return fail(what + ": bound to " + describe(address) + ", not 127.0.0.1:" +
                std::to_string(port));
  }
  return {};
}

// Removes the protocol's variables when the caller is done with them, on every path.
struct ForgetVariables {
  ~ForgetVariables() {
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
  }
};

}  // namespace

void closeInheritedDescriptors(int first) {
#if defined(__linux__)
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  // A kernel before 5.9, or a filter that refuses the call: the descriptors that are open, as
  // /proc lists them. Collected first, so that closing does not disturb the listing.
  if (DIR* folder = ::opendir("/proc/self/fd")) {
    std::vector<int> open;
    while (const dirent* entry = ::readdir(folder)) {
      if (const std::optional<long> fd = number(entry->d_name); fd && *fd >= first)
        open.push_back(static_cast<int>(*fd));
    }
    ::closedir(folder);  // its own descriptor is in the list too, and is closed twice
    for (const int fd : open) ::close(fd);
    return;
  }
#endif
  const long limit = ::sysconf(_SC_OPEN_MAX);
  for (long fd = first; fd < (limit > 0 ? limit : 1024); ++fd) ::close(static_cast<int>(fd));
}

Result<std::optional<int>> inheritedListener(std::uint16_t port) {
  const ForgetVariables forget;
  const std::optional<long> pid = number(std::getenv("LISTEN_PID"));
  const char* countText = std::getenv("LISTEN_FDS");
  // Variables meant for another process (a parent that did not clear them) are not ours.
  if (!pid || *pid != ::getpid() || countText == nullptr) return std::nullopt;
  const std::optional<long> count = number(countText);
  if (!count || *count < 0) return fail("LISTEN_FDS=" + std::string(countText) + ": not a count");
  if (*count == 0) return std::nullopt;
  // Whatever happens next, none of the passed descriptors may reach the programs we start.
  for (long i = 0; i < *count && i < 1024; ++i) {
    const int fd = kFirstListenFd + static_cast<int>(i);
    if (const int flags = ::fcntl(fd, F_GETFD); flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  if (*count != 1)
    return fail("LISTEN_FDS=" + std::string(countText) + ": one listening socket expected");
  OSKEL_TRY(checkListener(kFirstListenFd, port));
  return kFirstListenFd;
}

}  // namespace oskel::platform
