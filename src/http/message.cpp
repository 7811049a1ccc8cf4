#include "http/message.h"

#include <algorithm>
#include <cctype>

namespace oskel::http {
namespace {
bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}
}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return {};
}

void Response::set(std::string_view name, std::string_view value) {
  erase(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::erase(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
}

const std::string* Response::find(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return &v;
  return nullptr;
}

}  // namespace oskel::http
