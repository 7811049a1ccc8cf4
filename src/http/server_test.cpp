/*
 * Drives the whole handler in-process and compares status, headers and body bytes exactly, then
 * checks the reply writers, Base64 and wiping on their own. Card access runs against fakes that
 * count opens, releases and open sessions, so a test can show that a request never reached the
 * card or let go of it once. Requests come from `post` and are altered per case. A successful
 * read's Response owns the card lock, so the tests that read twice depend on when the earlier
 * reply is destroyed.
 */
#include "http/server.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "http_fakes.h"

namespace oskel::http {
namespace {

using oskel::test::FakeSystem;
using oskel::test::hex;
using test::CountingOpener;
using test::EmuCard;
using test::kOrigin;
using test::post;

// These are compared byte for byte, so member order, the version text and the final line feed all
// matter. The hello text has no "sign" member because it is the answer while `pinPrompt` is unset.
const std::string kHelloBody = "{\"ok\":true,\"version\":\"0.3.0\"}\n";
const std::string kConsentBody = "{\"ok\":false,\"code\":\"consent\",\"version\":\"0.3.0\"}\n";
const std::string kBusyBody = "{\"ok\":false,\"code\":\"busy\",\"version\":\"0.3.0\"}\n";

// A set forgets repeats and order: a missing or extra header name shows up in a comparison, a name
// sent twice does not. Names are compared with their case.
std::set<std::string> headerNames(const Response& r) {
  std::set<std::string> names;
  for (const auto& [name, value] : r.headers) names.insert(name);
  return names;
}

const std::set<std::string> kCommon = {"Access-Control-Allow-Origin", "Vary", "Cache-Control",
                                       "X-Content-Type-Options"};
const std::set<std::string> kPreflight = {
    "Access-Control-Allow-Methods", "Access-Control-Allow-Headers",
    "Access-Control-Allow-Private-Network", "Access-Control-Max-Age"};

std::set<std::string> unite(std::set<std::string> a, const std::set<std::string>& b) {
  // `a` is a copy, so the caller's set stays unchanged. Names present in both sets count once,
  // which matters for X-Content-Type-Options: refusals carry it and `kCommon` lists it too.
  a.insert(b.begin(), b.end());
  return a;
}

// `body` padded with spaces to exactly `size` bytes.
std::string padded(std::string body, std::size_t size) {
  // Trailing spaces are legal JSON white space, so the padded text parses as before and only its
  // size changes: the 17 bytes of {"consent":false} get 1007 spaces to reach 1024. A body longer
  // than `size` would be cut, so callers pass shorter ones.
  body.resize(size, ' ');
  return body;
}

void setHeader(Request& r, const std::string& name, const std::string& value) {
  // Matches the name with its case, so a header spelled differently survives, and the new value
  // goes to the end of the list. Erasing first keeps one value per spelling.
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
  r.headers.emplace_back(name, value);
}

void dropHeader(Request& r, const std::string& name) {
  std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
}

// `common` and `byAdmit` vary independently: a wrong host is (false, true), a wrong method (true,
// true) and a body over the limit (true, false), since its size is judged after the header
// section.
struct GateCase {
  std::string name;
  std::function<void(Request&)> change;  // applied to a well-formed POST to /v1/hello with {}
  int status;
  bool common;            // the four headers of step 4 are on the answer
  bool byAdmit;           // answered from the header section alone
  std::string body = {};  // checked when not empty; refusals always get one line feed
};

// The production server without a hook; no row may reach the card.
class GateTest : public ::testing::Test {
 protected:
  // Runs after the test body, so a single open caused by any row fails the test, even if that
  // row's reply looked right.
  void TearDown() override { EXPECT_EQ(opener.opens, 0); }
  CountingOpener opener;
  // Must stay below `opener`: members are initialised in declaration order, and this initialiser
  // calls `opener.fn()`.
  std::unique_ptr<Server> server = NewServer(false, opener.fn());
};

TEST_F(GateTest, Table) {
  // Each helper returns a closure that owns a copy of its argument, so the rows stay valid after
  // the temporary strings they were built from are gone.
  auto host = [](std::string h) { return [h](Request& r) { r.host = h; }; };
  auto origin = [](std::string o) { return [o](Request& r) { setHeader(r, "Origin", o); }; };
  auto path = [](std::string p) { return [p](Request& r) { r.path = p; }; };
  auto method = [](std::string m) { return [m](Request& r) { r.method = m; }; };
  auto type = [](std::string t) { return [t](Request& r) { setHeader(r, "Content-Type", t); }; };
  auto body = [](std::string p, std::string b) {
    return [p, b](Request& r) { r.path = p, r.body = b; };
  };
  // nullopt leaves Access-Control-Request-Method off altogether, which is a different case from a
  // wrong value. Content-Type is dropped as well, so a 204 shows that the preflight is answered
  // before the type check.
  auto preflight = [](std::optional<std::string> requested) {
    return [requested](Request& r) {
      r.method = "OPTIONS";
      r.path = "/v1/read";
      dropHeader(r, "Content-Type");
      if (requested) setHeader(r, "Access-Control-Request-Method", *requested);
    };
  };
  std::string upperOrigin = kOrigin;
  // The cast to unsigned char is required: `std::toupper` has undefined behaviour for negative
  // values other than EOF, and plain char may be signed.
  for (auto& c : upperOrigin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string noConsent = "{\"consent\":false}";

  // Rows follow the order of the checks. Where a row breaks two rules at once, the expected status
  // is that of the earlier check, so reordering the checks changes an answer here.
  const GateCase cases[] = {
      {"well-formed hello", [](Request&) {}, 200, true, false, kHelloBody},
      // 1. Host, byte for byte.
      {"host by name", host("localhost:47613"), 421, false, true},
      {"host without port", host("127.0.0.1"), 421, false, true},
      {"host with trailing dot", host("127.0.0.1.:47613"), 421, false, true},
      {"port with trailing dot", host("127.0.0.1:47613."), 421, false, true},
      {"IPv6 loopback", host("[::1]:47613"), 421, false, true},
      {"empty host", host(""), 421, false, true},
      {"wrong host before wrong origin", [](Request& r) { r.host = "x", r.headers.clear(); }, 421,
       false, true},
      // 2. Origin, exact and case-sensitive.
      {"no origin", [](Request& r) { dropHeader(r, "Origin"); }, 403, false, true},
      {"origin in capitals", origin(upperOrigin), 403, false, true},
      {"origin with trailing slash", origin(kOrigin + "/"), 403, false, true},
      {"origin null", origin("null"), 403, false, true},
      {"dev origin without -dev", origin("http://localhost:3000"), 403, false, true},
      {"first origin counts",
       [](Request& r) {
         // Inserted in front instead of through `setHeader`, so the valid "Origin" is still in the
         // list behind it. The 403 needs a lookup that ignores case and takes the first match.
         r.headers.insert(r.headers.begin(), {"origin", "https://evil.example"});
       },
       403, false, true},
      // 3. Path, exact.
      {"path with trailing slash", path("/v1/read/"), 404, false, true},
      {"path with upper-case V", path("/V1/read"), 404, false, true},
      {"version element alone", path("/v1"), 404, false, true},
      {"root", path("/"), 404, false, true},
      {"preflight to a wrong path", [&](Request& r) { preflight("POST")(r), r.path = "/v1/read/"; },
       404, false, true},
      // 5. Method, case-sensitive; the preflight.
      {"GET", method("GET"), 405, true, true},
      {"HEAD", method("HEAD"), 405, true, true},
      {"lower-case post", method("post"), 405, true, true},
      {"preflight", preflight("POST"), 204, true, true},
      {"preflight ignores type and body",
       [&](Request& r) {
         // Either change would sink a POST, the type with 415 and the 5000 bytes with 413; the
         // preflight still gets its 204.
         preflight("POST")(r), setHeader(r, "Content-Type", "text/plain"),
             r.body = std::string(5000, 'x');
       },
       204, true, true},
      {"preflight with lower-case post", preflight("post"), 403, true, true},
      {"preflight without the method", preflight(std::nullopt), 403, true, true},
      // 6. Content type: the part before ";", trimmed, any case.
      {"type in mixed case with charset", type("Application/JSON; charset=UTF-8"), 200, true, false,
       kHelloBody},
      {"type with spaces", type(" application/json ;x"), 200, true, false, kHelloBody},
      {"text/plain", type("text/plain"), 415, true, true},
      {"longer type", type("application/jsonx"), 415, true, true},
      {"no type", [](Request& r) { dropHeader(r, "Content-Type"); }, 415, true, true},
      {"415 before 413",
       [](Request& r) {
         // 5000 bytes exceed hello's limit of 1024, so both 415 and 413 would apply. The type is
         // known from the header section, before a body has been read.
         setHeader(r, "Content-Type", "text/plain"), r.body = std::string(5000, ' ');
       },
       415, true, true},
      // 7. Body size: the limit itself passes.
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
      {"body unreadable", [](Request& r) { r.bodyFailed = true; }, 413, true, false},
      // 9. The body must be a readRequest.
      {"hello with null", body("/v1/hello", "null"), 200, true, false, kHelloBody},
      {"hello with unknown members",
       body("/v1/hello", "{\"CONSENT\":false,\"extra\":[1,{\"a\":2}]}"), 200, true, false,
       kHelloBody},
      {"hello with empty body", body("/v1/hello", ""), 400, true, false},
      {"hello with an array", body("/v1/hello", "[]"), 400, true, false},
      {"hello with consent yes", body("/v1/hello", "{\"consent\":\"yes\"}"), 400, true, false},
      {"hello with two values", body("/v1/hello", "{} {}"), 400, true, false},
      {"read with an array", body("/v1/read", "[]"), 400, true, false},
  };
  // Every row starts from a fresh valid request, so one row's change cannot leak into the next.
  // The server is shared by all rows, which therefore must not leave the lock held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = post("/v1/hello", "{}");
    c.change(r);
    const Response got = server->ServeHTTP(r);
    EXPECT_EQ(got.status, c.status);
    EXPECT_FALSE(got.hold);

    std::set<std::string> names;
    if (c.status >= 400) {
      EXPECT_EQ(got.body, "\n");
      EXPECT_EQ(*got.find("Content-Type"), "text/plain; charset=utf-8");
      // X-Content-Type-Options belongs to every refusal, including the 421, 403 and 404 ones that
      // come too early for the common headers.
      names = {"Content-Type", "X-Content-Type-Options"};
    } else if (c.status == 204) {
      EXPECT_EQ(got.body, "");
      EXPECT_EQ(*got.find("Access-Control-Allow-Methods"), "POST");
      EXPECT_EQ(*got.find("Access-Control-Allow-Headers"), "Content-Type");
      EXPECT_EQ(*got.find("Access-Control-Allow-Private-Network"), "true");
      EXPECT_EQ(*got.find("Access-Control-Max-Age"), "600");
      // No Content-Type is listed, so the set comparison below also proves that an empty 204 does
      // not announce one.
      names = kPreflight;
    } else {
      EXPECT_EQ(*got.find("Content-Type"), "application/json");
      names = {"Content-Type"};
    }
    if (!c.body.empty()) {
      EXPECT_EQ(got.body, c.body);
    }
    if (c.common) {
      names = unite(names, kCommon);
      // The answer repeats the request's own Origin and not a wildcard. This is checked just for
      // rows with `common`, whose origin has already passed the gate.
      EXPECT_EQ(*got.find("Access-Control-Allow-Origin"), r.header("Origin"));
      EXPECT_EQ(*got.find("Vary"), "Origin");
      EXPECT_EQ(*got.find("Cache-Control"), "no-store");
      EXPECT_EQ(*got.find("X-Content-Type-Options"), "nosniff");
    }
    // Equality catches surplus headers too: a 403 for a wrong origin must not carry
    // Access-Control-Allow-Origin. A 405 expects five names, two from the refusal and four common
    // ones with one shared.
    EXPECT_EQ(headerNames(got), names);

    // The same request seen by its header section alone.
    Request head = r;
    // `bodyFailed` is left as the row set it, so the unreadable-body row shows that this flag
    // plays no part in the decision on the header section.
    head.body.clear();
    const auto early = server->admit(head);
    // A mismatch here ends the whole table, unlike the EXPECT checks, which let the remaining rows
    // run.
    ASSERT_EQ(early.has_value(), c.byAdmit);
    if (early) {
      // Both ways must give the same answer, because a connection writes the early one without
      // ever calling the full handler.
      EXPECT_EQ(early->status, got.status);
      EXPECT_EQ(early->headers, got.headers);
      EXPECT_EQ(early->body, got.body);
    }
  }
}

TEST(NewServerTest, OriginsAndHost) {
  CountingOpener opener;
  const auto prod = NewServer(false, opener.fn());
  EXPECT_EQ(prod->host, "127.0.0.1:47613");
  EXPECT_EQ(prod->origins, std::set<std::string>{kOrigin});
  const auto dev = NewServer(true, opener.fn());
  // Development mode adds its origin to the production one and does not replace it. The outer
  // parentheses keep the macro from splitting its argument at the comma inside the braces.
  EXPECT_EQ(dev->origins, (std::set<std::string>{kOrigin, "http://localhost:3000"}));

  for (const std::string& origin : {kOrigin, std::string("http://localhost:3000")}) {
    SCOPED_TRACE(origin);
    Request r = post("/v1/hello", "{}");
    setHeader(r, "Origin", origin);
    const Response got = dev->ServeHTTP(r);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(*got.find("Access-Control-Allow-Origin"), origin);
  }
}

TEST(NewServerTest, BodyLimits) {
  // The gate table pads its bodies to these same numbers and to one byte more, so a changed limit
  // has to be changed in both places.
  EXPECT_EQ(Server::bodyLimit("/v1/sign"), 2048u);
  EXPECT_EQ(Server::bodyLimit("/v1/sign-cert"), 1024u);
  EXPECT_EQ(Server::bodyLimit("/v1/read"), 1024u);
  EXPECT_EQ(Server::bodyLimit("/v1/hello"), 1024u);
}

TEST(HelloTest, ReportsSigningOnlyWithAHook) {
  CountingOpener opener;
  const auto server = NewServer(false, opener.fn());
  EXPECT_EQ(server->ServeHTTP(post("/v1/hello", "{}")).body, kHelloBody);
  // `pinPrompt` is global and is looked at per request: the server built before this line changes
  // its answer without being rebuilt.
  pinPrompt = [](const std::string&, const std::string&, int) { return PinAnswer{}; };
  EXPECT_EQ(server->ServeHTTP(post("/v1/hello", "{}")).body,
            "{\"ok\":true,\"version\":\"0.3.0\",\"sign\":true}\n");
  // Without the reset, later tests in the same process would see the hook and their hello replies
  // would gain "sign".
  pinPrompt = nullptr;
  // The hello needs no consent and leaves the lock alone, even while a card request holds it.
  ASSERT_TRUE(server->mu.try_lock());
  EXPECT_EQ(server->ServeHTTP(post("/v1/hello", "{\"consent\":false}")).body, kHelloBody);
  // The lock was taken by hand, so no Response will release it; it has to be given back here.
  server->mu.unlock();
  EXPECT_EQ(opener.opens, 0);
}

// `code` lets three codes through, no_reader, no_card and not_eid, and turns everything else into
// card_error. `signCode` also passes the signing codes: no_sign_cert stays itself there but is
// card_error from `code`. The decision rests on the error's code, not its text: wrapping keeps it,
// while an `Error::other` that merely reads "no_reader" becomes card_error.
TEST(ReplyCodes, CodeAndSignCode) {
  const struct {
    std::string name;
    Error err;
    std::string code, signCode;
  } cases[] = {
      {"no_reader", Error::shared(Code::no_reader), "no_reader", "no_reader"},
      {"no_card", Error::shared(Code::no_card), "no_card", "no_card"},
      {"not_eid", Error::shared(Code::not_eid), "not_eid", "not_eid"},
      {"wrapped no_card", Error::shared(Code::no_card).wrapped("reader 2"), "no_card", "no_card"},
      {"refused_apdu", Error::shared(Code::refused_apdu), "card_error", "card_error"},
      {"formatted", Error::formatted("SCardConnect", 0x80100069), "card_error", "card_error"},
      {"text card_error", Error::other("card_error"), "card_error", "card_error"},
      {"text no_reader is not no_reader", Error::other("no_reader"), "card_error", "card_error"},
      {"no_sign_cert", Error::shared(Code::no_sign_cert), "card_error", "no_sign_cert"},
      {"card_unsupported", Error::shared(Code::card_unsupported), "card_error", "card_unsupported"},
      {"wrapped cert_changed", Error::shared(Code::cert_changed).wrapped("x"), "card_error",
       "cert_changed"},
      {"pin_wrong", Error::shared(Code::pin_wrong), "card_error", "pin_wrong"},
      {"pin_blocked", Error::shared(Code::pin_blocked), "card_error", "pin_blocked"},
      {"cancelled", Error::shared(Code::cancelled), "card_error", "cancelled"},
      {"pin_format", Error::shared(Code::pin_format), "card_error", "pin_format"},
      {"sign_unsupported", Error::shared(Code::sign_unsupported), "card_error", "sign_unsupported"},
      {"bad_request", Error::shared(Code::bad_request), "card_error", "bad_request"},
      {"text cancelled is a hook's own error", Error::other("cancelled"), "card_error",
       "card_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(code(c.err), c.code);
    EXPECT_EQ(signCode(c.err), c.signCode);
  }
}

TEST(WriteJSON, MembersInRecordOrderEmptyOnesLeftOut) {
  Response w;
  // A wrong type is set beforehand so that the check below proves `writeJSON` replaces the header
  // instead of keeping what it finds.
  w.set("Content-Type", "text/html");
  readResponse all{.OK = true,
                   .Code = "c",
                   .ID = "i",
                   .Address = "a",
                   .IDSig = "s",
                   .AddrSig = "t",
                   .RRNCert = "r",
                   .Sign = true};
  writeJSON(w, all);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(*w.find("Content-Type"), "application/json");
  EXPECT_EQ(w.body,
            "{\"ok\":true,\"code\":\"c\",\"version\":\"0.3.0\",\"id\":\"i\",\"address\":\"a\","
            "\"idSig\":\"s\",\"addressSig\":\"t\",\"rrnCert\":\"r\",\"sign\":true}\n");

  // `Version` is empty here, yet the reply carries 0.3.0, so `writeSign` supplies it. `TriesLeft`
  // is 0 and must still be written: zero tries left is an answer, unlike a count that was never
  // set.
  signResponse sign{.OK = true,
                    .Code = "c",
                    .Version = "",
                    .Cert = "x",
                    .CACert = "y",
                    .CertSHA256 = "h",
                    .Signature = "s",
                    .TriesLeft = 0};
  writeSign(w, sign);
  EXPECT_EQ(w.body,
            "{\"ok\":true,\"code\":\"c\",\"version\":\"0.3.0\",\"cert\":\"x\",\"caCert\":\"y\","
            "\"certSha256\":\"h\",\"signature\":\"s\",\"triesLeft\":0}\n");
  // `w` still holds the previous reply, so this also shows that the body is replaced and not
  // appended to. "ok" is written even when false, and the unset `TriesLeft` disappears.
  writeSign(w, signResponse{});
  EXPECT_EQ(w.body, "{\"ok\":false,\"version\":\"0.3.0\"}\n");
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Worked example: 'f' is 01100110, split into 011001 (25, "Z") and 10 filled up to 100000 (32,
  // "g"), then two padding signs. The last row yields the values 62, 63, 62, 63 and so covers the
  // two characters in which the standard and URL-safe alphabets differ.
  const struct {
    Bytes in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(b64(c.in), c.out);
    EXPECT_EQ(unb64(c.out), c.in);
  }
  const Bytes big(1000, 0xA5);
  // 1000 bytes make 333 full groups of three and one single byte, so 334 blocks of four
  // characters.
  EXPECT_EQ(b64(big).size(), 1336u);  // one line, no breaks
  EXPECT_EQ(unb64(b64(big)), big);
}

TEST(Base64, StrictDecodingRefuses) {
  // 48 bytes divide evenly by three, giving 64 characters without padding. Swapping the two
  // special characters below then leaves the alphabet as the sole reason for refusal.
  const std::string digest = b64(Bytes(48, 0xFB));  // "+/v7..."
  ASSERT_EQ(digest.size(), 64u);
  std::string urlSafe = digest;
  for (auto& c : urlSafe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  // On unused bits: "Zg==" ends in g, 100000, whose last four bits are dropped and must be zero. h
  // is 100001, so "Zh==" would decode to the same byte. Refusing it leaves one accepted text per
  // byte string.
  for (const std::string& bad : {
           urlSafe,                  // URL-safe alphabet
           std::string("Zg"),        // padding missing
           std::string("Zm8"),       // padding missing
           std::string("Zg==="),     // too much padding
           std::string("Zm9v===="),  // a block of padding
           std::string("Zg==Zg=="),  // padding inside
           std::string("Z==="),      // one character of a block
           std::string("Zh=="),      // unused bits set
           std::string("Zm9="),      // unused bits set
           std::string("Zm9v\n"),    // a line break
           std::string(" Zm9v"),     // white space
           std::string("Zm9v YmFy"),
           std::string("Zm.v"),
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(unb64(bad).has_value());
  }
}

TEST(Wipe, ZeroesInPlace) {
  Bytes b = {1, 2, 3};
  wipe(b);
  // The buffer keeps its length; clearing it would shrink the vector without overwriting the
  // bytes.
  EXPECT_EQ(b, Bytes(3, 0));
  Bytes none;
  wipe(none);
  EXPECT_TRUE(none.empty());
}

// --- the read endpoint

// One identity card in one reader; a second system for a second read.
struct ReadRig {
  // Each file is filled with a byte of its own, so a reply with two files swapped cannot match the
  // expected text.
  ReadRig() {
    card.put("3F 00 DF 01 40 31", Bytes(300, 0x11));  // identity: two READ BINARY chunks
    card.put("3F 00 DF 01 40 33", Bytes(40, 0x22));
    card.put("3F 00 DF 01 40 32", Bytes(64, 0x33));
    card.put("3F 00 DF 01 40 34", Bytes(64, 0x44));
    card.put("3F 00 DF 00 50 3C", Bytes(500, 0x55));
    sys.withCard("reader 1", card);
    // The opener keeps pointers into this rig, so a rig must not be copied or moved once built.
    // `sys` serves the first open and `sys2` the second; `sys2` has no card until a test gives it
    // one.
    opener.systems = {&sys, &sys2};
  }

  // Declared first and so destroyed last, after the systems that use it.
  EmuCard card;
  FakeSystem sys, sys2;
  CountingOpener opener;
  std::unique_ptr<Server> server = NewServer(false, opener.fn());
};

std::string fileText(std::size_t n, std::uint8_t v) { return b64(Bytes(n, v)); }

class ReadTest : public ::testing::Test, protected ReadRig {};

TEST_F(ReadTest, WithoutConsentNeverOpens) {
  // Consent has to be given as true: a missing member, a null member and a null body all count as
  // no consent. They are answered with 200 and a code, not as bad requests.
  for (const std::string body : {"{\"consent\":false}", "{}", "null", "{\"consent\":null}"}) {
    SCOPED_TRACE(body);
    const Response got = server->ServeHTTP(post("/v1/read", body));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, kConsentBody);
    EXPECT_FALSE(got.hold);
  }
  EXPECT_EQ(opener.opens, 0);
}

TEST_F(ReadTest, SuccessHoldsTheLockUntilTheReplyIsDropped) {
  // Held on the heap so that the test can choose the moment of destruction, and with it the moment
  // the lock is released.
  auto reply =
      std::make_unique<Response>(server->ServeHTTP(post("/v1/read", "{\"consent\":true}")));
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true,\"version\":\"0.3.0\",\"id\":\"" + fileText(300, 0x11) +
                             "\",\"address\":\"" + fileText(40, 0x22) + "\",\"idSig\":\"" +
                             fileText(64, 0x33) + "\",\"addressSig\":\"" + fileText(64, 0x44) +
                             "\",\"rrnCert\":\"" + fileText(500, 0x55) + "\"}\n");
  EXPECT_EQ(*reply->find("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_EQ(opener.opens, 1);
  EXPECT_EQ(sys.releases, 1);  // before the reply leaves ServeHTTP
  EXPECT_EQ(sys.openSessions, 0);
  // An ASSERT, because everything below relies on the lock being held by this reply.
  ASSERT_TRUE(reply->hold);

  // While the reply is being written, every card request is busy; consent and hello are not.
  EXPECT_EQ(server->ServeHTTP(post("/v1/read", "{\"consent\":true}")).body, kBusyBody);
  EXPECT_EQ(server->ServeHTTP(post("/v1/read", "{}")).body, kConsentBody);
  EXPECT_EQ(server->ServeHTTP(post("/v1/hello", "{}")).body, kHelloBody);
  // Still one open: the busy answer is given before the opener is called.
  EXPECT_EQ(opener.opens, 1);

  // A copy of the reply keeps the lock as long as it lives.
  Response copy = *reply;
  reply.reset();
  EXPECT_EQ(server->ServeHTTP(post("/v1/read", "{\"consent\":true}")).body, kBusyBody);
  // Overwriting the last copy drops the last share of `hold`, and that releases the lock.
  copy = Response{};
  sys2.withCard("reader 1", card);
  // This reply is a temporary that dies with the statement, so the lock it may take does not
  // outlast the check.
  EXPECT_NE(server->ServeHTTP(post("/v1/read", "{\"consent\":true}")).body, kBusyBody);
  EXPECT_EQ(opener.opens, 2);
  EXPECT_EQ(sys2.releases, 1);
}

TEST_F(ReadTest, EmptyFilesAreLeftOut) {
  // One file is missing and the next is present but empty; both lose their member while the read
  // still succeeds. `sys` uses this very card and not a copy, so changes made after the rig was
  // built take effect.
  card.files.erase(hex("3F 00 DF 00 50 3C"));
  card.put("3F 00 DF 01 40 33", {});
  const Response got = server->ServeHTTP(post("/v1/read", "{\"consent\":true}"));
  EXPECT_EQ(got.body, "{\"ok\":true,\"version\":\"0.3.0\",\"id\":\"" + fileText(300, 0x11) +
                          "\",\"idSig\":\"" + fileText(64, 0x33) + "\",\"addressSig\":\"" +
                          fileText(64, 0x44) + "\"}\n");
}

TEST(ReadFailures, CodesWithTheSystemReleasedOnce) {
  const struct {
    std::string name;
    std::function<void(ReadRig&)> setup;
    std::string code;
    // 0 where the opener itself fails, since there is no system to release; 1 as soon as a system
    // was opened, whichever later step fails.
    int releases;
  } cases[] = {
      {"no card service", [](ReadRig& t) { t.opener.error = Error::shared(Code::no_reader); },
       "no_reader", 0},
      {"opener fails otherwise",
       [](ReadRig& t) { t.opener.error = Error::formatted("SCardEstablishContext", 0x8010001D); },
       "card_error", 0},
      {"reader list fails",
       [](ReadRig& t) { t.sys.readersError = Error::formatted("SCardListReaders", 0x80100006); },
       "card_error", 1},
      {"no reader", [](ReadRig& t) { t.sys.readers.clear(); }, "no_reader", 1},
      {"no card",
       [](ReadRig& t) {
         // Two empty readers, the second with an error text of its own, still come down to one
         // no_card.
         t.sys.readers.clear();
         t.sys.withoutCard("reader 1")
             .withoutCard("reader 2", Error::other("SCardConnect 8010000B"));
       },
       "no_card", 1},
      {"not an identity card", [](ReadRig& t) { t.card.files.clear(); }, "not_eid", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig per case, because each setup alters the opener, the system or the card for good.
    ReadRig t;
    c.setup(t);
    const Response got = t.server->ServeHTTP(post("/v1/read", "{\"consent\":true}"));
    // Card failures are ordinary replies with status 200; the client tells them apart by "code".
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "{\"ok\":false,\"code\":\"" + c.code + "\",\"version\":\"0.3.0\"}\n");
    EXPECT_EQ(t.opener.opens, 1);
    EXPECT_EQ(t.sys.releases, c.releases);
    EXPECT_EQ(t.sys.openSessions, 0);
  }
}

TEST(ReadConcurrency, SecondReadIsBusyWhileTheFirstIsAtTheCard) {
  ReadRig rig;
  // The first read stops at its first card command until the second read has been answered.
  std::promise<void> atCard, goOn;
  std::shared_future<void> resume = goOn.get_future().share();
  bool first = true;
  oskel::test::FunctionCard slow([&](const Bytes& command) {
    // Stops at the first command alone. A second `set_value` on the same promise would throw, and
    // one read sends many commands.
    if (std::exchange(first, false)) {
      atCard.set_value();
      resume.wait();
    }
    return rig.card.Transmit(command);
  });
  // The rig's own reader goes first, so that the read can only find the slow card.
  rig.sys.readers.clear();
  rig.sys.withCard("reader 1", slow);

  // The async policy is essential: a deferred task would not start before `get`, and the wait for
  // `atCard` below could not succeed.
  std::future<Response> running = std::async(std::launch::async, [&] {
    return rig.server->ServeHTTP(post("/v1/read", "{\"consent\":true}"));
  });
  // Declared after `running` and so destroyed before it. If the ASSERT below returns early, this
  // lets the first read go on before the future's destructor blocks waiting for that thread.
  struct Resume {  // never leaves the first read waiting, whatever happens here
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      // The flag is needed because the object is called by hand and again from its destructor, and
      // a promise accepts one value.
      if (!done) p.set_value();
      done = true;
    }
    ~Resume() { (*this)(); }
  } release{goOn};
  // The time limit turns a read that never reaches the card into a failure instead of a hang.
  ASSERT_EQ(atCard.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(rig.server->ServeHTTP(post("/v1/read", "{\"consent\":true}")).body, kBusyBody);
  release();
  Response done = running.get();
  EXPECT_NE(done.body.find("\"ok\":true"), std::string::npos);
  EXPECT_EQ(rig.opener.opens, 1);

  // The lock taken on the other thread is released here, where the reply is dropped.
  done = Response{};
  rig.sys2.withCard("reader 1", rig.card);
  EXPECT_NE(rig.server->ServeHTTP(post("/v1/read", "{\"consent\":true}")).body, kBusyBody);
  EXPECT_EQ(rig.opener.opens, 2);
}

TEST(ReadReply, ZeroesThePersonalFilesAfterEncodingThem) {
  card::EIDFiles files{.ID = {1, 2, 3},
                       .Address = {4, 5},
                       .IDSig = {6},
                       .AddrSig = {7, 8, 9, 10},
                       .RRNCert = {0x30, 0x82}};
  // `readReply` alters its argument: each file is encoded first and zeroed afterwards. In the
  // other order the reply would hold encoded zeros, for instance "AAAA" instead of "AQID" for the
  // three bytes of ID.
  const readResponse reply = readReply(files);
  EXPECT_TRUE(reply.OK);
  EXPECT_EQ(reply.ID, "AQID");
  EXPECT_EQ(reply.Address, "BAU=");
  EXPECT_EQ(reply.IDSig, "Bg==");
  EXPECT_EQ(reply.AddrSig, "BwgJCg==");
  EXPECT_EQ(reply.RRNCert, "MII=");
  EXPECT_EQ(files.ID, Bytes(3, 0));
  EXPECT_EQ(files.Address, Bytes(2, 0));
  EXPECT_EQ(files.IDSig, Bytes(1, 0));
  EXPECT_EQ(files.AddrSig, Bytes(4, 0));
  // The certificate is the one file left unchanged; the other four keep their lengths but hold
  // zeros.
  EXPECT_EQ(files.RRNCert, (Bytes{0x30, 0x82}));
}

}  // namespace
}  // namespace oskel::http
