/*
 * Loads libcrypto at run time and hands out a table of its functions. The first call of
 * libcrypto() runs load(), which opens the library and fills the table name by name through
 * resolve(). The outcome, a complete table or null, is kept for the rest of the process. Callers
 * must test for null before using a pointer and can answer with libcryptoMissing().
 */
#include "sign/crypto.h"

#include <dlfcn.h>

#include <string>

namespace oskel::sign {

namespace {

// The soname of OpenSSL 3's libcrypto: the ABI these headers describe.
constexpr const char* soname = "libcrypto.so.3";

// The type to cast to is deduced from the field passed as `out`, so each pointer gets the
// signature declared in the header.
template <class Function>
bool resolve(void* library, const char* name, Function& out) {
  out = reinterpret_cast<Function>(::dlsym(library, name));
  return out != nullptr;
}

const Libcrypto* load() {
  // RTLD_LOCAL: nothing else in the process binds to these symbols by accident.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!library) return nullptr;
  // Static, because the pointer returned must outlive this call.
  static Libcrypto f;
  // The chain stops at the first name not found. The table is then partly filled, but no caller
  // sees it, since null is returned.
  const bool complete =
      resolve(library, "d2i_X509", f.d2i_X509) && resolve(library, "i2d_X509", f.i2d_X509) &&
      resolve(library, "i2d_re_X509_tbs", f.i2d_re_X509_tbs) &&
      resolve(library, "X509_free", f.X509_free) &&
      resolve(library, "X509_get_ext_count", f.X509_get_ext_count) &&
      resolve(library, "X509_get_ext", f.X509_get_ext) &&
      resolve(library, "X509_get_ext_by_NID", f.X509_get_ext_by_NID) &&
      resolve(library, "X509_get_ext_d2i", f.X509_get_ext_d2i) &&
      resolve(library, "X509_EXTENSION_get_critical", f.X509_EXTENSION_get_critical) &&
      resolve(library, "X509_EXTENSION_set_critical", f.X509_EXTENSION_set_critical) &&
      resolve(library, "X509_EXTENSION_get_data", f.X509_EXTENSION_get_data) &&
      resolve(library, "ASN1_OCTET_STRING_set", f.ASN1_OCTET_STRING_set) &&
      resolve(library, "i2d_ASN1_BIT_STRING", f.i2d_ASN1_BIT_STRING) &&
      resolve(library, "ASN1_BIT_STRING_free", f.ASN1_BIT_STRING_free) &&
      resolve(library, "X509_get0_pubkey", f.X509_get0_pubkey) &&
      resolve(library, "X509_get_key_usage", f.X509_get_key_usage) &&
      resolve(library, "X509_get_extension_flags", f.X509_get_extension_flags) &&
      resolve(library, "EVP_PKEY_is_a", f.EVP_PKEY_is_a) &&
      resolve(library, "EVP_PKEY_get_group_name", f.EVP_PKEY_get_group_name) &&
      resolve(library, "EVP_PKEY_get_utf8_string_param", f.EVP_PKEY_get_utf8_string_param) &&
      resolve(library, "SHA256", f.SHA256);
  if (!complete) {
    ::dlclose(library);
    return nullptr;
  }
  return &f;
}

}  // namespace

const Libcrypto* libcrypto() {
  // Initialised once, by the first caller, while any others wait (C++ static initialisation).
  static const Libcrypto* const loaded = load();
  // A null is kept too: after a failed load, later calls do not try again.
  return loaded;
}

Error libcryptoMissing() { return Error::other(std::string(soname) + " cannot be loaded"); }

}  // namespace oskel::sign
