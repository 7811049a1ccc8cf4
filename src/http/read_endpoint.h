#pragma once
// The read endpoint and the hello: /v1/hello reports the service and whether it can sign;
// /v1/read, with the holder's consent, reads the identity files of the first identity card.
// Both take a readRequest body.

#include <string_view>

#include "card/eid.h"
#include "http/card_access.h"
#include "http/message.h"
#include "http/replies.h"

namespace oskel::http {

// /v1/hello after the gate: needs no consent and never touches the lock or the card.
void serveHello(Response& w, std::string_view body);
// /v1/read after the gate: consent before the lock, the lock only tried. A reply that took the
// lock carries it in `w.hold`.
void serveRead(CardAccess& card, Response& w, std::string_view body);

// The card work of one /v1/read; called with the lock held. Opens one card system and releases
// it exactly once before returning (never when opening failed).
[[nodiscard]] readResponse readCard(CardAccess& card);
// The reply of a successful read: the five files in Base64, after which ID, Address, IDSig and
// AddrSig are zeroed. RRNCert, a public certificate, is left as it is.
[[nodiscard]] readResponse readReply(card::EIDFiles& files);

}  // namespace oskel::http
