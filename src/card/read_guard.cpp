#include "card/read_guard.h"

#include <algorithm>
#include <set>

#include "card/apdu.h"

namespace oskel::card {

namespace {

Bytes join(std::initializer_list<FID> fids) {
  Bytes out;
  for (FID fid : fids) out.insert(out.end(), fid.begin(), fid.end());
  return out;
}

// The files an identity read may select by identifier, and by path from the master file. Built
// once during start-up and only read afterwards. The signing certificate (50 39), the CA
// certificate (50 3A) and the certificate directory on its own are deliberately absent.
const std::set<Bytes> readFIDs{
    join({fidMF}),    join({fidIDDir}),   join({fidID}),    join({fidAddress}),
    join({fidIDSig}), join({fidAddrSig}), join({fidPKIDir}), join({fidRRNCert}),
};
const std::set<Bytes> readPaths{
    join({fidMF, fidIDDir, fidID}),    join({fidMF, fidIDDir, fidAddress}),
    join({fidMF, fidIDDir, fidIDSig}), join({fidMF, fidIDDir, fidAddrSig}),
    join({fidMF, fidPKIDir, fidRRNCert}),
};

constexpr std::uint8_t insSelect = 0xA4;
constexpr std::uint8_t insReadBinary = 0xB0;
constexpr std::uint8_t insGetResponse = 0xC0;

bool contains(const std::set<Bytes>& set, std::span<const std::uint8_t> data) {
  return set.contains(Bytes(data.begin(), data.end()));
}

}  // namespace

bool apduAllowed(std::span<const std::uint8_t> command) {
  if (command.size() < 4 || command[0] != 0x00) return false;
  switch (command[1]) {
    case insReadBinary:
    case insGetResponse:
      // CLA INS P1 P2 Le: the offset and length are the card's business.
      return command.size() == 5;
    case insSelect: {
      // CLA INS P1 P2 Lc data, with no trailing Le.
      if (command.size() < 5 || static_cast<std::size_t>(command[4]) != command.size() - 5) return false;
      const auto data = command.subspan(5);
      switch (command[2]) {
        case 0x00:  // by file identifier (ISO/IEC 7816-4: MF, DF or EF)
        case 0x02:  // EF under the current DF
          return data.size() == 2 && contains(readFIDs, data);
        case 0x04:  // by DF name
          return std::ranges::equal(data, appletAID);
        case 0x08:  // by path from the master file
          return contains(readPaths, data);
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

Result<Bytes> guardedCard::Transmit(std::span<const std::uint8_t> command) {
  if (!apduAllowed(command)) return fail(Code::refused_apdu);
  return t.Transmit(command);
}

}  // namespace oskel::card
