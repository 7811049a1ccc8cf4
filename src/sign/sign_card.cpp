#include "sign/sign_card.h"

#include "card/readers.h"

namespace oskel::sign {

namespace {

// A card error that means "this card has no signing certificate for us": the next reader may.
bool isSkip(const Error& e) {
  return e.is(Code::no_sign_cert) || e.is(Code::not_eid) || e.is(Code::cert_changed);
}

}  // namespace

Status withSignCard(System& sys, const std::function<Status(Session&)>& fn) {
  return card::forEachCard(sys, fn, isSkip);
}

}  // namespace oskel::sign
