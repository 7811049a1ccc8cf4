#pragma once
// The status line and header section of a reply, as the connection sends them (RFC 9112
// sections 4 and 5): the reply's own fields in order, then Date, Content-Length where the status
// has content, and Connection where the version needs it to say what happens next. Written into
// one reused buffer, so that a reply costs no allocation once the buffer has grown.

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "http/message.h"

namespace oskel::http {

// Whether a reply with `status` has content, and so a Content-Length (RFC 9110 section 6.4.1).
[[nodiscard]] constexpr bool statusHasContent(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// The IMF-fixdate (RFC 9110 section 5.6.7) of `when`, as "Sun, 06 Nov 1994 08:49:37 GMT", in
// `out`; its length. Worked out from the count of seconds alone: no time zone data is read.
std::size_t formatHttpDate(std::time_t when, std::span<char, 40> out);

// Replaces `out` with the head of `response` for a request of HTTP `version` (10 or 11);
// `keepAlive`: the connection stays open after it; `date`: the Date value.
void writeResponseHead(std::string& out, const Response& response, unsigned version,
                       bool keepAlive, std::string_view date);

}  // namespace oskel::http
