#include "sign/sign.h"

#include <algorithm>
#include <initializer_list>
#include <set>

#include "sign/commands.h"

namespace oskel::sign {

namespace {

using card::FID;

// The files signing may select, by identifier and by path from the master file. Built during
// static initialisation, before any request thread exists, and only read afterwards. The master
// file itself is not selectable by identifier.
const std::set<FID> signFIDs{card::fidPKIDir, card::fidSignCert, card::fidCACert};

Bytes path(std::initializer_list<FID> fids) {
  Bytes out;
  for (FID fid : fids) out.insert(out.end(), fid.begin(), fid.end());
  return out;
}

// Orders by length, then byte by byte. A plain loop: g++ 12 misreads the bounds of the library's
// vector comparison in optimised builds (-Wstringop-overread).
struct ShortestFirst {
  bool operator()(const Bytes& a, const Bytes& b) const {
    if (a.size() != b.size()) return a.size() < b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i] != b[i]) return a[i] < b[i];
    return false;
  }
};

const std::set<Bytes, ShortestFirst> signPaths{
    path({card::fidMF, card::fidPKIDir}),
    path({card::fidMF, card::fidPKIDir, card::fidSignCert}),
    path({card::fidMF, card::fidPKIDir, card::fidCACert}),
};

bool equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

bool selectAllowed(std::span<const std::uint8_t> c) {
  // Lc must account for every byte after the header: no Le byte may follow the data.
  if (c.size() < 5 || c[4] != c.size() - 5) return false;
  const auto data = c.subspan(5);
  switch (c[2]) {
    case 0x00:  // by file identifier
    case 0x02:  // by file identifier, child of the current directory
      return data.size() == 2 && signFIDs.contains(FID{data[0], data[1]});
    case 0x04:  // by name
      return equals(data, card::appletAID);
    case 0x08:  // by path from the master file
      return signPaths.contains(Bytes(data.begin(), data.end()));
    default:
      return false;
  }
}

}  // namespace

bool signAPDUAllowed(std::span<const std::uint8_t> c) {
  if (c.size() < 4) return false;
  if (c[0] == 0x80) return equals(c, pinStatusCommand);
  if (c[0] != 0x00) return false;
  switch (c[1]) {
    case 0x20:  // VERIFY of PIN reference 01 with an 8-byte PIN block
      return c.size() == 13 && c[2] == 0x00 && c[3] == 0x01 && c[4] == 0x08;
    case 0x22:  // MANAGE SECURITY ENVIRONMENT
      return equals(c, mseSetCommand);
    case 0x2A:  // PERFORM SECURITY OPERATION, COMPUTE DIGITAL SIGNATURE over a 48-byte digest
      return c.size() == 53 && c[2] == 0x9E && c[3] == 0x9A && c[4] == 0x30;
    case 0xA4:
      return selectAllowed(c);
    case 0xB0:  // READ BINARY, any offset and length
    case 0xC0:  // GET RESPONSE
      return c.size() == 5;
    default:
      return false;
  }
}

Result<Bytes> signGuard::Transmit(std::span<const std::uint8_t> command) {
  if (!signAPDUAllowed(command)) return fail(Code::refused_apdu);
  return t.Transmit(command);
}

}  // namespace oskel::sign
