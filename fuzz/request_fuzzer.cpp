// Raw bytes as what a connection receives, put through the request assembler over the service,
// as a connection does: the wire's refusals, the gate, the body under its route's limit, and the
// service with its hello, consent, field-check and card replies, one request after another while
// the connection stays open. The card system has one reader whose card knows no file, so card
// work ends quickly; the service has a PIN dialog, so that the sign endpoints check their fields.

#include <boost/beast/http/error.hpp>
#include <boost/json/parse.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "check.h"
#include "http/assembler.h"
#include "service/service.h"

using namespace oskel;

namespace {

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

service::Service& theService() {
  static service::Service s({
      .dev = true,
      .open = []() -> Result<std::unique_ptr<System>> { return std::make_unique<OneReader>(); },
      .pinPrompt = [](const std::string&, const std::string&, int,
                      std::chrono::steady_clock::time_point,
                      std::stop_token) { return sign::PinAnswer{{}, Error::shared(Code::cancelled)}; },
  });
  return s;
}

// The reply codes the API names, written out: a code from anywhere else is a leak.
const std::set<std::string> replyCodes{
    "consent",      "busy",        "no_reader",  "no_card",      "not_eid",
    "no_sign_cert", "card_unsupported", "cert_changed", "pin_wrong", "pin_blocked",
    "cancelled",    "pin_format",  "sign_unsupported", "bad_request", "card_error"};
// The refusals of the gate, the endpoints and the wire.
const std::set<int> refusals{400, 403, 404, 405, 413, 415, 421, 431};
const std::set<std::string> replyMembers{"ok",   "code",   "version",    "id",
                                         "address", "idSig", "addressSig", "rrnCert",
                                         "sign", "cert",   "caCert",     "certSha256",
                                         "signature", "triesLeft"};

// What one request on the connection came to.
struct Reply {
  http::Response response;
  http::Keep keep;
  bool served = false;  // by the service, not by the gate or the wire
};

void checkReply(const http::Request& request, const Reply& reply) {
  const http::Response& r = reply.response.resolved();
  const service::Gate& gate = theService().gate();
  // Only the allowed origin is ever echoed, and only past the Host check.
  if (const std::string* allow = r.find("Access-Control-Allow-Origin")) {
    FUZZ_CHECK(request.host == gate.host && gate.origins.contains(*allow));
    FUZZ_CHECK(*allow == request.header("Origin"));
  }
  // Only a reply that took the card lock holds it, and only until the reply is written.
  FUZZ_CHECK(!reply.keep || (reply.served && r.status == 200));
  switch (r.status) {
    case 204:
      FUZZ_CHECK(request.method == "OPTIONS" && r.body.empty() && !reply.served);
      FUZZ_CHECK(r.find("Access-Control-Allow-Origin"));
      break;
    case 200: {
      // Every JSON reply passed the whole gate.
      FUZZ_CHECK(reply.served && request.method == "POST");
      FUZZ_CHECK(r.find("Access-Control-Allow-Origin"));
      FUZZ_CHECK(*r.find("Content-Type") == "application/json");
      FUZZ_CHECK(!r.body.empty() && r.body.back() == '\n');
      boost::system::error_code ec;
      const auto json = boost::json::parse(r.body, ec);
      FUZZ_CHECK(!ec && json.is_object());
      const auto& o = json.get_object();
      FUZZ_CHECK(o.contains("ok") && o.at("ok").is_bool());
      FUZZ_CHECK(o.contains("version") && o.at("version") == "0.3.0");
      for (const auto& member : o) FUZZ_CHECK(replyMembers.contains(member.key()));
      FUZZ_CHECK(o.at("ok").as_bool() != o.contains("code"));
      if (o.contains("code"))
        FUZZ_CHECK(replyCodes.contains(std::string(o.at("code").as_string())));
      break;
    }
    default:  // a refusal
      FUZZ_CHECK(refusals.contains(r.status));
      FUZZ_CHECK(r.body == "\n");
      FUZZ_CHECK(*r.find("Content-Type") == "text/plain; charset=utf-8");
      FUZZ_CHECK(*r.find("X-Content-Type-Options") == "nosniff");
      // The wire's own refusals come before the gate: no CORS fields.
      if (r.status == 431) FUZZ_CHECK(!r.find("Access-Control-Allow-Origin"));
  }
}

// Serves the request the assembler has put together; the reply comes through the completion,
// exactly once, from whichever thread the service finished on.
Reply serve(http::Assembler& assembler) {
  auto answered = std::make_shared<std::promise<Reply>>();
  auto calls = std::make_shared<int>(0);
  std::future<Reply> got = answered->get_future();
  assembler.serve(std::chrono::steady_clock::now() + std::chrono::seconds(60), {},
                  http::Completion([answered, calls](std::optional<http::Response> r,
                                                     http::Keep keep) {
                    FUZZ_CHECK(++*calls == 1);
                    FUZZ_CHECK(r.has_value());  // the service never drops a request
                    answered->set_value({std::move(*r), std::move(keep), true});
                  }));
  return got.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::Assembler assembler(theService());
  bool tookLock = false;
  // Up to four requests, while the connection stays open and bytes are left.
  for (int n = 0; n < 4; ++n) {
    assembler.begin();
    std::size_t used = 0;
    auto step = assembler.put(in, used);
    FUZZ_CHECK(used <= in.size());
    in.remove_prefix(used);
    if (step == http::Assembler::Step::sendContinue) {
      FUZZ_CHECK(assembler.version() == 11 && assembler.pastHeader());
      used = 0;
      step = assembler.put(in, used);
      in.remove_prefix(used);
    }
    // Every byte there is has been put (what an unfinished header section leaves unread waits
    // for more): what still wants more meets the end of the input.
    if (step == http::Assembler::Step::read)
      step = assembler.readFailed(boost::beast::http::error::end_of_stream);
    if (step == http::Assembler::Step::close) return 0;

    Reply reply;
    if (step == http::Assembler::Step::reply) {
      reply.response = assembler.takeReply();
    } else {
      FUZZ_CHECK(step == http::Assembler::Step::serve);
      reply = serve(assembler);
    }
    FUZZ_CHECK(assembler.version() == 10 || assembler.version() == 11);
    checkReply(assembler.request(), reply);
    tookLock = tookLock || static_cast<bool>(reply.keep);
    if (!assembler.keepAlive() || in.empty()) break;
  }
  // Once every reply is gone, the card lock is free again: a read with consent reaches the card.
  if (tookLock) {
    http::Assembler probe(theService());
    probe.begin();
    const std::string read =
        "POST /v1/read HTTP/1.1\r\nHost: 127.0.0.1:47613\r\nOrigin: http://localhost:3000\r\n"
        "Content-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"consent\":true}";
    std::size_t used = 0;
    FUZZ_CHECK(probe.put(read, used) == http::Assembler::Step::serve);
    const Reply reply = serve(probe);
    FUZZ_CHECK(reply.response.body.find("\"busy\"") == std::string::npos);
  }
  return 0;
}
