#include "platform/peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "platform/peer_diag.h"

namespace oskel::platform {
namespace {

using sockdiag::FourTuple;

// The user the unprivileged half of the cross-user test runs as.
constexpr uid_t nobody = 65534;

std::uint16_t localPort(int sock) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  EXPECT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size), 0);
  return address.ss_family == AF_INET
             ? ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port)
             : ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
}

// A loopback listener of `family` on a port the kernel picks; empty when the family has no
// loopback address here.
Fd listenLoopback(int family) {
  Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return {};
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    size = sizeof in6;
  }
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return {};
  }
  return listener;
}

// Connects to `listener` from a new socket of `family`; the caller accepts.
Fd connectTo(int listener, int family) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  Fd client(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client || ::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) {
    return {};
  }
  return client;
}

Fd acceptWithin(int listener, int timeoutMs) {
  pollfd ready{.fd = listener, .events = POLLIN, .revents = 0};
  if (::poll(&ready, 1, timeoutMs) != 1) return {};
  return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

// Both ends of one loopback TCP connection.
struct Connection {
  Fd listener;
  Fd client;
  Fd server;  // the accepted end, as the service holds it
};

std::optional<Connection> connectLoopback(int family) {
  Connection c;
  c.listener = listenLoopback(family);
  if (!c.listener) return std::nullopt;
  c.client = connectTo(c.listener.get(), family);
  if (!c.client) return std::nullopt;
  c.server = acceptWithin(c.listener.get(), 5000);
  if (!c.server) return std::nullopt;
  return c;
}

TEST(PeerOwner, BothEndsOfALoopbackConnectionAreOurs) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    auto c = connectLoopback(family);
    if (!c && family == AF_INET6) continue;  // no ::1 in this network namespace
    ASSERT_TRUE(c);
    EXPECT_EQ(peerOwner(c->server.get()), ::getuid());
    EXPECT_EQ(peerOwner(c->client.get()), ::getuid());
  }
}

// The point of the lookup: the answer is the other process's user, not ours.
TEST(PeerOwner, AnotherUsersClient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a client as another user";
  Fd listener = listenLoopback(AF_INET);
  ASSERT_TRUE(listener);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: become nobody, connect, wait for the close.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    Fd client = connectTo(listener.get(), AF_INET);
    if (!client) _exit(3);
    char byte = 0;
    while (::read(client.get(), &byte, 1) > 0) {
    }
    _exit(0);
  }
  Fd server = acceptWithin(listener.get(), 5000);
  const std::optional<uid_t> owner = server ? peerOwner(server.get()) : std::nullopt;
  server.reset();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(owner, nobody);
}

// A client that has closed leaves a socket no process holds (orphaned or time-wait), which the
// kernel reports with uid 0: that must not pass for root.
TEST(PeerOwner, ClosedClientIsUnknown) {
  auto c = connectLoopback(AF_INET);
  ASSERT_TRUE(c);
  c->client.reset();
  EXPECT_EQ(peerOwner(c->server.get()), std::nullopt);
}

TEST(PeerOwner, UnknownForAnythingButAConnectedTcpSocket) {
  Fd listener = listenLoopback(AF_INET);
  ASSERT_TRUE(listener);
  Fd unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  ASSERT_EQ(::connect(udp.get(), reinterpret_cast<const sockaddr*>(&address), size), 0);
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const Fd local0(pair[0]);
  const Fd local1(pair[1]);
  const struct {
    const char* name;
    int fd;
  } cases[] = {
      {"listening socket", listener.get()},
      {"unconnected TCP socket", unconnected.get()},
      {"connected UDP socket", udp.get()},
      {"local stream socket", local0.get()},
      {"no descriptor", -1},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(peerOwner(row.fd), std::nullopt);
  }
}

