#pragma once
// The HTTP/1.1 layer of the service: the loopback listener and the connections it accepts. It
// reads each request under the time limits below, hands the header section to the gate
// (`Server::admit`), reads at most the path's body limit, calls `Server::ServeHTTP` and writes
// the reply. It answers on its own only what it cannot hand over: a header section over the
// limit (431) and a request it cannot parse (400), HTTP versions other than 1.0 and 1.1 included.
//
// Threads: all socket work runs on the thread that calls `serve`. Requests that may reach the
// card (/v1/read, /v1/sign-cert, /v1/sign) run on a small pool of worker threads, so that a card
// operation or the PIN dialog, which block for as long as they take, never delay another
// connection; their replies are written back on the serving thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace oskel::http {

class Server;

// The time limits of the HTTP layer; the defaults are the service's.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // The header section of a request, from the moment the layer starts reading it.
  Duration header = std::chrono::seconds(5);
  // The whole request, body included, counted the same way.
  Duration request = std::chrono::seconds(10);
  // The reply, from the end of the header section: a handler that runs longer than this cannot
  // deliver its reply, and the connection is closed.
  Duration write = std::chrono::seconds(60);
  // Between the requests of a kept-alive connection, until the first bytes of the next one.
  Duration idle = std::chrono::seconds(10);
};
// The request line and header fields together, final empty line included.
inline constexpr std::uint32_t kHeaderLimit = 16384;

// What a request line's target names: the Host it carries in absolute form (RFC 9112 section
// 3.2.2; it then replaces the Host header field), and its path, percent-decoded (RFC 3986
// section 2.1), without the query.
struct Target {
  std::optional<std::string> authority;
  std::string path;
};
// nullopt when the target is not in origin form ("/..."), absolute form ("http://host/...") or
// asterisk form ("*"), when an absolute form carries user information, or when a "%" is not
// followed by two hexadecimal digits.
[[nodiscard]] std::optional<Target> parseTarget(std::string_view target);

class Listener {
 public:
  // A TCP listener on 127.0.0.1:`port`, bound and listening. Any failure (the port is taken, by
  // another copy of the service or anything else) is an error.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> open(std::uint16_t port,
                                                              Limits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;

  // Serves connections with `server` on the calling thread. Returns only when the listener fails
  // for good (transient accept failures, such as running out of descriptors, are retried) or
  // after `stop`.
  void serve(Server& server);
  // Makes `serve` return soon; callable from any thread.
  void stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace oskel::http
