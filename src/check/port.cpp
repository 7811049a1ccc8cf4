// The port finding: who holds the service's port on 127.0.0.1 (the kernel's socket diagnostics,
// as the peer check asks them), and when it is this user, whether it answers a page's hello.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <boost/json.hpp>

#include "base/fd.h"
#include "check/parts.h"
#include "platform/peer.h"

namespace oskel::check {
namespace {

using Clock = std::chrono::steady_clock;

// A hello sent to the port, and what came of it.
struct Exchange {
  std::string reply;    // every byte received
  // Also empty when the connection ended after some bytes, or the reply grew past the size limit;
  // parseHello then judges what came.
  std::string failure;  // why no whole reply came, when none did
};

// Rounded up, so that 0.3 ms left gives a wait of 1 ms and 0 means that the deadline has come.
int millisecondsLeft(Clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Whether `reply` holds a whole HTTP response: its header section and as many body bytes as its
// Content-Length says (a reply without one ends when the connection does).
bool whole(const std::string& reply) {
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = reply.substr(0, end);
  // Header names are case-insensitive, so a lowercased copy of the header section is searched and
  // `reply` stays as received.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CR LF ties the match to the start of a header line, so "X-Content-Length:" is not
  // taken for it. The status line comes first, so even the first header has a CR LF before it.
  const std::size_t field = head.find("\r\ncontent-length:");
  if (field == std::string::npos) return false;
  // 17 is the length of the searched text: 2 for CR LF and 15 for "content-length:". strtoul skips
  // the blanks before the number and stops at the first character that is no digit.
  const std::size_t length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
  // The 4 is the blank line's "\r\n\r\n": with it at offset 80 and a Content-Length of 20, the
  // reply is whole from 104 bytes on.
  return reply.size() >= end + 4 + length;
}

// A program that closes a connection it has not read from makes its end answer with a reset:
// to the asker that is a close without a reply, like an orderly one.
std::string closedOrFailed(int err) {
  if (err == ECONNRESET || err == EPIPE) return "it closed the connection without a reply";
  return std::string("the connection failed: ") + std::strerror(err);
}

// POST /v1/hello as the page on `origin` sends it, on a connection of its own.
Exchange sayHello(std::uint16_t port, const std::string& origin,
                  std::chrono::milliseconds wait) {
  // One deadline covers connecting, sending and receiving together, so a program that answers byte
  // by byte cannot stretch the wait.
  const Clock::time_point deadline = Clock::now() + wait;
  // Non-blocking, so that poll is the only place that waits and the deadline holds for connect,
  // send and recv alike.
  const Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return {"", std::string("socket: ") + std::strerror(errno)};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // EINPROGRESS means the connection is still being made. Should it fail later, poll wakes and the
  // first send reports the error.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    return {"", std::string("connect: ") + std::strerror(errno)};
  }
  const std::string host = "127.0.0.1:" + std::to_string(port);
  // Content-Length 2 counts the body "{}". "Connection: close" asks the other end to close after
  // its reply, which also ends a reply that has no length.
  const std::string request = "POST /v1/hello HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " +
                              origin +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}";
  std::size_t sent = 0;
  Exchange result;
  char buffer[4096];
  // Sends the whole request first, then receives; an empty reply is not whole, so the loop is
  // entered.
  while (!whole(result.reply)) {
    pollfd ready{.fd = sock.get(),
                 .events = static_cast<short>(sent < request.size() ? POLLOUT : POLLIN),
                 .revents = 0};
    const int left = millisecondsLeft(deadline);
    // A poll that fails, say with EINTR, goes on to the send or recv below; if that has nothing to
    // do it gives EAGAIN, and the loop comes back here with less time left.
    if (left == 0 || ::poll(&ready, 1, left) == 0) {
      result.failure = "no reply within " + std::to_string(wait.count() / 1000) + " s";
      return result;
    }
    if (sent < request.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it SIGPIPE would by
      // default end this program.
      const ssize_t n = ::send(sock.get(), request.data() + sent, request.size() - sent,
                               MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        result.failure = closedOrFailed(errno);
        return result;
      }
      if (n > 0) sent += static_cast<std::size_t>(n);
      continue;
    }
    const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
    if (n == 0) {
      // With bytes already received the close is no failure: it is how a reply without
      // Content-Length ends.
      if (result.reply.empty()) result.failure = "it closed the connection without a reply";
      return result;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      // closedOrFailed would call a reset "without a reply", which is untrue once part of one has
      // arrived.
      result.failure = result.reply.empty() ? closedOrFailed(errno)
                                            : std::string("the connection failed: ") +
                                                  std::strerror(errno);
      return result;
    }
    result.reply.append(buffer, static_cast<std::size_t>(n));
    // Bounds the memory an endless reply can take: past 65536 bytes reading stops, with no failure
    // set, and what came is judged as it is.
    if (result.reply.size() > (1 << 16)) break;
  }
  return result;
}

// "alice (uid 1001)", or "uid 1001" for a uid without an account.
std::string userText(uid_t uid) {
  const std::string name = platform::userName(uid);
  if (name.empty()) return "uid " + std::to_string(uid);
  return name + " (uid " + std::to_string(uid) + ")";
}

// "systemd (pid 812) and oskel-cindermoor (pid 900)", or "" when nobody can be named.
std::string holdersText(std::uint64_t inode) {
  const std::vector<platform::Holder> holders = platform::socketHolders(inode);
  std::string out;
  for (std::size_t i = 0; i < holders.size(); ++i) {
    // The last name is joined with " and ", those before it with commas: "a", "a and b", "a, b and
    // c".
    if (i > 0) out += i + 1 == holders.size() ? " and " : ", ";
    out += holders[i].name + " (pid " + std::to_string(holders[i].pid) + ")";
  }
  return out;
}

// How to get the service listening, from what the login item says.
std::string startAdvice(const Build& build, const install::LoginItemReport& login) {
  // Items that only need starting go first; a disabled one is left to the second loop, where its
  // enable command is offered instead.
  for (const install::LoginItemState& item : login.items) {
    if (item.running != true && !item.start.empty() && item.enabled != false) {
      return "start it: " + item.start;
    }
  }
  for (const install::LoginItemState& item : login.items) {
    if (!item.enable.empty() && item.enabled == false) return "enable and start it: " + item.enable;
  }
  // Only a login without any item gets the advice to install. Items that offer no usable command
  // lead to the plain start below.
  if (login.items.empty()) {
    return "set it up with `" + build.program + " -install`, or start it for now: " +
           "setsid -f " + build.program;
  }
  return "start it for now: setsid -f " + build.program;
}

// Prefers the restart command of an item that runs. Without one, `owner`, the text portFinding
// built about the holder, tells the user which copy to stop.
std::string restartAdvice(const install::LoginItemReport& login, const std::string& owner) {
  for (const install::LoginItemState& item : login.items) {
    if (item.running == true && !item.restart.empty()) return item.restart;
  }
  return "stop the copy that runs (" + owner + ") and start this program";
}

}  // namespace

