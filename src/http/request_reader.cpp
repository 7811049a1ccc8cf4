/*
 * Beast calls these methods in wire order: request line, fields, end of header, then body pieces.
 * Each writes into the caller's Request and keeps the counts that wellFormed() and faultyFraming()
 * judge by. Strings and header slots of the previous request are reused, so leftovers must be
 * overwritten or cut off.
 */
#include "http/request_reader.h"

#include <algorithm>
#include <utility>

#include "http/target.h"

namespace oskel::http {

RequestReader::RequestReader(Request& into) : into_(into) { into_.body.clear(); }

bool RequestReader::faultyFraming() const {
  // Content-Length alone passes here; "Transfer-Encoding: gzip" goes on and is faulty because
  // chunked() is false.
  if (transferEncodings_ == 0) return false;
  return !chunked() || contentLengths_ > 0 || version_ < 11;
}

void RequestReader::on_request_impl(verb method, string_view method_str, string_view target,
                                    int version, error_code&) {
  version_ = static_cast<unsigned>(version);
  head_ = method == verb::head;
  into_.method.assign(method_str.data(), method_str.size());
  auto parsed = parseTarget(std::string_view(target.data(), target.size()));
  targetOK_ = parsed.has_value();
  // The path keeps its old value here, so use it only when wellFormed() holds.
  if (!parsed) return;
  into_.path = std::move(parsed->path);
  authority_ = parsed->authority.has_value();
  if (authority_)
    into_.host = std::move(*parsed->authority);
  else
    into_.host.clear();
}

void RequestReader::on_field_impl(field name, string_view name_string, string_view value,
                                  error_code&) {
  // Grows only past the slots already there: after four fields, a request with one overwrites slot
  // 0, and on_header_impl drops the other three.
  if (fields_ == into_.headers.size()) into_.headers.emplace_back();
  auto& [n, v] = into_.headers[fields_++];
  n.assign(name_string.data(), name_string.size());
  v.assign(value.data(), value.size());
  switch (name) {
    case field::host:
      // Counted even when the target gave the host, since wellFormed() needs the number of Host
      // fields; only the first can set the host.
      if (hosts_++ == 0 && !authority_) into_.host = v;
      break;
    case field::transfer_encoding:
      ++transferEncodings_;
      break;
    case field::content_length:
      ++contentLengths_;
      break;
    default:
      break;
  }
}

void RequestReader::on_header_impl(error_code&) { into_.headers.resize(fields_); }

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& length,
                                      error_code&) {
  // A body is read only once its announced length is within the limit; a chunked one may still
  // announce more than it brings.
  if (length)
    into_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, bodyLimit_)));
}

std::size_t RequestReader::on_body_impl(string_view body, error_code&) {
  into_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  // Pieces join without their chunk framing: "{" and "}" become "{}".
  into_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace oskel::http
