#include "service/overdue.h"

#include <system_error>

#include "base/wipe.h"

namespace oskel::service {

bool OneReply::answer(http::Response reply, http::Keep keep) {
  std::optional<http::Completion> done;
  {
    const std::lock_guard lock(mu_);
    if (done_) {
      done.emplace(std::move(*done_));
      done_.reset();
    }
  }
  if (!done) {
    wipe(reply.body);  // a read's reply carries the holder's files
    return false;
  }
  std::move(*done)(std::move(reply), std::move(keep));
  return true;
}

Overdue::Overdue() = default;

Overdue::~Overdue() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::uint64_t Overdue::watch(Clock::time_point at, std::shared_ptr<OneReply> reply,
                             http::Response late) {
  const std::lock_guard lock(mu_);
  // The watcher starts with the first card request: a service that only says hello runs one
  // thread. Should no thread start, the card work's own answer is the only one.
  if (!thread_.joinable()) {
    try {
      thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
    } catch (const std::system_error&) {
    }
  }
  const std::uint64_t id = next_++;
  const bool first = due_.empty() || at < due_.begin()->first.first;
  due_.emplace(std::pair(at, id), Due{std::move(reply), std::move(late)});
  if (first) changed_.notify_all();
  return id;
}

void Overdue::forget(Clock::time_point at, std::uint64_t id) {
  const std::lock_guard lock(mu_);
  const bool first = !due_.empty() && due_.begin()->first == std::pair(at, id);
  due_.erase(std::pair(at, id));
  // The watcher sleeps until the first entry's moment; told now, it does not wake then for an
  // answer nobody needs (an idle service would wake a minute after its last card request).
  if (first) changed_.notify_all();
}

void Overdue::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto at = due_.begin()->first.first;
    if (Clock::now() < at) {
      changed_.wait_until(lock, stop, at,
                          [&] { return due_.empty() || due_.begin()->first.first != at; });
      continue;
    }
    Due due = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    lock.unlock();
    due.reply->answer(std::move(due.late));
    lock.lock();
  }
}

}  // namespace oskel::service
