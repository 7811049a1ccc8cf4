#include "card/read_guard.h"

#include <vector>

#include "card/apdu.h"
#include "card/guard.h"

namespace oskel::card {

namespace {

// The files an identity read may select by identifier, and by path from the master file, with
// SELECT of the applet, READ BINARY and GET RESPONSE (fileRules). The signing certificate (50 39),
// the CA certificate (50 3A) and the certificate directory on its own are deliberately absent.
// Built during static initialisation, before any request thread exists, and only read afterwards.
const std::vector<Rule> readRules = fileRules(
    {
        fids({fidMF}),     fids({fidIDDir}),   fids({fidID}),     fids({fidAddress}),
        fids({fidIDSig}),  fids({fidAddrSig}), fids({fidPKIDir}), fids({fidRRNCert}),
    },
    {
        fids({fidMF, fidIDDir, fidID}),      fids({fidMF, fidIDDir, fidAddress}),
        fids({fidMF, fidIDDir, fidIDSig}),   fids({fidMF, fidIDDir, fidAddrSig}),
        fids({fidMF, fidPKIDir, fidRRNCert}),
    });

}  // namespace

bool readAPDUAllowed(std::span<const std::uint8_t> command) {
  return matchesAny(readRules, command);
}

}  // namespace oskel::card
