#pragma once
// The command layer every card feature stands on: ISO/IEC 7816-4 short APDUs (card/command.h)
// and their responses with the card's status words, response chaining with GET RESPONSE, file
// selection and whole transparent-file reads. Callers always hand these operations an allow-list
// wrapper, never a bare Session, so every command built here (GET RESPONSE and repeated READ
// BINARY included) passes the wrapper.

#include <array>
#include <cstdint>
#include <cstddef>
#include <span>

#include "card/command.h"
#include "reader/pcsc.h"

namespace oskel::card {

// A file identifier, high byte first.
using FID = std::array<std::uint8_t, 2>;

inline constexpr FID fidMF{0x3F, 0x00};       // master file
inline constexpr FID fidIDDir{0xDF, 0x01};    // identity directory
inline constexpr FID fidID{0x40, 0x31};       // identity file
inline constexpr FID fidAddress{0x40, 0x33};  // address file
inline constexpr FID fidIDSig{0x40, 0x32};    // identity signature file
inline constexpr FID fidAddrSig{0x40, 0x34};  // address signature file
inline constexpr FID fidPKIDir{0xDF, 0x00};   // certificate directory
inline constexpr FID fidRRNCert{0x50, 0x3C};  // RRN certificate file
inline constexpr FID fidSignCert{0x50, 0x39}; // signing certificate file
inline constexpr FID fidCACert{0x50, 0x3A};   // CA certificate file

// The application identifier of the card's applet.
inline constexpr std::array<std::uint8_t, 15> appletAID{
    0xA0, 0x00, 0x00, 0x00, 0x30, 0x29, 0x05, 0x70, 0x00, 0xAD, 0x13, 0x10, 0x01, 0x01, 0xFF};

// SELECT of the applet by name.
inline constexpr Command selectAppletCommand{claInterindustry, Ins::select, selectBy::name,
                                             selectNoData, appletAID};

// The status words (SW1*256+SW2) the service acts on: the card's, of ISO/IEC 7816-4, and the two
// that a PIN-pad reader answers in their place.
namespace sw {
inline constexpr std::uint16_t ok = 0x9000;
inline constexpr std::uint16_t wrongOffset = 0x6B00;    // offset beyond the end of the file
inline constexpr std::uint16_t fileNotFound = 0x6A82;
inline constexpr std::uint16_t noCurrentFile = 0x6986;  // command not allowed, no current EF
inline constexpr std::uint16_t pinBlocked = 0x6983;     // authentication method blocked
// Verification failed: 63 CX, X tries left.
inline constexpr std::uint16_t pinWrong = 0x63C0;
inline constexpr std::uint16_t pinWrongMask = 0xFFF0;
// SW1 values whose SW2 is a length.
inline constexpr std::uint8_t sw1MoreData = 0x61;  // SW2 bytes wait for GET RESPONSE
inline constexpr std::uint8_t sw1WrongLe = 0x6C;   // repeat with Le = SW2
// The reader's own answers to a PIN entry on its keypad (PC/SC part 10): no VERIFY reached the
// card.
inline constexpr std::uint16_t entryTimeout = 0x6400;    // nobody typed within the timeout
inline constexpr std::uint16_t entryCancelled = 0x6401;  // the holder pressed Cancel on the keypad
inline constexpr std::uint16_t entryLength = 0x6403;     // fewer or more digits than allowed

constexpr std::uint8_t sw1(std::uint16_t status) { return static_cast<std::uint8_t>(status >> 8); }
constexpr std::uint8_t sw2(std::uint16_t status) { return static_cast<std::uint8_t>(status); }
}  // namespace sw

// A response split into its data and its status word SW1*256+SW2.
struct Response {
  Bytes data;
  std::uint16_t sw = 0;

  bool ok() const { return sw == sw::ok; }
};

// Splits a response APDU; fewer than two bytes fail with "short response".
[[nodiscard]] Result<Response> splitResponse(std::span<const std::uint8_t> response);

// Sends `command` and follows at most 8 GET RESPONSE commands while SW1 is 61. The data of the
// chain is joined into a fresh buffer; the status word is the last one received.
[[nodiscard]] Result<Response> send(Transmitter& card, std::span<const std::uint8_t> command);
// send of `command`'s encoding.
[[nodiscard]] Result<Response> send(Transmitter& card, const Command& command);

// SELECT by file identifier with P1 `by` (a selectBy value) and no response data asked for; what
// data comes anyway is dropped.
[[nodiscard]] Result<std::uint16_t> selectFID(Transmitter& card, std::uint8_t by, FID fid);

// Makes the last file of `path` (a path from the master file, the master file not included)
// current: SELECT by path, falling back to the applet and SELECT by identifier of each file of the
// path in turn. "not_eid" when the card does not have the file.
[[nodiscard]] Status selectPath(Transmitter& card, std::span<const FID> path);

// selectPath of `file` inside `dir` (a child of the master file).
[[nodiscard]] Status selectIn(Transmitter& card, FID dir, FID file);

// selectPath of the directory `dir` (a child of the master file).
[[nodiscard]] Status selectDir(Transmitter& card, FID dir);

// selectIn with the identity directory: `file` is one of the identity files.
[[nodiscard]] Status selectInIdentityDir(Transmitter& card, FID file);

// Reads the current transparent file from offset 0 to its end (at most 4096 bytes collected
// before the end must show), in chunks of READ BINARY with Le FC.
[[nodiscard]] Result<Bytes> readBinary(Transmitter& card);

}  // namespace oskel::card
