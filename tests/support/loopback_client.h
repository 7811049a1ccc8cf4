#pragma once
// A blocking HTTP client on a loopback port, for the tests that run a listener in-process. Its
// receive time-out keeps a test that fails from hanging.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace oskel::test {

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
