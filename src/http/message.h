#pragma once
// The request and response as the gate sees them: plain values, no sockets, so the gate and the
// endpoints are a pure handle(request) -> response that tests call directly. A connection
// (connection.cpp) fills a Request from the wire and writes a Response back.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oskel::http {

struct Request {
  std::string method;  // as received, case kept
  std::string host;    // the Host value as received
  std::string path;    // percent-decoded path of the request target, without the query
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;          // as much of the body as the connection read
  bool bodyFailed = false;   // the body could not be read, or more than the route's limit arrived

  // The first value of header `name` (compared without regard to case); empty when absent.
  std::string_view header(std::string_view name) const;
};

// Releases the card lock when the reply that holds it is destroyed, that is after the
// connection has written the reply.
using Hold = std::shared_ptr<void>;

// The name of a reply's header field: always one of the service's own, written in its code, so a
// reply keeps a view of it rather than a copy.
class FieldName {
 public:
  template <std::size_t N>
  consteval FieldName(const char (&name)[N])  // from a literal only
      : name_(name, N - 1) {}
  constexpr operator std::string_view() const { return name_; }

 private:
  std::string_view name_;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;  // one value per name
  std::string body;
  Hold hold;  // set while the reply carries the card lock

  // Sets `name` (case-insensitively), replacing every earlier value.
  void set(FieldName name, std::string_view value);
  void erase(std::string_view name);
  // The value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
};

}  // namespace oskel::http
