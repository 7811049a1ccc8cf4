/*
 * Decides from the request body whether to answer at once or hand back card work, which later
 * reads the card and writes the reply. Files pass from the card system through the encoder into
 * the reply record. A failure to open or read skips the encoding and comes back as the answer's
 * error.
 */
#include "service/read_endpoint.h"

#include <utility>

#include "base/wipe.h"
#include "service/base64.h"
#include "service/decode.h"

namespace oskel::service {

Early serveHello(std::string_view body) {
  return decodeReadRequest(body) ? Early::hello : Early::badBody;
}

Decision serveRead(const SystemOpener& open, std::string_view body) {
  const auto req = decodeReadRequest(body);
  if (!req) return Early::badBody;
  if (!req->Consent) return Early::consent;
  // Only a reference to `open` is captured, so the opener must outlive the returned work.
  return CardWork([&open](http::Response& reply, const CardLock&) {
    writeAnswer(reply, readCard(open));
  });
}

ReadAnswer readCard(const SystemOpener& open) {
  readResponse reply;
  // The files are encoded and zeroed inside the operation, so before the system is released.
  const Status status = withSystem(open, [&reply](System& system) -> Status {
    OSKEL_ASSIGN_OR_RETURN(card::EIDFiles files, card::ReadFromReaders(system));
    reply = readReply(files);
    return {};
  });
  // The partly built record is dropped here; only the error goes on.
  if (!status) return std::unexpected(status.error());
  return reply;
}

readResponse readReply(card::EIDFiles& files) {
  readResponse reply{.ID = b64<WipedString>(files.ID),
                     .Address = b64<WipedString>(files.Address),
                     .IDSig = b64<WipedString>(files.IDSig),
                     .AddrSig = b64<WipedString>(files.AddrSig),
                     .RRNCert = b64(files.RRNCert)};
  for (Bytes* personal : {&files.ID, &files.Address, &files.IDSig, &files.AddrSig}) wipe(*personal);
  return reply;
}

}  // namespace oskel::service