// Fills `hello` step by step and returns it at the first thing that does not fit. `version` is set
// only when the whole reply is a proper hello, so portFinding takes it as the sign of success;
// `status` is kept for the other cases.
Hello parseHello(std::string_view reply) {
  Hello hello;
  // "HTTP/1.1 200 OK"
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12 || reply[8] != ' ') return hello;
  for (std::size_t i = 9; i < 12; ++i) {
    if (reply[i] < '0' || reply[i] > '9') return hello;
    // "200" builds up as 2, 20, 200.
    hello.status = hello.status * 10 + (reply[i] - '0');
  }
  const std::size_t body = reply.find("\r\n\r\n");
  if (hello.status != 200 || body == std::string_view::npos) return hello;
  boost::system::error_code error;
  // With an error_code, malformed JSON is reported in `error` instead of being thrown, and so is
  // treated like a body that is no object.
  const boost::json::value json = boost::json::parse(reply.substr(body + 4), error);
  const boost::json::object* object = error ? nullptr : json.if_object();
  if (object == nullptr) return hello;
  const boost::json::value* ok = object->if_contains("ok");
  const boost::json::value* version = object->if_contains("version");
  if (ok == nullptr || !ok->is_bool() || !ok->get_bool() || version == nullptr ||
      !version->is_string()) {
    return hello;
  }
  hello.version = std::string(version->get_string());
  const boost::json::value* sign = object->if_contains("sign");
  // A missing or non-boolean "sign" means that the copy cannot sign; it does not spoil the hello.
  hello.sign = sign != nullptr && sign->is_bool() && sign->get_bool();
  return hello;
}

