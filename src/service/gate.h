#pragma once
// The gate: what a request's header section must show before any endpoint sees it. In order:
// the Host value, the web origin, the path (the route table), then the CORS headers every later
// answer carries, the preflight, the method and the content type. What passes gets its route's
// body limit, which the wire applies as it reads the body.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "http/handler.h"
#include "http/message.h"

namespace oskel::service {

inline constexpr int kPort = 47613;
// The web page's development server, accepted only with -dev.
inline constexpr const char* kDevOrigin = "http://localhost:3000";

struct Gate {
  std::set<std::string, std::less<>> origins;  // exact, case-sensitive: the whole text
  std::string host;               // the only accepted Host value, "127.0.0.1:47613"

  // The verdict on a header section: a refusal or the preflight answer, or the body limit of the
  // request's route. The body is never looked at.
  [[nodiscard]] http::Verdict check(const http::Request& head) const;
};

// The production origin, and with `dev` also the development origin; the service's own Host.
[[nodiscard]] Gate makeGate(bool dev);

// The start of every answer past the path check: the CORS headers for `origin`, an origin the
// gate let through.
[[nodiscard]] http::Response passed(std::string_view origin);

}  // namespace oskel::service
