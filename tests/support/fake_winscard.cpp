/*
 * Defines the SCard* functions with C linkage over one shared FakeWinscard, so the linker binds
 * the code under test to them. Each call first logs itself in `calls`, marking a handle that is
 * not the one handed out, and then answers with its scripted status or with success. Where a
 * status is scripted, a failure leaves the caller's outputs and the open counts untouched. State
 * carries over between calls until the fixture resets it.
 */
#include "fake_winscard.h"

#include <algorithm>
#include <cstring>

namespace oskel::test {

FakeWinscard& fakeWinscard() {
  static FakeWinscard fake;
  return fake;
}

namespace {

constexpr SCARDCONTEXT kContext = 0x7000000011LL;  // wider than 32 bits on purpose
// Cut to 32 bits this would be 0x22, which no longer equals kCard, so the call is logged as bad.
constexpr SCARDHANDLE kCard = 0x7000000022LL;

// Widens from unsigned: with a 64-bit LONG, 0x80100069 stays positive instead of being
// sign-extended.
LONG status(std::uint32_t value) { return static_cast<LONG>(value); }

}  // namespace
}  // namespace oskel::test

using oskel::test::fakeWinscard;
using oskel::test::kCard;
using oskel::test::kContext;
using oskel::test::status;

extern "C" {

LONG SCardEstablishContext(DWORD dwScope, LPCVOID pvReserved1, LPCVOID pvReserved2,
                           LPSCARDCONTEXT phContext) {
  auto& f = fakeWinscard();
  f.calls.push_back("SCardEstablishContext(" + std::to_string(dwScope) + ", " +
                    (pvReserved1 == nullptr && pvReserved2 == nullptr ? "null" : "set") + ")");
  if (f.establish != 0) return status(f.establish);
  *phContext = kContext;
  // Counted only on success, so a test that ends at 0 has released every context it got.
  ++f.openContexts;
  return SCARD_S_SUCCESS;
}

LONG SCardReleaseContext(SCARDCONTEXT hContext) {
  auto& f = fakeWinscard();
  f.calls.push_back(hContext == kContext ? "SCardReleaseContext" : "SCardReleaseContext(bad)");
  // Drops even for a bad handle, so a release too many shows as a negative count.
  --f.openContexts;
  return SCARD_S_SUCCESS;
}

LONG SCardListReaders(SCARDCONTEXT hContext, LPCSTR mszGroups, LPSTR mszReaders,
                      LPDWORD pcchReaders) {
  auto& f = fakeWinscard();
  // A null buffer asks for the length only; the listing with a buffer has its own scripted status,
  // so either step can fail alone.
  bool first = mszReaders == nullptr;
  f.calls.push_back(std::string("SCardListReaders(") + (first ? "null" : "buffer") + ", " +
                    std::to_string(*pcchReaders) + (mszGroups ? ", groups" : "") +
                    (hContext == kContext ? "" : ", bad context") + ")");
  if (first) {
    if (f.listFirst != 0) return status(f.listFirst);
    *pcchReaders = static_cast<DWORD>(f.readers.size());
    return SCARD_S_SUCCESS;
  }
  if (f.listSecond != 0) return status(f.listSecond);
  // Counts the zero bytes too: "Reader A" with its two terminators needs 10, and an offer of 9 is
  // refused.
  if (*pcchReaders < f.readers.size()) return SCARD_E_INSUFFICIENT_BUFFER;
  std::memcpy(mszReaders, f.readers.data(), f.readers.size());
  *pcchReaders = f.secondLength.value_or(static_cast<DWORD>(f.readers.size()));
  return SCARD_S_SUCCESS;
}

LONG SCardConnect(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode,
                  DWORD dwPreferredProtocols, LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol) {
  auto& f = fakeWinscard();
  f.calls.push_back("SCardConnect(" + std::string(szReader) + ", " + std::to_string(dwShareMode) +
                    ", " + std::to_string(dwPreferredProtocols) +
                    (hContext == kContext ? "" : ", bad context") + ")");
  if (f.connect != 0) return status(f.connect);
  *phCard = kCard;
  *pdwActiveProtocol = f.activeProtocol;
  ++f.openCards;
  return SCARD_S_SUCCESS;
}

LONG SCardBeginTransaction(SCARDHANDLE hCard) {
  auto& f = fakeWinscard();
  f.calls.push_back(hCard == kCard ? "SCardBeginTransaction" : "SCardBeginTransaction(bad)");
  // Logged even when it fails, so a test can check which calls follow a failed begin.
  return status(f.begin);
}

LONG SCardEndTransaction(SCARDHANDLE hCard, DWORD dwDisposition) {
  auto& f = fakeWinscard();
  f.calls.push_back("SCardEndTransaction(" + std::to_string(dwDisposition) +
                    (hCard == kCard ? "" : ", bad") + ")");
  return SCARD_S_SUCCESS;
}

LONG SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition) {
  auto& f = fakeWinscard();
  f.calls.push_back("SCardDisconnect(" + std::to_string(dwDisposition) +
                    (hCard == kCard ? "" : ", bad") + ")");
  // Matches the increment in SCardConnect; the disposition is only logged.
  --f.openCards;
  return SCARD_S_SUCCESS;
}

