#include "service/overdue.h"

#include <system_error>
#include <vector>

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
  alarm_.stop();
  thread_.join();
}

std::uint64_t Overdue::watch(Clock::time_point at, std::shared_ptr<OneReply> reply,
                             http::Response late) {
  const std::lock_guard lock(mu_);
  // The watcher starts with the first card request: a service that only says hello runs one
  // thread. Should no thread (or no alarm) be had, the card work's own answer is the only one.
  if (!thread_.joinable() && alarm_.ready()) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  const std::uint64_t id = next_++;
  due_.emplace(std::pair(at, id), Due{std::move(reply), std::move(late)});
  if (alarm_.ready() && (!armed_ || at < *armed_)) {
    armed_ = at;
    alarm_.set(at);
  }
  return id;
}

void Overdue::forget(Clock::time_point at, std::uint64_t id) {
  const std::lock_guard lock(mu_);
  due_.erase(std::pair(at, id));
  // Nothing due: the alarm is cleared, so the watcher does not wake at a moment nobody needs (an
  // idle service would wake a minute after its last card request). With others still due it
  // stays as it is; the watcher, woken early at most, sets it for the first of them.
  if (due_.empty() && armed_) {
    armed_.reset();
    alarm_.clear();
  }
}

void Overdue::run() {
  while (alarm_.wait()) {
    std::vector<Due> late;
    {
      const std::lock_guard lock(mu_);
      armed_.reset();
      const Clock::time_point now = Clock::now();
      while (!due_.empty() && due_.begin()->first.first <= now) {
        late.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
      if (!due_.empty()) {
        armed_ = due_.begin()->first.first;
        alarm_.set(*armed_);
      }
    }
    for (Due& due : late) due.reply->answer(std::move(due.late));
  }
}

}  // namespace oskel::service