std::size_t openDescriptors() {
  const std::filesystem::directory_iterator fds("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(fds), end(fds)));
}

// A listener's lookups go out together: one call for a whole round of connections, each owner in
// its place whatever the others are, over one socket kept for all calls and closed with its owner.
// A one-off lookup leaves no descriptor behind.
TEST(PeerOwners, ARoundOfConnectionsInOneCallOverOneSocket) {
  Fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<Connection> live, gone;
  for (int i = 0; i < 20; ++i) {
    auto c = connectLoopback(AF_INET);
    ASSERT_TRUE(c);
    (i % 3 == 1 ? gone : live).push_back(std::move(*c));
  }
  for (Connection& c : gone) c.client.reset();
  std::vector<int> sockets;
  std::vector<std::optional<uid_t>> expected;
  for (std::size_t i = 0; i < live.size(); ++i) {
    sockets.push_back(live[i].server.get());
    expected.push_back(::getuid());
    if (i < gone.size()) {
      sockets.push_back(gone[i].server.get());
      expected.push_back(std::nullopt);
    }
    if (i == 3) {
      sockets.push_back(udp.get());
      expected.push_back(std::nullopt);
    }
  }

  const std::size_t before = openDescriptors();
  {
    PeerOwners owners;
    for (int call = 0; call < 3; ++call) {
      SCOPED_TRACE(call);
      std::vector<std::optional<uid_t>> got(sockets.size(), 4242);
      owners.lookup(sockets, got);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(openDescriptors(), before + 1);
    }
  }
  EXPECT_EQ(openDescriptors(), before);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(peerOwner(live[0].server.get()), ::getuid());
  EXPECT_EQ(openDescriptors(), before);
}

// What the kernel says for a socket that is not there, which the parser must read as unknown.
TEST(PeerOwnerLookup, KernelAnswersNotFoundWithAnError) {
  auto c = connectLoopback(AF_INET);
  ASSERT_TRUE(c);
  FourTuple gone = *sockdiag::peerTuple(c->server.get());
  gone.srcPort = 1;  // nobody connects from port 1
  const Bytes request = sockdiag::lookupRequest(gone);
  sockdiag::KernelLink kernel;
  const std::vector<std::optional<Bytes>> answers = kernel.exchange(std::span(&request, 1));
  ASSERT_EQ(answers.size(), 1U);
  ASSERT_TRUE(answers[0]);
  const Bytes& answer = *answers[0];
  struct {
    nlmsghdr header;
    nlmsgerr error;
  } message{};
  ASSERT_GE(answer.size(), sizeof message);
  std::memcpy(&message, answer.data(), sizeof message);
  EXPECT_EQ(message.header.nlmsg_type, NLMSG_ERROR);
  EXPECT_EQ(message.error.error, -ENOENT);
  EXPECT_EQ(sockdiag::ownerFromAnswer(answer, gone), std::nullopt);
}

// The kernel's answer to a lookup, as it lays it out.
struct Answer {
  nlmsghdr header;
  inet_diag_msg entry;
};

void setEndpoint(__be32 (&address)[4], __be16& port, const std::array<std::uint8_t, 16>& from,
                 std::uint16_t fromPort) {
  std::memcpy(address, from.data(), sizeof address);
  port = htons(fromPort);
}

// An established socket of `tuple` held by a process of `uid`.
Answer answerFor(const FourTuple& tuple, uid_t uid) {
  Answer a{};
  a.header.nlmsg_len = sizeof a;
  a.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  a.header.nlmsg_seq = 1;
  a.entry.idiag_family = static_cast<std::uint8_t>(tuple.family);
  a.entry.idiag_state = 1;  // TCP_ESTABLISHED
  setEndpoint(a.entry.id.idiag_src, a.entry.id.idiag_sport, tuple.src, tuple.srcPort);
  setEndpoint(a.entry.id.idiag_dst, a.entry.id.idiag_dport, tuple.dst, tuple.dstPort);
  a.entry.id.idiag_cookie[0] = 0x1234;
  a.entry.idiag_uid = uid;
  a.entry.idiag_inode = 987654;
  return a;
}

Bytes bytesOf(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(p, p + size);
}
Bytes bytesOf(const Answer& a) { return bytesOf(&a, sizeof a); }

// A netlink message of `type` carrying only `payload`.
template <class Payload>
Bytes messageOf(std::uint16_t type, const Payload& payload) {
  struct {
    nlmsghdr header;
    Payload payload;
  } m{};
  m.header.nlmsg_len = sizeof m;
  m.header.nlmsg_type = type;
  m.header.nlmsg_seq = 1;
  m.payload = payload;
  return bytesOf(&m, sizeof m);
}

// The owner of the peer of `connectedSocket` with the kernel replaced by `exchange`.
std::optional<uid_t> ownerWith(int connectedSocket, const sockdiag::Exchange& exchange) {
  std::optional<uid_t> owner = 4242;
  sockdiag::peerOwners(std::span(&connectedSocket, 1), std::span(&owner, 1), exchange);
  return owner;
}

// The request peerOwner sends for the server end of a connection names the CLIENT's socket:
// source the client's address and port, destination ours. Asking the other way round finds our
// own socket, whose owner is always us.
TEST(PeerOwnerLookup, RequestNamesThePeerSocket) {
  auto c = connectLoopback(AF_INET);
  ASSERT_TRUE(c);
  std::optional<Bytes> sent;
  const auto record = [&](std::span<const Bytes> requests) {
    if (requests.size() == 1) sent = requests[0];
    return std::vector<std::optional<Bytes>>(requests.size());
  };
  EXPECT_EQ(ownerWith(c->server.get(), record), std::nullopt);
  ASSERT_TRUE(sent);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  ASSERT_EQ(sent->size(), sizeof request);
  std::memcpy(&request, sent->data(), sizeof request);
  EXPECT_EQ(request.header.nlmsg_len, sizeof request);
  EXPECT_EQ(request.header.nlmsg_type, SOCK_DIAG_BY_FAMILY);
  EXPECT_EQ(request.header.nlmsg_flags, NLM_F_REQUEST);  // an exact lookup, not a dump
  EXPECT_EQ(request.body.sdiag_family, AF_INET);
  EXPECT_EQ(request.body.sdiag_protocol, IPPROTO_TCP);
  const inet_diag_sockid& id = request.body.id;
  EXPECT_EQ(ntohs(id.idiag_sport), localPort(c->client.get()));
  EXPECT_EQ(ntohs(id.idiag_dport), localPort(c->server.get()));
  EXPECT_EQ(id.idiag_src[0], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(id.idiag_dst[0], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(id.idiag_src[1] | id.idiag_src[2] | id.idiag_src[3], 0U);
  EXPECT_EQ(id.idiag_cookie[0], INET_DIAG_NOCOOKIE);
  EXPECT_EQ(id.idiag_cookie[1], INET_DIAG_NOCOOKIE);
}

// Every answer but a well-formed entry for exactly the peer socket leaves the owner unknown.
TEST(PeerOwnerLookup, OnlyAnEntryForThePeerSocketGivesItsOwner) {
  auto c = connectLoopback(AF_INET);
  ASSERT_TRUE(c);
  const std::optional<FourTuple> peer = sockdiag::peerTuple(c->server.get());
  ASSERT_TRUE(peer);
  const uid_t someone = 4242;  // anyone but us: the owner must come from the answer
  ASSERT_NE(someone, ::getuid());

  const auto good = [&] { return answerFor(*peer, someone); };
  const auto changed = [&](const std::function<void(Answer&)>& change) {
    Answer a = good();
    change(a);
    return std::optional<Bytes>(bytesOf(a));
  };
  const auto cut = [&](std::size_t size) {
    Bytes b = bytesOf(good());
    b.resize(size);
    return std::optional<Bytes>(b);
  };

  const struct {
    const char* name;
    std::optional<Bytes> answer;  // nullopt: the exchange itself failed
    std::optional<uid_t> owner;
  } cases[] = {
      {"entry for the peer socket", bytesOf(good()), someone},
      {"entry followed by attributes",
       [&] {
         Answer a = good();
         Bytes b = bytesOf(a);
         const Bytes attribute = {8, 0, 5, 0, 1, 0, 0, 0};  // an rtattr the lookup did not ask for
         b.insert(b.end(), attribute.begin(), attribute.end());
         a.header.nlmsg_len = static_cast<std::uint32_t>(b.size());
         std::memcpy(b.data(), &a.header, sizeof a.header);
         return b;
       }(),
       someone},
      {"exchange failed (socket, send, receive or timeout)", std::nullopt, std::nullopt},
      {"empty datagram", Bytes{}, std::nullopt},
      {"socket not found: NLMSG_ERROR ENOENT",
       messageOf(NLMSG_ERROR, nlmsgerr{.error = -ENOENT, .msg = {}}), std::nullopt},
      {"bare acknowledgement: NLMSG_ERROR 0", messageOf(NLMSG_ERROR, nlmsgerr{}), std::nullopt},
      {"NLMSG_DONE only", messageOf(NLMSG_DONE, 0), std::nullopt},
      {"other message type", changed([](Answer& a) { a.header.nlmsg_type = NLMSG_NOOP; }),
       std::nullopt},
      {"header cut short", cut(sizeof(nlmsghdr) - 1), std::nullopt},
      {"length beyond the datagram", cut(sizeof(Answer) - 1), std::nullopt},
      {"length shorter than a header",
       changed([](Answer& a) { a.header.nlmsg_len = sizeof(nlmsghdr) - 1; }), std::nullopt},
      {"entry cut short", changed([](Answer& a) { a.header.nlmsg_len = sizeof(Answer) - 1; }),
       std::nullopt},
      {"another source port",
       changed([](Answer& a) { a.entry.id.idiag_sport ^= htons(1); }),
       std::nullopt},
      {"another destination port",
       changed([](Answer& a) { a.entry.id.idiag_dport ^= htons(1); }),
       std::nullopt},
      {"another source address",
       changed([](Answer& a) { a.entry.id.idiag_src[0] = htonl(INADDR_LOOPBACK + 1); }),
       std::nullopt},
      {"another destination address",
       changed([](Answer& a) { a.entry.id.idiag_dst[0] = htonl(INADDR_LOOPBACK + 1); }),
       std::nullopt},
      {"our own socket rather than the peer's",
       changed([](Answer& a) {
         std::swap(a.entry.id.idiag_sport, a.entry.id.idiag_dport);
         std::swap(a.entry.id.idiag_src, a.entry.id.idiag_dst);
       }),
       std::nullopt},
      {"another family", changed([](Answer& a) { a.entry.idiag_family = AF_INET6; }),
       std::nullopt},
      {"time-wait entry: no process holds it (uid 0, inode 0)",
       changed([](Answer& a) {
         a.entry.idiag_uid = 0;
         a.entry.idiag_inode = 0;
       }),
       std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto reply = [&](std::span<const Bytes> requests) {
      return std::vector<std::optional<Bytes>>(requests.size(), row.answer);
    };
    EXPECT_EQ(ownerWith(c->server.get(), reply), row.owner);
  }
}

// A loopback listener of `family` on `address` (any address when null), on a port the kernel
// picks; -1 when the family has no loopback here.
Fd listenOn(int family, const void* address) {
  Fd listener(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage bound{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(bound);
    in.sin_family = AF_INET;
    if (address != nullptr) std::memcpy(&in.sin_addr, address, sizeof in.sin_addr);
    size = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
    in6.sin6_family = AF_INET6;
    size = sizeof in6;
    const int both = 0;  // also takes IPv4
    ::setsockopt(listener.get(), IPPROTO_IPV6, IPV6_V6ONLY, &both, sizeof both);
  }
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&bound), size) != 0 ||
      ::listen(listener.get(), 4) != 0) {
    return {};
  }
  return listener;
}

// Whoever a connection to 127.0.0.1:port would reach is named, however it listens; nothing
// listening, or a socket on the port that does not listen, is nobody to name.
TEST(ListenerOwner, TheSocketAConnectionToTheLoopbackPortReaches) {
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  const in_addr_t other = htonl(INADDR_LOOPBACK + 1);
  const struct {
    const char* name;
    int family;
    const void* address;
  } listening[] = {
      {"127.0.0.1", AF_INET, &loopback},
      {"0.0.0.0", AF_INET, nullptr},
      {"[::] taking IPv4 too", AF_INET6, nullptr},
  };
  for (const auto& row : listening) {
    SCOPED_TRACE(row.name);
    Fd listener = listenOn(row.family, row.address);
    if (!listener && row.family == AF_INET6) continue;  // no IPv6 in this network namespace
    ASSERT_TRUE(listener);
    const std::uint16_t port = localPort(listener.get());
    EXPECT_EQ(listenerOwner(port), ::getuid());
    // -check's question: which socket it is, and which processes hold it.
    const Result<std::optional<Listener>> found = loopbackListener(port);
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->owner, ::getuid());
    const std::string link =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(listener.get()));
    EXPECT_EQ(link, "socket:[" + std::to_string((*found)->inode) + "]");
    const std::vector<Holder> holders = socketHolders((*found)->inode);
    ASSERT_EQ(holders.size(), 1u);
    EXPECT_EQ(holders[0].pid, ::getpid());
    listener.reset();
    EXPECT_EQ(listenerOwner(port), std::nullopt) << "closed";
    const Result<std::optional<Listener>> gone = loopbackListener(port);
    ASSERT_TRUE(gone) << gone.error().text();
    EXPECT_FALSE(*gone) << "closed";
  }

  Fd elsewhere = listenOn(AF_INET, &other);
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(listenerOwner(localPort(elsewhere.get())), std::nullopt) << "on 127.0.0.2";
  auto c = connectLoopback(AF_INET);
  ASSERT_TRUE(c);
  const std::uint16_t client = localPort(c->client.get());
  EXPECT_EQ(listenerOwner(client), std::nullopt) << "a connected socket's port";
}

