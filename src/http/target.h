#pragma once
// The request-target of a request line (RFC 9112 section 3.2).

#include <optional>
#include <string>
#include <string_view>

namespace oskel::http {

// What a request line's target names: the Host it carries in absolute form (RFC 9112 section
// 3.2.2; it then replaces the Host header field), and its path, percent-decoded (RFC 3986
// section 2.1), without the query.
struct Target {
  std::optional<std::string> authority;
  std::string path;
};
// nullopt when the target is not in origin form ("/..."), absolute form ("http://host/...") or
// asterisk form ("*"), when an absolute form carries user information, or when a "%" is not
// followed by two hexadecimal digits.
[[nodiscard]] std::optional<Target> parseTarget(std::string_view target);

}  // namespace oskel::http
