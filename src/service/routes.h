#pragma once
// The one route table: every API path with its endpoint and body limit. Nothing else in the
// service compares a path.

#include <array>
#include <cstddef>
#include <string_view>

namespace oskel::service {

enum class Endpoint { hello, read, signCert, sign };

struct Route {
  std::string_view path;  // compared byte for byte with the percent-decoded path
  Endpoint endpoint;
  std::size_t bodyLimit;  // the largest body accepted, in bytes
};

// /v1/sign carries a digest, a display name and a certificate identifier, hence its larger limit.
inline constexpr std::array<Route, 4> kRoutes{{
    {"/v1/hello", Endpoint::hello, 1024},
    {"/v1/read", Endpoint::read, 1024},
    {"/v1/sign-cert", Endpoint::signCert, 1024},
    {"/v1/sign", Endpoint::sign, 2048},
}};

// The largest body any route accepts.
inline constexpr std::size_t kLargestBodyLimit = [] {
  std::size_t largest = 0;
  for (const Route& route : kRoutes) largest = route.bodyLimit > largest ? route.bodyLimit : largest;
  return largest;
}();

// The route of `path`, or nullptr when it names no endpoint.
[[nodiscard]] constexpr const Route* findRoute(std::string_view path) {
  for (const Route& route : kRoutes)
    if (route.path == path) return &route;
  return nullptr;
}

}  // namespace oskel::service
