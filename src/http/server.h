#pragma once
// The one HTTP handler of the service: the gate, then the endpoint of the request's route.
// Pure: no sockets.
//
// How a connection drives it, per request:
//   1. Build a Request from the header section and call `admit`. A finished Response (a refusal
//      or the preflight answer) is written as it is; the body is not read.
//   2. Otherwise read at most `admission.route->bodyLimit` bytes of body (on a worker thread
//      when `route->touchesCard`), then call `serve` with the body, or with nullopt when more
//      arrived or reading failed, and write what it returns.
//   3. Destroy the Response only after it has been written: a reply to a card request carries
//      the card lock in Response::hold, and destroying the reply releases it.

#include <memory>
#include <optional>
#include <string_view>

#include "http/card_access.h"
#include "http/gate.h"
#include "http/message.h"

namespace oskel::http {

class Server {
 public:
  Gate gate;
  CardAccess card;

  // The one question about a header section.
  [[nodiscard]] Verdict admit(const Request& head) const { return gate.check(head); }
  // The endpoint of an admitted request. `body`: nullopt when the body was over the route's
  // limit or could not be read.
  [[nodiscard]] Response serve(Admission admission, std::optional<std::string_view> body);
  // The whole handler on a request with its body: `admit`, the route's body limit, `serve`.
  [[nodiscard]] Response handle(const Request& request);
};

[[nodiscard]] std::unique_ptr<Server> NewServer(bool dev, SystemOpener open);

}  // namespace oskel::http
