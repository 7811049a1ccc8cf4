// The reader interfaces on pcsc-lite's PC/SC interface (<PCSC/winscard.h>).
//
// `unixSystem` owns one PC/SC context, `unixSession` one connected card held under a PC/SC
// transaction. Only start-up names the opener (pcsc_unix.h); the card logic and the service get
// it passed in.
//
// On Linux x86_64 pcsc-lite's LONG, DWORD, SCARDCONTEXT and SCARDHANDLE are 64 bits wide and
// SCARD_IO_REQUEST is 16 bytes: every value handed to the library uses the library's own types
// and sizeof, and statuses are compared and printed as the 32-bit values of the PC/SC interface.

#include <PCSC/reader.h>
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/wipe.h"
#include "reader/pcsc.h"
#include "reader/pcsc_unix.h"

namespace oskel {
namespace {

// PC/SC statuses that mean something to the callers; every other one is reported formatted.
constexpr std::uint32_t kNoService = 0x8010001D;         // SCARD_E_NO_SERVICE
constexpr std::uint32_t kNoReadersAvailable = 0x8010002E;  // SCARD_E_NO_READERS_AVAILABLE
constexpr std::uint32_t kNoSmartcard = 0x8010000C;       // SCARD_E_NO_SMARTCARD
constexpr std::uint32_t kUnpoweredCard = 0x80100067;     // SCARD_W_UNPOWERED_CARD
constexpr std::uint32_t kRemovedCard = 0x80100069;       // SCARD_W_REMOVED_CARD
constexpr std::uint32_t kInvalidHandle = 0x80100003;     // SCARD_E_INVALID_HANDLE
constexpr std::uint32_t kUnsupportedFeature = 0x8010001F;  // SCARD_E_UNSUPPORTED_FEATURE

// The reader interfaces name the PC/SC part 10 values without this header; they must agree.
static_assert(controlGetFeatureRequest == CM_IOCTL_GET_FEATURE_REQUEST);
static_assert(featureVerifyPinDirect == FEATURE_VERIFY_PIN_DIRECT);

// 256 data bytes and the two status bytes: the longest short-APDU response (ISO/IEC 7816-4).
constexpr std::size_t kResponseMax = 258;

std::uint32_t status32(LONG rv) { return static_cast<std::uint32_t>(rv); }

class unixSession final : public Session {
 public:
  unixSession(SCARDHANDLE card, DWORD protocol) : card_(card), protocol_(protocol) {}
  unixSession(const unixSession&) = delete;
  unixSession& operator=(const unixSession&) = delete;
  // Safety net: a session dropped without Close still ends its transaction and disconnects.
  ~unixSession() override { Close(); }

  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    if (command.empty()) return fail("empty apdu");
    // The handle is gone after Close; pcsc-lite would answer the same for a stale handle, but a
    // stale handle is never handed to the library.
    if (closed_) return fail(Error::formatted("SCardTransmit", kInvalidHandle));

    SCARD_IO_REQUEST send{};
    send.dwProtocol = protocol_;
    send.cbPciLength = sizeof(SCARD_IO_REQUEST);
    std::array<BYTE, kResponseMax> response{};
    // The answer may be file contents or a signature: it leaves this stack frame only in the
    // returned buffer, whose allocator zeroes it when it is given back.
    ScopedWipe wipeResponse(response);
    DWORD length = response.size();
    // pcsc-lite takes the command as a const pointer and copies it into its own message, so
    // the caller's buffer is handed over as it is (no copy of a VERIFY's PIN block lingers here).
    LONG rv = SCardTransmit(card_, &send, command.data(), static_cast<DWORD>(command.size()),
                            nullptr, response.data(), &length);
    if (status32(rv) == kRemovedCard) return fail(Code::no_card);
    if (rv != SCARD_S_SUCCESS) return fail(Error::formatted("SCardTransmit", status32(rv)));
    length = std::min<DWORD>(length, response.size());
    return Bytes(response.begin(), response.begin() + static_cast<std::ptrdiff_t>(length));
  }

  Result<Bytes> Control(std::uint32_t code, std::span<const std::uint8_t> input) override {
    if (closed_) return fail(Error::formatted("SCardControl", kInvalidHandle));
    std::array<BYTE, kResponseMax> answer{};
    DWORD length = 0;
    LONG rv = SCardControl(card_, code, input.data(), static_cast<DWORD>(input.size()),
                           answer.data(), answer.size(), &length);
    if (status32(rv) == kRemovedCard || (rv != SCARD_S_SUCCESS && cardGone(rv))) {
      return fail(Code::no_card);
    }
    if (rv != SCARD_S_SUCCESS) return fail(Error::formatted("SCardControl", status32(rv)));
    length = std::min<DWORD>(length, answer.size());
    return Bytes(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(length));
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    // Neither status is examined: the card is left as it is, and there is nobody to tell.
    (void)SCardEndTransaction(card_, SCARD_LEAVE_CARD);
    (void)SCardDisconnect(card_, SCARD_LEAVE_CARD);
  }

