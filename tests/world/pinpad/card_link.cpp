/*
 * Carries length-prefixed messages between the reader and one card over a loopback TCP connection.
 * A waiting card is accepted only when present or powerUp asks, after which send and receive pair
 * each request with its reply. Failed transfers end in drop, which closes the connection and
 * forgets the ATR, so card_ and atr_ change together. The listener survives a drop, so that
 * another card can connect later.
 */
#include "card_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace oskel::pinpad {
namespace {

// A card answers the ATR request at once; a command may take as long as the card's `delay`
// knob says, and a test never sets more than a few seconds.
constexpr int kAtrTimeoutMs = 2000;
constexpr int kCommandTimeoutMs = 60000;
constexpr std::size_t kMaxAtr = 33;

// Collects exactly n bytes, however the stream splits them. The timeout restarts at each poll, so
// it limits the silence between pieces and not the total time. With n of 0 it succeeds at once.
bool readFull(int fd, std::uint8_t* out, std::size_t n, int timeout_ms) {
  std::size_t got = 0;
  while (got < n) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    const ssize_t k = ::recv(fd, out + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    // A result of 0 means that the card closed its end.
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

bool CardLink::listen(std::uint16_t port) {
  // Listening again starts afresh, without the earlier listener or card.
  close();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A pcscd killed a moment ago leaves its card connections in TIME_WAIT on this port.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return false;
  }
  listener_ = fd;
  return true;
}

void CardLink::close() {
  drop();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

void CardLink::drop() {
  if (card_ >= 0) {
    ::close(card_);
    card_ = -1;
  }
  atr_.clear();
}

void CardLink::acceptWaiting() {
  // One card at a time: further connections wait in the listener's backlog until this one is
  // dropped.
  if (card_ >= 0 || listener_ < 0) return;
  // On Linux the accepted socket does not inherit the listener's non-blocking mode, so sends on it
  // may block.
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;  // nobody waiting (the listener does not block)
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  card_ = fd;
}

bool CardLink::send(std::span<const std::uint8_t> message) {
  if (card_ < 0) return false;
  std::vector<std::uint8_t> out;
  out.reserve(message.size() + 2);
  // The length goes high byte first: a message of 300 bytes starts with 01 2C.
  out.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  out.insert(out.end(), message.begin(), message.end());
  std::size_t sent = 0;
  while (sent < out.size()) {
    // MSG_NOSIGNAL: a card that left must not raise SIGPIPE in pcscd.
    const ssize_t k = ::send(card_, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      drop();
      return false;
    }
    sent += static_cast<std::size_t>(k);
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> CardLink::receive(int timeout_ms) {
  std::uint8_t length[2];
  if (card_ < 0 || !readFull(card_, length, 2, timeout_ms)) {
    // After a timeout the connection cannot be kept, since a late reply would be taken for the
    // answer to the next request.
    drop();
    return std::nullopt;
  }
  std::vector<std::uint8_t> message(static_cast<std::size_t>(length[0] << 8 | length[1]));
  if (!readFull(card_, message.data(), message.size(), timeout_ms)) {
    drop();
    return std::nullopt;
  }
  return message;
}

std::optional<std::vector<std::uint8_t>> CardLink::askAtr() {
  static constexpr std::uint8_t kGetAtr[] = {0x04};
  if (!send(kGetAtr)) return std::nullopt;
  auto atr = receive(kAtrTimeoutMs);
  // A zero-length message passes receive as an empty vector, so it has to be refused here.
  if (!atr || atr->empty() || atr->size() > kMaxAtr) {
    drop();
    return std::nullopt;
  }
  atr_ = *atr;
  return atr;
}

bool CardLink::present() {
  acceptWaiting();
  return card_ >= 0 && askAtr().has_value();
}

std::optional<std::vector<std::uint8_t>> CardLink::powerUp(bool reset) {
  acceptWaiting();
  const std::uint8_t control[] = {static_cast<std::uint8_t>(reset ? 0x02 : 0x01)};
  // The power control itself gets no reply; the ATR request that follows shows whether the card is
  // there.
  if (!send(control)) return std::nullopt;
  return askAtr();
}

void CardLink::powerDown() {
  // The connection stays open after power off, so the card still counts as being in the reader. If
  // sending fails, send has already dropped it.
  static constexpr std::uint8_t kPowerOff[] = {0x00};
  (void)send(kPowerOff);
}

std::optional<std::vector<std::uint8_t>> CardLink::exchange(std::span<const std::uint8_t> apdu) {
  // One byte would be taken for a control; no command is that short.
  if (apdu.size() < 2 || !send(apdu)) return std::nullopt;
  return receive(kCommandTimeoutMs);
}

bool CardLink::leftWithin(int ms) {
  if (card_ < 0) return true;
  pollfd p{.fd = card_, .events = POLLIN, .revents = 0};
  // Both a timeout and a poll error count as the card still being there. A hangup is reported even
  // though only POLLIN is requested.
  if (::poll(&p, 1, ms) <= 0) return false;
  drop();
  return true;
}

}  // namespace oskel::pinpad
