// The request assembler over a scripted handler: what it asks the handler and when, the body under
// the handler's limit, the wire's own refusals, what it leaves for the next request, and a
// completion that is called or dropped exactly once.

#include "http/assembler.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace oskel::http {
namespace {

using Step = Assembler::Step;

// Admits with `verdict` and records what it is asked; serves with a 200 that names the body.
class Scripted final : public Handler {
 public:
  // The body rows below turn on this limit of 16 bytes: a body of 16 is handed over, one of 17 is
  // not.
  Verdict verdict = BodyLimit{16};
  std::vector<std::string> admitted;                // "METHOD path" of each header section
  std::vector<std::optional<std::string>> served;  // each body handed over, nullopt: none

  // Runs only for a header section that passed the assembler's own checks, so an empty `admitted`
  // proves the request was refused before it got here.
  Verdict admit(const Request& head) override {
    admitted.push_back(head.method + " " + head.path);
    return verdict;
  }
  void serve(const Request&, std::optional<std::string_view> body, Deadline, std::stop_token,
             Completion done) override {
    // The view points into the assembler's request, whose strings the next `begin()` writes over,
    // so the body is copied.
    served.emplace_back(body ? std::optional<std::string>(*body) : std::nullopt);
    Response r;
    r.body = body ? std::string(*body) : "none";
    std::move(done)(std::move(r));
  }
};

// Each field in `fields` must bring its own CRLF; the empty line that ends the section is added
// here. Host is always present, so passing another gives two, and a request without one is written
// out by hand.
std::string request(const std::string& fields, const std::string& body = "",
                    const std::string& line = "POST /p HTTP/1.1") {
  return line + "\r\nHost: h\r\n" + fields + "\r\n" + body;
}

// A header section of exactly `size` bytes.
std::string headerOf(std::size_t size) {
  // Measured with an empty pad: 38 bytes, so a section of 16384 gets 16346 letters. A `size` below
  // that base would wrap the unsigned subtraction.
  const std::string base = request("X-Pad: \r\n");
  return request("X-Pad: " + std::string(size - base.size(), 'a') + "\r\n");
}

// What became of one request put in whole.
struct Outcome {
  Step step;
  std::size_t used = 0;
  std::optional<Response> reply;  // Step::reply
  bool keepAlive = false;
};

Outcome putWhole(Assembler& a, std::string_view wire) {
  a.begin();
  Outcome o;
  o.step = a.put(wire, o.used);
  if (o.step == Step::reply) o.reply = a.takeReply();
  if (o.step == Step::serve) a.serve({}, {}, Completion([](std::optional<Response>, Keep) {}));
  o.keepAlive = a.keepAlive();
  return o;
}

void expectRefusal(const Response& r, int status) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.body, "\n");
  // Stops before the null pointer of a missing field is dereferenced; it leaves only this helper,
  // and the calling test goes on.
  ASSERT_NE(r.find("Content-Type"), nullptr);
  EXPECT_EQ(*r.find("Content-Type"), "text/plain; charset=utf-8");
  ASSERT_NE(r.find("X-Content-Type-Options"), nullptr);
  EXPECT_EQ(*r.find("X-Content-Type-Options"), "nosniff");
}

