// The reply head written by hand must be the head Beast's serializer writes for the same reply:
// every status the service answers, both versions, kept alive or not.

#include "http/response_head.h"

#include "http/constant_reply.h"

#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <ctime>
#include <sstream>

namespace oskel::http {
namespace {

namespace bhttp = boost::beast::http;

// The whole message as Beast writes it, head and content.
std::string beastReply(const Response& r, unsigned version, bool keepAlive, std::string_view date) {
  bhttp::response<bhttp::string_body> m;
  m.version(version);
  m.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers) m.insert(name, value);
  m.set(bhttp::field::date, date);
  if (statusHasContent(r.status)) {
    m.content_length(r.body.size());
    m.body() = r.body;
  }
  m.keep_alive(keepAlive);
  std::ostringstream out;
  out << m;
  return out.str();
}

TEST(ResponseHead, SameBytesAsBeast) {
  constexpr std::string_view kDate = "Wed, 16 Dec 2026 23:00:51 GMT";
  for (const int status : {200, 204, 304, 400, 403, 404, 405, 413, 415, 421, 431, 500}) {
    for (const unsigned version : {10u, 11u}) {
      for (const bool keepAlive : {true, false}) {
        SCOPED_TRACE(std::to_string(status) + " HTTP/" + std::to_string(version) +
                     (keepAlive ? " kept alive" : " closing"));
        Response r;
        r.status = status;
        r.set("Access-Control-Allow-Origin", "http://localhost:3000");
        r.set("Vary", "Origin");
        r.set("Content-Type", "application/json");
        r.body = statusHasContent(status) ? std::string("{\"ok\":true}\n") : std::string();
        std::string head = "left over from the last reply";
        writeResponseHead(head, r, version, keepAlive, kDate);
        EXPECT_EQ(head + r.body, beastReply(r, version, keepAlive, kDate));
      }
    }
  }
}

TEST(ResponseHead, NoFieldsAndEmptyContent) {
  Response r;
  r.status = 200;
  std::string head;
  writeResponseHead(head, r, 11, true, "D");
  EXPECT_EQ(head, "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(head, beastReply(r, 11, true, "D"));
}

// The Date value: the example of RFC 9110, the first second of the epoch, a leap day, the last
// second of a year; then the C library's formatting of the same second (with its time zone data
// read), every 1,000,003 seconds from 1970 to beyond 2100.
TEST(HttpDate, ImfFixdate) {
  std::array<char, 40> text{};
  auto format = [&](std::time_t t) { return std::string(text.data(), formatHttpDate(t, text)); };
  EXPECT_EQ(format(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(format(1798761599), "Thu, 31 Dec 2026 23:59:59 GMT");
  for (std::time_t t = 0; t < 4'200'000'000; t += 1'000'003) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char expected[40];
    const std::size_t n = std::strftime(expected, sizeof expected, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    ASSERT_EQ(format(t), std::string(expected, n)) << t;
  }
}

// A reply kept ready gives the bytes written for its request, whatever it was last asked for: the
// version and keep-alive of each request, its content or not (a HEAD), and a new Date once the
// date has changed.
TEST(ConstantReply, BytesFollowEachRequestAndTheDate) {
  Response r;
  r.set("Vary", "Origin");
  r.body = "{}\n";
  const ConstantReply kept(std::move(r));
  struct Ask {
    unsigned version;
    bool keepAlive;
    std::string_view date;
    bool content;
  };
  constexpr std::string_view k51 = "Wed, 16 Dec 2026 23:00:51 GMT";
  constexpr std::string_view k52 = "Wed, 16 Dec 2026 23:00:52 GMT";
  const Ask asks[] = {
      {11, true, k51, true},  {11, true, k51, true},  {11, true, k51, false},
      {11, false, k51, true}, {10, true, k51, true},  {11, true, k52, true},
      {10, false, k52, false}, {11, true, k51, true},
  };
  for (const Ask& ask : asks) {
    std::string expected;
    writeResponseHead(expected, kept.reply(), ask.version, ask.keepAlive, ask.date);
    if (ask.content) expected += kept.reply().body;
    EXPECT_EQ(kept.bytes(ask.version, ask.keepAlive, ask.date, ask.content), expected)
        << "HTTP/" << ask.version << (ask.keepAlive ? " kept alive, " : " closing, ") << ask.date
        << (ask.content ? ", content" : ", no content");
  }
  // What stands for it resolves to it, and carries nothing of its own.
  const Response standIn = kept.get();
  EXPECT_EQ(&standIn.resolved(), &kept.reply());
  EXPECT_TRUE(standIn.headers.empty() && standIn.body.empty());
}

}  // namespace
}  // namespace oskel::http
