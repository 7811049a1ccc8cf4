#pragma once
// Test-only helpers of the signing tests: the commands of signing written out, the certificate
// files and a card that serves a file.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "scripted_card.h"

namespace oskel::test {

// The commands of signing as the card sees them, written out byte by byte on purpose: the tests
// hold the code's commands against these, never against the code's own constants.
namespace signCommands {
inline constexpr const char* selectSignCertPath = "00 A4 08 0C 06 3F 00 DF 00 50 39";
inline constexpr const char* selectCACertPath = "00 A4 08 0C 06 3F 00 DF 00 50 3A";
inline constexpr const char* selectDF00Path = "00 A4 08 0C 04 3F 00 DF 00";
inline constexpr const char* selectDF00FID = "00 A4 02 0C 02 DF 00";
inline constexpr const char* selectApplet =
    "00 A4 04 0C 0F A0 00 00 00 30 29 05 70 00 AD 13 10 01 01 FF";
inline constexpr const char* mseSet = "00 22 41 B6 05 04 80 40 84 83";
}  // namespace signCommands

// A file made by tests/fixtures/make_certs.py.
inline Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(OSKEL_FIXTURES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing fixture " << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Scripts the READ BINARY commands that read `file` whole: chunks of 252 bytes, and 6B 00 at
// the end offset when the file fills its last chunk exactly.
inline void expectRead(test::ScriptedCard& card, const Bytes& file) {
  constexpr std::size_t chunk = 0xFC;
  std::size_t offset = 0;
  for (;;) {
    const Bytes command{0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                        static_cast<std::uint8_t>(offset), chunk};
    const std::size_t n = std::min(chunk, file.size() - offset);
    if (offset == file.size() && n == 0 && offset > 0) {
      card.expect(command, test::hex("6B 00"));
      return;
    }
    Bytes answer(file.begin() + static_cast<std::ptrdiff_t>(offset),
                 file.begin() + static_cast<std::ptrdiff_t>(offset + n));
    answer.push_back(0x90);
    answer.push_back(0x00);
    card.expect(command, answer);
    offset += n;
    if (n < chunk) return;
  }
}

}  // namespace oskel::test
