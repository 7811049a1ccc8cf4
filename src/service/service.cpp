#include "service/service.h"

#include <exception>
#include <utility>

#include "base/wipe.h"
#include "service/read_endpoint.h"
#include "service/replies.h"
#include "service/routes.h"
#include "service/sign_endpoint.h"

namespace oskel::service {
namespace {

// Card threads. Only one request at a time holds the card lock and reaches a card thread, where
// it may block (card work, the PIN dialog); a few threads are enough whatever the number of
// connections.
constexpr std::size_t kCardThreads = 4;

}  // namespace

Service::Service(Config config)
    : gate_(makeGate(config.dev)),
      signer_{std::move(config.open), std::move(config.pinPrompt),
              std::move(config.pinPadNotice)},
      workers_(kCardThreads) {}

http::Verdict Service::admit(const http::Request& head) { return gate_.check(head); }

void Service::serve(const http::Request& request, std::optional<std::string_view> body,
                    http::Deadline deadline, std::stop_token stop, http::Completion done) {
  http::Response w = passed(request.header("Origin"));
  if (!body) {
    http::refuse(w, 413);
    return std::move(done)(std::move(w));
  }
  std::optional<CardWork> work;
  switch (findRoute(request.path)->endpoint) {
    case Endpoint::hello:
      serveHello(w, *body, static_cast<bool>(signer_.prompt));
      break;
    case Endpoint::read:
      work = serveRead(signer_.open, w, *body);
      break;
    case Endpoint::signCert:
      work = serveSignCert(signer_, w, *body);
      break;
    case Endpoint::sign:
      work = serveSign(signer_, w, *body, deadline, std::move(stop));
      break;
  }
  if (!work) return std::move(done)(std::move(w));
  auto lock = card_.tryLock();
  if (!lock) {
    writeFailure(w, Error::shared(Code::busy), ReportedBy::all);
    return std::move(done)(std::move(w));
  }
  workers_.post([w = std::move(w), work = std::move(*work), lock = std::move(*lock),
                 done = std::move(done)]() mutable {
    bool worked = true;
    try {
      work(w, lock);
    } catch (const std::exception&) {
      worked = false;  // the completion goes uncalled with this job: the connection ends
    }
    // The lock goes with the reply, and is let go of as the reply leaves.
    if (worked) std::move(done)(std::move(w), std::move(lock));
    // What the card work left in the dead frames of this thread's stack: file chunks, the PIN
    // block of a VERIFY the card refused. Once the reply is on its way: the page does not wait
    // for it.
    wipeStack();
  });
}

}  // namespace oskel::service
