// Measuring helpers of the benchmarks, kept apart from the service and free of HTTP and JSON:
//
//   oskel-bench-tool startup RUNS PORT BINARY [ARGS...]
//     starts BINARY RUNS times and prints, one line each, the microseconds from the exec to the
//     first whole hello reply on 127.0.0.1:PORT; each copy is killed before the next starts.
//   oskel-bench-tool fresh RUNS PORT
//     RUNS hellos, each on a new connection to 127.0.0.1:PORT; one line each, in microseconds
//     from connect to the whole reply.
//   oskel-bench-tool peer-lookup RUNS
//     RUNS times: a new loopback connection to a listener of the tool's own, then the lookup
//     of the peer's owner that the service makes for each connection it accepts
//     (platform::PeerOwners, its socket kept across the runs as the service keeps it). One line
//     each, in microseconds for the lookup alone.
//   oskel-bench-tool http-read RUNS
//     RUNS identity reads through the service (/v1/read with consent) on one kept-alive
//     connection; one line each, in microseconds from sending the request to the whole reply.
//   oskel-bench-tool http-hello RUNS [PORT]
//     the same with hellos: the cost of one HTTP exchange with the service, which every card
//     request pays on top of its PC/SC work; with PORT, with the server listening there.
//   oskel-bench-tool read RUNS APDU_FILE
//     RUNS times, the PC/SC work of one identity read with nothing else: context, reader list
//     (two calls), connect to the first reader under a transaction, the command APDUs of
//     APDU_FILE (one "00 A4 08 ..." line each), end, disconnect, release. One line each, in
//     microseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/peer.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long micros(Clock::time_point from) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - from).count());
}

constexpr char kHello[] =
    "POST /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:47613\r\nOrigin: http://localhost:3000\r\n"
    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
constexpr char kHelloBody[] = "{\"ok\":true,\"version\":\"0.3.0\"}\n";

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// True when `fd` got connected to itself: a connect to a loopback port where nothing listens
// yet can pick that very port as its own and meet itself (TCP simultaneous open).
bool selfConnected(int fd, std::uint16_t port) {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  return ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
         ntohs(local.sin_port) == port;
}

// One hello on a new connection; true when the whole reply came back within 2 s.
bool hello(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  const timeval limit{.tv_sec = 2, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const sockaddr_in address = loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
      !selfConnected(fd, port) &&
      ::send(fd, kHello, sizeof kHello - 1, MSG_NOSIGNAL) == sizeof kHello - 1) {
    std::string reply;
    char buffer[1024];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
      reply.append(buffer, static_cast<std::size_t>(n));
      if (reply.ends_with(kHelloBody)) {
        ok = true;
        break;
      }
    }
  }
  ::close(fd);
  return ok;
}

constexpr char kRead[] =
    "POST /v1/read HTTP/1.1\r\nHost: 127.0.0.1:47613\r\nOrigin: http://localhost:3000\r\n"
    "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"consent\":true}";

// RUNS exchanges of `request` on one kept-alive connection to 127.0.0.1:`port`, each timed from
// sending the request to the whole reply; every reply must carry `expect`.
int kept(int runs, std::uint16_t port, std::string_view request, std::string_view expect) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size()))
      return 1;
    std::string reply;
    char buffer[8192];
    std::size_t need = std::string::npos;
    while (reply.size() < need) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return 1;
      reply.append(buffer, static_cast<std::size_t>(n));
      const auto end = reply.find("\r\n\r\n");
      const auto length = reply.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos && length < end)
        need = end + 4 + std::stoul(reply.substr(length + 16));
    }
    const long took = micros(start);
    if (reply.find(expect) == std::string::npos) {
      std::fprintf(stderr, "unexpected reply: %s\n", reply.c_str());
      return 1;
    }
    std::printf("%ld\n", took);
  }
  ::close(fd);
  return 0;
}

int fresh(int runs, std::uint16_t port) {
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!hello(port)) {
      std::fprintf(stderr, "hello on a new connection failed\n");
      return 1;
    }
    std::printf("%ld\n", micros(start));
  }
  return 0;
}