 private:
  // Whether the card has left the reader. A reader whose card is pulled during a keypad entry
  // fails the control call with a status of its own (SCARD_E_NOT_TRANSACTED with a CCID reader),
  // so a failed control call asks the card's state; pcscd notices a removal only at its next
  // look at the reader, so the state is asked for up to a second. A reader without the feature
  // asked for is not a card question and is answered at once.
  bool cardGone(LONG failed) {
    if (status32(failed) == kUnsupportedFeature) return false;
    for (int attempt = 0; attempt < 10; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      DWORD nameLength = 0;
      DWORD state = 0;
      DWORD protocol = 0;
      LONG rv = SCardStatus(card_, nullptr, &nameLength, &state, &protocol, nullptr, nullptr);
      if (status32(rv) == kRemovedCard || status32(rv) == kNoSmartcard) return true;
      if (rv == SCARD_S_SUCCESS && (state & SCARD_PRESENT) == 0) return true;
    }
    return false;
  }

  SCARDHANDLE card_;
  DWORD protocol_;  // the active protocol the connect call reported
  bool closed_ = false;
};

class unixSystem final : public System {
 public:
  explicit unixSystem(SCARDCONTEXT ctx) : ctx_(ctx) {}
  unixSystem(const unixSystem&) = delete;
  unixSystem& operator=(const unixSystem&) = delete;
  // Safety net: a system dropped without Release still releases its context.
  ~unixSystem() override { Release(); }

  Result<std::vector<std::string>> Readers() override {
    // First call: the length the reader list needs.
    DWORD length = 0;
    LONG rv = SCardListReaders(ctx_, nullptr, nullptr, &length);
    if (status32(rv) == kNoReadersAvailable) return std::vector<std::string>{};
    if (rv != SCARD_S_SUCCESS) return fail(Error::formatted("SCardListReaders", status32(rv)));

    // Second call: the list itself. It fails when the readers changed in between (the list
    // grew); that is reported as no reader rather than an error, the next request sees the new
    // list.
    std::vector<char> buffer(std::max<DWORD>(length, 1));
    length = buffer.size();
    rv = SCardListReaders(ctx_, nullptr, buffer.data(), &length);
    if (rv != SCARD_S_SUCCESS) return std::vector<std::string>{};

    // A multi-string: names separated by a zero byte, ended by two.
    std::vector<std::string> names;
    auto end = buffer.begin() + static_cast<std::ptrdiff_t>(std::min<DWORD>(length, buffer.size()));
    for (auto it = buffer.begin(); it != end;) {
      auto stop = std::find(it, end, '\0');
      if (stop != it) names.emplace_back(it, stop);
      it = stop == end ? end : stop + 1;
    }
    return names;
  }

  Result<std::unique_ptr<Session>> Connect(const std::string& reader) override {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rv = SCardConnect(ctx_, reader.c_str(), SCARD_SHARE_SHARED,
                           SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    switch (status32(rv)) {
      case 0: break;
      case kNoSmartcard:
      case kUnpoweredCard:
      case kRemovedCard: return fail(Code::no_card);
      default: return fail(Error::formatted("SCardConnect", status32(rv)));
    }
    // The transaction is what keeps other applications' commands away from the card until
    // Close; without it no session is handed out.
    rv = SCardBeginTransaction(card);
    if (rv != SCARD_S_SUCCESS) {
      (void)SCardDisconnect(card, SCARD_LEAVE_CARD);
      return fail(Error::formatted("SCardBeginTransaction", status32(rv)));
    }
    return std::make_unique<unixSession>(card, protocol);
  }

  void Release() override {
    if (released_) return;
    released_ = true;
    (void)SCardReleaseContext(ctx_);
  }

 private:
  SCARDCONTEXT ctx_;
  bool released_ = false;
};

}  // namespace

Result<std::unique_ptr<System>> openPcscSystem() {
  SCARDCONTEXT ctx = 0;
  LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx);
  switch (status32(rv)) {
    case 0: return std::make_unique<unixSystem>(ctx);
    case kNoService:
    case kNoReadersAvailable: return fail(Code::no_reader);
    default: return fail(Error::formatted("SCardEstablishContext", status32(rv)));
  }
}

}  // namespace oskel
