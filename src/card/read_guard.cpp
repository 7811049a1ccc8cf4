#include "card/read_guard.h"

#include <initializer_list>
#include <vector>

#include "card/apdu.h"
#include "card/guard.h"

namespace oskel::card {

namespace {

Bytes fids(std::initializer_list<FID> list) {
  Bytes out;
  for (FID fid : list) out.insert(out.end(), fid.begin(), fid.end());
  return out;
}

// The files an identity read may select by identifier, and by path from the master file. The
// signing certificate (50 39), the CA certificate (50 3A) and the certificate directory on its own
// are deliberately absent.
const std::vector<Bytes> readFIDs{
    fids({fidMF}),     fids({fidIDDir}),   fids({fidID}),     fids({fidAddress}),
    fids({fidIDSig}),  fids({fidAddrSig}), fids({fidPKIDir}), fids({fidRRNCert}),
};
const std::vector<Bytes> readPaths{
    fids({fidMF, fidIDDir, fidID}),      fids({fidMF, fidIDDir, fidAddress}),
    fids({fidMF, fidIDDir, fidIDSig}),   fids({fidMF, fidIDDir, fidAddrSig}),
    fids({fidMF, fidPKIDir, fidRRNCert}),
};

// Built during static initialisation, before any request thread exists, and only read afterwards.
// SELECT leaves P2 to the caller.
const Rule readRules[] = {
    {0x00, 0xA4, 0x00, {}, Body::dataOneOf(readFIDs)},   // SELECT by identifier (MF, DF or EF)
    {0x00, 0xA4, 0x02, {}, Body::dataOneOf(readFIDs)},   // SELECT of an EF under the current DF
    {0x00, 0xA4, 0x04, {}, Body::dataOneOf({Bytes(appletAID.begin(), appletAID.end())})},
    {0x00, 0xA4, 0x08, {}, Body::dataOneOf(readPaths)},  // SELECT by path from the master file
    // READ BINARY of the current file: offset and length are the card's business.
    {0x00, 0xB0, {}, {}, Body::anyLe(), kShortFileID},
    {0x00, 0xC0, {}, {}, Body::anyLe()},  // GET RESPONSE
};

}  // namespace

bool apduAllowed(std::span<const std::uint8_t> command) { return matchesAny(readRules, command); }

}  // namespace oskel::card
