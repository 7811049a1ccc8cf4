/*
 * Tests how a signing certificate is cut out of a card file, checked, named by its SHA-256 and
 * read from a card. derOnly and checkSignCert are tried on bytes in memory first, then
 * ReadSignCerts is run against a scripted card that answers given commands. Certificates come from
 * fixture files, and the Der tree turns the good one into variants that spell the same values
 * another way. The expected errors keep a card without a usable certificate apart from a card that
 * failed or went away.
 */
#include "sign/cert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sign_fixtures.h"
#include "scripted_card.h"

namespace oskel::sign {
namespace {

using test::expectRead;
using test::fixture;
using test::cat;
using test::filled;
using test::hex;
using test::ScriptedCard;
using namespace test::signCommands;

// ----- derOnly

TEST(DerOnly, Table) {
  struct Row {
    const char* name;
    Bytes data;
    std::size_t expected;  // length of the prefix returned
  };
  // The length byte 80 announces 128 bytes, so 3 header bytes and 128 bytes of contents are kept,
  // 131 in total, and the ten FF are dropped.
  const Bytes long1 = cat(cat(hex("30 81 80"), filled(128, 0x11)), filled(10, 0xFF));
  // 04 D2 is 1234: with the 4-byte header the element ends at 1238, just before the 40 zero bytes.
  const Bytes long2 = cat(cat(hex("30 82 04 D2"), filled(1234, 0x22)), filled(40, 0x00));
  // Five bytes would fit the short form 30 05. derOnly still cuts here, at 3 + 5 = 8: it only
  // finds the end of the element and leaves the shortest-form rule to checkSignCert.
  const Bytes notShortest = cat(cat(hex("30 81 05"), filled(5, 0x33)), filled(3, 0xFF));
  // 01 00 is 256, which the data holds to the byte: 4 + 256 = 260 with nothing to drop, the
  // boundary next to the rows that are shorter than announced.
  const Bytes exact2 = cat(hex("30 82 01 00"), filled(256, 0x44));
  // In the unchanged rows the expected size is that of the whole input. Two length bytes are the
  // most that derOnly follows, so the 83 and 84 rows come back whole although they announce just 3
  // bytes.
  const Row rows[] = {
      {"short form with padding", hex("30 03 02 01 05 FF FF"), 5},
      {"short form, no padding", hex("30 03 02 01 05"), 5},
      {"empty sequence", hex("30 00 FF"), 2},
      {"one length byte", long1, 131},
      {"two length bytes", long2, 1238},
      {"long form where short would do", notShortest, 8},
      {"exactly as long as announced", exact2, exact2.size()},
      // Returned unchanged.
      {"empty", {}, 0},
      {"single 30", hex("30"), 1},
      {"81 without its length byte", hex("30 81"), 2},
      {"82 with one length byte", hex("30 82 01"), 3},
      {"indefinite length", hex("30 80 02 01 05 00 00"), 7},
      {"three length bytes", hex("30 83 00 00 03 02 01 05"), 8},
      {"four length bytes", hex("30 84 00 00 00 03 02 01 05"), 9},
      {"not a sequence", hex("31 03 02 01 05"), 5},
      {"shorter than announced", hex("30 05 01 02"), 4},
      {"81, shorter than announced", cat(hex("30 81 80"), filled(127, 0x11)), 130},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = derOnly(row.data);
    EXPECT_EQ(out.data(), row.data.data());  // always a prefix of the argument
    EXPECT_EQ(out.size(), row.expected);
  }
}

// ----- checkSignCert and certSHA256

TEST(CheckSignCert, Fixtures) {
  struct Row {
    const char* file;
    std::optional<Code> expected;  // nullopt: usable
  };
  // A key of another type or curve gives card_unsupported, while a P-384 key without
  // contentCommitment gives no_sign_cert.
  const Row rows[] = {
      {"sign_p384.der", std::nullopt},
      {"p384_cc_only.der", std::nullopt},
      {"p384_ds_only.der", Code::no_sign_cert},
      {"p384_no_ku.der", Code::no_sign_cert},  // no extension is not "every usage"
      {"ca.der", Code::no_sign_cert},          // keyCertSign and cRLSign only
      {"p256.der", Code::card_unsupported},
      {"rsa.der", Code::card_unsupported},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    const auto result = checkSignCert(fixture(row.file));
    if (!row.expected) {
      // GoogleTest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(result) << result.error().text();
    } else {
      // ASSERT leaves the test at once, so the next line does not ask a success for its error.
      ASSERT_FALSE(result);
      EXPECT_TRUE(result.error().is(*row.expected)) << result.error().text();
    }
  }
}

TEST(CheckSignCert, UnparseableIsNoSignCert) {
  const Bytes cert = fixture("sign_p384.der");
  Bytes flipped = cert;
  // 82 becomes 83, so the first content byte is taken as a third length byte and the announced
  // length runs far past the data.
  flipped[1] ^= 0x01;  // the outer length no longer matches
  // The garbage row is well-formed DER, a SEQUENCE holding INTEGER 5, so it has to be refused for
  // not being a certificate rather than for its encoding.
  const struct {
    const char* name;
    Bytes der;
  } rows[] = {
      {"empty", {}},
      {"garbage", hex("30 03 02 01 05")},
      {"truncated", Bytes(cert.begin(), cert.begin() + 200)},
      {"wrong outer length", flipped},
      {"not DER", filled(500, 0xFF)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = checkSignCert(row.der);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(Code::no_sign_cert)) << result.error().text();
  }
}

// A DER element as a tree, so that a test writes a certificate's variants from the good one by
// changing what one element holds: every length around it is written anew, in its shortest
// form. Reads definite lengths only, as DER has them.
struct Der {
  // One byte, which covers tag numbers up to 30. Bit 20 marks a constructed element.
  std::uint8_t tag = 0;
  Bytes contents;             // of a primitive element
  std::vector<Der> elements;  // of a constructed one

