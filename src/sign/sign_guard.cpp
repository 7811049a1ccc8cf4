#include "sign/sign_guard.h"

#include <initializer_list>
#include <vector>

#include "card/apdu.h"
#include "card/guard.h"
#include "sign/signature.h"

namespace oskel::sign {

namespace {

using card::Body;
using card::FID;

Bytes fids(std::initializer_list<FID> list) {
  Bytes out;
  for (FID fid : list) out.insert(out.end(), fid.begin(), fid.end());
  return out;
}

// The files signing may select, by identifier and by path from the master file. The master file
// itself is not selectable by identifier.
const std::vector<Bytes> signFIDs{fids({card::fidPKIDir}), fids({card::fidSignCert}),
                                  fids({card::fidCACert})};
const std::vector<Bytes> signPaths{
    fids({card::fidMF, card::fidPKIDir}),
    fids({card::fidMF, card::fidPKIDir, card::fidSignCert}),
    fids({card::fidMF, card::fidPKIDir, card::fidCACert}),
};

// The data of a fixed command: what follows its Lc.
template <std::size_t N>
Bytes dataOf(const std::array<std::uint8_t, N>& command) {
  return Bytes(command.begin() + 5, command.end());
}

// Built during static initialisation, before any request thread exists, and only read afterwards.
// SELECT leaves P2 to the caller.
const card::Rule signRules[] = {
    {0x80, 0xEA, 0x00, 0x01, Body::leOf(pinStatusCommand[4])},  // PIN status
    {0x00, 0x20, 0x00, 0x01, Body::dataOfLength(pinBlockSize)},  // VERIFY, any PIN block
    {0x00, 0x22, 0x41, 0xB6, Body::dataOneOf({dataOf(mseSetCommand)})},
    {0x00, 0x2A, 0x9E, 0x9A, Body::dataOfLength(digestSize)},  // COMPUTE DIGITAL SIGNATURE
    {0x00, 0xA4, 0x00, {}, Body::dataOneOf(signFIDs)},         // SELECT by identifier
    {0x00, 0xA4, 0x02, {}, Body::dataOneOf(signFIDs)},         // by identifier, child of the DF
    {0x00, 0xA4, 0x04, {}, Body::dataOneOf({Bytes(card::appletAID.begin(), card::appletAID.end())})},
    {0x00, 0xA4, 0x08, {}, Body::dataOneOf(signPaths)},  // SELECT by path from the master file
    // READ BINARY of the current file, any offset and length.
    {0x00, 0xB0, {}, {}, Body::anyLe(), card::kShortFileID},
    {0x00, 0xC0, {}, {}, Body::anyLe()},                 // GET RESPONSE
};

}  // namespace

bool signAPDUAllowed(std::span<const std::uint8_t> command) {
  return card::matchesAny(signRules, command);
}

}  // namespace oskel::sign
