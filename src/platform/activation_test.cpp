// The handed-over listening socket: what counts as none, what is refused, and what is served.

#include "platform/activation.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "base/fd.h"
#include "environment.h"

namespace oskel::platform {
namespace {

// Sockets are bound to ephemeral ports: the port a case asks for is derived from the one the
// kernel gave.
sockaddr_in loopback(std::uint16_t port, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Taken as it is, without htonl: callers pass the address in network byte order already, unlike
  // the port.
  a.sin_addr.s_addr = address;
  return a;
}

// The port of an IPv4 socket; 0 for anything else.
std::uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  // The family is checked before the port is read, since a Unix socket's address has no port
  // field. A pipe fails in getsockname itself.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0 || a.sin_family != AF_INET)
    return 0;
  return ntohs(a.sin_port);
}

// A socket of `type` bound to `address`:0 (an ephemeral port), listening when asked.
Fd boundSocket(int domain, int type, bool listening, in_addr_t address = htonl(INADDR_LOOPBACK)) {
  Fd fd(::socket(domain, type, 0));
  EXPECT_TRUE(fd);
  // A Unix socket stays unbound, because an IPv4 address does not fit it; its row needs only the
  // domain to be wrong.
  if (domain == AF_INET) {
    const sockaddr_in a = loopback(0, address);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  }
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 1), 0);
  }
  return fd;
}

// Puts a descriptor at 3 for one case and gives back whatever the test program had there.
class ActivationTest : public ::testing::Test {
 protected:
  // The copy is asked for at 100 or above, clear of descriptor 3 and its neighbours. If nothing is
  // open at 3, fcntl returns -1 and there is nothing to put back.
  void SetUp() override { saved_ = Fd(::fcntl(kFirstListenFd, F_DUPFD_CLOEXEC, 100)); }
  void TearDown() override {
    if (saved_) {
      ::dup2(saved_.get(), kFirstListenFd);
    } else {
      ::close(kFirstListenFd);
    }
  }
  // Neither dup2 nor a plain socket call sets close-on-exec, so finding that flag later shows that
  // inheritedListener set it. A failed ASSERT in here returns from this helper only, not from the
  // test.
  static void place(const Fd& fd) { ASSERT_EQ(::dup2(fd.get(), kFirstListenFd), kFirstListenFd); }
  // nullopt leaves a variable as it is and does not clear it, so the rows of the table rely on
  // each call of inheritedListener removing what the row before had set. LISTEN_FDNAMES is set
  // regardless, which gives even the row without a pid or count something to remove.
  void variables(std::optional<std::string> pid, std::optional<std::string> count) {
    if (pid) env_.set("LISTEN_PID", *pid);
    if (count) env_.set("LISTEN_FDS", *count);
    env_.set("LISTEN_FDNAMES", "oskel-cindermoor.socket");
  }
  static std::string self() { return std::to_string(::getpid()); }

  Fd saved_;
  test::ScopedEnvironment env_;
};

TEST_F(ActivationTest, TableOfHandOvers) {
  const std::string ownPid = self();
  // The number only has to differ from our own; no process needs to have it.
  const std::string otherPid = std::to_string(::getpid() + 1);
  struct Case {
    const char* name;
    std::optional<std::string> pid, count;
    // Makes the descriptor placed at 3.
    std::function<std::optional<Fd>()> socket;
    // Only the start is compared, because the address errors go on with a port the kernel picks at
    // run time.
    std::optional<std::string> error;  // the start of the expected error, or nullopt for none
    bool served = false;               // whether descriptor 3 comes back
    int portShift = 0;                 // asks for the socket's port plus this
  };
  auto tcpListener = [] { return std::optional<Fd>(boundSocket(AF_INET, SOCK_STREAM, true)); };
  const Case cases[] = {
      {"no variables", std::nullopt, std::nullopt, tcpListener, std::nullopt},
      {"count without a pid", std::nullopt, "1", tcpListener, std::nullopt},
      {"pid of another process", otherPid, "1", tcpListener, std::nullopt},
      {"pid that is no number", "12x", "1", tcpListener, std::nullopt},
      {"count 0", ownPid, "0", tcpListener, std::nullopt},
      {"count that is no number", ownPid, "one", tcpListener, "LISTEN_FDS=one: not a count"},
      {"count 2", ownPid, "2", tcpListener, "LISTEN_FDS=2: one listening socket expected"},
      {"not a socket", ownPid, "1",
       [] {
         // The read end of a pipe is an open descriptor that passes fstat but is no socket.
         int ends[2] = {-1, -1};
         EXPECT_EQ(::pipe(ends), 0);
         ::close(ends[1]);
         return std::optional<Fd>(Fd(ends[0]));
       },
       "inherited descriptor 3: not a socket"},
      {"UDP", ownPid, "1", [] { return std::optional<Fd>(boundSocket(AF_INET, SOCK_DGRAM, false)); },
       "inherited descriptor 3: not a stream socket"},
      {"Unix stream socket", ownPid, "1",
       [] { return std::optional<Fd>(boundSocket(AF_UNIX, SOCK_STREAM, false)); },
       "inherited descriptor 3: not an IPv4 socket"},
      {"bound, not listening", ownPid, "1",
       [] { return std::optional<Fd>(boundSocket(AF_INET, SOCK_STREAM, false)); },
       "inherited descriptor 3: not listening"},
      {"wrong address", ownPid, "1",
       [] {
         return std::optional<Fd>(boundSocket(AF_INET, SOCK_STREAM, true, inet_addr("127.0.0.2")));
       },
       "inherited descriptor 3: bound to 127.0.0.2:"},
      {"wrong port", ownPid, "1", tcpListener, "inherited descriptor 3: bound to 127.0.0.1:", false, 1},
      {"good", ownPid, "1", tcpListener, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Fd> socket = c.socket();
    ASSERT_TRUE(socket);
    place(*socket);
    // With a shift of 1, a socket on port 40000 is checked against 40001 and refused. For the pipe
    // and the Unix socket portOf gives 0, which does not matter: they are refused before ports are
    // compared.
    const auto asked = static_cast<std::uint16_t>(portOf(kFirstListenFd) + c.portShift);
    variables(c.pid, c.count);

    const Result<std::optional<int>> got = inheritedListener(asked);

    for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"})
      EXPECT_EQ(std::getenv(name), nullptr) << name << " is left for the children";
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(*c.error)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    if (!c.served) {
      // Success holding nullopt means that nothing was handed over, which is not the same as an
      // error: main goes on to open its own listener after the first and ends after the second.
      EXPECT_EQ(*got, std::nullopt);
      continue;
    }
    EXPECT_EQ(*got, kFirstListenFd);
    EXPECT_EQ(::fcntl(kFirstListenFd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC)
        << "the listener must not leak into the PIN-entry program";
  }
}

TEST_F(ActivationTest, AWrongPortErrorNamesBothAddresses) {
  const Fd socket = boundSocket(AF_INET, SOCK_STREAM, true);
  place(socket);
  const std::uint16_t port = portOf(kFirstListenFd);
  variables(self(), "1");
  const Result<std::optional<int>> got = inheritedListener(static_cast<std::uint16_t>(port + 1));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "inherited descriptor 3: bound to 127.0.0.1:" +
                                    std::to_string(port) + ", not 127.0.0.1:" +
                                    std::to_string(port + 1));
}

}  // namespace
}  // namespace oskel::platform