  // Takes one element off the front of `data` and moves `data` past it, so that the recursion can
  // walk siblings one after another. No length is compared with what is left: the input must
  // consist of whole, well-formed elements.
  static Der read(std::span<const std::uint8_t>& data) {
    Der d;
    d.tag = data[0];
    std::size_t length = data[1], at = 2;
    // With the high bit set, the low seven bits count the length bytes: 82 04 D2 reads two of
    // them, giving 1234, and leaves `at` on the first content byte, 4.
    if (length & 0x80) {
      const std::size_t bytes = length & 0x7F;
      length = 0;
      while (at < 2 + bytes) length = length << 8 | data[at++];
    }
    auto contents = data.subspan(at, length);
    // The caller's span moves on here, while the recursion below uses up the local `contents`.
    data = data.subspan(at + length);
    // 30 and A3 have bit 20 set and are taken apart. An OCTET STRING (04) is not, so an
    // extension's value stays as raw bytes even though it holds DER itself.
    if (d.tag & 0x20) {
      while (!contents.empty()) d.elements.push_back(read(contents));
    } else {
      d.contents.assign(contents.begin(), contents.end());
    }
    return d;
  }
  // Gives the span overload a variable to advance; bytes after the first element are ignored.
  static Der read(const Bytes& der) {
    std::span<const std::uint8_t> data(der);
    return read(data);
  }

