// A connection in-process: the Request a header section becomes, and a card request that blocks
// in a worker while other connections are served. The service's own port is not used: the
// listener takes any free loopback port, and the gate only looks at the Host value sent.

#include "http/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"
#include "http/server.h"

namespace oskel::http {
namespace {

// A card system opener that blocks until released, so that a card request sits in a worker.
class BlockingCard {
 public:
  Result<std::unique_ptr<System>> open() {
    std::unique_lock lock(m_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return fail(Code::no_reader);
  }
  void waitForCalls(int n) {
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; }));
  }
  void release() {
    std::lock_guard lock(m_);
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(m_);
    return calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
};

// A blocking client connection with a receive time-out, so a test that fails does not hang.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool send(const std::string& path, const std::string& body) {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:47613\r\nOrigin: " + kDevOrigin +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    return connected_ &&
           ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
  }
  // The body of the next reply (all replies here are short and carry Content-Length); empty
  // when none arrived in time.
  std::string body() {
    std::string data;
    char chunk[4096];
    for (;;) {
      if (auto end = data.find("\r\n\r\n"); end != std::string::npos) {
        auto at = data.find("Content-Length: ");
        if (at != std::string::npos) {
          const std::size_t length = std::stoul(data.substr(at + 16));
          if (data.size() >= end + 4 + length) return data.substr(end + 4, length);
        }
      }
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      data.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string reply(const std::string& code) {
  return R"({"ok":false,"code":")" + code + R"(","version":"0.3.0"})" "\n";
}

// A -dev server over a BlockingCard, served on a free loopback port until the end of the test.
struct Serving {
  explicit Serving(Limits limits = {}) {
    auto opened = Listener::open(0, limits);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    if (!opened) return;
    listener = std::move(*opened);
    port = listener->port();
    thread = std::thread([this] { listener->serve(*server); });
  }
  ~Serving() {
    card.release();  // never leaves a worker blocked, whatever the test did
    if (!listener) return;
    listener->stop();
    thread.join();
  }

  // A client whose read request has reached the card and blocks there.
  std::unique_ptr<Client> readAtTheCard() {
    auto client = std::make_unique<Client>(port);
    EXPECT_TRUE(client->send("/v1/read", R"({"consent":true})"));
    card.waitForCalls(card.calls() + 1);
    return client;
  }

  BlockingCard card;
  std::unique_ptr<Server> server = NewServer(true, [this] { return card.open(); });
  std::unique_ptr<Listener> listener;
  std::uint16_t port = 0;
  std::thread thread;
};

TEST(Connection, BlockedCardWorkHoldsUpNobody) {
  Serving serving;
  ASSERT_TRUE(serving.listener);
  BlockingCard& card = serving.card;
  const std::uint16_t port = serving.port;
  const auto first = serving.readAtTheCard();

  // While the first read holds the lock in a worker: hello answers, a second read is busy, and
  // a consent reply needs no lock.
  Client hello(port), second(port), noConsent(port);
  ASSERT_TRUE(hello.send("/v1/hello", "{}"));
  ASSERT_TRUE(second.send("/v1/read", R"({"consent":true})"));
  ASSERT_TRUE(noConsent.send("/v1/sign", "{}"));
  EXPECT_EQ(hello.body(), "{\"ok\":true,\"version\":\"0.3.0\"}\n");
  EXPECT_EQ(second.body(), reply("busy"));
  EXPECT_EQ(noConsent.body(), reply("consent"));
  EXPECT_EQ(card.calls(), 1);

  card.release();
  EXPECT_EQ(first->body(), reply("no_reader"));
  // The lock went with the written reply: the next read reaches the card again, also on the
  // same kept-alive connection.
  ASSERT_TRUE(first->send("/v1/read", R"({"consent":true})"));
  EXPECT_EQ(first->body(), reply("no_reader"));
  EXPECT_EQ(card.calls(), 2);
}

TEST(Connection, ReplyLaterThanTheWriteLimitIsDroppedAndFreesTheLock) {
  Serving serving({.write = std::chrono::milliseconds(300)});
  ASSERT_TRUE(serving.listener);
  BlockingCard& card = serving.card;
  const auto late = serving.readAtTheCard();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  card.release();
  EXPECT_EQ(late->body(), "");  // closed without a reply

  Client next(serving.port);
  ASSERT_TRUE(next.send("/v1/read", R"({"consent":true})"));
  EXPECT_EQ(next.body(), reply("no_reader"));
  EXPECT_EQ(card.calls(), 2);
}

}  // namespace
}  // namespace oskel::http
