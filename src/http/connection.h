#pragma once
// One HTTP/1.1 connection: requests in sequence, each read under the time limits below, its
// header section turned into a Request and put to the server's `admit`; an admitted request's
// body is read under its route's limit and handed to `serve`, on a worker thread when the route
// touches the card, and the reply is written back. The connection answers on its own only what
// it cannot hand over: a header section over the limit (431) and a request it cannot parse (400),
// HTTP versions other than 1.0 and 1.1 included.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/http/message.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

#include "http/message.h"

namespace oskel::http {

class Server;

// The time limits of a connection; the defaults are the service's.
struct Limits {
  using Duration = std::chrono::steady_clock::duration;
  // The header section of a request, from the moment the connection starts reading it.
  Duration header = std::chrono::seconds(5);
  // The whole request, body included, counted the same way.
  Duration request = std::chrono::seconds(10);
  // The reply, from the end of the header section: a handler that runs longer than this cannot
  // deliver its reply, and the connection is closed.
  Duration write = std::chrono::seconds(60);
  // Between the requests of a kept-alive connection, until the first bytes of the next one.
  Duration idle = std::chrono::seconds(10);
};
// The request line and header fields together, final empty line included.
inline constexpr std::uint32_t kHeaderLimit = 16384;

// The Request of a parsed header section, without its body: method, Host (from an absolute
// target when there is one), the percent-decoded path and the fields in arrival order. nullopt,
// to be answered 400, when the target does not parse (parseTarget), when an HTTP/1.1 request has
// no Host field, or when any request has more than one (RFC 9112 section 3.2).
[[nodiscard]] std::optional<Request> requestFromHeader(
    const boost::beast::http::request_header<>& head);

// Serves `socket` with `server` until the connection ends; the socket's executor is the serving
// thread, and card work runs on `workers`.
void startConnection(boost::asio::ip::tcp::socket socket, Server& server,
                     boost::asio::thread_pool& workers, const Limits& limits);

}  // namespace oskel::http
