/*
 * Splits a request target into authority and path. The form is settled first, then the query is
 * cut off, and only then are escapes decoded, so an escaped "?" (%3F) stays in the path.
 */
#include "http/target.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

#include "base/hex.h"

namespace oskel::http {

std::optional<Target> parseTarget(std::string_view target) {
  namespace beast = boost::beast;
  Target out;
  if (target == "*") {
    out.path = "*";
    return out;
  }
  std::string_view path;
  if (!target.empty() && target[0] == '/') {
    path = target;
  } else {
    const auto sep = target.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    const auto scheme = target.substr(0, sep);
    if (!beast::iequals(scheme, "http") && !beast::iequals(scheme, "https")) return std::nullopt;
    const auto rest = target.substr(sep + 3);
    const auto end = std::min(rest.find_first_of("/?"), rest.size());
    const auto authority = rest.substr(0, end);
    // RFC 9110 section 4.2.4: user information in an http URI is treated as an error.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    out.authority = std::string(authority);
    path = rest.substr(end);
  }
  path = path.substr(0, path.find('?'));
  out.path.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out.path += path[i];
      continue;
    }
    // Both digits must exist: in "/%4" i is 1 and the size 3, so 3 >= 3 refuses.
    if (i + 2 >= path.size()) return std::nullopt;
    const int hi = hexValue(path[i + 1]), lo = hexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace oskel::http
