// Any bytes as the signing certificate's file (derOnly, isDER, checkSignCert) and as the
// signer's display name (CleanName).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "check.h"
#include "sign/cert.h"
#include "sign/display.h"

using namespace oskel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);

  // A prefix of the file, the whole file, or exactly one element that begins with a SEQUENCE.
  const auto der = sign::derOnly(file);
  FUZZ_CHECK(der.data() == file.data() && der.size() <= file.size());
  FUZZ_CHECK(std::ranges::equal(sign::derOnly(der), der));
  if (der.size() < file.size()) FUZZ_CHECK(der.size() >= 2 && der[0] == 0x30);

  // Only the two certificate verdicts. One certificate, one identifier: what passes is exactly
  // one DER element, and the same bytes with anything after them never pass.
  const Status whole = sign::checkSignCert(file);
  const Status trimmed = sign::checkSignCert(der);
  for (const Status* s : {&whole, &trimmed})
    FUZZ_CHECK(*s || s->error().is(Code::no_sign_cert) || s->error().is(Code::card_unsupported));
  if (trimmed) FUZZ_CHECK(sign::isDER(der));
  if (whole) FUZZ_CHECK(der.size() == file.size());
  if (der.size() < file.size()) FUZZ_CHECK(!whole && whole.error().is(Code::no_sign_cert));

  // A cleaned name is clean: not empty, and cleaning it again gives it back unchanged.
  const std::string_view name(reinterpret_cast<const char*>(data), size);
  if (const auto cleaned = sign::CleanName(name)) {
    FUZZ_CHECK(!cleaned->empty() && cleaned->size() <= name.size());
    FUZZ_CHECK(sign::CleanName(*cleaned) == cleaned);
  }
  return 0;
}
