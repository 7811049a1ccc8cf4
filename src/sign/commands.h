#pragma once
// The fixed commands of signing, shared by the sign allow-list and the code that sends them.
// ISO/IEC 7816-4 short APDUs; the PIN-status command is the card's own (class 80).

#include <array>
#include <cstdint>

#include "card/apdu.h"

namespace oskel::sign {

// PIN-status: one data byte, the PIN tries left.
inline constexpr std::array<std::uint8_t, 5> pinStatusCommand{0x80, 0xEA, 0x00, 0x01, 0x01};

// MANAGE SECURITY ENVIRONMENT, SET for the digital-signature template (B6): 04, then tag 80
// with the algorithm reference 40 and tag 84 with the key reference 83.
inline constexpr std::array<std::uint8_t, 10> mseSetCommand{0x00, 0x22, 0x41, 0xB6, 0x05,
                                                             0x04, 0x80, 0x40, 0x84, 0x83};

// VERIFY of PIN reference 01; the 8-byte PIN block follows.
inline constexpr std::array<std::uint8_t, 5> verifyHeader{0x00, 0x20, 0x00, 0x01, 0x08};

// PERFORM SECURITY OPERATION, COMPUTE DIGITAL SIGNATURE (9E out, 9A in); the 48-byte digest
// follows, and no Le byte.
inline constexpr std::array<std::uint8_t, 5> signHeader{0x00, 0x2A, 0x9E, 0x9A, 0x30};
inline constexpr std::size_t digestSize = 0x30;

// SELECT by path of the certificate directory: 3F 00 DF 00.
inline constexpr std::array<std::uint8_t, 9> selectPKIDirCommand{
    0x00, 0xA4, 0x08, 0x0C, 0x04, card::fidMF[0], card::fidMF[1], card::fidPKIDir[0],
    card::fidPKIDir[1]};

// SELECT of the applet by name.
inline constexpr auto selectAppletCommand = [] {
  std::array<std::uint8_t, 5 + card::appletAID.size()> c{
      0x00, 0xA4, 0x04, 0x0C, static_cast<std::uint8_t>(card::appletAID.size())};
  for (std::size_t i = 0; i < card::appletAID.size(); ++i) c[5 + i] = card::appletAID[i];
  return c;
}();

}  // namespace oskel::sign
