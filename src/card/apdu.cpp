#include "card/apdu.h"

#include <cstdio>
#include <string>

namespace oskel::card {

namespace {

// ISO/IEC 7816-4 status words the command layer acts on.
constexpr std::uint16_t swOK = 0x9000;
constexpr std::uint16_t swWrongOffset = 0x6B00;    // offset beyond the end of the file
constexpr std::uint16_t swFileNotFound = 0x6A82;
constexpr std::uint16_t swNoCurrentFile = 0x6986;  // command not allowed, no current EF
constexpr std::uint8_t sw1MoreData = 0x61;         // SW2 bytes wait for GET RESPONSE
constexpr std::uint8_t sw1WrongLe = 0x6C;          // repeat with Le = SW2

constexpr int maxGetResponse = 8;
// A chunk is asked for once with Le FC and repeated at most this many times on 6C xx.
constexpr int maxWrongLeRepeats = 3;
constexpr std::uint8_t chunkLe = 0xFC;
// Identity files are small; a file that has not ended by here is not one of them.
constexpr std::size_t maxFileSize = 4096;

constexpr std::uint8_t sw1(std::uint16_t status) { return static_cast<std::uint8_t>(status >> 8); }
constexpr std::uint8_t sw2(std::uint16_t status) { return static_cast<std::uint8_t>(status); }

// SELECT by path from the master file: 00 A4 08 0C 06 3F 00 D1 D2 F1 F2.
Bytes selectPathCommand(FID dir, FID file) {
  return {0x00, 0xA4, 0x08, 0x0C, 0x06, fidMF[0], fidMF[1], dir[0], dir[1], file[0], file[1]};
}

// SELECT of the applet by name: 00 A4 04 0C 0F and the AID.
Bytes selectAppletCommand() {
  Bytes command{0x00, 0xA4, 0x04, 0x0C, static_cast<std::uint8_t>(appletAID.size())};
  command.insert(command.end(), appletAID.begin(), appletAID.end());
  return command;
}

Error readStatusError(std::uint16_t status) {
  char text[32];
  std::snprintf(text, sizeof text, "read binary status %04X", static_cast<unsigned>(status));
  return Error::other(text);
}

}  // namespace

Result<Response> sw(std::span<const std::uint8_t> response) {
  if (response.size() < 2) return fail("short response");
  const auto n = response.size();
  return Response{Bytes(response.begin(), response.end() - 2),
                  static_cast<std::uint16_t>(response[n - 2] << 8 | response[n - 1])};
}

Result<Response> send(Transmitter& card, std::span<const std::uint8_t> command) {
  OSKEL_ASSIGN_OR_RETURN(Bytes raw, card.Transmit(command));
  OSKEL_ASSIGN_OR_RETURN(Response result, sw(raw));
  for (int n = 0; n < maxGetResponse && sw1(result.sw) == sw1MoreData; ++n) {
    const Bytes getResponse{0x00, 0xC0, 0x00, 0x00, sw2(result.sw)};
    OSKEL_ASSIGN_OR_RETURN(Bytes more, card.Transmit(getResponse));
    OSKEL_ASSIGN_OR_RETURN(Response next, sw(more));
    result.data.insert(result.data.end(), next.data.begin(), next.data.end());
    result.sw = next.sw;
  }
  return result;
}

Result<std::uint16_t> selectFID(Transmitter& card, std::uint8_t p1, FID fid) {
  const Bytes command{0x00, 0xA4, p1, 0x0C, 0x02, fid[0], fid[1]};
  OSKEL_ASSIGN_OR_RETURN(Response response, send(card, command));
  return response.sw;
}

Status selectIn(Transmitter& card, FID dir, FID file) {
  OSKEL_ASSIGN_OR_RETURN(Response byPath, send(card, selectPathCommand(dir, file)));
  if (byPath.sw == swOK) return {};

  // Some cards only resolve the path once their applet is selected. The applet SELECT's own
  // status says nothing useful; the two selections by identifier decide.
  OSKEL_TRY(send(card, selectAppletCommand()));
  for (FID fid : {dir, file}) {
    OSKEL_ASSIGN_OR_RETURN(std::uint16_t status, selectFID(card, 0x02, fid));
    if (status != swOK) return fail(Code::not_eid);
  }
  return {};
}

Status selectFile(Transmitter& card, FID file) { return selectIn(card, fidIDDir, file); }

Result<Bytes> readBinary(Transmitter& card) {
  Bytes collected;
  for (;;) {
    if (collected.size() >= maxFileSize) return fail("file too large");

    const auto offset = static_cast<std::uint16_t>(collected.size());
    std::uint8_t le = chunkLe;
    Response chunk;
    for (int attempt = 0;; ++attempt) {
      // P1 P2 is the offset, high byte first; it stays below 4096, so P1 never has bit 8 set.
      const Bytes command{0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                          static_cast<std::uint8_t>(offset), le};
      OSKEL_ASSIGN_OR_RETURN(chunk, send(card, command));
      if (sw1(chunk.sw) != sw1WrongLe || sw2(chunk.sw) == 0) break;
      if (attempt == maxWrongLeRepeats) {
        // The card keeps asking for another length: give up on the chunk.
        chunk = Response{};
        break;
      }
      le = sw2(chunk.sw);
    }

    switch (chunk.sw) {
      case swOK:
        if (chunk.data.size() > le) return fail("card sent more than asked");
        collected.insert(collected.end(), chunk.data.begin(), chunk.data.end());
        if (chunk.data.size() < le) return collected;
        break;
      case swWrongOffset:
        if (collected.empty()) return fail(Code::not_eid);
        return collected;
      case swFileNotFound:
      case swNoCurrentFile:
        return fail(Code::not_eid);
      default:
        return std::unexpected(readStatusError(chunk.sw));
    }
  }
}

}  // namespace oskel::card
