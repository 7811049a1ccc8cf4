// A PIN-pad reader for the world's pcscd: an IFD handler (pcsc-lite's driver interface, version
// 3) with one slot, linked to the virtual card as the vpcd driver is (card_link.h), whose
// keypad a test drives (keypad.h). It offers FEATURE_VERIFY_PIN_DIRECT: the holder "types" the
// PIN the test queued, the reader fills it into the command template of the PIN_VERIFY_STRUCTURE
// (pin_verify.h) and answers the card's status word, or 64 00 (timeout), 64 01 (Cancel),
// 64 03 (PIN shorter or longer than allowed) or 6B 80 (a field the keypad rejects).
//
// reader.conf entry:  DEVICENAME <keypad folder>:<TCP port>   LIBPATH <this library>
// pcscd calls one reader's functions one at a time (TAG_IFD_THREAD_SAFE is 0).

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include "card_link.h"
#include "keypad.h"
#include "pin_verify.h"

namespace {

using oskel::pinpad::CardLink;
using oskel::pinpad::Keypad;
using oskel::pinpad::KeypadAction;
using oskel::pinpad::PinVerify;
using oskel::pinpad::Refusal;

// Control codes of the features, as CCID PIN-pad readers number them (0x42330000 + tag).
constexpr DWORD featureCode(DWORD tag) { return SCARD_CTL_CODE(0x330000 + tag); }
constexpr DWORD kVerifyPinDirect = featureCode(FEATURE_VERIFY_PIN_DIRECT);
constexpr DWORD kIfdPinProperties = featureCode(FEATURE_IFD_PIN_PROPERTIES);

// How long the keypad waits for the holder when bTimerOut is 0.
constexpr std::chrono::seconds kDefaultEntryTimeout{30};

struct Reader {
  bool open = false;
  DWORD lun = 0;
  CardLink card;
  std::optional<Keypad> keypad;
};

Reader reader;

bool ours(DWORD lun) { return reader.open && lun == reader.lun; }

RESPONSECODE answer(std::span<const std::uint8_t> bytes, PUCHAR out, DWORD capacity,
                    LPDWORD returned) {
  if (bytes.size() > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(out, bytes.data(), bytes.size());
  *returned = static_cast<DWORD>(bytes.size());
  return IFD_SUCCESS;
}

RESPONSECODE features(PUCHAR out, DWORD capacity, LPDWORD returned) {
  // TLV: tag, length 4, the control code big-endian. The PIN properties come first so that a
  // client reading only the first entry misses the one it needs.
  std::vector<std::uint8_t> tlv;
  for (const DWORD tag : {DWORD{FEATURE_IFD_PIN_PROPERTIES}, DWORD{FEATURE_VERIFY_PIN_DIRECT}}) {
    const DWORD code = featureCode(tag);
    tlv.insert(tlv.end(), {static_cast<std::uint8_t>(tag), 4,
                           static_cast<std::uint8_t>(code >> 24),
                           static_cast<std::uint8_t>(code >> 16),
                           static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code)});
  }
  return answer(tlv, out, capacity, returned);
}

RESPONSECODE pinProperties(PUCHAR out, DWORD capacity, LPDWORD returned) {
  // PIN_PROPERTIES_STRUCTURE: wLcdLayout 0 (no display), bEntryValidationCondition (all three
  // conditions supported), bTimeOut2 0.
  static constexpr std::uint8_t kProperties[] = {0x00, 0x00, 0x07, 0x00};
  return answer(kProperties, out, capacity, returned);
}

// The keypad's own answer to an entry that reached no card.
RESPONSECODE status(Keypad& keypad, std::span<const std::uint8_t> structure, std::uint8_t sw1,
                    std::uint8_t sw2, PUCHAR out, LPDWORD returned) {
  const std::uint8_t sw[] = {sw1, sw2};
  keypad.log(structure, oskel::pinpad::spacedHex(sw));
  return answer(sw, out, 2, returned);
}

RESPONSECODE verifyPin(std::span<const std::uint8_t> structure, PUCHAR out, DWORD capacity,
                       LPDWORD returned) {
  Keypad& keypad = *reader.keypad;
  keypad.recordStructure(structure);
  if (capacity < 2) return IFD_ERROR_INSUFFICIENT_BUFFER;
  auto parsed = oskel::pinpad::parsePinVerify(structure);
  if (!parsed) {
    if (parsed.error() == Refusal::size) {
      keypad.log(structure, "refused");
      return IFD_NOT_SUPPORTED;
    }
    return status(keypad, structure, 0x6B, 0x80, out, returned);
  }
  const PinVerify& pv = *parsed;

  const auto wait = pv.timeout ? std::chrono::seconds(pv.timeout) : kDefaultEntryTimeout;
  const KeypadAction action = keypad.next(std::chrono::steady_clock::now() + wait,
                                          [] { return reader.card.leftWithin(20); });
  switch (action.kind) {
    case KeypadAction::Kind::expired:
    case KeypadAction::Kind::timeout:
      return status(keypad, structure, 0x64, 0x00, out, returned);
    case KeypadAction::Kind::cancel:
      return status(keypad, structure, 0x64, 0x01, out, returned);
    case KeypadAction::Kind::interrupted:
      // A real reader reports the card's removal as a failed exchange.
      keypad.log(structure, "card left");
      return IFD_COMMUNICATION_ERROR;
    case KeypadAction::Kind::unknown:
      keypad.log(structure, "unknown keypad line: " + action.digits);
      return IFD_COMMUNICATION_ERROR;
    case KeypadAction::Kind::type:
      break;
  }
  const auto n = action.digits.size();
  if (n < pv.min_digits || n > pv.max_digits) {
    return status(keypad, structure, 0x64, 0x03, out, returned);
  }
  // The entry ends on OK, on the last digit allowed, or when time runs out; with none of
  // these allowed for what was typed it never ends and times out.
  const bool complete = (pv.validation & PinVerify::kValidationKey) ||
                        (pv.validation & PinVerify::kTimeoutValidates) ||
                        ((pv.validation & PinVerify::kMaxSizeReached) && n == pv.max_digits);
  if (!complete) return status(keypad, structure, 0x64, 0x00, out, returned);

  const auto response = reader.card.exchange(oskel::pinpad::fillPin(pv, action.digits));
  if (!response) {
    keypad.log(structure, "card left");
    return IFD_COMMUNICATION_ERROR;
  }
  keypad.log(structure, oskel::pinpad::spacedHex(*response));
  return answer(*response, out, capacity, returned);
}

RESPONSECODE oneByte(std::uint8_t value, PDWORD length, PUCHAR out) {
  if (*length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
  *out = value;
  *length = 1;
  return IFD_SUCCESS;
}

}  // namespace

extern "C" {

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  if (reader.open || DeviceName == nullptr) return IFD_COMMUNICATION_ERROR;  // one reader only
  const std::string_view name(DeviceName);
  const auto colon = name.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return IFD_COMMUNICATION_ERROR;
  const std::string port_text(name.substr(colon + 1));
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 0);
  if (end == port_text.c_str() || *end != '\0' || port == 0 || port > 0xFFFF) {
    return IFD_COMMUNICATION_ERROR;
  }
  if (!reader.card.listen(static_cast<std::uint16_t>(port))) return IFD_COMMUNICATION_ERROR;
  reader.keypad.emplace(std::string(name.substr(0, colon)));
  reader.lun = Lun;
  reader.open = true;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
  return IFD_COMMUNICATION_ERROR;  // the keypad folder and port come only with DEVICENAME
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  if (!ours(Lun)) return IFD_COMMUNICATION_ERROR;
  reader.card.close();
  reader.keypad.reset();
  reader.open = false;
  return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  if (!ours(Lun)) return IFD_COMMUNICATION_ERROR;
  switch (Tag) {
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      const auto& atr = reader.card.atr();
      if (*Length < atr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
      std::memcpy(Value, atr.data(), atr.size());
      *Length = static_cast<DWORD>(atr.size());
      return IFD_SUCCESS;
    }
    case TAG_IFD_SLOTS_NUMBER:
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return oneByte(1, Length, Value);
    case TAG_IFD_THREAD_SAFE:
    case TAG_IFD_SLOT_THREAD_SAFE:
      return oneByte(0, Length, Value);
    default:
      return IFD_ERROR_TAG;  // also the polling-thread tags: pcscd polls IFDHICCPresence
  }
}

