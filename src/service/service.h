#pragma once
// The service: the one handler behind the wire (http/handler.h). The gate judges a header
// section; an admitted request's body is decoded and its consent and fields checked on the
// serving thread, and only a request that will touch the card goes to a card thread, once the
// card lock is held. The lock stays held until the reply is about to be written (the reply's
// Keep), or, when the card work runs past the request's deadline and the page has been answered
// "card_error" without it, until that card work ends.

#include <deque>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "http/constant_reply.h"

#include "http/handler.h"
#include "reader/pcsc.h"
#include "service/card_access.h"
#include "service/gate.h"
#include "service/overdue.h"
#include "service/workers.h"
#include "sign/order.h"
#include "sign/prompt.h"

namespace oskel::service {

// What start-up builds the service from: every part a platform or a test puts in.
struct Config {
  bool dev = false;                       // also allow the development origin (-dev)
  SystemOpener open{};                    // one card system per card operation
  sign::PinPrompt pinPrompt{};            // the PIN dialog; without it the service cannot sign
  sign::PinPadNoticeHook pinPadNotice{};  // the notice while a PIN-pad reader waits; optional
};

class Service final : public http::Handler {
 public:
  explicit Service(Config config);
  // Waits for the card threads, and so for the card work still running.
  ~Service() override = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  [[nodiscard]] http::Verdict admit(const http::Request& head) override;
  void serve(const http::Request& request, std::optional<std::string_view> body,
             http::Deadline deadline, std::stop_token stop, http::Completion done) override;

  // The origins and the Host the gate accepts.
  const Gate& gate() const { return gate_; }

 private:
  bool canSign() const { return static_cast<bool>(signer_.prompt); }
  // The early answer to a page of `origin`: the one kept ready for it.
  http::Response answer(Early early, std::string_view origin) const;

  Gate gate_;
  CardAccess card_;
  // After the card lock: its keypad threads, which may hold the lock, are waited for first.
  sign::Signer signer_;
  // The early answers kept ready for each accepted origin, indexed by Early.
  std::map<std::string, std::deque<http::ConstantReply>, std::less<>> early_;
  // The answers due when card work runs past its request's deadline.
  Overdue overdue_;
  // Declared last: joined first, while what the card work uses still exists.
  Workers workers_;
};

}  // namespace oskel::service
