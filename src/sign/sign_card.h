#pragma once
// The sign-card loop: the card logic of signing runs on the readers in turn, the card reader loop
// with the signing skip rule.

#include <functional>

#include "reader/pcsc.h"

namespace oskel::sign {

// Runs `fn` on the card of each reader of `sys` in turn, until it succeeds or fails with an error
// other than "no_sign_cert", "not_eid" or "cert_changed" (this card cannot sign for the request;
// the next one may). When every card was skipped, the last skip; "no_card" when no card could be
// connected, "no_reader" without readers. Does not release `sys`.
[[nodiscard]] Status withSignCard(System& sys, const std::function<Status(Session&)>& fn);

}  // namespace oskel::sign