LONG SCardTransmit(SCARDHANDLE hCard, const SCARD_IO_REQUEST* pioSendPci, LPCBYTE pbSendBuffer,
                   DWORD cbSendLength, SCARD_IO_REQUEST* pioRecvPci, LPBYTE pbRecvBuffer,
                   LPDWORD pcbRecvLength) {
  auto& f = fakeWinscard();
  f.calls.push_back(hCard == kCard ? "SCardTransmit" : "SCardTransmit(bad)");
  f.sendPci = *pioSendPci;
  f.recvPciNull = pioRecvPci == nullptr;
  // Read now, because a successful answer overwrites this in-out length with the response's size.
  f.offeredLength = *pcbRecvLength;
  f.command.assign(pbSendBuffer, pbSendBuffer + cbSendLength);
  // The request is recorded before this point, so a scripted failure still shows what was sent.
  if (f.transmit != 0) return status(f.transmit);
  if (f.response.size() > *pcbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(f.response.begin(), f.response.end(), pbRecvBuffer);
  *pcbRecvLength = static_cast<DWORD>(f.response.size());
  return SCARD_S_SUCCESS;
}

LONG SCardControl(SCARDHANDLE hCard, DWORD dwControlCode, LPCVOID pbSendBuffer, DWORD cbSendLength,
                  LPVOID pbRecvBuffer, DWORD cbRecvLength, LPDWORD lpBytesReturned) {
  auto& f = fakeWinscard();
  f.calls.push_back(hCard == kCard ? "SCardControl" : "SCardControl(bad)");
  f.controlCode = dwControlCode;
  const auto* in = static_cast<const std::uint8_t*>(pbSendBuffer);
  f.controlInput.assign(in, in + cbSendLength);
  f.controlOffered = cbRecvLength;
  if (f.control != 0) return status(f.control);
  // Shares `response` with SCardTransmit; an oversized one is refused whole, never cut short.
  if (f.response.size() > cbRecvLength) return SCARD_E_INSUFFICIENT_BUFFER;
  std::copy(f.response.begin(), f.response.end(), static_cast<std::uint8_t*>(pbRecvBuffer));
  *lpBytesReturned = static_cast<DWORD>(f.response.size());
  return SCARD_S_SUCCESS;
}

LONG SCardStatus(SCARDHANDLE hCard, LPSTR, LPDWORD, LPDWORD pdwState, LPDWORD pdwProtocol,
                 LPBYTE, LPDWORD) {
  auto& f = fakeWinscard();
  f.calls.push_back(hCard == kCard ? "SCardStatus" : "SCardStatus(bad)");
  // The unnamed parameters, reader name and ATR among them, are left unwritten; the protocol is
  // the one SCardConnect reports.
  if (f.cardStatus != 0) return status(f.cardStatus);
  *pdwState = f.cardState;
  *pdwProtocol = f.activeProtocol;
  return SCARD_S_SUCCESS;
}

}  // extern "C"