  Bytes write() const {
    // Contents come first, then the elements. After read() at most one of the two is filled, and a
    // test that changes the kind of an element must keep it that way.
    Bytes inner = contents;
    for (const Der& e : elements) inner = cat(inner, e.write());
    Bytes out{tag};
    if (inner.size() < 0x80) {
      out.push_back(static_cast<std::uint8_t>(inner.size()));
    } else {
      Bytes length;
      // Takes the low byte off and puts it in front: 1234 gives D2, then 04 D2, and so the first
      // byte 82. The loop stops at zero, so there is no leading 00 and the length is the shortest.
      for (std::size_t n = inner.size(); n > 0; n >>= 8)
        length.insert(length.begin(), static_cast<std::uint8_t>(n));
      out.push_back(static_cast<std::uint8_t>(0x80 | length.size()));
      out = cat(out, length);
    }
    return cat(out, inner);
  }
};

// One certificate, one identifier: a certificate file is taken only as the DER encoding of one
// certificate. Each row spells the usable sign_p384.der (or its key) another way that a lenient
// parser reads as the same certificate; the file goes through derOnly as ReadSignCerts does.
TEST(CheckSignCert, OnlyTheDEREncodingOfOneCertificate) {
  const Bytes cert = fixture("sign_p384.der");
  // The cuts at fixed offsets below hold only for this header form, so the test stops if the
  // fixture has another.
  ASSERT_EQ(cert[1], 0x82);  // 30 82 LL LL, then the tbsCertificate, also 30 82 LL LL
  ASSERT_EQ(cert[5], 0x82);
  const Bytes contents(cert.begin() + 4, cert.end());
  // High byte first; two bytes are enough for lengths up to 65535.
  const auto length = [](std::size_t n) {
    return Bytes{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  };
  const std::size_t n = contents.size();
  const Bytes padding = filled(40, 0xFF);
  // sign_p384.der with `change` made to its key usage extension and its key identifier
  // extension (the first two in tbsCertificate [3]).
  const auto variant = [&cert](const std::function<void(Der&, Der&)>& change) {
    // Read afresh on each call, so that one row's change does not carry over into the next.
    Der tree = Der::read(cert);
    // Version, serial number, algorithm, issuer, validity, subject and key are elements 0 to 6 of
    // tbsCertificate, so 7 is the [3] wrapper, whose one element is the list of extensions.
    Der& extensions = tree.elements[0].elements[7].elements[0];
    Der& keyUsage = extensions.elements[0];
    Der& keyId = extensions.elements[1];
    // These check that the fixture still has the expected layout; otherwise a change could hit
    // another element and the row would be refused for the wrong reason.
    EXPECT_EQ(keyUsage.elements[0].contents, hex("55 1D 0F"));  // id-ce-keyUsage, critical
    EXPECT_EQ(keyUsage.elements[1].contents, hex("FF"));
    EXPECT_EQ(keyUsage.elements[2].contents, hex("03 02 06 C0"));  // bits 0 and 1
    EXPECT_EQ(keyId.elements[0].contents, hex("55 1D 0E"));     // id-ce-subjectKeyIdentifier
    change(keyUsage, keyId);
    return tree.write();
  };
  // The value is a BIT STRING: 03, its length, the count of unused bits, then the bits. In 03 02
  // 06 C0 the six low bits of C0 (1100 0000) are unused. The rows keep bits 0 and 1 set and vary
  // only the rest.
  const auto usage = [&variant](const char* value) {
    return variant([value](Der& keyUsage, Der&) { keyUsage.elements[2].contents = hex(value); });
  };
  struct Row {
    const char* name;
    Bytes file;
    std::optional<Code> expected;  // nullopt: usable
  };
  // The first rows splice headers by hand. Writing 83 00 LL LL for 82 LL LL adds one byte inside
  // the outer element, hence length(n + 1), and the appended 04 01 FF adds three, hence n + 3. The
  // row written again unchanged shows that the tree itself alters nothing, so the later refusals
  // come from the change made.
  const Row rows[] = {
      {"DER", cert, std::nullopt},
      {"DER, padding after it", cat(cert, padding), std::nullopt},
      {"outer length in three bytes, padding after it",
       cat(cat(cat(hex("30 83 00"), length(n)), contents), padding), Code::no_sign_cert},
      {"outer length in three bytes", cat(cat(hex("30 83 00"), length(n)), contents),
       Code::no_sign_cert},
      {"outer length indefinite", cat(cat(hex("30 80"), contents), hex("00 00")),
       Code::no_sign_cert},
      {"tbsCertificate length in three bytes",
       cat(cat(cat(cat(hex("30 82"), length(n + 1)), hex("30 83 00")),
               Bytes(contents.begin() + 2, contents.begin() + 4)),
           Bytes(contents.begin() + 4, contents.end())),
       Code::no_sign_cert},
      {"an element after the signature, inside the outer length",
       cat(cat(cat(hex("30 82"), length(n + 3)), contents), hex("04 01 FF")), Code::no_sign_cert},
      {"curve given by its parameters", fixture("p384_explicit.der"), Code::no_sign_cert},
      // The contents' encoding: each value as the certificate has it, written another way.
      {"DER written again by the tree", variant([](Der&, Der&) {}), std::nullopt},
      {"key usage critical, TRUE written 01",
       variant([](Der& keyUsage, Der&) { keyUsage.elements[1].contents = hex("01"); }),
       Code::no_sign_cert},
      {"key identifier's critical FALSE written out, not left to its DEFAULT",
       variant([](Der&, Der& keyId) {
         // Goes between the identifier and the value, where the standard places the critical flag.
         // FALSE is the default, which DER requires to be left out.
         keyId.elements.insert(keyId.elements.begin() + 1, Der{0x01, hex("00"), {}});
       }),
       Code::no_sign_cert},
      {"key usage with its trailing zero bits", usage("03 02 00 C0"), Code::no_sign_cert},
      {"key usage with a zero byte after its bits", usage("03 03 00 C0 00"),
       Code::no_sign_cert},
      {"key usage with an unused bit set", usage("03 02 06 C1"), Code::no_sign_cert},
      {"key usage in a constructed OCTET STRING",
       variant([](Der& keyUsage, Der&) {
         Der& value = keyUsage.elements[2];
         // 24 is 04 with the constructed bit, a form that BER allows for strings and DER does not.
         value.tag = 0x24;
         // Joined, the two pieces are the same four bytes, 03 02 06 C0.
         value.elements = {Der{0x04, hex("03 02"), {}}, Der{0x04, hex("06 C0"), {}}};
         // write() would otherwise put the old bytes in front of the two pieces.
         value.contents.clear();
       }),
       Code::no_sign_cert},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto der = derOnly(row.file);
    const auto result = checkSignCert(der);
    if (!row.expected) {
      EXPECT_TRUE(result) << result.error().text();
      // An accepted file must come down to the very bytes of the fixture, or one certificate could
      // have two identifiers.
      EXPECT_TRUE(std::ranges::equal(der, cert));
    } else if (result) {
      // Records the failure without leaving the test, so the remaining spellings are still tried.
      ADD_FAILURE() << "accepted";
    } else {
      EXPECT_TRUE(result.error().is(*row.expected)) << result.error().text();
    }
  }
}

// Empty input has a digest like any other; an empty string is the answer when libcrypto cannot be
// loaded.
TEST(CertSHA256, KnownDigestsInLowerCaseHex) {
  // FIPS 180-4 example values.
  EXPECT_EQ(certSHA256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const Bytes abc{'a', 'b', 'c'};
  EXPECT_EQ(certSHA256(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ----- ReadSignCerts

TEST(ReadSignCerts, PaddedFilesAreTrimmedAndTheCAIsRead) {
  const Bytes padded = fixture("sign_padded.bin");
  const Bytes cert = fixture("sign_p384.der");
  const Bytes ca = fixture("ca.der");
  // Without padding in the fixture, the test would pass even if nothing were trimmed.
  ASSERT_GT(padded.size(), cert.size());
  ScriptedCard card;
  card.expect(selectSignCertPath, "90 00");
  expectRead(card, padded);
  card.expect(selectCACertPath, "90 00");
  expectRead(card, cat(ca, filled(60, 0x00)));

  auto certs = ReadSignCerts(card);
  ASSERT_TRUE(certs) << certs.error().text();
  EXPECT_EQ(certs->Cert, cert);
  EXPECT_EQ(certs->CA, ca);
  // The identifier is that of the certificate, not of the file.
  EXPECT_EQ(certSHA256(certs->Cert), certSHA256(cert));
  // An identifier taken over the whole file would depend on its padding.
  EXPECT_NE(certSHA256(certs->Cert), certSHA256(padded));
  card.verifyDone();
}

TEST(ReadSignCerts, SelectionFallsBackToTheAppletAndIdentifiers) {
  const Bytes cert = fixture("sign_p384.der");
  ScriptedCard card;
  // When the path is refused, the applet is selected by name, then the directory and the file by
  // identifier. The refused applet selection does not end the attempt; only the directory and the
  // file have to be found.
  card.expect(selectSignCertPath, "6A 82")
      .expect(selectApplet, "6A 82")
      .expect("00 A4 02 0C 02 DF 00", "90 00")
      .expect("00 A4 02 0C 02 50 39", "90 00");
  expectRead(card, cert);
  // No CA file on this card: the certificate still comes back.
  card.expect(selectCACertPath, "6A 82")
      .expect(selectApplet, "90 00")
      .expect("00 A4 02 0C 02 DF 00", "90 00")
      .expect("00 A4 02 0C 02 50 3A", "6A 82");

  auto certs = ReadSignCerts(card);
  ASSERT_TRUE(certs) << certs.error().text();
  EXPECT_EQ(certs->Cert, cert);
  EXPECT_TRUE(certs->CA.empty());
  card.verifyDone();
}

TEST(ReadSignCerts, CAFailuresAreIgnored) {
  const Bytes cert = fixture("sign_p384.der");
  // The same failures end the read when they concern the signing certificate; for the CA
  // certificate they leave CA empty and the result a success.
  const struct {
    const char* name;
    std::function<void(ScriptedCard&)> ca;
  } rows[] = {
      {"select fails", [](ScriptedCard& c) {
         c.expectFail(selectCACertPath, Error::shared(Code::no_card));
       }},
      {"read fails", [](ScriptedCard& c) {
         c.expect(selectCACertPath, "90 00").expect("00 B0 00 00 FC", "69 82");
       }},
      {"empty file", [](ScriptedCard& c) {
         // 90 00 without data: the selection and the read both succeed, yet there is nothing to
         // keep.
         c.expect(selectCACertPath, "90 00").expect("00 B0 00 00 FC", "90 00");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    card.expect(selectSignCertPath, "90 00");
    expectRead(card, cert);
    row.ca(card);
    auto certs = ReadSignCerts(card);
    ASSERT_TRUE(certs) << certs.error().text();
    EXPECT_EQ(certs->Cert, cert);
    EXPECT_TRUE(certs->CA.empty());
    card.verifyDone();
  }
}

TEST(ReadSignCerts, Failures) {
  struct Row {
    const char* name;
    std::function<void(ScriptedCard&)> script;
    Code code;                 // Code::other: compare the text
    std::string text;
  };
  auto selected = [](ScriptedCard& c) { c.expect(selectSignCertPath, "90 00"); };
  // A missing, empty or unfit file is no_sign_cert, whereas a removed card, a transport error and
  // a refused read keep their own error.
  const Row rows[] = {
      {"no signing certificate file",
       [](ScriptedCard& c) {
         c.expect(selectSignCertPath, "6A 82")
             .expect(selectApplet, "90 00")
             .expect("00 A4 02 0C 02 DF 00", "90 00")
             .expect("00 A4 02 0C 02 50 39", "6A 82");
       },
       Code::no_sign_cert, ""},
      {"no certificate directory",
       [](ScriptedCard& c) {
         c.expect(selectSignCertPath, "6A 82")
             .expect(selectApplet, "6A 82")
             .expect("00 A4 02 0C 02 DF 00", "6A 82");
       },
       Code::no_sign_cert, ""},
      {"read answers 6B 00 at offset 0",
       [&](ScriptedCard& c) {
         selected(c);
         // 6B 00 says that the offset lies outside the file; at offset 0 that leaves nothing to
         // read, so it counts as no certificate.
         c.expect("00 B0 00 00 FC", "6B 00");
       },
       Code::no_sign_cert, ""},
      {"empty file",
       [&](ScriptedCard& c) {
         selected(c);
         c.expect("00 B0 00 00 FC", "90 00");
       },
       Code::no_sign_cert, ""},
      {"not a certificate",
       [&](ScriptedCard& c) {
         selected(c);
         // The two FF are trimmed and sound DER remains, so it is the certificate check that
         // refuses it.
         expectRead(c, hex("30 03 02 01 05 FF FF"));
       },
       Code::no_sign_cert, ""},
      {"certificate whose outer length derOnly does not cut, padding after it",
       [&](ScriptedCard& c) {
         selected(c);
         const Bytes cert = fixture("sign_p384.der");
         // The fixture's 30 82 is replaced by 30 83 00, and its own two length bytes follow.
         // derOnly returns such a file whole, padding included, and the check refuses it.
         expectRead(c, cat(cat(hex("30 83 00"), Bytes(cert.begin() + 2, cert.end())),
                           filled(40, 0xFF)));
       },
       Code::no_sign_cert, ""},
      {"P-256 key",
       [&](ScriptedCard& c) {
         selected(c);
         expectRead(c, fixture("p256.der"));
       },
       Code::card_unsupported, ""},
      {"no contentCommitment",
       [&](ScriptedCard& c) {
         selected(c);
         expectRead(c, fixture("p384_ds_only.der"));
       },
       Code::no_sign_cert, ""},
      {"card removed during selection",
       [](ScriptedCard& c) { c.expectFail(selectSignCertPath, Error::shared(Code::no_card)); },
       Code::no_card, ""},
      {"transport error during read",
       [&](ScriptedCard& c) {
         selected(c);
         c.expectFail("00 B0 00 00 FC", Error::formatted("SCardTransmit", 0x80100016));
       },
       Code::other, "SCardTransmit 80100016"},
      {"read status passed through",
       [&](ScriptedCard& c) {
         selected(c);
         c.expect("00 B0 00 00 FC", "69 82");
       },
       Code::other, "read binary status 6982"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedCard card;
    row.script(card);
    auto certs = ReadSignCerts(card);
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().code(), row.code) << certs.error().text();
    // Code::other covers many errors, so only the text shows that the right one came through.
    if (row.code == Code::other) {
      EXPECT_EQ(certs.error().text(), row.text);
    }
    card.verifyDone();  // and nothing after the failure: the CA is not tried
  }
}

}  // namespace
}  // namespace oskel::sign
