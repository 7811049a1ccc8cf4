#include "card/eid.h"

#include "card/guard.h"
#include "card/read_guard.h"
#include "card/readers.h"

namespace oskel::card {

Result<EIDFiles> ReadEID(Transmitter& card) {
  Guard guarded(card, readAPDUAllowed);
  EIDFiles files;
  OSKEL_TRY(selectInIdentityDir(guarded, fidID));
  OSKEL_ASSIGN_OR_RETURN(files.ID, readBinary(guarded));
  OSKEL_TRY(selectInIdentityDir(guarded, fidAddress));
  OSKEL_ASSIGN_OR_RETURN(files.Address, readBinary(guarded));
  // Checked only now, so that a failing address file is reported for what it is.
  if (files.ID.empty()) return fail(Code::not_eid);
  files.IDSig = readOptional(guarded, fidIDDir, fidIDSig);
  files.AddrSig = readOptional(guarded, fidIDDir, fidAddrSig);
  files.RRNCert = readOptional(guarded, fidPKIDir, fidRRNCert);
  return files;
}

Bytes readOptional(Transmitter& card, FID dir, FID file) {
  // Whatever goes wrong here, a card pulled out included, the required files already stand.
  if (!selectIn(card, dir, file)) return {};
  return readBinary(card).value_or(Bytes{});
}

Result<EIDFiles> ReadFromReaders(System& system) {
  EIDFiles files;
  // Whatever fails on one card, the next reader may hold the identity card; a card that was
  // connected and did not read makes the outcome "not_eid".
  const Status status = forEachCard(
      system,
      [&files](Session& session) -> Status {
        auto read = ReadEID(session);
        if (!read) return fail(Code::not_eid);
        files = std::move(*read);
        return {};
      },
      [](const Error&) { return true; });
  if (!status) return std::unexpected(status.error());
  return files;
}

}  // namespace oskel::card
