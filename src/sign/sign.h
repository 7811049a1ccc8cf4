#pragma once
// Signing: the sign allow-list, the signing certificate and its identifier, the sign-card loop,
// the PIN block, the PIN-status query, the confirmation code, display-name cleaning and the
// digest signature.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "card/apdu.h"

namespace oskel::sign {

// --- sign allow-list (sign_guard.cpp)

// Whether `command` is one of the commands of signing. Pure.
[[nodiscard]] bool signAPDUAllowed(std::span<const std::uint8_t> command);

// A Transmitter that passes on only the commands `signAPDUAllowed` accepts; any other gets an
// empty response and "refused_apdu" without reaching `t`. Owns nothing, keeps no state.
class signGuard final : public Transmitter {
 public:
  explicit signGuard(Transmitter& inner) : t(inner) {}
  [[nodiscard]] Result<Bytes> Transmit(std::span<const std::uint8_t> command) override;

 private:
  Transmitter& t;
};

// --- signing certificate and sign-card loop (cert.cpp)

struct SignCerts {
  Bytes Cert;  // DER of the signing certificate (50 39), trimmed, checked
  Bytes CA;    // DER of the CA certificate (50 3A), trimmed; empty when unreadable
};

// The first DER element of `data` (dropping padding stored after it), or `data` unchanged.
[[nodiscard]] std::span<const std::uint8_t> derOnly(std::span<const std::uint8_t> data);
// Success when `der` is an X.509 certificate with an ECDSA P-384 key and contentCommitment.
[[nodiscard]] Status checkSignCert(std::span<const std::uint8_t> der);
// SHA-256 of `der` as 64 lower-case hexadecimal characters: the certificate identifier.
[[nodiscard]] std::string certSHA256(std::span<const std::uint8_t> der);
// Reads and checks the certificates through a signGuard around `t`.
[[nodiscard]] Result<SignCerts> ReadSignCerts(Transmitter& t);
// Runs `fn` on the readers of `sys` in turn, with the signing skip rules. Does not release `sys`.
[[nodiscard]] Status withSignCard(System& sys, const std::function<Status(Session&)>& fn);

// --- PIN block, PIN status and digest signing (pin.cpp)

// ISO 9564-1 format 2 block of a PIN of 4 to 12 ASCII digits; "pin_format" otherwise.
[[nodiscard]] Result<std::array<std::uint8_t, 8>> pinBlock(std::span<const std::uint8_t> pin);
// "0123 ABCD" from the first four digest bytes; empty for fewer than 4 bytes.
[[nodiscard]] std::string CheckCode(std::span<const std::uint8_t> digest);
// The display name without control and direction-override characters, trimmed of white space;
// nullopt when it is not UTF-8, ends up empty or kept more than 120 code points.
[[nodiscard]] std::optional<std::string> CleanName(std::string_view name);
// Tries left from the card's PIN-status command through `t` (already a signGuard); -1 unknown.
[[nodiscard]] int pinStatus(Transmitter& t);
// Makes the certificate directory DF 00 current.
[[nodiscard]] Status selectDF00(Transmitter& t);

// Verifies `pin` and has the card sign `digest` (48 bytes) with the key of the certificate named
// by `certSha256`. Every command goes through a signGuard around the bare session `t`.
// `triesLeft` is set to 0 with "pin_blocked", 0..15 with "pin_wrong", and -1 otherwise.
[[nodiscard]] Result<Bytes> SignDigest(Transmitter& t, std::string_view certSha256,
                                       std::span<const std::uint8_t> digest,
                                       std::span<const std::uint8_t> pin, int& triesLeft);

namespace detail {
// Test hook, null in production: sees each secret buffer of SignDigest (the PIN block and the
// VERIFY command) just before and just after it is wiped with OPENSSL_cleanse. Only
// single-threaded tests set it.
enum class WipePhase { before, after };
inline void (*wipeObserver)(WipePhase, std::span<const std::uint8_t> buffer) = nullptr;
}  // namespace detail

}  // namespace oskel::sign
