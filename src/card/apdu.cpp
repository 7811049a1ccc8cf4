#include "card/apdu.h"

#include <cstdio>
#include <string>

namespace oskel::card {

namespace {

using sw::sw1;
using sw::sw2;

constexpr int maxGetResponse = 8;
// A chunk is asked for once with Le FC and repeated at most this many times on 6C xx.
constexpr int maxWrongLeRepeats = 3;
constexpr std::uint8_t chunkLe = 0xFC;
// Identity files are small; a file that has not ended by here is not one of them.
constexpr std::size_t maxFileSize = 4096;

// The data of SELECT by path from the master file: 3F 00 and the path.
Bytes pathFromMF(std::span<const FID> path) {
  Bytes data(fidMF.begin(), fidMF.end());
  for (FID fid : path) data.insert(data.end(), fid.begin(), fid.end());
  return data;
}

Error readStatusError(std::uint16_t status) {
  char text[32];
  std::snprintf(text, sizeof text, "read binary status %04X", static_cast<unsigned>(status));
  return Error::other(text);
}

}  // namespace

Result<Response> splitResponse(std::span<const std::uint8_t> response) {
  if (response.size() < 2) return fail("short response");
  const auto n = response.size();
  return Response{Bytes(response.begin(), response.end() - 2),
                  static_cast<std::uint16_t>(response[n - 2] << 8 | response[n - 1])};
}

Result<Response> send(Transmitter& card, std::span<const std::uint8_t> command) {
  OSKEL_ASSIGN_OR_RETURN(Bytes raw, card.Transmit(command));
  OSKEL_ASSIGN_OR_RETURN(Response result, splitResponse(raw));
  for (int n = 0; n < maxGetResponse && sw1(result.sw) == sw::sw1MoreData; ++n) {
    const Command getResponse{claInterindustry, Ins::getResponse, 0x00, 0x00, {}, sw2(result.sw)};
    OSKEL_ASSIGN_OR_RETURN(Bytes more, card.Transmit(getResponse.encode()));
    OSKEL_ASSIGN_OR_RETURN(Response next, splitResponse(more));
    result.data.insert(result.data.end(), next.data.begin(), next.data.end());
    result.sw = next.sw;
  }
  return result;
}

Result<Response> send(Transmitter& card, const Command& command) {
  return send(card, command.encode());
}

Result<std::uint16_t> selectFID(Transmitter& card, std::uint8_t by, FID fid) {
  OSKEL_ASSIGN_OR_RETURN(Response response,
                         send(card, Command{claInterindustry, Ins::select, by, selectNoData, fid}));
  return response.sw;
}

Status selectPath(Transmitter& card, std::span<const FID> path) {
  const Bytes fromMF = pathFromMF(path);
  const Command selectByPath{claInterindustry, Ins::select, selectBy::pathFromMF, selectNoData,
                             fromMF};
  OSKEL_ASSIGN_OR_RETURN(Response byPath, send(card, selectByPath));
  if (byPath.ok()) return {};

  // Some cards only resolve the path once their applet is selected. The applet SELECT's own
  // status says nothing useful; the selections by identifier decide.
  OSKEL_TRY(send(card, selectAppletCommand));
  for (FID fid : path) {
    OSKEL_ASSIGN_OR_RETURN(std::uint16_t status, selectFID(card, selectBy::childEF, fid));
    if (status != sw::ok) return fail(Code::not_eid);
  }
  return {};
}

Status selectIn(Transmitter& card, FID dir, FID file) {
  const FID path[] = {dir, file};
  return selectPath(card, path);
}

Status selectDir(Transmitter& card, FID dir) { return selectPath(card, std::span(&dir, 1)); }

Status selectInIdentityDir(Transmitter& card, FID file) { return selectIn(card, fidIDDir, file); }

Result<Bytes> readBinary(Transmitter& card) {
  Bytes collected;
  for (;;) {
    if (collected.size() >= maxFileSize) return fail("file too large");

    const auto offset = static_cast<std::uint16_t>(collected.size());
    std::uint8_t le = chunkLe;
    Response chunk;
    for (int attempt = 0;; ++attempt) {
      // P1 P2 is the offset, high byte first; it stays below 4096, so P1 never has bit 8 set.
      const Command read{claInterindustry, Ins::readBinary, static_cast<std::uint8_t>(offset >> 8),
                         static_cast<std::uint8_t>(offset), {}, le};
      OSKEL_ASSIGN_OR_RETURN(chunk, send(card, read));
      if (sw1(chunk.sw) != sw::sw1WrongLe || sw2(chunk.sw) == 0) break;
      if (attempt == maxWrongLeRepeats) {
        // The card keeps asking for another length: give up on the chunk.
        chunk = Response{};
        break;
      }
      le = sw2(chunk.sw);
    }

    switch (chunk.sw) {
      case sw::ok:
        if (chunk.data.size() > le) return fail("card sent more than asked");
        collected.insert(collected.end(), chunk.data.begin(), chunk.data.end());
        if (chunk.data.size() < le) return collected;
        break;
      case sw::wrongOffset:
        if (collected.empty()) return fail(Code::not_eid);
        return collected;
      case sw::fileNotFound:
      case sw::noCurrentFile:
        return fail(Code::not_eid);
      default:
        return std::unexpected(readStatusError(chunk.sw));
    }
  }
}

}  // namespace oskel::card
