#include "card/read_guard.h"

#include <algorithm>
#include <array>
#include <set>

#include "card/apdu.h"

namespace oskel::card {

namespace {

using Path = std::array<std::uint8_t, 6>;

constexpr Path path(FID dir, FID file) {
  return {fidMF[0], fidMF[1], dir[0], dir[1], file[0], file[1]};
}

// The files an identity read may select by identifier, and by path from the master file. Built
// once during start-up and only read afterwards. The signing certificate (50 39), the CA
// certificate (50 3A) and the certificate directory on its own are deliberately absent.
// Fixed-size keys: g++ 12 misreads the bounds of comparisons of variable-length keys in
// optimised builds (-Wstringop-overread).
const std::set<FID> readFIDs{
    fidMF, fidIDDir, fidID, fidAddress, fidIDSig, fidAddrSig, fidPKIDir, fidRRNCert,
};
const std::set<Path> readPaths{
    path(fidIDDir, fidID),      path(fidIDDir, fidAddress), path(fidIDDir, fidIDSig),
    path(fidIDDir, fidAddrSig), path(fidPKIDir, fidRRNCert),
};

constexpr std::uint8_t insSelect = 0xA4;
constexpr std::uint8_t insReadBinary = 0xB0;
constexpr std::uint8_t insGetResponse = 0xC0;

template <std::size_t N>
bool contains(const std::set<std::array<std::uint8_t, N>>& set, std::span<const std::uint8_t> data) {
  if (data.size() != N) return false;
  std::array<std::uint8_t, N> key;
  std::ranges::copy(data, key.begin());
  return set.contains(key);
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
          return contains(readFIDs, data);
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
