#pragma once
// A request and its reply as plain values, no sockets: the request assembler (assembler.h) fills
// a Request from the wire and hands it to the service, and the connection writes the Response the
// service gives back.

#include <cstddef>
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
  std::string body;    // as much of the body as was read

  // The first value of header `name` (compared without regard to case); empty when absent.
  std::string_view header(std::string_view name) const;
};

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

class ConstantReply;

struct Response {
  int status = 200;
  std::vector<std::pair<std::string_view, std::string>> headers;  // one value per name
  std::string body;
  // A reply the handler keeps ready (constant_reply.h), which this one stands for: its fields
  // above are then left empty.
  const ConstantReply* constant = nullptr;

  // The reply itself: this one, or the constant reply it stands for.
  const Response& resolved() const;

  // Sets `name` (case-insensitively), replacing every earlier value.
  void set(FieldName name, std::string_view value);
  // The value of `name`, or nullptr.
  const std::string* find(std::string_view name) const;
};

// Makes `w` the refusal `status`: Content-Type text/plain, nosniff, a body of one line feed. The
// fields already on `w` stay (past the gate, the CORS fields). Every protocol refusal is written
// here, the wire's own 400 and 431 included.
void refuse(Response& w, int status);

}  // namespace oskel::http
