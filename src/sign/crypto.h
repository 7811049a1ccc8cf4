#pragma once
// The few libcrypto functions that the certificate checks use, loaded from the system's
// libcrypto (OpenSSL 3) the first time a certificate is looked at. Start-up, hello and the
// identity read never touch a certificate, so they neither map nor relocate the library (its
// symbol tables make it the costliest library to load), and an idle service holds none of it.

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/error.h"

namespace oskel::sign {

// Pointers to the functions of the same names, with the signatures of the OpenSSL 3 headers.
struct Libcrypto {
  decltype(&::d2i_X509) d2i_X509;
  decltype(&::i2d_X509) i2d_X509;
  decltype(&::i2d_re_X509_tbs) i2d_re_X509_tbs;
  decltype(&::X509_free) X509_free;
  decltype(&::X509_get_ext_count) X509_get_ext_count;
  decltype(&::X509_get_ext) X509_get_ext;
  decltype(&::X509_get_ext_by_NID) X509_get_ext_by_NID;
  decltype(&::X509_get_ext_d2i) X509_get_ext_d2i;
  decltype(&::X509_EXTENSION_get_critical) X509_EXTENSION_get_critical;
  decltype(&::X509_EXTENSION_set_critical) X509_EXTENSION_set_critical;
  decltype(&::X509_EXTENSION_get_data) X509_EXTENSION_get_data;
  decltype(&::ASN1_OCTET_STRING_set) ASN1_OCTET_STRING_set;
  decltype(&::i2d_ASN1_BIT_STRING) i2d_ASN1_BIT_STRING;
  decltype(&::ASN1_BIT_STRING_free) ASN1_BIT_STRING_free;
  decltype(&::X509_get0_pubkey) X509_get0_pubkey;
  decltype(&::X509_get_key_usage) X509_get_key_usage;
  decltype(&::X509_get_extension_flags) X509_get_extension_flags;
  decltype(&::EVP_PKEY_is_a) EVP_PKEY_is_a;
  decltype(&::EVP_PKEY_get_group_name) EVP_PKEY_get_group_name;
  decltype(&::EVP_PKEY_get_utf8_string_param) EVP_PKEY_get_utf8_string_param;
  decltype(&::SHA256) SHA256;
};

// The functions, loaded and looked up once for the whole process (thread-safe); null when the
// library cannot be loaded or lacks one of them. Never unloaded.
[[nodiscard]] const Libcrypto* libcrypto();
// What a certificate check answers when libcrypto() is null: a plain error, which the page sees
// as "card_error".
[[nodiscard]] Error libcryptoMissing();

}  // namespace oskel::sign
