// What a request becomes as Beast's parser reads it into a Request: method, Host, path, fields
// and body, the Host rules, and a Request reused for the next request on the connection.

#include "http/request_reader.h"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace oskel::http {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Reads all of `wire` into `into`; false when the parser refused it or it was not complete.
bool readAll(std::string_view wire, Request& into, std::optional<RequestReader>& reader) {
  reader.emplace(into);
  reader->eager(true);
  boost::system::error_code ec;
  while (!wire.empty() && !reader->is_done()) {
    const std::size_t used = reader->put(boost::asio::buffer(wire.data(), wire.size()), ec);
    wire.remove_prefix(used);
    if (ec || used == 0) break;
  }
  return !ec && reader->is_done();
}

TEST(RequestReader, Table) {
  struct Row {
    std::string name, wire;
    std::optional<std::string> host;  // nullopt: a bad request
    std::string method = "POST", path = "/v1/read";
    Fields headers = {};
    std::string body = {};
  };
  const std::vector<Row> rows = {
      {"origin form", "POST /v1/read HTTP/1.1\r\nHost: h:1\r\nOrigin: o\r\n\r\n", "h:1",
       "POST", "/v1/read", {{"Host", "h:1"}, {"Origin", "o"}}},
      {"method and escapes kept as sent", "pOsT /v1/%72ead?x HTTP/1.1\r\nhost: h\r\n\r\n", "h",
       "pOsT", "/v1/read", {{"host", "h"}}},
      {"absolute form replaces Host",
       "POST http://127.0.0.1:47613/v1/read HTTP/1.1\r\nHost: other\r\n\r\n",
       "127.0.0.1:47613", "POST", "/v1/read", {{"Host", "other"}}},
      {"HTTP/1.0 without Host", "POST /v1/read HTTP/1.0\r\n\r\n", "", "POST", "/v1/read", {}},
      {"HTTP/1.1 without Host", "POST /v1/read HTTP/1.1\r\n\r\n", std::nullopt},
      {"two Host fields", "POST /v1/read HTTP/1.1\r\nHost: h\r\nHost: h\r\n\r\n",
       std::nullopt},
      {"two Host fields in HTTP/1.0", "POST /v1/read HTTP/1.0\r\nHost: h\r\nHost: h\r\n\r\n",
       std::nullopt},
      {"bad target", "POST /v1/%zz HTTP/1.1\r\nHost: h\r\n\r\n", std::nullopt},
      {"body by length", "POST /v1/read HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}",
       "h", "POST", "/v1/read", {{"Host", "h"}, {"Content-Length", "2"}}, "{}"},
      {"chunked body",
       "POST /v1/read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\n{\r\n1;x=y\r\n}\r\n0\r\n\r\n",
       "h", "POST", "/v1/read", {{"Host", "h"}, {"Transfer-Encoding", "chunked"}}, "{}"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Request got;
    std::optional<RequestReader> reader;
    ASSERT_TRUE(readAll(row.wire, got, reader));
    if (!row.host) {
      EXPECT_FALSE(reader->wellFormed());
      continue;
    }
    ASSERT_TRUE(reader->wellFormed());
    EXPECT_EQ(got.host, *row.host);
    EXPECT_EQ(got.method, row.method);
    EXPECT_EQ(got.path, row.path);
    EXPECT_EQ(got.headers, row.headers);
    EXPECT_EQ(got.body, row.body);
  }
}

// The next request on a connection leaves nothing of the one before: fewer fields, no body, a
// Host from the field again.
TEST(RequestReader, NextRequestReplacesTheLast) {
  Request r;
  std::optional<RequestReader> reader;
  ASSERT_TRUE(readAll("POST http://a:1/v1/sign HTTP/1.1\r\nHost: x\r\nOrigin: o\r\n"
                      "Content-Type: t\r\nContent-Length: 5\r\n\r\nhello",
                      r, reader));
  EXPECT_EQ(r.host, "a:1");
  ASSERT_TRUE(readAll("GET /v1/hello HTTP/1.1\r\nhost: b:2\r\n\r\n", r, reader));
  ASSERT_TRUE(reader->wellFormed());
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.host, "b:2");
  EXPECT_EQ(r.path, "/v1/hello");
  EXPECT_EQ(r.headers, (Fields{{"host", "b:2"}}));
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(r.header("Origin").empty());
}

}  // namespace
}  // namespace oskel::http
