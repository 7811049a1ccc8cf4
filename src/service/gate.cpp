#include "service/gate.h"

#include <boost/beast/core/string.hpp>
#include <string_view>
#include <utility>

#include "service/routes.h"

#ifndef OSKEL_PRODUCTION_ORIGIN
#error "OSKEL_PRODUCTION_ORIGIN must name the production web origin"
#endif

namespace oskel::service {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Whether the media type of a Content-Type value, the part before ";" trimmed, is `type`. Media
// types are compared without regard to ASCII case (RFC 9110, section 8.3.1).
bool mediaTypeIs(std::string_view value, std::string_view type) {
  return boost::beast::iequals(trimSpace(value.substr(0, value.find(';'))), type);
}

using http::Response;

Response refusal(int status, Response w = {}) {
  http::refuse(w, status);
  return w;
}

// The answer to a CORS preflight that asks for POST: the page may send its JSON to this path.
Response preflight(Response w) {
  w.set("Access-Control-Allow-Methods", "POST");
  w.set("Access-Control-Allow-Headers", "Content-Type");
  w.set("Access-Control-Allow-Private-Network", "true");
  w.set("Access-Control-Max-Age", "600");
  w.status = 204;
  w.body.clear();
  return w;
}

}  // namespace

Gate makeGate(bool dev) {
  Gate gate{.origins = {OSKEL_PRODUCTION_ORIGIN}, .host = "127.0.0.1:" + std::to_string(kPort)};
  if (dev) gate.origins.insert(kDevOrigin);
  return gate;
}

Response passed(std::string_view origin) {
  Response w;
  w.set("Access-Control-Allow-Origin", origin);
  w.set("Vary", "Origin");
  w.set("Cache-Control", "no-store");
  w.set("X-Content-Type-Options", "nosniff");
  return w;
}

http::Verdict Gate::check(const http::Request& r) const {
  // The Host value, byte for byte: a page that reached us under another name (DNS rebinding)
  // is turned away before anything else is looked at.
  if (r.host != host) return refusal(421);
  const std::string_view origin = r.header("Origin");
  if (!origins.contains(origin)) return refusal(403);
  const Route* route = findRoute(r.path);
  if (!route) return refusal(404);

  if (r.method == "OPTIONS") {
    if (r.header("Access-Control-Request-Method") != "POST") return refusal(403, passed(origin));
    return preflight(passed(origin));
  }
  if (r.method != "POST") return refusal(405, passed(origin));
  if (!mediaTypeIs(r.header("Content-Type"), "application/json"))
    return refusal(415, passed(origin));
  return http::BodyLimit{route->bodyLimit};
}

}  // namespace oskel::service
