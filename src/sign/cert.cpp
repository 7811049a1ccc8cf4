#include "sign/cert.h"

#include <openssl/core_names.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "base/hex.h"
#include "card/apdu.h"
#include "card/guard.h"
#include "sign/crypto.h"
#include "sign/sign_guard.h"

namespace oskel::sign {

namespace {

// X.509 keyUsage bit 1 (contentCommitment, formerly nonRepudiation), as OpenSSL numbers it.
constexpr std::uint32_t contentCommitment = KU_NON_REPUDIATION;

// The length of the DER element (identifier, length, contents) that starts `data`, or nullopt
// when it is not one: X.690 DER wants a definite length in its shortest form, and an element
// whose contents are constructed holds nothing but whole elements. Primitive contents are the
// certificate parser's to judge. Tag numbers above 30 (the multi-byte form) appear nowhere in a
// certificate and are refused.
std::optional<std::size_t> derElement(std::span<const std::uint8_t> data, int depth) {
  // A certificate nests about ten levels deep; the bound keeps hostile input off the stack.
  if (depth > 32 || data.size() < 2 || (data[0] & 0x1F) == 0x1F) return std::nullopt;
  std::size_t at = 2;
  std::size_t length = data[1];
  if (length == 0x80) return std::nullopt;  // the indefinite form belongs to BER
  if (length > 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes > sizeof(std::uint32_t) || data.size() - at < bytes || data[at] == 0) {
      return std::nullopt;  // too long, cut off, or a leading zero byte
    }
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | data[at++];
    if (length < 0x80) return std::nullopt;  // the short form would have done
  }
  if (data.size() - at < length) return std::nullopt;
  if (data[0] & 0x20) {  // constructed
    for (auto contents = data.subspan(at, length); !contents.empty();) {
      const auto inner = derElement(contents, depth + 1);
      if (!inner) return std::nullopt;
      contents = contents.subspan(*inner);
    }
  }
  return at + length;
}

// Whether re-encoding what was parsed of `cert` gives exactly `der`. OpenSSL keeps the bytes of
// the to-be-signed part as they came (the signature covers them), and a parsed BOOLEAN or BIT
// STRING remembers how it was written; so those values are first written anew from what they
// mean: each extension's critical flag (DER writes TRUE as FF and leaves out the DEFAULT FALSE,
// X.690 11.1 and 11.5) and the key usage, a named bit list whose trailing zero bits DER drops
// (X.690 11.2.2). `cert` is changed in form only.
bool reencodesTo(const Libcrypto& crypto, X509* cert, std::span<const std::uint8_t> der) {
  for (int i = 0; i < crypto.X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = crypto.X509_get_ext(cert, i);
    if (crypto.X509_EXTENSION_set_critical(extension,
                                           crypto.X509_EXTENSION_get_critical(extension)) != 1) {
      return false;
    }
  }
  if (const int at = crypto.X509_get_ext_by_NID(cert, NID_key_usage, -1); at >= 0) {
    const auto release = [&crypto](ASN1_BIT_STRING* s) { crypto.ASN1_BIT_STRING_free(s); };
    // Null for an extension that does not parse, or for a second key usage.
    std::unique_ptr<ASN1_BIT_STRING, decltype(release)> usage(
        static_cast<ASN1_BIT_STRING*>(
            crypto.X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr)),
        release);
    if (!usage) return false;
    // Forgets the unused-bit count as written: the encoder then counts the trailing zero bits.
    usage->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
    const int size = crypto.i2d_ASN1_BIT_STRING(usage.get(), nullptr);
    if (size <= 0) return false;
    Bytes value(static_cast<std::size_t>(size));
    unsigned char* out = value.data();
    if (crypto.i2d_ASN1_BIT_STRING(usage.get(), &out) != size ||
        crypto.ASN1_OCTET_STRING_set(crypto.X509_EXTENSION_get_data(crypto.X509_get_ext(cert, at)),
                                     value.data(), size) != 1) {
      return false;
    }
  }
  // Drops the kept bytes: the to-be-signed part is encoded anew from here on.
  if (crypto.i2d_re_X509_tbs(cert, nullptr) <= 0) return false;
  const int size = crypto.i2d_X509(cert, nullptr);
  if (size <= 0 || static_cast<std::size_t>(size) != der.size()) return false;
  Bytes again(der.size());
  unsigned char* out = again.data();
  return crypto.i2d_X509(cert, &out) == size && std::ranges::equal(again, der);
}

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

