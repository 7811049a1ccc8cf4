#pragma once
// The signing certificate: reading it and the CA certificate from the card, checking it, and its
// identifier.

#include <cstdint>
#include <span>
#include <string>

#include "reader/pcsc.h"

namespace oskel::sign {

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
// Reads and checks the certificates through the sign allow-list around the bare session `t`.
[[nodiscard]] Result<SignCerts> ReadSignCerts(Transmitter& t);

}  // namespace oskel::sign