RESPONSECODE IFDHSetCapabilities(DWORD, DWORD, DWORD, PUCHAR) { return IFD_NOT_SUPPORTED; }

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD, UCHAR, UCHAR, UCHAR, UCHAR) {
  // The card takes whole commands whatever the protocol; nothing to negotiate.
  return ours(Lun) ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  if (!ours(Lun)) return IFD_COMMUNICATION_ERROR;
  const DWORD capacity = *AtrLength;
  *AtrLength = 0;
  if (Action == IFD_POWER_DOWN) {
    reader.card.powerDown();
    return IFD_SUCCESS;
  }
  if (Action != IFD_POWER_UP && Action != IFD_RESET) return IFD_NOT_SUPPORTED;
  const auto atr = reader.card.powerUp(Action == IFD_RESET);
  if (!atr) return IFD_ERROR_POWER_ACTION;
  if (atr->size() > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(Atr, atr->data(), atr->size());
  *AtrLength = static_cast<DWORD>(atr->size());
  return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER, PUCHAR TxBuffer, DWORD TxLength,
                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER) {
  const DWORD capacity = *RxLength;
  *RxLength = 0;
  if (!ours(Lun)) return IFD_COMMUNICATION_ERROR;
  const auto response = reader.card.exchange(std::span<const std::uint8_t>(TxBuffer, TxLength));
  if (!response) return IFD_COMMUNICATION_ERROR;
  return answer(*response, RxBuffer, capacity, RxLength);
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength,
                         PUCHAR RxBuffer, DWORD RxLength, LPDWORD pdwBytesReturned) {
  *pdwBytesReturned = 0;
  if (!ours(Lun)) return IFD_COMMUNICATION_ERROR;
  switch (dwControlCode) {
    case CM_IOCTL_GET_FEATURE_REQUEST:
      return features(RxBuffer, RxLength, pdwBytesReturned);
    case kIfdPinProperties:
      return pinProperties(RxBuffer, RxLength, pdwBytesReturned);
    case kVerifyPinDirect:
      return verifyPin(std::span<const std::uint8_t>(TxBuffer, TxLength), RxBuffer, RxLength,
                       pdwBytesReturned);
    default:
      return IFD_ERROR_NOT_SUPPORTED;
  }
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
  if (!ours(Lun)) return IFD_COMMUNICATION_ERROR;
  return reader.card.present() ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

}  // extern "C"