bool isDER(std::span<const std::uint8_t> data) {
  const auto element = derElement(data, 0);
  return element && *element == data.size();
}

Status checkSignCert(std::span<const std::uint8_t> der) {
  // One certificate, one identifier: the bytes handed out and hashed are exactly one DER
  // encoding, never a BER variant or a certificate with bytes after it. The element structure is
  // checked here, the contents' encoding by re-encoding what was parsed.
  if (!isDER(der) || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) {
    return fail(Code::no_sign_cert);
  }
  const Libcrypto* crypto = libcrypto();
  if (!crypto) return fail(libcryptoMissing());
  const auto release = [crypto](X509* x) { crypto->X509_free(x); };
  const unsigned char* p = der.data();
  std::unique_ptr<X509, decltype(release)> cert(
      crypto->d2i_X509(nullptr, &p, static_cast<long>(der.size())), release);
  if (!cert || p != der.data() + der.size()) return fail(Code::no_sign_cert);
  if (!reencodesTo(*crypto, cert.get(), der)) return fail(Code::no_sign_cert);

  // Owned by the certificate. Null when the key bytes could not be decoded: not parseable.
  EVP_PKEY* key = crypto->X509_get0_pubkey(cert.get());
  if (!key) return fail(Code::no_sign_cert);
  if (!crypto->EVP_PKEY_is_a(key, "EC")) return fail(Code::card_unsupported);
  char group[64] = {};
  std::size_t groupLength = 0;
  if (crypto->EVP_PKEY_get_group_name(key, group, sizeof group, &groupLength) != 1 ||
      std::string_view(group, groupLength) != SN_secp384r1) {
    return fail(Code::card_unsupported);
  }
  // RFC 5480: the curve is named, never spelt out by its parameters (which would give the same
  // key a second encoding, and the certificate a second identifier).
  char encoding[32] = {};
  std::size_t encodingLength = 0;
  if (crypto->EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_EC_ENCODING, encoding,
                                             sizeof encoding, &encodingLength) != 1 ||
      std::string_view(encoding, encodingLength) != OSSL_PKEY_EC_ENCODING_GROUP) {
    return fail(Code::no_sign_cert);
  }

  // X509_get_key_usage answers "every bit" for a certificate without the extension; only a
  // key-usage extension that names contentCommitment counts. It answers 0 for a certificate
  // whose extensions do not decode.
  const std::uint32_t usage = crypto->X509_get_key_usage(cert.get());
  if (!(crypto->X509_get_extension_flags(cert.get()) & EXFLAG_KUSAGE) ||
      !(usage & contentCommitment)) {
    return fail(Code::no_sign_cert);
  }
  return {};
}

std::string certSHA256(std::span<const std::uint8_t> der) {
  const Libcrypto* crypto = libcrypto();
  if (!crypto) return {};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  crypto->SHA256(der.data(), der.size(), digest);
  return toHex(digest);
}

Status isNamedCert(std::span<const std::uint8_t> der, std::string_view certSha256) {
  const std::string identifier = certSHA256(der);
  if (identifier.empty()) return fail(libcryptoMissing());
  if (identifier != certSha256) return fail(Code::cert_changed);
  return {};
}

Result<SignCerts> ReadSignCerts(Transmitter& t) {
  card::Guard g(t, signAPDUAllowed);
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

Status confirmSignCert(Transmitter& guarded, std::string_view certSha256) {
  if (!card::selectIn(guarded, card::fidPKIDir, card::fidSignCert)) return fail(Code::no_sign_cert);
  const auto file = card::readBinary(guarded);
  if (!file) return fail(Code::no_sign_cert);
  return isNamedCert(derOnly(*file), certSha256);
}

}  // namespace oskel::sign
