#include "platform/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/peer_diag.h"
#include "platform/platform.h"

namespace oskel::platform {
namespace sockdiag {
namespace {

// The kernel answers an exact lookup from within the sending call, in microseconds; the bound
// only keeps a serving thread from hanging on a kernel that never answers.
constexpr std::chrono::milliseconds answerWait{100};

// An answer to an exact lookup holds one inet_diag_msg and no attributes (none were asked for);
// the room is generous so that a future kernel adding some still fits.
constexpr std::size_t answerRoom = 8192;

std::size_t addressSize(int family) { return family == AF_INET ? 4 : 16; }

bool sameEndpoint(const __be32 (&diagAddress)[4], __be16 diagPort,
                  const std::array<std::uint8_t, 16>& address, std::uint16_t port,
                  std::size_t size) {
  return ntohs(diagPort) == port && std::memcmp(diagAddress, address.data(), size) == 0;
}

}  // namespace

std::optional<FourTuple> peerTuple(int connectedSocket) {
  int protocol = 0;
  socklen_t protocolSize = sizeof protocol;
  if (::getsockopt(connectedSocket, SOL_SOCKET, SO_PROTOCOL, &protocol, &protocolSize) != 0 ||
      protocol != IPPROTO_TCP) {
    return std::nullopt;
  }
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t localSize = sizeof local;
  socklen_t remoteSize = sizeof remote;
  if (::getsockname(connectedSocket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
      ::getpeername(connectedSocket, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 ||
      local.ss_family != remote.ss_family) {
    return std::nullopt;
  }
  FourTuple tuple;
  tuple.family = local.ss_family;
  if (tuple.family == AF_INET) {
    const auto& ours = reinterpret_cast<const sockaddr_in&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in&>(remote);
    std::memcpy(tuple.src.data(), &theirs.sin_addr, 4);
    std::memcpy(tuple.dst.data(), &ours.sin_addr, 4);
    tuple.srcPort = ntohs(theirs.sin_port);
    tuple.dstPort = ntohs(ours.sin_port);
  } else if (tuple.family == AF_INET6) {
    const auto& ours = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& theirs = reinterpret_cast<const sockaddr_in6&>(remote);
    // A mapped address may belong to an IPv4 socket at the other end, which the kernel files under
    // another family; such a connection is left unknown rather than guessed.
    if (IN6_IS_ADDR_V4MAPPED(&ours.sin6_addr) || IN6_IS_ADDR_V4MAPPED(&theirs.sin6_addr)) {
      return std::nullopt;
    }
    std::memcpy(tuple.src.data(), &theirs.sin6_addr, 16);
    std::memcpy(tuple.dst.data(), &ours.sin6_addr, 16);
    tuple.srcPort = ntohs(theirs.sin6_port);
    tuple.dstPort = ntohs(ours.sin6_port);
  } else {
    return std::nullopt;
  }
  return tuple;
}

Bytes lookupRequest(const FourTuple& tuple) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;  // without NLM_F_DUMP: the one socket of this id
  message.header.nlmsg_seq = 1;
  message.body.sdiag_family = static_cast<std::uint8_t>(tuple.family);
  message.body.sdiag_protocol = IPPROTO_TCP;
  message.body.idiag_states = ~0U;
  inet_diag_sockid& id = message.body.id;
  id.idiag_sport = htons(tuple.srcPort);
  id.idiag_dport = htons(tuple.dstPort);
  std::memcpy(id.idiag_src, tuple.src.data(), addressSize(tuple.family));
  std::memcpy(id.idiag_dst, tuple.dst.data(), addressSize(tuple.family));
  // No cookie: the socket is found by its addresses alone.
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&message);
  return Bytes(bytes, bytes + sizeof message);
}

namespace {

// The entry of an answer to an exact lookup: nullopt unless its first message is one.
std::optional<inet_diag_msg> entryOf(std::span<const std::uint8_t> answer) {
  nlmsghdr header{};
  if (answer.size() < sizeof header) return std::nullopt;
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_len < sizeof header || header.nlmsg_len > answer.size()) return std::nullopt;
  // A socket that is not there comes back as NLMSG_ERROR (ENOENT).
  if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
  inet_diag_msg entry{};
  if (header.nlmsg_len < NLMSG_LENGTH(sizeof entry)) return std::nullopt;
  std::memcpy(&entry, answer.data() + NLMSG_HDRLEN, sizeof entry);
  return entry;
}

// Whether a process holds the socket of an entry. Time-wait and half-open entries are no full
// sockets: the kernel reports them with uid 0 and inode 0. A socket some process holds always has
// an inode, so inode 0 means nobody to ask.
bool held(const inet_diag_msg& entry) { return entry.idiag_inode != 0; }

}  // namespace

std::optional<uid_t> ownerFromAnswer(std::span<const std::uint8_t> answer,
                                     const FourTuple& tuple) {
  const std::optional<inet_diag_msg> entry = entryOf(answer);
  if (!entry) return std::nullopt;
  const std::size_t size = addressSize(tuple.family);
  if (entry->idiag_family != tuple.family ||
      !sameEndpoint(entry->id.idiag_src, entry->id.idiag_sport, tuple.src, tuple.srcPort, size) ||
      !sameEndpoint(entry->id.idiag_dst, entry->id.idiag_dport, tuple.dst, tuple.dstPort, size)) {
    return std::nullopt;
  }
  if (!held(*entry)) return std::nullopt;
  return static_cast<uid_t>(entry->idiag_uid);
}

std::optional<Listener> listenerFromAnswer(std::span<const std::uint8_t> answer,
                                           std::uint16_t port) {
  const std::optional<inet_diag_msg> entry = entryOf(answer);
  if (!entry || entry->idiag_state != TCP_LISTEN || ntohs(entry->id.idiag_sport) != port ||
      !held(*entry)) {
    return std::nullopt;
  }
  return Listener{static_cast<uid_t>(entry->idiag_uid), entry->idiag_inode};
}

bool answersNoSocket(std::span<const std::uint8_t> answer) {
  nlmsghdr header{};
  nlmsgerr error{};
  if (answer.size() < NLMSG_HDRLEN + sizeof error) return false;
  std::memcpy(&header, answer.data(), sizeof header);
  if (header.nlmsg_type != NLMSG_ERROR || header.nlmsg_len > answer.size()) return false;
  std::memcpy(&error, answer.data() + NLMSG_HDRLEN, sizeof error);
  return error.error == -ENOENT;
}

std::vector<std::optional<Bytes>> KernelLink::exchange(std::span<const Bytes> requests) {
  std::vector<std::optional<Bytes>> answers(requests.size());
  if (requests.empty()) return answers;
  if (!socket_) {
    socket_ =
        Fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    // Connected to the kernel (port id 0), the socket takes datagrams from nobody else: another
    // process cannot slip in a forged answer.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (socket_ &&
        ::connect(socket_.get(), reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) != 0) {
      socket_.reset();
    }
    if (!socket_) return answers;
  }
  // Each request numbered after the last one sent, so that a late answer to an earlier exchange
  // that ran out of time is never taken for one of this exchange.
  const std::uint32_t first = sequence_ + 1;
  datagram_.clear();
  for (const Bytes& request : requests) {
    nlmsghdr header{};
    if (request.size() < sizeof header) return answers;
    std::memcpy(&header, request.data(), sizeof header);
    header.nlmsg_seq = ++sequence_;
    datagram_.insert(datagram_.end(), request.begin(), request.end());
    std::memcpy(datagram_.data() + datagram_.size() - request.size(), &header, sizeof header);
  }
  if (::send(socket_.get(), datagram_.data(), datagram_.size(), 0) !=
      static_cast<ssize_t>(datagram_.size())) {
    socket_.reset();  // opened afresh for the next exchange
    return answers;
  }
  const auto deadline = std::chrono::steady_clock::now() + answerWait;
  answer_.resize(answerRoom);
  for (std::size_t missing = requests.size(); missing > 0;) {
    // MSG_TRUNC makes recv report the datagram's full length, so a cut answer shows.
    const ssize_t got = ::recv(socket_.get(), answer_.data(), answer_.size(), MSG_TRUNC);
    if (got >= static_cast<ssize_t>(sizeof(nlmsghdr)) &&
        static_cast<std::size_t>(got) <= answer_.size()) {
      nlmsghdr header{};
      std::memcpy(&header, answer_.data(), sizeof header);
      const std::uint32_t index = header.nlmsg_seq - first;
      if (index < requests.size() && !answers[index]) {
        answers[index] = Bytes(answer_.begin(), answer_.begin() + got);
        --missing;
      }
      continue;
    }
    if (got >= 0) continue;  // cut or too short: that answer stays missing
    // ENOBUFS: the kernel dropped answers that found the socket's queue full; they never come.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd ready{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  return answers;
}

void peerOwners(std::span<const int> connectedSockets, std::span<std::optional<uid_t>> owners,
                const Exchange& exchange) {
  std::vector<FourTuple> tuples;
  std::vector<std::size_t> asked;  // the index of each tuple's socket
  std::vector<Bytes> requests;
  for (std::size_t i = 0; i < connectedSockets.size(); ++i) {
    owners[i] = std::nullopt;
    if (const std::optional<FourTuple> tuple = peerTuple(connectedSockets[i])) {
      tuples.push_back(*tuple);
      asked.push_back(i);
      requests.push_back(lookupRequest(*tuple));
    }
  }
  if (requests.empty()) return;
  const std::vector<std::optional<Bytes>> answers = exchange(requests);
  for (std::size_t k = 0; k < asked.size() && k < answers.size(); ++k) {
    if (answers[k]) owners[asked[k]] = ownerFromAnswer(*answers[k], tuples[k]);
  }
}

Result<std::optional<Listener>> loopbackListener(std::uint16_t port, const Exchange& exchange) {
  FourTuple listener;
  listener.family = AF_INET;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  std::memcpy(listener.src.data(), &loopback, sizeof loopback);
  listener.srcPort = port;  // no destination: the socket a connection to the source would reach
  const Bytes request = lookupRequest(listener);
  const std::vector<std::optional<Bytes>> answers = exchange(std::span(&request, 1));
  if (answers.size() != 1 || !answers[0]) {
    return fail("the kernel's socket diagnostics did not answer");
  }
  if (answersNoSocket(*answers[0])) return std::optional<Listener>();
  const std::optional<Listener> found = listenerFromAnswer(*answers[0], port);
  if (!found) return fail("the kernel's socket diagnostics gave an answer that does not fit");
  return found;
}

}  // namespace sockdiag

