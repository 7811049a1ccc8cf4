#pragma once
// The three interfaces through which all card logic reaches a card, and the opener that yields a
// card system. Card protocol, signing and the service are written against these alone; the PC/SC
// binding (pcsc_unix.h) is the one implementation, whose opener start-up passes to the service.
//
// Calling order: open, Readers, then per reader Connect, any number of Transmit and Control,
// Close, and at the end Release. Every card request follows it with a System of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace oskel {

// Anything that exchanges one command APDU for one response APDU.
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  // Sends `command` unchanged and blocks until the card (or the wrapper) answers. Returns the
  // whole response APDU, status bytes included and not looked at, as a fresh buffer owned by the
  // caller. A card that went away gives "no_card"; a wrapper that refuses gives "refused_apdu".
  [[nodiscard]] virtual Result<Bytes> Transmit(std::span<const std::uint8_t> command) = 0;
};

// One connected card, held for exclusive use from Connect to Close.
class Session : public Transmitter {
 public:
  // Sends `input` to the reader itself under control code `code` (PC/SC SCardControl) and
  // blocks until the reader answers, which for a PIN entry on its keypad is when the holder has
  // finished. Returns the reader's answer as a fresh buffer owned by the caller. A card that went
  // away gives "no_card"; a session without a reader behind it (test doubles) fails with an error
  // of its own. Only the thread that uses the session calls it.
  [[nodiscard]] virtual Result<Bytes> Control(std::uint32_t code,
                                              std::span<const std::uint8_t> input);
  // Ends the exclusive use and disconnects, leaving the card as it is. Reports nothing. The
  // owner calls it exactly once, as soon as its card logic is done.
  virtual void Close() = 0;
};

// One reader-manager context.
class System {
 public:
  virtual ~System() = default;
  // Connects to the card in `reader` and takes exclusive use of it. A reader without a usable
  // card gives "no_card"; any failure concerns that reader only.
  [[nodiscard]] virtual Result<std::unique_ptr<Session>> Connect(const std::string& reader) = 0;
  // The reader names in the service's order; an empty list, not an error, when there is none.
  [[nodiscard]] virtual Result<std::vector<std::string>> Readers() = 0;
  // Releases the context. The owner calls it exactly once, after every session is closed.
  virtual void Release() = 0;
};

// PC/SC part 10: the reader's features, asked with controlGetFeatureRequest, come as TLVs of a
// one-byte tag, the length 4 and the feature's control code (big-endian).
inline constexpr std::uint32_t controlGetFeatureRequest = 0x42000D48;  // SCARD_CTL_CODE(3400)
inline constexpr std::uint8_t featureVerifyPinDirect = 0x06;

// The control code of feature `tag` in the feature list `tlv`; nullopt when the list lacks it or
// is malformed. Pure.
[[nodiscard]] std::optional<std::uint32_t> findFeature(std::span<const std::uint8_t> tlv,
                                                       std::uint8_t tag);
// The control code of feature `tag` of the reader behind `session`: nullopt when the reader has
// no such feature or answers no feature list at all (readers without features refuse the request);
// "no_card" when the card went away.
[[nodiscard]] Result<std::optional<std::uint32_t>> readerFeature(Session& session,
                                                                 std::uint8_t tag);

// Opens one card system; "no_reader" when there is no card service.
using SystemOpener = std::function<Result<std::unique_ptr<System>>()>;

// Opens a card system with `open`, runs `operation` on it and releases it exactly once, on every
// path out of `operation`; nothing is released when opening fails, whose error is returned.
[[nodiscard]] Status withSystem(const SystemOpener& open,
                                const std::function<Status(System&)>& operation);

}  // namespace oskel
