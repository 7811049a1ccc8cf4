#pragma once
// The one interface between the wire and the service behind it. The wire knows a request's bytes,
// its time limits and its connection; what a request means, and where the work it asks for runs,
// is the handler's.
//
// Per request, on the serving thread: `admit` judges the header section; a finished reply goes
// out as it is and the body stays unread. Otherwise the wire reads the body under the limit the
// handler named and calls `serve`, which answers through its completion: at once, or later from
// any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>
#include <variant>

#include "http/message.h"

namespace oskel::http {

// The most bytes of body the wire reads for an admitted request.
struct BodyLimit {
  std::size_t bytes;
};

// The handler's answer to a header section: a finished reply, or the body limit.
using Verdict = std::variant<Response, BodyLimit>;

// What the handler wants kept until its reply leaves (a lock it held for the request's work, say):
// let go of just before the reply's first byte is handed to the socket, or when the reply cannot
// be delivered, so that a client that has the reply finds it let go of.
using Keep = std::shared_ptr<void>;

// Hands a request's reply to its connection, once, from any thread. A completion dropped without
// being called ends the connection without a reply (the handler could not answer).
class Completion {
 public:
  // `reply` is nullopt when the completion was dropped uncalled.
  using Fn = std::move_only_function<void(std::optional<Response> reply, Keep keep)>;

  explicit Completion(Fn fn) : fn_(std::move(fn)) {}
  Completion(Completion&& other) noexcept : fn_(std::exchange(other.fn_, nullptr)) {}
  Completion& operator=(Completion&&) = delete;
  ~Completion() {
    if (fn_) fn_(std::nullopt, nullptr);
  }

  void operator()(Response reply, Keep keep = nullptr) && {
    std::exchange(fn_, nullptr)(std::move(reply), std::move(keep));
  }

 private:
  Fn fn_;
};

// The moment after which a request's reply can no longer be written: the connection is closed
// instead.
using Deadline = std::chrono::steady_clock::time_point;

class Handler {
 public:
  virtual ~Handler() = default;

  // The verdict on a request's header section; its body is not read yet. Serving thread.
  [[nodiscard]] virtual Verdict admit(const Request& head) = 0;

  // Serves an admitted request. `body`: the body, or nullopt when more than the limit came or it
  // could not be read. `request` and `body` are valid during this call only. `deadline`: when the
  // reply can no longer be written; `stop`: signalled when the connection goes away. `done` takes
  // the reply, now or later, from any thread; the connection waits for it and reads nothing
  // meanwhile. Serving thread.
  virtual void serve(const Request& request, std::optional<std::string_view> body,
                     Deadline deadline, std::stop_token stop, Completion done) = 0;
};

}  // namespace oskel::http
