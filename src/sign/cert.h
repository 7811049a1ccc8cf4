#pragma once
// The signing certificate: reading it and the CA certificate from the card, checking it, and its
// identifier.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "reader/pcsc.h"

namespace oskel::sign {

struct SignCerts {
  Bytes Cert;  // DER of the signing certificate (50 39), trimmed, checked
  Bytes CA;    // DER of the CA certificate (50 3A), trimmed; empty when unreadable
};

// The first DER element of `data` (dropping padding stored after it), or `data` unchanged.
[[nodiscard]] std::span<const std::uint8_t> derOnly(std::span<const std::uint8_t> data);
// True when `data` is exactly one element in X.690 DER form as far as its structure goes:
// definite lengths in their shortest form, constructed contents made of whole elements.
[[nodiscard]] bool isDER(std::span<const std::uint8_t> data);
// Success when `der` is exactly the DER encoding of one X.509 certificate with an ECDSA key on
// the named curve P-384 and contentCommitment: re-encoding what was parsed gives `der` again.
// Not DER (a BER variant of any element), or the curve spelt out by its parameters:
// no_sign_cert. An "other" error (a card error to the page) when libcrypto cannot be
// loaded.
[[nodiscard]] Status checkSignCert(std::span<const std::uint8_t> der);
// SHA-256 of `der` as 64 lower-case hexadecimal characters: the certificate identifier. Empty
// when libcrypto cannot be loaded.
[[nodiscard]] std::string certSHA256(std::span<const std::uint8_t> der);
// Whether `der` is the certificate that `certSha256` names: "cert_changed" when it is another,
// an "other" error (a card error to the page) when libcrypto cannot be loaded.
[[nodiscard]] Status isNamedCert(std::span<const std::uint8_t> der, std::string_view certSha256);

// The signing certificate is read in two ways, which tell a failure to read it apart
// differently; see the signing order (order.h) for where each is read.
//
// Reads and checks the certificates through the sign allow-list around the bare session `t`. A
// card without the file, or whose file does not read, has no signing certificate
// ("no_sign_cert"); a card that went away or a refused command is reported as such.
[[nodiscard]] Result<SignCerts> ReadSignCerts(Transmitter& t);
// Whether the card behind `guarded` (the sign allow-list around a session) still holds the
// certificate that `certSha256` names. Any failure to read it gives "no_sign_cert": this card
// cannot sign for the request, and the sign-card loop moves on to the next reader's.
[[nodiscard]] Status confirmSignCert(Transmitter& guarded, std::string_view certSha256);

}  // namespace oskel::sign
