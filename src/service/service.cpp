#include "service/service.h"

#include <exception>
#include <utility>

#include "base/wipe.h"
#include "service/overdue.h"
#include "service/read_endpoint.h"
#include "service/replies.h"
#include "service/routes.h"
#include "service/sign_endpoint.h"

namespace oskel::service {
namespace {

// Card threads. Only the request that holds the card lock reaches a card thread, where it may
// block (card work, the PIN dialog), and it keeps the lock for as long as it can block: the
// thread that lets go of the lock has only its bookkeeping left. One thread is enough, and the
// next card request, which may take the lock a moment before that thread is idle again, waits
// for it rather than start a second one: consecutive card requests all run on one warm thread.
constexpr std::size_t kCardThreads = 1;

// How long before a request's deadline the watcher answers for card work that has not: the write
// of a short reply on the loopback takes well under a millisecond; the rest is the watcher's
// wake-up on a busy machine.
constexpr auto kReplyReserve = std::chrono::seconds(1);

}  // namespace

Service::Service(Config config)
    : gate_(makeGate(config.dev)),
      signer_{.open = std::move(config.open),
              .prompt = std::move(config.pinPrompt),
              .pinPadNotice = std::move(config.pinPadNotice)},
      workers_(kCardThreads) {
  for (const std::string& origin : gate_.origins) {
    auto& replies = early_[origin];
    for (std::size_t early = 0; early < kEarlyAnswers; ++early)
      replies.emplace_back(earlyReply(static_cast<Early>(early), origin, canSign()));
  }
}

http::Response Service::answer(Early early, std::string_view origin) const {
  const auto kept = early_.find(origin);
  if (kept == early_.end()) return earlyReply(early, origin, canSign());
  return kept->second[static_cast<std::size_t>(early)].get();
}

http::Verdict Service::admit(const http::Request& head) { return gate_.check(head); }

void Service::serve(const http::Request& request, std::optional<std::string_view> body,
                    http::Deadline deadline, std::stop_token stop, http::Completion done) {
  const std::string_view origin = request.header("Origin");
  if (!body) return std::move(done)(answer(Early::tooLarge, origin));
  Decision decided = Early::hello;
  switch (findRoute(request.path)->endpoint) {
    case Endpoint::hello:
      decided = serveHello(*body);
      break;
    case Endpoint::read:
      decided = serveRead(signer_.open, *body);
      break;
    case Endpoint::signCert:
      decided = serveSignCert(signer_, *body);
      break;
    case Endpoint::sign:
      decided = serveSign(signer_, *body, deadline, std::move(stop));
      break;
  }
  if (const Early* early = std::get_if<Early>(&decided))
    return std::move(done)(answer(*early, origin));
  auto lock = card_.tryLock();
  if (!lock) return std::move(done)(answer(Early::busy, origin));
  CardWork work = std::get<CardWork>(std::move(decided));
  http::Response w = passed(origin);
  // A card that stops answering holds its card thread; the page gets "card_error" by the deadline
  // all the same, and the lock stays with the card work until the card has answered.
  http::Response late = w;
  writeFailure(late, Error::other("card_error"), ReportedBy::all);
  auto reply = std::make_shared<OneReply>(std::move(done));
  const http::Deadline lateAt = deadline - kReplyReserve;
  const std::uint64_t watched = overdue_.watch(lateAt, reply, std::move(late));
  workers_.post([this, w = std::move(w), work = std::move(work), lock = std::move(*lock),
                 reply = std::move(reply), lateAt, watched]() mutable {
    bool worked = true;
    try {
      work(w, lock);
    } catch (const std::exception&) {
      worked = false;  // the completion goes uncalled with this job: the connection ends
    }
    overdue_.forget(lateAt, watched);
    // The lock goes with the reply, which lets go of it before its first byte is sent (Keep);
    // after a late answer it goes here, the card having answered.
    if (worked) reply->answer(std::move(w), std::move(lock));
    lock = nullptr;
    reply = nullptr;
    // What the card work left in the dead frames of this thread's stack: file chunks, the PIN
    // block of a VERIFY the card refused. Once the reply is on its way: the page does not wait
    // for it.
    wipeStack();
  });
}

}  // namespace oskel::service