int peerLookup(int runs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::perror("listen");
    return 1;
  }
  const uid_t self = ::getuid();
  oskel::platform::PeerOwners peers;
  for (int i = 0; i < runs; ++i) {
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      std::perror("connect");
      return 1;
    }
    const int accepted = ::accept(listener, nullptr, nullptr);
    const auto start = Clock::now();
    std::optional<uid_t> owner;
    peers.lookup(std::span(&accepted, 1), std::span(&owner, 1));
    const long took = micros(start);
    ::close(accepted);
    ::close(client);
    if (owner != self) {
      std::fprintf(stderr, "the lookup did not answer this process's user\n");
      return 1;
    }
    std::printf("%ld\n", took);
  }
  ::close(listener);
  return 0;
}

int startup(int runs, std::uint16_t port, char** argv) {
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      std::perror("posix_spawn");
      return 1;
    }
    long took = -1;
    while (micros(start) < 5'000'000) {
      if (hello(port)) {
        took = micros(start);
        break;
      }
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (took < 0) {
      std::fprintf(stderr, "no hello within 5 s\n");
      return 1;
    }
    std::printf("%ld\n", took);
  }
  return 0;
}

std::vector<std::vector<std::uint8_t>> readApdus(const char* path) {
  std::vector<std::vector<std::uint8_t>> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream hex(line);
    std::vector<std::uint8_t> apdu;
    unsigned byte;
    while (hex >> std::hex >> byte) apdu.push_back(static_cast<std::uint8_t>(byte));
    if (!apdu.empty()) out.push_back(std::move(apdu));
  }
  return out;
}

bool check(const char* call, LONG rv) {
  if (rv == SCARD_S_SUCCESS) return true;
  std::fprintf(stderr, "%s %08lX\n", call, static_cast<unsigned long>(rv));
  return false;
}

bool readOnce(const std::vector<std::vector<std::uint8_t>>& apdus) {
  SCARDCONTEXT ctx{};
  if (!check("SCardEstablishContext",
             SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx)))
    return false;
  bool ok = false;
  DWORD length = 0;
  std::string names;
  if (check("SCardListReaders", SCardListReaders(ctx, nullptr, nullptr, &length))) {
    names.resize(length);
    if (check("SCardListReaders", SCardListReaders(ctx, nullptr, names.data(), &length))) {
      SCARDHANDLE card{};
      DWORD protocol = 0;
      if (check("SCardConnect", SCardConnect(ctx, names.c_str(), SCARD_SHARE_SHARED,
                                             SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                                             &protocol))) {
        if (check("SCardBeginTransaction", SCardBeginTransaction(card))) {
          const SCARD_IO_REQUEST* pci =
              protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
          ok = true;
          for (const auto& apdu : apdus) {
            std::uint8_t response[258];
            DWORD received = sizeof response;
            if (!check("SCardTransmit",
                       SCardTransmit(card, pci, apdu.data(), static_cast<DWORD>(apdu.size()),
                                     nullptr, response, &received))) {
              ok = false;
              break;
            }
          }
          SCardEndTransaction(card, SCARD_LEAVE_CARD);
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
      }
    }
  }
  SCardReleaseContext(ctx);
  return ok;
}

int read(int runs, const char* path) {
  const auto apdus = readApdus(path);
  if (apdus.empty()) {
    std::fprintf(stderr, "no command in %s\n", path);
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!readOnce(apdus)) return 1;
    std::printf("%ld\n", micros(start));
  }
  return 0;
}

std::uint16_t port(const char* text) { return static_cast<std::uint16_t>(std::atoi(text)); }

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "startup" && argc > 4) return startup(std::atoi(argv[2]), port(argv[3]), argv + 4);
  if (what == "fresh" && argc == 4) return fresh(std::atoi(argv[2]), port(argv[3]));
  if (what == "peer-lookup" && argc == 3) return peerLookup(std::atoi(argv[2]));
  if (what == "http-read" && argc == 3)
    return kept(std::atoi(argv[2]), 47613, kRead, "\"ok\":true");
  if (what == "http-hello" && (argc == 3 || argc == 4))
    return kept(std::atoi(argv[2]), argc == 4 ? port(argv[3]) : 47613, kHello, kHelloBody);
  if (what == "read" && argc == 4) return read(std::atoi(argv[2]), argv[3]);
  std::fprintf(stderr,
               "usage: %s startup RUNS PORT BINARY [ARGS...] | fresh RUNS PORT | peer-lookup RUNS"
               " | http-read RUNS | http-hello RUNS [PORT] | read RUNS APDU_FILE\n",
               argv[0]);
  return 2;
}
