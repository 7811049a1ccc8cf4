#pragma once
// The loopback listener: it accepts connections on 127.0.0.1 and serves them (connection.h).
//
// Threads: all socket work runs on the thread that calls `serve`, and so do the handler's
// `admit` and `serve`. A handler that finishes a request on a thread of its own (work that may
// block for long) sends its reply from there when the socket takes it at once; the serving thread
// writes the rest, if any, and carries on with the connection.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "http/connection.h"
#include "http/handler.h"

namespace oskel::http {

class Listener {
 public:
  // A TCP listener on 127.0.0.1:`port`, bound and listening. Any failure (the port is taken, by
  // another copy of the service or anything else) is an error.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> open(std::uint16_t port,
                                                              Limits limits = {});
  // Serves the listening socket `fd` that a service manager handed over (socket activation,
  // checked by platform/activation.h to be a TCP listener on 127.0.0.1); takes ownership of it.
  // No bind and no listen: the manager made the socket, with its own backlog.
  [[nodiscard]] static Result<std::unique_ptr<Listener>> adopt(int fd, Limits limits = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The port the listener is bound to.
  std::uint16_t port() const;

  // Serves connections with `handler` on the calling thread. Returns only when the listener fails
  // for good (transient accept failures, such as running out of descriptors, are retried) or
  // after `stop`. A reply the handler is still working on when the listener goes must not come
  // after it: the handler's own threads end first (the service waits for them when it goes).
  void serve(Handler& handler);
  // Makes `serve` return soon; callable from any thread.
  void stop();

 private:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace oskel::http