TEST(ListenerOwner, AnotherUsersListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  Fd readEnd(ready[0]), writeEnd(ready[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls from here: become nobody, listen, tell the port, wait.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(2);
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), size) != 0 ||
        ::listen(sock, 1) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      _exit(3);
    }
    if (::write(writeEnd.get(), &address.sin_port, sizeof address.sin_port) !=
        sizeof address.sin_port) {
      _exit(4);
    }
    for (;;) ::pause();  // until the test ends it
  }
  std::uint16_t port = 0;
  const bool told = ::read(readEnd.get(), &port, sizeof port) == sizeof port;
  const std::optional<uid_t> owner = told ? listenerOwner(ntohs(port)) : std::nullopt;
  const Result<std::optional<Listener>> found =
      told ? loopbackListener(ntohs(port)) : Result<std::optional<Listener>>();
  ::kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(told) << "child status " << status;
  EXPECT_EQ(owner, nobody);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->owner, nobody);
}

// Only a listening entry on the port names its owner and inode; the kernel's "no such socket" is
// an answer (nobody listens), anything else that does not fit is an error.
TEST(ListenerOwner, OnlyAListeningEntryOnThePortGivesItsOwner) {
  constexpr std::uint16_t port = 47613;
  FourTuple listener;
  listener.family = AF_INET;
  listener.src = {127, 0, 0, 1};
  listener.srcPort = port;
  const auto answer = [&](const std::function<void(Answer&)>& change) {
    Answer a = answerFor(listener, 1234);
    a.entry.idiag_inode = 5678;
    a.entry.idiag_state = 10;  // TCP_LISTEN
    change(a);
    return bytesOf(a);
  };
  const struct {
    const char* name;
    Bytes answer;
    std::optional<uid_t> owner;
    bool answered = false;  // loopbackListener gives no error
  } cases[] = {
      {"listening on 127.0.0.1", answer([](Answer&) {}), 1234, true},
      {"listening on 0.0.0.0", answer([](Answer& a) { a.entry.id.idiag_src[0] = 0; }), 1234, true},
      {"listening on [::]", answer([](Answer& a) {
         a.entry.idiag_family = AF_INET6;
         std::memset(a.entry.id.idiag_src, 0, sizeof a.entry.id.idiag_src);
       }),
       1234, true},
      {"established", answer([](Answer& a) { a.entry.idiag_state = 1; }), std::nullopt},
      {"another port", answer([](Answer& a) { a.entry.id.idiag_sport = htons(port + 1); }),
       std::nullopt},
      {"held by no process", answer([](Answer& a) { a.entry.idiag_inode = 0; }), std::nullopt},
      {"not found", messageOf(NLMSG_ERROR, nlmsgerr{.error = -ENOENT, .msg = {}}), std::nullopt,
       true},
      {"another error", messageOf(NLMSG_ERROR, nlmsgerr{.error = -EPERM, .msg = {}}),
       std::nullopt},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const auto reply = [&](std::span<const Bytes> requests) {
      return std::vector<std::optional<Bytes>>(requests.size(), row.answer);
    };
    const Result<std::optional<Listener>> found = sockdiag::loopbackListener(port, reply);
    ASSERT_EQ(found.has_value(), row.answered);
    if (!found) continue;
    EXPECT_EQ(found->has_value(), row.owner.has_value());
    if (row.owner && *found) {
      EXPECT_EQ((*found)->owner, *row.owner);
      EXPECT_EQ((*found)->inode, 5678U);
    }
  }
  const auto silent = [](std::span<const Bytes> requests) {
    return std::vector<std::optional<Bytes>>(requests.size());
  };
  EXPECT_FALSE(sockdiag::loopbackListener(port, silent)) << "no answer";
}

// The name that says whose program holds the port: the account's, and nothing for a uid without
// one (the messages then give the bare uid).
TEST(UserName, TheAccountOrNothing) {
  EXPECT_EQ(userName(0), "root");
  EXPECT_EQ(userName(1999999999), "");
}

}  // namespace
}  // namespace oskel::platform