// Asks the kernel who listens, then sends a hello unless nobody does or another user owns the
// socket. `build.origins` must hold at least one origin, since its first one is sent.
Finding portFinding(const Build& build, const Seams& seams,
                    const install::LoginItemReport& login) {
  const std::string topic = "port 127.0.0.1:" + std::to_string(seams.port);
  const Result<std::optional<platform::Listener>> listener = platform::loopbackListener(seams.port);
  // Only a lookup that succeeded and found nobody ends here. One that failed goes on to the hello,
  // which can still show that the service answers.
  if (listener && !*listener) {
    return {Verdict::problem, topic,
            "nothing listens, so pages get not_running: " + startAdvice(build, login)};
  }
  const std::string holders = listener ? holdersText((*listener)->inode) : "";
  // Decided before a hello is sent: whatever that program answered, this user's pages would not be
  // served by it.
  if (listener && (*listener)->owner != ::getuid()) {
    return {Verdict::problem, topic,
            "held by another user's program, " + userText((*listener)->owner) +
                (holders.empty() ? "" : ": " + holders) +
                "; the service serves only its own user's programs, so this user's pages get "
                "not_running: that copy must stop (its user runs `oskel-cindermoor -uninstall` "
                "or signs out) before this user's can listen"};
  }
  // This user's (or, where the system cannot tell, someone's): it is asked as a page asks.
  const Exchange exchange = sayHello(seams.port, build.origins.front(), seams.helloWait);
  const Hello hello = parseHello(exchange.reply);
  // Worded so that each message below can continue it. It is also handed to restartAdvice as the
  // name of the copy to stop.
  const std::string owner =
      !listener        ? "held by a program whose user cannot be told (" +
                             listener.error().text() + ")"
      : holders.empty() ? std::string("held by a program of this user")
                        : "held by this user's " + holders;
  if (hello.version) {
    std::string text = owner + ": Oskel Cindermoor " + *hello.version + " answers " +
                       build.origins.front() + (hello.sign ? " and can sign" : " and cannot sign");
    // Both are compared, because a copy of the same version may still differ in whether it can
    // sign.
    if (*hello.version != build.version || hello.sign != build.signs) {
      return {Verdict::note, topic,
              text + ", unlike this program (" + build.version + ", " +
                  (build.signs ? "can sign" : "cannot sign") +
                  "): to have this one serve, " + restartAdvice(login, owner)};
    }
    return {Verdict::ok, topic, text};
  }
  if (hello.status == 403) {
    return {Verdict::problem, topic,
            owner + ", which refuses pages on " + build.origins.front() +
                " (HTTP 403): a copy built for other pages; stop it and start this program"};
  }
  // A connection failure explains more than a partial reply, so it goes first. A 200 whose body is
  // no proper hello comes out as "HTTP 200".
  std::string what = !exchange.failure.empty() ? exchange.failure
                     : hello.status != 0      ? "HTTP " + std::to_string(hello.status)
                                              : "a reply that is not HTTP";
  // holdersText writes "name (pid N)", so the " (" keeps a name such as "systemd-resolved" from
  // matching.
  if (holders.find("systemd (") != std::string::npos) {
    return {Verdict::problem, topic,
            owner + ", the user service manager, but the service it starts does not answer (" +
                what + "), so pages get not_running: see `journalctl --user -u " +
                "oskel-cindermoor.service`"};
  }
  return {Verdict::problem, topic,
          owner + ", which does not answer as Oskel Cindermoor (" + what +
              "), so pages get not_running: stop it and start the service"};
}

}  // namespace oskel::check
