#include "sign/sign.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <vector>

#include "sign/commands.h"

namespace oskel::sign {

namespace {

constexpr std::uint16_t swOK = 0x9000;
constexpr std::uint16_t swPinBlocked = 0x6983;  // authentication method blocked
constexpr std::uint16_t swPinWrongMask = 0xFFF0;
constexpr std::uint16_t swPinWrong = 0x63C0;  // verification failed, X tries left in SW2's low nibble

constexpr std::size_t minPinDigits = 4;
constexpr std::size_t maxPinDigits = 12;
constexpr std::size_t maxNameCodePoints = 120;

// Zeroes a secret buffer in a way the optimiser cannot drop.
void wipe(std::span<std::uint8_t> secret) {
  if (detail::wipeObserver) detail::wipeObserver(detail::WipePhase::before, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  if (detail::wipeObserver) detail::wipeObserver(detail::WipePhase::after, secret);
}

// Wipes a secret buffer once: when asked to, or else when the scope ends, on every return.
class Wiper {
 public:
  explicit Wiper(std::span<std::uint8_t> secret) : secret_(secret) {}
  ~Wiper() { now(); }
  Wiper(const Wiper&) = delete;
  Wiper& operator=(const Wiper&) = delete;
  void now() {
    if (!secret_.empty()) wipe(secret_);
    secret_ = {};
  }

 private:
  std::span<std::uint8_t> secret_;
};

Error cardError() { return Error::other("card_error"); }

// Decodes the UTF-8 sequence at the front of `s` (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF). Returns its length in bytes, or 0 when it is not valid.
std::size_t decodeUTF8(std::string_view s, char32_t& cp) {
  const auto b0 = static_cast<std::uint8_t>(s[0]);
  std::size_t length;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;  // a continuation byte or F8..FF
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<std::uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// C0 and C1 controls, DEL, and the direction overrides and isolates that could make the name
// shown beside the PIN entry read differently from its characters. The other direction marks
// and embeddings are harmless and kept.
bool dropped(char32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x202D || cp == 0x202E ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The Unicode White_Space property.
bool whiteSpace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

Result<std::array<std::uint8_t, 8>> pinBlock(std::span<const std::uint8_t> pin) {
  const bool digits =
      std::ranges::all_of(pin, [](std::uint8_t b) { return b >= '0' && b <= '9'; });
  if (pin.size() < minPinDigits || pin.size() > maxPinDigits || !digits) {
    return fail(Code::pin_format);
  }
  // Built in the returned object itself, so that no copy of the block is left behind here.
  Result<std::array<std::uint8_t, 8>> out(std::in_place);
  auto& block = *out;
  // ISO 9564-1 format 2: control nibble 2, the length, the digits, F fill.
  block.fill(0xFF);
  block[0] = static_cast<std::uint8_t>(0x20 + pin.size());
  for (std::size_t j = 0; j < pin.size(); ++j) {
    const auto d = static_cast<std::uint8_t>(pin[j] - '0');
    auto& b = block[j / 2 + 1];
    b = j % 2 == 0 ? static_cast<std::uint8_t>(d << 4 | 0x0F)
                   : static_cast<std::uint8_t>((b & 0xF0) | d);
  }
  return out;
}

std::string CheckCode(std::span<const std::uint8_t> digest) {
  if (digest.size() < 4) return {};
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string code;
  for (std::size_t i = 0; i < 4; ++i) {
    if (i == 2) code += ' ';
    code += digits[digest[i] >> 4];
    code += digits[digest[i] & 0x0F];
  }
  return code;
}

std::optional<std::string> CleanName(std::string_view name) {
  struct Kept {
    char32_t cp;
    std::string_view bytes;
  };
  std::vector<Kept> kept;
  while (!name.empty()) {
    char32_t cp;
    const std::size_t length = decodeUTF8(name, cp);
    if (length == 0) return std::nullopt;
    if (!dropped(cp)) {
      // Counted before trimming: padding a name with white space does not make room.
      if (kept.size() == maxNameCodePoints) return std::nullopt;
      kept.push_back({cp, name.substr(0, length)});
    }
    name.remove_prefix(length);
  }

  auto first = std::ranges::find_if_not(kept, whiteSpace, &Kept::cp);
  auto last = std::find_if_not(kept.rbegin(), std::make_reverse_iterator(first),
                               [](const Kept& k) { return whiteSpace(k.cp); })
                  .base();
  if (first == last) return std::nullopt;
  std::string out;
  for (auto it = first; it != last; ++it) out += it->bytes;
  return out;
}

int pinStatus(Transmitter& t) {
  // One exchange on purpose: a 61 xx answer is not followed up.
  auto answer = t.Transmit(pinStatusCommand);
  if (!answer) return -1;
  auto response = card::sw(*answer);
  if (!response || response->sw != swOK || response->data.empty()) return -1;
  return response->data[0];
}

Status selectDF00(Transmitter& t) {
  OSKEL_ASSIGN_OR_RETURN(const card::Response byPath, card::send(t, selectPKIDirCommand));
  if (byPath.sw == swOK) return {};
  // As in card::selectIn: the applet SELECT's own status says nothing, the SELECT by
  // identifier decides.
  OSKEL_TRY(card::send(t, selectAppletCommand));
  OSKEL_ASSIGN_OR_RETURN(const std::uint16_t status, card::selectFID(t, 0x02, card::fidPKIDir));
  if (status != swOK) return fail(Code::not_eid);
  return {};
}

Result<Bytes> SignDigest(Transmitter& t, std::string_view certSha256,
                         std::span<const std::uint8_t> digest, std::span<const std::uint8_t> pin,
                         int& triesLeft) {
  triesLeft = -1;
  auto block = pinBlock(pin);
  if (!block) return fail(Code::pin_format);
  Wiper blockWiper(*block);

  if (digest.size() != digestSize) return fail(Code::bad_request);

  signGuard g(t);
  // Whatever stops the certificate from being read, this card cannot sign for the request; the
  // caller's reader loop moves on.
  if (!card::selectIn(g, card::fidPKIDir, card::fidSignCert)) return fail(Code::no_sign_cert);
  const auto file = card::readBinary(g);
  if (!file) return fail(Code::no_sign_cert);
  if (certSHA256(derOnly(*file)) != certSha256) return fail(Code::cert_changed);

  OSKEL_TRY(selectDF00(g));

  OSKEL_ASSIGN_OR_RETURN(const card::Response mse, card::send(g, mseSetCommand));
  if (mse.sw != swOK) return std::unexpected(cardError());

  std::array<std::uint8_t, verifyHeader.size() + 8> verify;
  Wiper verifyWiper(verify);
  std::ranges::copy(verifyHeader, verify.begin());
  std::ranges::copy(*block, verify.begin() + verifyHeader.size());
  auto verified = card::send(g, verify);
  verifyWiper.now();  // before the outcome is looked at, failed exchange or not
  if (!verified) return std::unexpected(std::move(verified).error());
  if (verified->sw == swPinBlocked) {
    triesLeft = 0;
    return fail(Code::pin_blocked);
  }
  if ((verified->sw & swPinWrongMask) == swPinWrong) {
    triesLeft = verified->sw & 0x0F;
    return fail(Code::pin_wrong);
  }
  if (verified->sw != swOK) return std::unexpected(cardError());

  std::array<std::uint8_t, signHeader.size() + digestSize> sign;
  std::ranges::copy(signHeader, sign.begin());
  std::ranges::copy(digest, sign.begin() + signHeader.size());
  OSKEL_ASSIGN_OR_RETURN(card::Response signature, card::send(g, sign));
  // ECDSA P-384: r and s, 48 bytes each, as the card gives them.
  if (signature.sw != swOK || signature.data.size() != 96) return std::unexpected(cardError());
  return std::move(signature.data);
}

}  // namespace oskel::sign
