#pragma once
// The read endpoint and the hello: /v1/hello reports the service and whether it can sign;
// /v1/read, with the holder's consent, reads the identity files of the first identity card.
// Both take a readRequest body.

#include <optional>
#include <string_view>

#include "card/eid.h"
#include "http/message.h"
#include "reader/pcsc.h"
#include "service/card_access.h"
#include "service/replies.h"

namespace oskel::service {

// /v1/hello after the gate: needs no consent and never touches the lock or the card.
[[nodiscard]] Early serveHello(std::string_view body);
// /v1/read after the gate: decoding and consent; with consent, the card work.
[[nodiscard]] Decision serveRead(const SystemOpener& open, std::string_view body);

// The card work of one /v1/read. Opens one card system and releases it exactly once before
// returning (never when opening failed).
[[nodiscard]] ReadAnswer readCard(const SystemOpener& open);
// The reply of a successful read: the five files in Base64, after which ID, Address, IDSig and
// AddrSig are zeroed. RRNCert, a public certificate, is left as it is.
[[nodiscard]] readResponse readReply(card::EIDFiles& files);

}  // namespace oskel::service
