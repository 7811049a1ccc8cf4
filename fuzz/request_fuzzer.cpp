// Raw bytes as one request on a connection: the connection's request reader (Beast's parser
// with the limits of a connection, filling a Request), the gate (admit), the body read up to the
// route's limit, and serve with its hello, consent, field-check and card replies. The card
// system has one reader whose card knows no file, so card work ends quickly; a PIN-entry hook is
// installed so that the sign endpoints check their fields.

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "check.h"
#include "http/connection.h"
#include "http/pin_hook.h"
#include "http/replies.h"
#include "http/request_reader.h"
#include "http/server.h"

using namespace oskel;
using namespace oskel::http;

namespace {

namespace bhttp = boost::beast::http;

// Answers every command "file not found" (ISO/IEC 7816-4 6A 82).
class BlankCard final : public Session {
 public:
  Result<Bytes> Transmit(std::span<const std::uint8_t>) override { return Bytes{0x6A, 0x82}; }
  void Close() override {}
};

class OneReader final : public System {
 public:
  Result<std::unique_ptr<Session>> Connect(const std::string&) override {
    return std::make_unique<BlankCard>();
  }
  Result<std::vector<std::string>> Readers() override {
    return std::vector<std::string>{"Reader 0"};
  }
  void Release() override {}
};

Server& server() {
  static const std::unique_ptr<Server> s = [] {
    pinPrompt = [](const std::string&, const std::string&, int, std::chrono::steady_clock::time_point,
                   std::stop_token) {
      return PinAnswer{{}, Error::shared(Code::cancelled)};
    };
    return NewServer(true, []() -> Result<std::unique_ptr<System>> {
      return std::make_unique<OneReader>();
    });
  }();
  return *s;
}

const std::set<std::string> replyCodes = [] {
  std::set<std::string> codes{std::string(kConsent), std::string(kBusy), std::string(kCardError)};
  for (const ReplyCodeRow& row : kReplyCodes) codes.emplace(codeText(row.code));
  return codes;
}();
const std::set<int> refusals{400, 403, 404, 405, 413, 415, 421};
const std::set<std::string> replyMembers{"ok",   "code",   "version",    "id",
                                         "address", "idSig", "addressSig", "rrnCert",
                                         "sign", "cert",   "caCert",     "certSha256",
                                         "signature", "triesLeft"};

void checkReply(const Request& request, const Response& reply) {
  const Server& s = server();
  // Only the allowed origin is ever echoed, and only past the Host check.
  if (const std::string* allow = reply.find("Access-Control-Allow-Origin")) {
    FUZZ_CHECK(request.host == s.gate.host && s.gate.origins.contains(*allow));
    FUZZ_CHECK(*allow == request.header("Origin"));
  }
  switch (reply.status) {
    case 204:
      FUZZ_CHECK(request.method == "OPTIONS" && reply.body.empty());
      FUZZ_CHECK(reply.find("Access-Control-Allow-Origin"));
      break;
    case 200: {
      // Every JSON reply passed the whole gate.
      FUZZ_CHECK(request.method == "POST" && reply.find("Access-Control-Allow-Origin"));
      FUZZ_CHECK(*reply.find("Content-Type") == "application/json");
      FUZZ_CHECK(!reply.body.empty() && reply.body.back() == '\n');
      boost::system::error_code ec;
      const auto json = boost::json::parse(reply.body, ec);
      FUZZ_CHECK(!ec && json.is_object());
      const auto& o = json.get_object();
      FUZZ_CHECK(o.contains("ok") && o.at("ok").is_bool());
      FUZZ_CHECK(o.contains("version") && o.at("version") == "0.3.0");
      for (const auto& member : o) FUZZ_CHECK(replyMembers.contains(member.key()));
      if (o.contains("code"))
        FUZZ_CHECK(replyCodes.contains(std::string(o.at("code").as_string())));
      break;
    }
    default:  // a refusal
      FUZZ_CHECK(refusals.contains(reply.status));
      FUZZ_CHECK(reply.body == "\n" && !reply.hold);
      FUZZ_CHECK(*reply.find("Content-Type") == "text/plain; charset=utf-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& s = server();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;

  Request request;
  RequestReader parser(request);
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  parser.eager(false);
  while (!parser.is_header_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.remove_prefix(used);
    if (ec == bhttp::error::need_more && used > 0) continue;
    if (ec) return 0;  // the session answers 400 or 431, or the connection ended
  }

  FUZZ_CHECK(parser.version() == 10 || parser.version() == 11);
  if (parser.faultyFraming() || !parser.wellFormed()) return 0;  // 400

  Verdict verdict = s.admit(request);
  if (const auto* finished = std::get_if<Response>(&verdict)) {
    checkReply(request, *finished);
    // The gate judges the header section alone: the whole handler gives the same refusal.
    FUZZ_CHECK(s.handle(request).status == finished->status);
    return 0;
  }
  Admission& admission = std::get<Admission>(verdict);
  FUZZ_CHECK(admission.route == findRoute(request.path));

  const std::size_t limit = admission.route->bodyLimit;
  if (!parser.is_done()) {
    if (auto length = parser.content_length(); length && *length > limit) {
      request.bodyFailed = true;
    } else {
      parser.body_limit(limit);
      parser.eager(true);
      parser.put(boost::asio::buffer(in.data(), in.size()), ec);
      if (!ec && !parser.is_done()) parser.put_eof(ec);
      if (ec || !parser.is_done()) request.bodyFailed = true;
    }
  }

  {
    const Response reply = s.serve(std::move(admission), request.bodyFailed
                                                             ? std::nullopt
                                                             : std::optional<std::string_view>(
                                                                   request.body));
    checkReply(request, reply);
    if (reply.hold) FUZZ_CHECK(reply.status == 200 && !s.card.mu.try_lock());
  }
  // Once the reply is gone, the card lock is free again.
  FUZZ_CHECK(s.card.mu.try_lock());
  s.card.mu.unlock();
  return 0;
}
