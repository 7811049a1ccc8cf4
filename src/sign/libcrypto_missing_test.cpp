// The certificate checks on a system whose libcrypto.so.3 cannot be used. ctest runs this
// program with a library path whose libcrypto.so.3 is a stand-in holding none of OpenSSL's
// functions (libcrypto_stand_in.cpp), so the first use of the library fails as it would without
// OpenSSL: the checks answer an error that the page sees as "card_error", and nothing aborts.

#include <gtest/gtest.h>

#include "sign/cert.h"
#include "sign_fixtures.h"

namespace oskel::sign {
namespace {

TEST(WithoutLibcrypto, CertificateChecksFailAsACardError) {
  const Bytes cert = test::fixture("sign_p384.der");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the failure is remembered, not retried
    SCOPED_TRACE(attempt);
    const Status checked = checkSignCert(cert);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), Code::other);
    EXPECT_EQ(checked.error().text(), "libcrypto.so.3 cannot be loaded");
    EXPECT_EQ(certSHA256(cert), "");
  }
  // Input that is no certificate at all is still refused as such, before the library is needed.
  const Status garbage = checkSignCert(Bytes{0x30, 0x03, 0x02, 0x01, 0x05, 0xFF});
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().is(Code::no_sign_cert));
}

}  // namespace
}  // namespace oskel::sign
