/*
 * Answers the hello and the card read, decoding the body first so that an undecodable one gets 400
 * before anything else happens. A read then passes consent, the lock and the card in that order,
 * and stops at the first that fails.
 */
#include "http/read_endpoint.h"

#include <utility>

#include "base/wipe.h"
#include "http/base64.h"
#include "http/decode.h"
#include "http/pin_hook.h"

namespace oskel::http {

void serveHello(Response& w, std::string_view body) {
  if (!decodeReadRequest(body)) return refuse(w, 400);
  writeReply(w, {.OK = true, .Sign = signAvailable()});
}

void serveRead(CardAccess& card, Response& w, std::string_view body) {
  const auto req = decodeReadRequest(body);
  if (!req) return refuse(w, 400);
  if (!req->Consent) return writeReply(w, readResponse{.Code = std::string(kConsent)});
  auto hold = card.tryHold();
  if (!hold) return writeReply(w, readResponse{.Code = std::string(kBusy)});
  writeReply(w, readCard(card));
  // Left in the local `hold`, the lock would be released on return, while `w` still carries the
  // holder's files.
  w.hold = std::move(*hold);  // released once the connection has written and dropped the reply
}

readResponse readCard(CardAccess& card) {
  readResponse reply;
  // The files are encoded and zeroed inside the operation, so before the system is released.
  const Status status = card.withSystem([&reply](System& system) -> Status {
    OSKEL_ASSIGN_OR_RETURN(card::EIDFiles files, card::ReadFromReaders(system));
    reply = readReply(files);
    return {};
  });
  // An error leaves OK false and sends just a code, such as no_card, or card_error for one without
  // a code of its own.
  if (!status) return {.Code = readCode(status.error())};
  return reply;
}

readResponse readReply(card::EIDFiles& files) {
  readResponse reply{.OK = true,
                     .ID = b64<WipedString>(files.ID),
                     .Address = b64<WipedString>(files.Address),
                     .IDSig = b64<WipedString>(files.IDSig),
                     .AddrSig = b64<WipedString>(files.AddrSig),
                     .RRNCert = b64(files.RRNCert)};
  // Wiping has to follow the encoding above, which reads these same buffers.
  for (Bytes* personal : {&files.ID, &files.Address, &files.IDSig, &files.AddrSig}) wipe(*personal);
  return reply;
}

}  // namespace oskel::http
