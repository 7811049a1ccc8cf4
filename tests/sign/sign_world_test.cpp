// Signing at library level against the real PC/SC stack: the bench's private pcscd with the vpcd
// reader driver and the virtual identity card, whose signature key is a real ECDSA P-384 key
// issued by the world's test CA. Every test runs in a world of its own (tests/world).

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "reader/pcsc.h"
#include "reader/pcsc_unix.h"
#include "scripted_card.h"
#include "sign/cert.h"
#include "sign/sign_card.h"
#include "sign/signature.h"
#include "world_client.h"

namespace oskel {
namespace {

using test::hex;
using test::hexText;

constexpr std::string_view kRightPin = "1234";  // the virtual card's default PIN
constexpr std::string_view kWrongPin = "0000";

// The span only views the characters of `text`, so it must not outlive them. The PIN constants are
// string literals and last for the whole run.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A 48-byte digest as a web page would send it: the SHA-384 of some document.
Bytes digestOf(std::string_view document) {
  Bytes digest(SHA384_DIGEST_LENGTH);
  SHA384(reinterpret_cast<const unsigned char*>(document.data()), document.size(), digest.data());
  return digest;
}

// These stateless deleters let unique_ptr free the OpenSSL objects on each early return in
// `verifies` and `issuedBy`.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

X509Ptr parseCert(const Bytes& der) {
  // d2i_X509 moves the pointer it is given past what it has parsed, so it gets a local copy. Bytes
  // that do not parse give a null result, which callers must check.
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Whether `raw` (r || s, 48 bytes each, as the card answers) is a signature of `digest` as it is
// (no hashing) by the key of the certificate `certDer`.
bool verifies(const Bytes& certDer, std::span<const std::uint8_t> digest, const Bytes& raw) {
  // Must come before the two BN_bin2bn calls, which read 48 bytes at offset 0 and 48 at offset 48
  // without knowing the vector's size.
  if (raw.size() != 96) return false;
  X509Ptr cert = parseCert(certDer);
  if (!cert) return false;
  PkeyPtr key(X509_get_pubkey(cert.get()));
  if (!key) return false;
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), 48, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 48, 48, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so it stands last in the
  // condition. On each path into this branch both numbers still belong to this function and must
  // be freed here; BN_free accepts null. After success `sig` frees them, and freeing them again
  // would be a double free.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  // EVP_PKEY_verify expects an ECDSA signature as a DER sequence, not as r || s. A null `der`
  // makes i2d_ECDSA_SIG allocate the buffer itself, which is why it is released with OPENSSL_free
  // below.
  unsigned char* der = nullptr;
  int derLength = i2d_ECDSA_SIG(sig.get(), &der);
  if (derLength <= 0) return false;
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // No hash is set on the context, so the digest is checked as given. Only 1 means a valid
  // signature: 0 is a mismatch and a negative value an error, so comparing with 1 keeps errors
  // from counting as success.
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(derLength), digest.data(),
                            digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// Whether the certificate `certDer` carries a valid signature of the CA certificate `caDer`.
bool issuedBy(const Bytes& certDer, const Bytes& caDer) {
  X509Ptr cert = parseCert(certDer);
  X509Ptr ca = parseCert(caDer);
  if (!cert || !ca) return false;
  PkeyPtr caKey(X509_get_pubkey(ca.get()));
  // X509_verify checks the signature alone, not validity dates, names or the chain. It can return
  // a negative value on error, hence the comparison with 1.
  return caKey && X509_verify(cert.get(), caKey.get()) == 1;
}

// Trace lines are hex text with a space between bytes, so a prefix selects by class and
// instruction: "00 20" matches "00 20 00 01 08 ...", whatever the parameters and data.
bool sentAny(const std::vector<std::string>& trace, std::string_view prefix) {
  return std::ranges::any_of(trace, [&](const std::string& line) { return line.starts_with(prefix); });
}

class SignWorld : public ::testing::Test {
 protected:
  // Leaves a running pcscd with empty readers; each test then inserts or swaps in the card it
  // needs.
  void SetUp() override {
    world.reset();
    world.startPcscd();
  }

  // Runs `fn` as the service does: a card system of its own, the signing reader loop, release.
  Status onCard(const std::function<Status(Session&)>& fn) {
    auto system = openPcscSystem();
    if (!system) return std::unexpected(std::move(system).error());
    // `fn` may run once for each reader, as when the first card has no signing certificate, so the
    // callbacks overwrite their captured results rather than add to them. The status is kept in a
    // variable so that the release happens on failure too.
    Status status = sign::withSignCard(**system, fn);
    (*system)->Release();
    return status;
  }

  Result<sign::SignCerts> readCerts() {
    sign::SignCerts certs;
    Status status = onCard([&](Session& session) -> Status {
      OSKEL_ASSIGN_OR_RETURN(certs, sign::ReadSignCerts(session));
      return {};
    });
    // Whatever a failed attempt left in `certs` is dropped; the caller gets either the complete
    // result or the error.
    if (!status) return std::unexpected(std::move(status).error());
    return certs;
  }

  int pinStatus() {
    // -2 is this fixture's own mark for "the card was never asked". It differs from -1, a counter
    // the card does not tell, and from 0, no tries left.
    int tries = -2;
    Status status = onCard([&](Session& session) -> Status {
      tries = sign::pinStatus(session);
      return {};
    });
    EXPECT_TRUE(status.has_value()) << status.error().text();
    return tries;
  }

  sign::SignOutcome signDigest(const std::string& certId, const Bytes& digest,
                               std::string_view pin) {
    // Stays in place if SignDigest is never reached, for instance when no card can be opened or
    // the PIN makes no block; a count of -2 then shows that the signing step did not run.
    sign::SignOutcome outcome{Bytes{}, -2};
    Status status = onCard([&](Session& session) -> Status {
      const auto block = sign::pinBlock(bytesOf(pin));
      if (!block) return std::unexpected(block.error());
      outcome = sign::SignDigest(session, certId, sign::Digest(digest), *block);
      // The error is handed on as the callback's status so that the reader loop sees a failure;
      // returning success here would make it take this card as done.
      if (!outcome.signature) return std::unexpected(outcome.signature.error());
      return {};
    });
    // Puts the session's final error where the tests look for it, including errors raised before
    // SignDigest ran. `triesLeft` is left as SignDigest reported it.
    if (!status) outcome.signature = std::unexpected(std::move(status).error());
    return outcome;
  }

  world::World& world = world::World::current();
};

// How the card delivers its files and answers must not change what the service gets.
struct CardRow {
  const char* name;
  const char* knobs;
};
// The plain card comes first because the certificate test takes its baseline from the first row
// and compares the later ones with it.
const CardRow kDeliveries[] = {
    {"plain card", "{}"},
    {"every answer through GET RESPONSE, 100 bytes at a time", R"({"chain": "all", "chain_max": 100})"},
    {"signature through 61 60 and GET RESPONSE", R"({"chain": "sign"})"},
    {"READ BINARY limited to 128 bytes (6C xx)", R"({"read_max": 128})"},
    {"end of file as 6C xx then 6B 00", R"({"eof": "6C"})"},
    {"SELECT by path refused, applet fallback", R"({"select_path": false})"},
};

TEST_F(SignWorld, ReadSignCertsGivesTheSameCheckedCertificateHoweverTheCardAnswers) {
  Bytes firstCert;
  for (const auto& row : kDeliveries) {
    SCOPED_TRACE(row.name);
    world.swap(0, row.knobs);
    auto certs = readCerts();
    ASSERT_TRUE(certs.has_value()) << certs.error().text();
    EXPECT_TRUE(sign::checkSignCert(certs->Cert).has_value());
    EXPECT_TRUE(issuedBy(certs->Cert, certs->CA)) << "the CA certificate did not come in full";
    // Certificates are compared across rows, so this relies on a swapped card carrying the same
    // certificate whatever its delivery settings.
    if (firstCert.empty()) firstCert = certs->Cert;
    EXPECT_EQ(certs->Cert, firstCert);
    EXPECT_FALSE(sentAny(world.trace(0), "00 20")) << "reading the certificates sent a VERIFY";
  }
}

TEST_F(SignWorld, ReadSignCertsWithoutCACertificate) {
  world.insert(0, R"({"files": {"ca_cert": null}})");
  auto certs = readCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  EXPECT_TRUE(sign::checkSignCert(certs->Cert).has_value());
  // A missing CA certificate is not an error: the read succeeds and the field is empty. A missing
  // signing certificate fails the read.
  EXPECT_TRUE(certs->CA.empty());
}

TEST_F(SignWorld, SkipsTheReaderWhoseCardCannotSign) {
  // Slot 0 holds an identity card without a signing certificate; the loop goes on to slot 1.
  world.insert(0, R"({"files": {"sign_cert": null}})");
  world.insert(1);
  auto certs = readCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  EXPECT_TRUE(sign::checkSignCert(certs->Cert).has_value());
  // Commands in slot 1's trace show that the second card was really consulted.
  EXPECT_FALSE(world.trace(1).empty());
}

TEST_F(SignWorld, ReadSignCertsRefusesUnusableCards) {
  struct Row {
    const char* name;
    const char* knobs;
    Code expected;
  };
  // A certificate with the wrong kind of key gives card_unsupported, while one whose key usage
  // does not suit signing is treated like a card with no signing certificate.
  const Row rows[] = {
      {"no signing certificate", R"({"files": {"sign_cert": null}})", Code::no_sign_cert},
      {"no certificate directory", R"({"files": {"DF00": null}})", Code::no_sign_cert},
      {"not an identity card", R"({"eid": false})", Code::no_sign_cert},
      {"P-256 key", R"({"signer": {"kind": "p256"}})", Code::card_unsupported},
      {"RSA key", R"({"signer": {"kind": "rsa"}})", Code::card_unsupported},
      {"digitalSignature only", R"({"signer": {"key_usage": "digitalSignature"}})",
       Code::no_sign_cert},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    world.swap(0, row.knobs);
    auto certs = readCerts();
    ASSERT_FALSE(certs.has_value());
    EXPECT_TRUE(certs.error().is(row.expected)) << certs.error().text();
  }
}

TEST_F(SignWorld, SignDigestMakesASignatureThatVerifiesWithTheCertificateKey) {
  int n = 0;
  for (const auto& row : kDeliveries) {
    SCOPED_TRACE(row.name);
    world.swap(0, row.knobs);
    auto certs = readCerts();
    ASSERT_TRUE(certs.has_value()) << certs.error().text();
    const std::string id = sign::certSHA256(certs->Cert);
    // Each row signs a different digest, so a signature left over from an earlier row could not
    // pass the check.
    const Bytes digest = digestOf("contract number " + std::to_string(++n));
    world.clearTrace(0);

    auto [signature, triesLeft] = signDigest(id, digest, kRightPin);
    ASSERT_TRUE(signature.has_value()) << signature.error().text();
    EXPECT_EQ(signature->size(), 96u);
    // After a success no count is reported, hence -1; the card's own counter is checked separately
    // at the end of the row.
    EXPECT_EQ(triesLeft, -1);
    EXPECT_TRUE(verifies(certs->Cert, digest, *signature));
    Bytes other = digest;
    // Flips the lowest bit of the last of the 48 bytes, the smallest possible change to the
    // digest.
    other[47] ^= 0x01;
    EXPECT_FALSE(verifies(certs->Cert, other, *signature)) << "the check proves nothing";

    // The signature's three commands, in order, at the end of the session (GET RESPONSE aside):
    // the PIN reached the card as an ISO 9564-1 format-2 block and the digest as it was given.
    auto trace = world.trace(0);
    // How many GET RESPONSE commands appear depends on the delivery row, so they are removed to
    // let one expected sequence serve all rows.
    std::erase_if(trace, [](const std::string& line) { return line.starts_with("00 C0"); });
    ASSERT_GE(trace.size(), 3u);
    const std::vector<std::string> tail(trace.end() - 3, trace.end());
    // For PIN 1234 the block is 24 12 34 and five FF bytes: format 2, length 4, the digits, then
    // filler, 8 bytes in all as the 08 before it says. In the last command 30 is hexadecimal for
    // the 48 digest bytes.
    EXPECT_EQ(tail, (std::vector<std::string>{
                        "00 22 41 B6 05 04 80 40 84 83",
                        "00 20 00 01 08 24 12 34 FF FF FF FF FF",
                        "00 2A 9E 9A 30 " + hexText(digest),
                    }));
    EXPECT_EQ(world.triesLeft(0), 3);
  }
}

TEST_F(SignWorld, SignDigestForAnotherCertificateNeverSendsThePin) {
  world.insert(0);
  auto certs = readCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  std::string upper = sign::certSHA256(certs->Cert);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Both ids have the right length, 64 hex digits. The first names another certificate; the second
  // is this card's own id in capitals, which must be refused too because the comparison is
  // case-sensitive. The right PIN is passed, so only the id can cause the refusal.
  for (const std::string& id : {std::string(64, '0'), upper}) {
    SCOPED_TRACE(id);
    world.clearTrace(0);
    auto [signature, triesLeft] = signDigest(id, digestOf("x"), kRightPin);
    ASSERT_FALSE(signature.has_value());
    EXPECT_TRUE(signature.error().is(Code::cert_changed)) << signature.error().text();
    EXPECT_EQ(triesLeft, -1);
    auto trace = world.trace(0);
    EXPECT_FALSE(sentAny(trace, "00 20")) << "VERIFY sent to a card with another certificate";
    EXPECT_FALSE(sentAny(trace, "00 2A")) << "signature asked of a card with another certificate";
  }
  // Checked on the card itself: two refused requests have cost no tries.
  EXPECT_EQ(world.triesLeft(0), 3);
}

TEST_F(SignWorld, ThreeWrongPinsBlockTheCard) {
  world.insert(0);
  auto certs = readCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  const std::string id = sign::certSHA256(certs->Cert);
  const Bytes digest = digestOf("blocked");
  EXPECT_EQ(pinStatus(), 3);

  // Each wrong PIN is one VERIFY answered 63 Cx; the card's counter and PIN status follow.
  for (int expected : {2, 1, 0}) {
    SCOPED_TRACE("tries left " + std::to_string(expected));
    auto [signature, triesLeft] = signDigest(id, digest, kWrongPin);
    ASSERT_FALSE(signature.has_value());
    // The third wrong PIN, which leaves 0 tries, is still reported as pin_wrong; pin_blocked
    // appears only on the attempt after it.
    EXPECT_TRUE(signature.error().is(Code::pin_wrong)) << signature.error().text();
    EXPECT_EQ(triesLeft, expected);
    EXPECT_EQ(world.triesLeft(0), expected);
    // Asking for the status must not use up a try, or the next round's expected count would be off
    // by one.
    EXPECT_EQ(pinStatus(), expected);
  }

  // The fourth attempt, even with the right PIN, meets a blocked card (69 83) and gets no
  // signature; nothing reaches the card after the VERIFY.
  world.clearTrace(0);
  auto [signature, triesLeft] = signDigest(id, digest, kRightPin);
  ASSERT_FALSE(signature.has_value());
  EXPECT_TRUE(signature.error().is(Code::pin_blocked)) << signature.error().text();
  EXPECT_EQ(triesLeft, 0);
  auto trace = world.trace(0);
  ASSERT_FALSE(trace.empty());
  // Only the header and length are compared, which is enough to show that VERIFY was the last
  // command sent.
  EXPECT_TRUE(trace.back().starts_with("00 20 00 01 08")) << trace.back();
  EXPECT_FALSE(sentAny(trace, "00 2A"));
  EXPECT_EQ(world.triesLeft(0), 0);
}

TEST_F(SignWorld, AWrongPinLeavesNothingBehindForTheNextSignature) {
  world.insert(0);
  auto certs = readCerts();
  ASSERT_TRUE(certs.has_value()) << certs.error().text();
  const std::string id = sign::certSHA256(certs->Cert);
  const Bytes digest = digestOf("second try");

  auto wrong = signDigest(id, digest, kWrongPin);
  ASSERT_FALSE(wrong.signature.has_value());
  EXPECT_TRUE(wrong.signature.error().is(Code::pin_wrong));
  EXPECT_EQ(wrong.triesLeft, 2);

  auto right = signDigest(id, digest, kRightPin);
  ASSERT_TRUE(right.signature.has_value()) << right.signature.error().text();
  EXPECT_TRUE(verifies(certs->Cert, digest, *right.signature));
  // The accepted PIN puts the counter back from 2 to 3.
  EXPECT_EQ(world.triesLeft(0), 3);
}

TEST_F(SignWorld, UnknownPinCounter) {
  world.insert(0, R"({"pin_counter": false})");
  // An unknown counter must read as -1, never as 0, which would mean a blocked card.
  EXPECT_EQ(pinStatus(), -1);
}

}  // namespace
}  // namespace oskel
