#include "sign/sign_guard.h"

#include <utility>
#include <vector>

#include "card/apdu.h"
#include "card/guard.h"
#include "sign/signature.h"

namespace oskel::sign {

namespace {

using card::Body;
using card::fids;
using card::Rule;

// The commands of signing: the PIN status, VERIFY with any PIN block, the one MSE SET and the
// signature of any digest; and the files signing may select, by identifier and by path from the
// master file, with SELECT of the applet, READ BINARY and GET RESPONSE (fileRules). The master
// file itself is not selectable by identifier.
// Built during static initialisation, before any request thread exists, and only read afterwards.
const std::vector<Rule> signRules = [] {
  std::vector<Rule> rules{
      Rule::exactly(pinStatusCommand),
      Rule::header(verifyPin, Body::dataOfLength(pinBlockSize)),
      Rule::exactly(mseSetCommand),
      Rule::header(computeSignature, Body::dataOfLength(digestSize)),
  };
  for (Rule& r : card::fileRules(
           {fids({card::fidPKIDir}), fids({card::fidSignCert}), fids({card::fidCACert})},
           {
               fids({card::fidMF, card::fidPKIDir}),
               fids({card::fidMF, card::fidPKIDir, card::fidSignCert}),
               fids({card::fidMF, card::fidPKIDir, card::fidCACert}),
           })) {
    rules.push_back(std::move(r));
  }
  return rules;
}();

}  // namespace

bool signAPDUAllowed(std::span<const std::uint8_t> command) {
  return card::matchesAny(signRules, command);
}

}  // namespace oskel::sign
