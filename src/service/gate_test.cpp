// The gate's one table of rules, seen through the whole service and through the header section
// alone, and the route table.

#include "service/gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <variant>

#include "http_fakes.h"
#include "service/routes.h"
#include "service/service.h"

namespace oskel::service {
namespace {

using http::Request;
using http::Response;
using test::CountingOpener;
using test::kConsentBody;
using test::kHelloBody;
using test::kOrigin;
using test::post;

// Collects the names without their values. Being a set, it lets two answers compare equal whatever
// the order of their headers.
std::set<std::string> headerNames(const Response& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.emplace(name);
  return names;
}

// The four headers that passed() puts on an answer. A refusal made after the path check starts
// from that response and so keeps them; an earlier refusal starts from an empty one.
const std::set<std::string> kCommon = {"Access-Control-Allow-Origin", "Vary", "Cache-Control",
                                       "X-Content-Type-Options"};
// Expected on a 204 only. A preflight that is refused with 403 must not carry these.
const std::set<std::string> kPreflight = {
    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Private-Network", "Access-Control-Max-Age"};

// Takes `a` by value and returns the grown copy, so the shared constants stay as they are. A name
// in both sets, such as X-Content-Type-Options on a refusal, counts once.
std::set<std::string> unite(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// `body` padded with spaces to exactly `size` bytes.
std::string padded(std::string body, std::size_t size) {
  // Spaces after the value are legal JSON white space, so padding changes the size and not the
  // meaning: the 17 bytes of {"consent":false} get 1007 spaces to reach 1024. A body longer than
  // `size` would be cut, so callers pass a shorter one.
  body.resize(size, ' ');
  return body;
}

void setHeader(Request& r, const std::string& name, const std::string& value) {
  // Removes earlier entries of this name first, so that the new value is not hidden behind an old
  // one. The name is compared as spelt here.
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
  r.headers.emplace_back(name, value);
}

void dropHeader(Request& r, const std::string& name) {
  // Does nothing when the header is not there.
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
}

// The host of an origin ("https://h" -> "h").
std::string hostOf(const std::string& origin) { return origin.substr(origin.find("://") + 3); }
// The same origin with the other of http and https.
std::string otherScheme(const std::string& origin) {
  const std::string host = hostOf(origin);
  return (origin.starts_with("https:") ? "http://" : "https://") + host;
}
// `prefix` put in front of the origin's host.
std::string beforeHost(const std::string& origin, const std::string& prefix) {
  return origin.substr(0, origin.find("://") + 3) + prefix + hostOf(origin);
}

// A row of the gate table, filled by position, so the order of the members matters to the rows.
// The last three have defaults, and a row that needs `dev` or `bodyFails` has to write out the
// ones before it.
struct GateCase {
  std::string name;
  std::function<void(Request&)> change;  // applied to a well-formed POST to /v1/hello with {}
  int status;
  bool common;            // the CORS headers every answer past the path check carries
  bool byAdmit;           // answered from the header section alone
  std::string body = {};  // checked when not empty; refusals always get one line feed
  bool dev = false;       // put to the service started with -dev
  bool bodyFails = false;  // the connection ends before the whole body came
};

// The production service and the -dev service, without a PIN dialog; no row may reach the card.
class GateTest : public ::testing::Test {
 protected:
  // Checked once after the whole test, so a failure here tells that some row opened the card but
  // not which one.
  void TearDown() override { EXPECT_EQ(opener.opens, 0); }
  // Declared before the two services because members are initialised in this order and both call
  // opener.fn() while being built. They share the one counter.
  CountingOpener opener;
  Service production{{.open = opener.fn()}};
  Service dev{{.dev = true, .open = opener.fn()}};
};

// A row changes a well-formed request and states the answer. The lambdas below return such
// changes, so most rows differ from an accepted request in one respect and the status can be
// traced to it.
TEST_F(GateTest, Table) {
  // The inner lambda copies its argument, as the row runs it long after this call has returned.
  auto host = [](std::string h) { return [h](Request& r) { r.host = h; }; };
  auto origin = [](std::string o) { return [o](Request& r) { setHeader(r, "Origin", o); }; };
  auto path = [](std::string p) { return [p](Request& r) { r.path = p; }; };
  auto method = [](std::string m) { return [m](Request& r) { r.method = m; }; };
  auto type = [](std::string t) { return [t](Request& r) { setHeader(r, "Content-Type", t); }; };
  // Sets the path together with the body because the path selects the route, and with it the body
  // limit.
  auto body = [](std::string p, std::string b) {
    return [p, b](Request& r) { r.path = p, r.body = b; };
  };
  // A card request with consent: none of these rows may open the card.
  auto read = [](std::function<void(Request&)> change) {
    // The path and body are set before `change` runs, so the change sees a complete read request
    // and may override parts of it.
    return [change](Request& r) {
      r.path = "/v1/read", r.body = "{\"consent\":true}";
      change(r);
    };
  };
  // Turns the request into a preflight for /v1/read. An empty optional leaves out the requested
  // method, which the gate must refuse just like a wrong one. The content type is dropped, so a
  // 204 also shows that the type check for POST does not apply.
  auto preflight = [](std::optional<std::string> requested) {
    return [requested](Request& r) {
      r.method = "OPTIONS";
      r.path = "/v1/read";
      dropHeader(r, "Content-Type");
      if (requested) setHeader(r, "Access-Control-Request-Method", *requested);
    };
  };
  std::string upperOrigin = kOrigin;
  // The cast is needed because toupper is undefined for a negative char. The result names the same
  // host, yet the gate compares whole texts and must answer 403.
  for (auto& c : upperOrigin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A refusal of consent is answered with 200 and kConsentBody before the card is opened, which
  // lets the size rows go through the card routes and still meet the check in TearDown.
  const std::string noConsent = "{\"consent\":false}";

  // The order of the groups follows the gate: Host, origin, path, method, type, then the body.
  // Where a row breaks two rules, the earlier one decides, as in "wrong host before wrong origin",
  // which gives 421 and not 403. The third flag is false where the header section passes, so 200,
  // 400 and 413 go with it. The NUL row gives its length, 17, because a std::string made from the
  // bare literal would end at the NUL.
  const GateCase cases[] = {
      {"well-formed hello", [](Request&) {}, 200, true, false, kHelloBody},
      // Host, byte for byte.
      {"host by name", host("localhost:47613"), 421, false, true},
      {"host without port", host("127.0.0.1"), 421, false, true},
      {"host with trailing dot", host("127.0.0.1.:47613"), 421, false, true},
      {"port with trailing dot", host("127.0.0.1:47613."), 421, false, true},
      {"IPv6 loopback", host("[::1]:47613"), 421, false, true},
      {"host by name in capitals", host("LOCALHOST:47613"), 421, false, true},
      {"other port", host("127.0.0.1:80"), 421, false, true},
      {"port with a leading zero", host("127.0.0.1:047613"), 421, false, true},
      {"short loopback address", host("127.1:47613"), 421, false, true},
      {"loopback in hexadecimal", host("0x7f000001:47613"), 421, false, true},
      {"loopback as one number", host("2130706433:47613"), 421, false, true},
      {"IPv4-mapped IPv6 loopback", host("[::ffff:127.0.0.1]:47613"), 421, false, true},
      {"port followed by a name", host("127.0.0.1:47613.evil.example"), 421, false, true},
      {"user information", host("evil@127.0.0.1:47613"), 421, false, true},
      {"the production origin's host", host(hostOf(kOrigin)), 421, false, true},
      {"read under a foreign name and origin",
       read([](Request& r) {
         // Host and Origin agree with each other here, as they do for a page that reached the
         // service under its own name. The answer must be 421, from the Host check, before the
         // origin is looked at.
         r.host = "evil.example:47613";
         setHeader(r, "Origin", "http://evil.example:47613");
       }),
       421, false, true},
      {"read under a foreign name", read([](Request& r) { r.host = "evil.example:47613"; }), 421,
       false, true},
      {"empty host", host(""), 421, false, true},
      {"wrong host before wrong origin", [](Request& r) { r.host = "x", r.headers.clear(); }, 421,
       false, true},
      // Origin, exact and case-sensitive.
      {"no origin", [](Request& r) { dropHeader(r, "Origin"); }, 403, false, true},
      {"origin in capitals", origin(upperOrigin), 403, false, true},
      {"origin with trailing slash", origin(kOrigin + "/"), 403, false, true},
      {"origin null", origin("null"), 403, false, true},
      {"foreign origin", origin("https://evil.example"), 403, false, true},
      {"production origin over http", origin(otherScheme(kOrigin)), 403, false, true},
      {"production origin with its default port", origin(kOrigin + ":443"), 403, false, true},
      {"production origin with another port", origin(kOrigin + ":8443"), 403, false, true},
      {"production origin as a prefix", origin(kOrigin + ".evil.example"), 403, false, true},
      {"subdomain of the production origin", origin(beforeHost(kOrigin, "evil.")), 403, false,
       true},
      {"user information in the origin", origin(beforeHost(kOrigin, "evil@")), 403, false, true},
      {"a list of origins", origin(kOrigin + " https://evil.example"), 403, false, true},
      {"origin with a path", origin(kOrigin + "/v1/read"), 403, false, true},
      {"the service itself", origin("http://127.0.0.1:47613"), 403, false, true},
      {"sign-cert from a foreign origin",
       [&](Request& r) { r.path = "/v1/sign-cert", origin("https://evil.example")(r); }, 403,
       false, true},
      {"sign from origin null", [&](Request& r) { r.path = "/v1/sign", origin("null")(r); }, 403,
       false, true},
      {"-dev: dev origin in capitals", origin("http://LOCALHOST:3000"), 403, false, true, {}, true},
      {"-dev: dev origin with trailing slash", origin("http://localhost:3000/"), 403, false, true,
       {}, true},
      {"-dev: dev origin", origin("http://localhost:3000"), 200, true, false, kHelloBody, true},
      {"dev origin without -dev", origin("http://localhost:3000"), 403, false, true},
      {"first origin counts",
       [](Request& r) {
         // Goes in front of the accepted Origin header and is spelt in lower case. The 403 holds
         // only if the lookup ignores the case of names and takes the first match; otherwise the
         // accepted origin would be found and the row would give 200.
         r.headers.insert(r.headers.begin(), {"origin", "https://evil.example"});
       },
       403, false, true},
      // Path, exact: the route table.
      {"path with trailing slash", path("/v1/read/"), 404, false, true},
      {"path with upper-case V", path("/V1/read"), 404, false, true},
      {"path in capitals", path("/v1/READ"), 404, false, true},
      {"version element alone", path("/v1"), 404, false, true},
      {"root", path("/"), 404, false, true},
      {"preflight to a wrong path", [&](Request& r) { preflight("POST")(r), r.path = "/v1/read/"; },
       404, false, true},
      // Method, case-sensitive; the preflight.
      {"GET", method("GET"), 405, true, true},
      {"HEAD", method("HEAD"), 405, true, true},
      {"lower-case post", method("post"), 405, true, true},
      {"preflight", preflight("POST"), 204, true, true},
      {"preflight ignores type and body",
       [&](Request& r) {
         // For a POST the type would mean 415 and the 5000 bytes would exceed the route's 1024.
         // Neither counts here, since the gate answers OPTIONS before it reaches the type check or
         // hands out a body limit.
         preflight("POST")(r), setHeader(r, "Content-Type", "text/plain"),
             r.body = std::string(5000, 'x');
       },
       204, true, true},
      {"preflight with lower-case post", preflight("post"), 403, true, true},
      {"preflight without the method", preflight(std::nullopt), 403, true, true},
      {"preflight for GET", preflight("GET"), 403, true, true},
      {"PUT", method("PUT"), 405, true, true},
      {"DELETE", method("DELETE"), 405, true, true},
      {"PATCH", method("PATCH"), 405, true, true},
      // Content type: the part before ";", trimmed, any case.
      {"type in mixed case with charset", type("Application/JSON; charset=UTF-8"), 200, true, false,
       kHelloBody},
      {"type with spaces", type(" application/json ;x"), 200, true, false, kHelloBody},
      {"text/plain", type("text/plain"), 415, true, true},
      {"longer type", type("application/jsonx"), 415, true, true},
      {"no type", [](Request& r) { dropHeader(r, "Content-Type"); }, 415, true, true},
      {"type with a space before the parameters", type("Application/JSON ; charset=utf-8"), 200,
       true, false, kHelloBody},
      {"form type", type("application/x-www-form-urlencoded"), 415, true, true},
      {"multipart type", type("multipart/form-data; boundary=x"), 415, true, true},
      {"a JSON-based type", type("application/merge-patch+json"), 415, true, true},
      {"JSON only as a parameter", type("text/plain; application/json"), 415, true, true},
      {"415 before 413",
       [](Request& r) {
         // Both the type and the size are wrong. The type is judged from the header section,
         // before a body limit is given out, so 415 wins over 413.
         setHeader(r, "Content-Type", "text/plain"), r.body = std::string(5000, ' ');
       },
       415, true, true},
      // Body size, the route's limit: the limit itself passes.
      {"read at its limit", body("/v1/read", padded(noConsent, 1024)), 200, true, false,
       kConsentBody},
      {"read over its limit", body("/v1/read", padded(noConsent, 1025)), 413, true, false},
      {"hello over its limit", body("/v1/hello", padded("{}", 1025)), 413, true, false},
      {"sign-cert at its limit", body("/v1/sign-cert", padded(noConsent, 1024)), 200, true, false,
       kConsentBody},
      {"sign-cert over its limit", body("/v1/sign-cert", padded(noConsent, 1025)), 413, true,
       false},
      {"sign at its limit", body("/v1/sign", padded(noConsent, 2048)), 200, true, false,
       kConsentBody},
      {"sign over its limit", body("/v1/sign", padded(noConsent, 2049)), 413, true, false},
      {"body unreadable", [](Request&) {}, 413, true, false, {}, false, true},
      // The body of hello and read must be a readRequest.
      {"hello with null", body("/v1/hello", "null"), 200, true, false, kHelloBody},
      {"hello with unknown members",
       body("/v1/hello", "{\"CONSENT\":false,\"extra\":[1,{\"a\":2}]}"), 200, true, false,
       kHelloBody},
      {"hello with empty body", body("/v1/hello", ""), 400, true, false},
      {"hello with an array", body("/v1/hello", "[]"), 400, true, false},
      {"hello with consent yes", body("/v1/hello", "{\"consent\":\"yes\"}"), 400, true, false},
      {"hello with two values", body("/v1/hello", "{} {}"), 400, true, false},
      {"read with an array", body("/v1/read", "[]"), 400, true, false},
      {"read with a NUL before the brace",
       body("/v1/read", std::string("{\"consent\":true\0}", 17)), 400, true, false},
      {"read with deep nesting and consent as a number",
       body("/v1/read", "{\"x\":" + std::string(500, '[') + std::string(500, ']') +
                            ",\"consent\":1}"),
       400, true, false},
      {"read with a form body", body("/v1/read", "consent=true"), 400, true, false},
      {"read with the object in an array", body("/v1/read", "[{\"consent\":true}]"), 400, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service& service = c.dev ? dev : production;
    // Built anew for each row, so a change made by one row cannot reach the next.
    Request r = post("/v1/hello", "{}");
    c.change(r);
    const test::Exchanged exchanged = test::exchange(service, r, c.bodyFails);
    const Response& got = exchanged.reply;
    EXPECT_EQ(got.status, c.status);
    // No answer in this table may leave the connection open for another request, not even a 200.
    EXPECT_FALSE(exchanged.keep);

    // Gathers the exact set of header names this row's answer must have, first by status and then
    // by `common`.
    std::set<std::string> names;
    if (c.status >= 400) {
      EXPECT_EQ(got.body, "\n");
      EXPECT_EQ(*got.find("Content-Type"), "text/plain; charset=utf-8");
      names = {"Content-Type", "X-Content-Type-Options"};
    } else if (c.status == 204) {
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(*got.find("Access-Control-Allow-Methods"), "POST");
      EXPECT_EQ(*got.find("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(*got.find("Access-Control-Allow-Private-Network"), "true");
      EXPECT_EQ(*got.find("Access-Control-Max-Age"), "600");
      // A 204 has no body, so no Content-Type is expected among its names.
      names = kPreflight;
    } else {
      EXPECT_EQ(*got.find("Content-Type"), "application/json");
      names = {"Content-Type"};
    }
    // An empty `body` in a row means the text is not compared here, not that it must be empty.
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
    // Adds the headers from passed(). A 405 then expects five names: the two of a refusal and the
    // four common ones, with X-Content-Type-Options in both.
    if (c.common) {
      names = unite(names, kCommon);
      // Compared with the origin in the changed request, so the row with the development origin
      // expects that one echoed and not the production origin.
      EXPECT_EQ(*got.find("Access-Control-Allow-Origin"), r.header("Origin"));
      EXPECT_EQ(*got.find("Vary"), "Origin");
      EXPECT_EQ(*got.find("Cache-Control"), "no-store");
      EXPECT_EQ(*got.find("X-Content-Type-Options"), "nosniff");
    }
    // Equality also catches a header too many, such as Access-Control-Allow-Origin on the refusal
    // of a foreign origin.
    EXPECT_EQ(headerNames(got), names);

    // The same request seen by its header section alone.
    Request head = r;
    // With the body gone, the verdict can rest on nothing but the header section.
    head.body.clear();
    const http::Verdict verdict = service.admit(head);
    // Points into `verdict`, or is null when that holds a body limit.
    const auto* early = std::get_if<Response>(&verdict);
    // Stops the test on a mismatch, because std::get below throws if the verdict holds a response
    // instead of a limit.
    ASSERT_EQ(early != nullptr, c.byAdmit);
    if (early) {
      // An answer given early must be the one the full exchange gave, down to the order and values
      // of its headers.
      EXPECT_EQ(early->status, got.status);
      EXPECT_EQ(early->headers, got.headers);
      EXPECT_EQ(early->body, got.body);
    } else {
      // The route lookup cannot be null here, because the gate returns a limit only after it has
      // found the route for this path.
      EXPECT_EQ(std::get<http::BodyLimit>(verdict).bytes, findRoute(r.path)->bodyLimit);
    }
  }
}

// Checks how the -dev option shapes the gate, first in its fields and then in the answers of the
// running service.
TEST(ServiceConfig, OriginsAndHost) {
  CountingOpener opener;
  const Service prod({.open = opener.fn()});
  EXPECT_EQ(prod.gate().host, "127.0.0.1:47613");
  // Compares the whole set, so an additional accepted origin fails the test. The comparator is
  // spelt out because sets with different comparators are different types and could not be
  // compared.
  EXPECT_EQ(prod.gate().origins, (std::set<std::string, std::less<>>{kOrigin}));
  Service dev({.dev = true, .open = opener.fn()});
  EXPECT_EQ(dev.gate().origins,
            (std::set<std::string, std::less<>>{kOrigin, "http://localhost:3000"}));

  // The -dev service adds an origin and must go on accepting the production one.
  for (const std::string& origin : {kOrigin, std::string("http://localhost:3000")}) {
    SCOPED_TRACE(origin);
    Request r = post("/v1/hello", "{}");
    setHeader(r, "Origin", origin);
    const Response got = test::exchange(dev, r).reply;
    EXPECT_EQ(got.status, 200);
    // Each origin must get itself back; with two accepted origins, a fixed value would fail for
    // one of them.
    EXPECT_EQ(*got.find("Access-Control-Allow-Origin"), origin);
  }
}

// Pins the limits in the table itself. The gate table compares a verdict with findRoute, so on its
// own it would not show every change to a limit; /v1/sign has twice the room of the other three.
TEST(Routes, BodyLimits) {
  const struct {
    std::string path;
    std::size_t bodyLimit;
  } rows[] = {
      {"/v1/sign", 2048},
      {"/v1/sign-cert", 1024},
      {"/v1/read", 1024},
      {"/v1/hello", 1024},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const Route* route = findRoute(row.path);
    // Ends the test if the path is unknown, as the next line reads through the pointer.
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->bodyLimit, row.bodyLimit);
  }
  // Paths are matched whole: a trailing slash makes an unknown path, which the gate answers with
  // 404.
  EXPECT_EQ(findRoute("/v1/read/"), nullptr);
}

}  // namespace
}  // namespace oskel::service
