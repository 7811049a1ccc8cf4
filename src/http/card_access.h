#pragma once
// How the endpoints reach the card: one lock that serialises all card work and is only ever
// tried, and an opener that yields one card system per card operation.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "http/message.h"
#include "reader/pcsc.h"

namespace oskel::http {

// A lock that is only ever tried, never waited for; it may be released from any thread (the
// reply that holds it is written on the HTTP layer's thread).
class TryMutex {
 public:
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

using SystemOpener = std::function<Result<std::unique_ptr<System>>()>;

struct CardAccess {
  TryMutex mu;        // serialises all card work; only ever tried
  SystemOpener open;  // one card system per card operation

  // Takes `mu` without waiting; the returned hold releases it when the last copy goes.
  [[nodiscard]] std::optional<Hold> tryHold();
  // Opens a card system, runs `operation` on it and releases it exactly once; nothing is
  // released when opening fails.
  [[nodiscard]] Status withSystem(const std::function<Status(System&)>& operation);
};

}  // namespace oskel::http