TEST(Assembler, BodyUnderTheHandlersLimit) {
  const struct {
    std::string name, wire;
    std::optional<std::string> served;  // nullopt: handed over without a body
    bool keepAlive;
    std::optional<std::size_t> unread = 0;  // bytes left for what follows; nullopt: not checked
  } rows[] = {
      {"no body", request("Content-Length: 0\r\n"), "", true},
      {"body by length", request("Content-Length: 2\r\n", "{}"), "{}", true},
      {"body at the limit", request("Content-Length: 16\r\n", std::string(16, 'x')),
       std::string(16, 'x'), true},
      {"announced over the limit: not read", request("Content-Length: 17\r\n", "x"), std::nullopt,
       false, 1},
      {"chunked", request("Transfer-Encoding: chunked\r\n", "1\r\n{\r\n1\r\n}\r\n0\r\n\r\n"),
       "{}", true},
      {"chunks over the limit", request("Transfer-Encoding: chunked\r\n",
                                        "11\r\n" + std::string(17, 'x') + "\r\n0\r\n\r\n"),
       std::nullopt, false, std::nullopt},
      {"HTTP/1.0 closes", request("Content-Length: 0\r\n", "", "POST /p HTTP/1.0"), "", false},
      {"HTTP/1.0 kept alive", request("Content-Length: 0\r\nConnection: keep-alive\r\n", "",
                                      "POST /p HTTP/1.0"),
       "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted handler;
    Assembler a(handler);
    const Outcome o = putWhole(a, row.wire);
    // A body over the limit also ends in `serve`, not `reply`: the handler gets no body and the
    // refusal is its own to give.
    ASSERT_EQ(o.step, Step::serve);
    ASSERT_EQ(handler.served.size(), 1u);
    EXPECT_EQ(handler.served[0], row.served);
    EXPECT_EQ(o.keepAlive, row.keepAlive);
    // With a length of 17 the assembler stops at the end of the header section, so the one body
    // byte sent stays unread. The chunk of hex 11, also 17 bytes, fails while the body is parsed,
    // and how much was taken by then is left open.
    if (row.unread) {
      EXPECT_EQ(o.used + *row.unread, row.wire.size());
    }
  }
}

TEST(Assembler, TheWiresOwnRefusalsNeverReachTheHandler) {
  const struct {
    std::string name, wire;
    int status;
  } rows[] = {
      {"header section over the limit", headerOf(kHeaderLimit + 1), 431},
      {"far over the limit, never ending", "POST /p HTTP/1.1\r\nX: " + std::string(70000, 'a'),
       431},
      {"not HTTP", "GARBAGE\r\n\r\n", 400},
      {"HTTP/2.0", request("", "", "POST /p HTTP/2.0"), 400},
      {"HTTP/1.1 without Host", "POST /p HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", request("Host: h\r\n"), 400},
      {"bad escape in the target", request("", "", "POST /p%zz HTTP/1.1"), 400},
      {"length and chunked", request("Content-Length: 2\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"gzip framing", request("Transfer-Encoding: gzip\r\n"), 400},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted handler;
    Assembler a(handler);
    const Outcome o = putWhole(a, row.wire);
    ASSERT_EQ(o.step, Step::reply);
    expectRefusal(*o.reply, row.status);
    EXPECT_FALSE(o.keepAlive);
    EXPECT_TRUE(handler.admitted.empty());
  }
  // The header section at the limit itself passes.
  Scripted handler;
  Assembler a(handler);
  // Only a section strictly over the limit is refused, so 16384 bytes pass where 16385 gave 431.
  // With neither a length nor chunks the request has no body and is whole at once.
  EXPECT_EQ(putWhole(a, headerOf(kHeaderLimit)).step, Step::serve);
}

TEST(Assembler, AFinishedVerdictLeavesTheBodyUnread) {
  Scripted handler;
  Response preflight;
  preflight.status = 204;
  handler.verdict = preflight;
  Assembler a(handler);

  // A length of 0 leaves the parser done at the end of the header section, so no unread body
  // stands in the way of the next request.
  Outcome o = putWhole(a, request("Content-Length: 0\r\n"));
  ASSERT_EQ(o.step, Step::reply);
  EXPECT_EQ(o.reply->status, 204);
  EXPECT_TRUE(o.keepAlive);

  // A body that would follow is never read: the connection ends after the reply.
  const std::string withBody = request("Content-Length: 5\r\n", "hello");
  o = putWhole(a, withBody);
  ASSERT_EQ(o.step, Step::reply);
  EXPECT_FALSE(o.keepAlive);
  // Only the five bytes of "hello" are left, as `put()` returns with the verdict before it reaches
  // its body loop.
  EXPECT_EQ(o.used, withBody.size() - 5);
  EXPECT_TRUE(handler.served.empty());
}

// Byte by byte, each put given what the connection holds unread: the same request, and what
// follows it is left for the next one.
TEST(Assembler, PiecesAndPipelining) {
  const std::string first = request("Content-Length: 2\r\n", "{}");
  const std::string second = request("Content-Length: 0\r\n", "", "OPTIONS /q HTTP/1.1");
  const std::string wire = first + second;
  Scripted handler;
  Assembler a(handler);
  a.begin();
  std::string held;
  std::size_t fed = 0;
  Step step = Step::read;
  // `held` plays the connection's read buffer: one byte arrives, all that is held is put, and what
  // was taken is erased. Bytes the parser left are offered again together with the next one.
  while (step == Step::read && fed < wire.size()) {
    held += wire[fed++];
    std::size_t used = 0;
    step = a.put(held, used);
    held.erase(0, used);
  }
  ASSERT_EQ(step, Step::serve);
  EXPECT_EQ(fed, first.size());
  // Must come before the next `begin()`, which writes over the request being served.
  a.serve({}, {}, Completion([](std::optional<Response>, Keep) {}));

  held += wire.substr(fed);
  a.begin();
  std::size_t used = 0;
  ASSERT_EQ(a.put(held, used), Step::serve);
  EXPECT_EQ(used, second.size());
  a.serve({}, {}, Completion([](std::optional<Response>, Keep) {}));
  EXPECT_EQ(handler.admitted, (std::vector<std::string>{"POST /p", "OPTIONS /q"}));
  // A length of 0 hands over an empty body, which is distinct from nullopt, the sign of a body
  // refused or cut short.
  EXPECT_EQ(handler.served, (std::vector<std::optional<std::string>>{"{}", ""}));
}

TEST(Assembler, ContinueBeforeTheBody) {
  Scripted handler;
  Assembler a(handler);
  a.begin();
  const std::string head = request("Content-Length: 2\r\nExpect: 100-continue\r\n");
  std::size_t used = 0;
  ASSERT_EQ(a.put(head, used), Step::sendContinue);
  EXPECT_EQ(used, head.size());
  used = 0;
  // Stands for the connection carrying on after "100 Continue" with an empty buffer: putting
  // nothing is valid here and just asks for more bytes.
  ASSERT_EQ(a.put("", used), Step::read);
  ASSERT_EQ(a.put("{}", used), Step::serve);
  a.serve({}, {}, Completion([](std::optional<Response>, Keep) {}));
  EXPECT_EQ(handler.served, (std::vector<std::optional<std::string>>{"{}"}));

  // HTTP/1.0 knows no 100 Continue.
  a.begin();
  used = 0;
  // Version 10 fails the check in `headerDone()`, so the Expect field is ignored and the body is
  // simply awaited.
  EXPECT_EQ(a.put(request("Content-Length: 2\r\nExpect: 100-continue\r\n", "",
                          "POST /p HTTP/1.0"),
                  used),
            Step::read);
}

TEST(Assembler, ReadingStops) {
  namespace bhttp = boost::beast::http;
  const struct {
    std::string name, wire;
    boost::system::error_code ec;
    Step step;
  } rows[] = {
      {"closed before a byte", "", bhttp::error::end_of_stream, Step::close},
      {"closed inside the header section", "POST /p HTTP/1.1\r\nHo", bhttp::error::partial_message,
       Step::close},
      {"too slow for the header section", "POST /p", boost::asio::error::operation_aborted,
       Step::close},
      {"read buffer full", "POST /p", bhttp::error::buffer_overflow, Step::reply},
      {"closed inside the body", request("Content-Length: 4\r\n", "{}"),
       bhttp::error::partial_message, Step::serve},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scripted handler;
    Assembler a(handler);
    a.begin();
    std::size_t used = 0;
    // Each row must stop in mid-request, since `readFailed()` is for a request still being read.
    ASSERT_EQ(a.put(row.wire, used), Step::read);
    // The state decides first: in the body any error leads to `serve`; before that only a full
    // buffer earns a reply, and the other errors close.
    const Step step = a.readFailed(row.ec);
    ASSERT_EQ(step, row.step);
    if (step == Step::reply) expectRefusal(a.takeReply(), 431);
    if (step == Step::serve) {
      a.serve({}, {}, Completion([](std::optional<Response>, Keep) {}));
      // The two bytes that did arrive are not handed over: part of a body counts as none.
      EXPECT_EQ(handler.served, (std::vector<std::optional<std::string>>{std::nullopt}));
      EXPECT_FALSE(a.keepAlive());
    }
  }
}

// The completion brings the reply exactly once; dropped uncalled, it says so once.
TEST(Completion, CalledOrDroppedOnce) {
  // One entry per call: the reply's status, or nullopt for a completion dropped uncalled.
  std::vector<std::optional<int>> calls;
  auto record = [&calls](std::optional<Response> reply, Keep) {
    calls.push_back(reply ? std::optional<int>(reply->status) : std::nullopt);
  };
  {
    // Both objects are destroyed at the end of the block, so a moved-from or already called
    // completion that reported again would add a second entry.
    Completion done(record);
    Completion moved(std::move(done));
    Response r;
    r.status = 204;
    std::move(moved)(std::move(r));
  }
  EXPECT_EQ(calls, (std::vector<std::optional<int>>{204}));
  calls.clear();
  {
    // Nothing calls `moved`, so its destructor reports the drop; `done`, emptied by the move, must
    // add nothing.
    Completion done(record);
    Completion moved(std::move(done));
  }
  EXPECT_EQ(calls, (std::vector<std::optional<int>>{std::nullopt}));
}

}  // namespace
}  // namespace oskel::http
