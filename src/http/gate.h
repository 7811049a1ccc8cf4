#pragma once
// The gate: what a request's header section must show before any endpoint sees it. In order:
// the Host value, the web origin, the path (the route table), then the CORS headers every later
// answer carries, the preflight, the method and the content type. The body limit is the route's
// and is applied by whoever reads the body.

#include <functional>
#include <set>
#include <string>
#include <variant>

#include "http/message.h"
#include "http/routes.h"

namespace oskel::http {

inline constexpr int kPort = 47613;
// The web page's development server, accepted only with -dev.
inline constexpr const char* kDevOrigin = "http://localhost:3000";

// A header section the gate let through to `route`. `reply` already carries the CORS headers of
// every answer past the gate; the endpoint completes it.
struct Admission {
  const Route* route;
  Response reply;
};

// Either a finished answer (a refusal or the preflight), or the admission to an endpoint.
using Verdict = std::variant<Response, Admission>;

struct Gate {
  std::set<std::string, std::less<>> origins;  // exact, case-sensitive: the whole text
  std::string host;               // the only accepted Host value, "127.0.0.1:47613"

  // The verdict on a header section; the body is never looked at.
  [[nodiscard]] Verdict check(const Request& head) const;
};

// The production origin, and with `dev` also the development origin; the service's own Host.
[[nodiscard]] Gate makeGate(bool dev);

}  // namespace oskel::http
