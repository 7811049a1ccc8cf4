#include "http/message.h"

#include <algorithm>
#include <boost/beast/core/string.hpp>

#include "http/constant_reply.h"

namespace oskel::http {
namespace {
// Field names are compared without regard to ASCII case (RFC 9110 section 5.1).
bool sameName(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }
}  // namespace

std::string_view Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return v;
  return {};
}

void Response::set(FieldName name, std::string_view value) {
  std::erase_if(headers, [&](const auto& h) { return sameName(h.first, name); });
  // Room for every field a reply carries at once, so that they are not moved as they come.
  if (headers.capacity() == 0) headers.reserve(8);
  headers.emplace_back(name, std::string(value));
}

const Response& Response::resolved() const { return constant ? constant->reply() : *this; }

const std::string* Response::find(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (sameName(n, name)) return &v;
  return nullptr;
}

void refuse(Response& w, int status) {
  w.set("Content-Type", "text/plain; charset=utf-8");
  w.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(1, '\n');  // not = "\n": g++ 12 -O2 reports a false -Wrestrict
}

}  // namespace oskel::http
