#pragma once
// The card lock, which serialises all card work and is only ever tried, never waited for; and
// the card work of a request, which runs holding it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "http/message.h"
#include "service/replies.h"

namespace oskel::service {

// A lock that is only ever tried, never waited for; it may be released from any thread (it goes
// with the reply that holds it, as the reply leaves).
class TryMutex {
 public:
  bool try_lock() { return !locked_.exchange(true, std::memory_order_acquire); }
  void unlock() { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// The card lock, held: released when the last copy goes.
using CardLock = std::shared_ptr<void>;

// The card work of one request: run on a card thread holding `lock`, it writes the request's
// answer into `reply`, which already carries the CORS fields.
using CardWork = std::move_only_function<void(http::Response& reply, const CardLock& lock)>;

// What the serving thread decides for an admitted request: an early answer, or card work.
using Decision = std::variant<Early, CardWork>;

class CardAccess {
 public:
  // Takes the lock without waiting; nullopt when card work holds it.
  [[nodiscard]] std::optional<CardLock> tryLock();

 private:
  TryMutex mu_;
};

}  // namespace oskel::service