struct PeerOwners::Impl {
  sockdiag::KernelLink kernel;
};

PeerOwners::PeerOwners() : impl_(std::make_unique<Impl>()) {}
PeerOwners::~PeerOwners() = default;

void PeerOwners::lookup(std::span<const int> connectedSockets,
                        std::span<std::optional<uid_t>> owners) {
  sockdiag::peerOwners(connectedSockets, owners, [this](std::span<const Bytes> requests) {
    return impl_->kernel.exchange(requests);
  });
}

std::optional<uid_t> peerOwner(int connectedSocket) {
  std::optional<uid_t> owner;
  PeerOwners().lookup(std::span(&connectedSocket, 1), std::span(&owner, 1));
  return owner;
}

Result<std::optional<Listener>> loopbackListener(std::uint16_t port) {
  sockdiag::KernelLink kernel;
  return sockdiag::loopbackListener(
      port, [&kernel](std::span<const Bytes> requests) { return kernel.exchange(requests); });
}

std::optional<uid_t> listenerOwner(std::uint16_t port) {
  const Result<std::optional<Listener>> listener = loopbackListener(port);
  if (!listener || !*listener) return std::nullopt;
  return (*listener)->owner;
}

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

}  // namespace

std::vector<Holder> socketHolders(std::uint64_t inode) {
  std::vector<Holder> holders;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  const Dir proc(::opendir("/proc"));
  if (!proc) return holders;
  while (const dirent* process = ::readdir(proc.get())) {
    const std::string pid = process->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string fds = "/proc/" + pid + "/fd";
    // Another user's process: opendir fails, and it is passed over.
    const Dir dir(::opendir(fds.c_str()));
    if (!dir) continue;
    bool holds = false;
    while (const dirent* fd = ::readdir(dir.get())) {
      char target[64];
      const std::string link = fds + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
        holds = true;
        break;
      }
    }
    if (!holds) continue;
    std::string name = readFile("/proc/" + pid + "/comm", 64).value_or("");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    holders.push_back({static_cast<pid_t>(std::stol(pid)), name});
  }
  std::sort(holders.begin(), holders.end(),
            [](const Holder& a, const Holder& b) { return a.pid < b.pid; });
  return holders;
}

}  // namespace oskel::platform
