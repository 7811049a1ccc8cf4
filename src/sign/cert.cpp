#include "sign/cert.h"

#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>
#include <string_view>

#include "base/hex.h"
#include "card/apdu.h"
#include "card/guard.h"
#include "sign/sign_guard.h"

namespace oskel::sign {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// X.509 keyUsage bit 1 (contentCommitment, formerly nonRepudiation), as OpenSSL numbers it.
constexpr std::uint32_t contentCommitment = KU_NON_REPUDIATION;

}  // namespace

std::span<const std::uint8_t> derOnly(std::span<const std::uint8_t> data) {
  if (data.size() < 2 || data[0] != 0x30) return data;  // not a DER SEQUENCE
  std::size_t length = 0;
  const std::uint8_t l = data[1];
  if (l < 0x80) {
    length = l + 2u;
  } else if (l == 0x81 && data.size() >= 3) {
    length = data[2] + 3u;
  } else if (l == 0x82 && data.size() >= 4) {
    length = (data[2] << 8 | data[3]) + 4u;
  } else {
    return data;  // indefinite form, longer length fields, or the length bytes are missing
  }
  if (data.size() < length) return data;
  return data.first(length);
}

Status checkSignCert(std::span<const std::uint8_t> der) {
  if (der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return fail(Code::no_sign_cert);
  }
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
  if (!cert) return fail(Code::no_sign_cert);

  // Owned by the certificate. Null when the key bytes could not be decoded: not parseable.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return fail(Code::no_sign_cert);
  if (!EVP_PKEY_is_a(key, "EC")) return fail(Code::card_unsupported);
  char group[64] = {};
  std::size_t groupLength = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) != 1 ||
      std::string_view(group, groupLength) != SN_secp384r1) {
    return fail(Code::card_unsupported);
  }

  // X509_get_key_usage answers "every bit" for a certificate without the extension; only a
  // key-usage extension that names contentCommitment counts. It answers 0 for a certificate
  // whose extensions do not decode.
  const std::uint32_t usage = X509_get_key_usage(cert.get());
  if (!(X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE) || !(usage & contentCommitment)) {
    return fail(Code::no_sign_cert);
  }
  return {};
}

std::string certSHA256(std::span<const std::uint8_t> der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  return toHex(digest);
}

Result<SignCerts> ReadSignCerts(Transmitter& t) {
  card::Guard g(t, signAPDUAllowed);
  // A card without the file, or whose file does not read, has no signing certificate.
  auto notEidIsNoCert = [](Error e) {
    return e.is(Code::not_eid) ? Error::shared(Code::no_sign_cert) : std::move(e);
  };

  if (auto selected = card::selectIn(g, card::fidPKIDir, card::fidSignCert); !selected) {
    return std::unexpected(notEidIsNoCert(std::move(selected).error()));
  }
  auto file = card::readBinary(g);
  if (!file) return std::unexpected(notEidIsNoCert(std::move(file).error()));

  SignCerts certs;
  const auto cert = derOnly(*file);
  if (cert.empty()) return fail(Code::no_sign_cert);
  OSKEL_TRY(checkSignCert(cert));
  certs.Cert.assign(cert.begin(), cert.end());

  // The CA certificate is a courtesy for the page: a card without it still signs.
  if (card::selectIn(g, card::fidPKIDir, card::fidCACert)) {
    if (auto ca = card::readBinary(g)) {
      const auto trimmed = derOnly(*ca);
      certs.CA.assign(trimmed.begin(), trimmed.end());
    }
  }
  return certs;
}

}  // namespace oskel::sign
