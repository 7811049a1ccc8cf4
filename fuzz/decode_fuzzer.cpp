// Any bytes as a request body, through the decoding rules of both JSON request records, and as
// the Base64 text of a digest.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "service/base64.h"
#include "service/decode.h"

using namespace oskel::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto read = decodeReadRequest(body);
  const auto sign = decodeSignRequest(body);

  // The sign record's keys include the read record's with the same types, and members that match
  // no key are skipped, so every body the sign record takes the read record takes too, alike.
  if (sign) {
    FUZZ_CHECK(read);
    FUZZ_CHECK(read->Consent == sign->Consent);
    // Kept text is valid UTF-8: cleaning it again changes nothing.
    for (const std::string* text : {&sign->Digest, &sign->Name, &sign->CertSHA256})
      FUZZ_CHECK(replaceInvalidUTF8(*text) == *text);
  }

  // White space around the one JSON value does not change the outcome.
  const auto padded = decodeReadRequest(" \t\r\n" + std::string(body) + "\n ");
  FUZZ_CHECK(padded.has_value() == read.has_value());
  if (read) FUZZ_CHECK(padded->Consent == read->Consent);

  const std::string clean = replaceInvalidUTF8(body);
  FUZZ_CHECK(replaceInvalidUTF8(clean) == clean);

  // Strict Base64 takes only the one canonical text of its bytes (unused bits zero, padding).
  if (const auto bytes = unb64(body)) FUZZ_CHECK(b64(*bytes) == body);
  return 0;
}
