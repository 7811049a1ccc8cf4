/*
 * Turns the gate's verdict into a reply. A finished verdict leaves `handle` as it stands; an
 * admission carries its reply and route into `serve`, where one endpoint writes into that reply.
 * The three card endpoints share the server's single `card`, and hello is not given it.
 */
#include "http/server.h"

#include <utility>
#include <variant>

#include "http/read_endpoint.h"
#include "http/replies.h"
#include "http/sign_endpoint.h"

namespace oskel::http {

std::unique_ptr<Server> NewServer(bool dev, SystemOpener open) {
  auto s = std::make_unique<Server>();
  s->gate = makeGate(dev);
  s->card.open = std::move(open);
  return s;
}

Response Server::serve(Admission admission, std::optional<std::string_view> body) {
  Response& w = admission.reply;
  if (!body) {
    refuse(w, 413);
    return std::move(w);
  }
  switch (admission.route->endpoint) {
    case Endpoint::hello:
      serveHello(w, *body);
      break;
    case Endpoint::read:
      serveRead(card, w, *body);
      break;
    case Endpoint::signCert:
      serveSignCert(card, w, *body);
      break;
    case Endpoint::sign:
      serveSign(card, w, *body);
      break;
  }
  return std::move(w);
}

Response Server::handle(const Request& request) {
  Verdict verdict = admit(request);
  if (auto* finished = std::get_if<Response>(&verdict)) return std::move(*finished);
  auto& admission = std::get<Admission>(verdict);
  // The limit itself passes: at a limit of 1024, 1024 bytes reach the endpoint and 1025 become
  // nullopt, hence 413.
  const bool fits = !request.bodyFailed && request.body.size() <= admission.route->bodyLimit;
  return serve(std::move(admission), fits ? std::optional<std::string_view>(request.body)
                                          : std::nullopt);
}

}  // namespace oskel::http
