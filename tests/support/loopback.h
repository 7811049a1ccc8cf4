#pragma once
// The wire in-process: a listener on a free loopback port serving a handler on a thread of its
// own, and a blocking HTTP client for it whose receive time-out keeps a test that fails from
// hanging. The service's own port is not used; its gate only looks at the Host value sent.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "http/handler.h"
#include "http/listener.h"

namespace oskel::test {

// A listener on a free loopback port. The handler it serves must not go before `stop` (a
// handler whose own threads reply to its connections goes after `stop`, before the listener).
class LoopbackServing {
 public:
  explicit LoopbackServing(http::Limits limits = {}) {
    auto opened = http::Listener::open(0, limits);
    EXPECT_TRUE(opened.has_value()) << opened.error().text();
    if (!opened) return;
    listener_ = std::move(*opened);
    port = listener_->port();
  }
  ~LoopbackServing() { stop(); }
  LoopbackServing(const LoopbackServing&) = delete;
  LoopbackServing& operator=(const LoopbackServing&) = delete;

  bool listening() const { return listener_ != nullptr; }
  // Serves `handler` on a thread of its own until `stop`.
  void start(http::Handler& handler) {
    if (listener_) thread_ = std::thread([this, &handler] { listener_->serve(handler); });
  }
  // Ends serving; the listener and its connections stay until this object goes.
  void stop() {
    if (!thread_.joinable()) return;
    listener_->stop();
    thread_.join();
  }

  std::uint16_t port = 0;

 private:
  std::unique_ptr<http::Listener> listener_;
  std::thread thread_;
};

class LoopbackClient {
 public:
  explicit LoopbackClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LoopbackClient() { ::close(fd_); }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;

  // Sends a POST of `body` to `path` as the development page does.
  bool send(const std::string& path, const std::string& body) {
    const std::string request = "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1:47613\r\n"
                                "Origin: http://localhost:3000\r\n"
                                "Content-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    return connected_ &&
           ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(request.size());
  }
  // The body of the next reply (all replies here are short and carry Content-Length); empty
  // when none arrived in time or the connection ended first.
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
  // Goes away as a closed tab does: nothing more is sent or read.
  void hangUp() { ::shutdown(fd_, SHUT_RDWR); }
  // Whether the service closed the connection without sending anything more.
  bool closedWithoutAByte() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

}  // namespace oskel::test
