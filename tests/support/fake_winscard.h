#pragma once
// A stand-in for pcsc-lite's client library, linked instead of it into the binding's unit test:
// the SCard* functions answer with scripted statuses and record what the binding passed, so
// every status the binding treats specially can be produced on demand (a real pcscd gives most
// of them only by accident of timing).

#include <PCSC/winscard.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace oskel::test {

struct FakeWinscard {
  // Scripted statuses, as the 32-bit values of the PC/SC interface (0 is success).
  std::uint32_t establish = 0;
  std::uint32_t listFirst = 0;
  std::uint32_t listSecond = 0;
  std::uint32_t connect = 0;
  std::uint32_t begin = 0;
  std::uint32_t transmit = 0;
  std::uint32_t control = 0;
  std::uint32_t cardStatus = 0;               // what asking the card's state returns
  DWORD cardState = SCARD_PRESENT;            // the state it reports

  std::string readers;                       // the service's multi-string, zero bytes included
  std::optional<DWORD> secondLength;         // length the second listing reports, if not all
  DWORD activeProtocol = SCARD_PROTOCOL_T1;  // what connecting reports
  Bytes response;                            // what a successful exchange or control answers

  // What the binding did: one line per call, in order, e.g. "SCardConnect(Reader A, 2, 3)".
  std::vector<std::string> calls;
  int openContexts = 0;
  int openCards = 0;
  // The last exchange as the binding passed it.
  SCARD_IO_REQUEST sendPci{};
  bool recvPciNull = false;
  DWORD offeredLength = 0;
  Bytes command;
  // The last control call as the binding passed it.
  DWORD controlCode = 0;
  Bytes controlInput;
  DWORD controlOffered = 0;
};

// The one fake of the test program, fresh for each test (reset by the fixture).
FakeWinscard& fakeWinscard();

}  // namespace oskel::test
