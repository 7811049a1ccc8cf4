// The APDU layer against a card whose every answer comes from the fuzzer: the identity read
// (ReadEID) and the card work of a signature (ReadSignCerts, pinStatus, SignDigest).
//
// Input: one selector byte (even: identity read; odd: signature), then the card's answers, each
// a length byte and that many bytes. Once the answers run out the card has gone ("no_card").

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "card/command.h"
#include "card/eid.h"
#include "card/read_guard.h"
#include "check.h"
#include "sign/cert.h"
#include "sign/sign_guard.h"
#include "sign/signature.h"

using namespace oskel;

namespace {

// The largest file readBinary can return: under 4096 bytes collected, then one chunk of at most
// FF bytes (the card may ask for any Le with 6C xx).
constexpr std::size_t maxFile = 4095 + 0xFF;

class SlicedCard final : public Transmitter {
 public:
  explicit SlicedCard(std::span<const std::uint8_t> answers) : in_(answers) {}

  // Every command that reaches the card must have passed this allow-list.
  bool (*allowed)(std::span<const std::uint8_t>) = nullptr;
  std::vector<Bytes> received;

  Result<Bytes> Transmit(std::span<const std::uint8_t> command) override {
    FUZZ_CHECK(allowed && allowed(command));
    received.emplace_back(command.begin(), command.end());
    if (in_.empty()) return fail(Code::no_card);
    const std::size_t n = std::min<std::size_t>(in_[0], in_.size() - 1);
    Bytes answer(in_.begin() + 1, in_.begin() + 1 + static_cast<std::ptrdiff_t>(n));
    in_ = in_.subspan(1 + n);
    return answer;
  }

 private:
  std::span<const std::uint8_t> in_;
};

void identityRead(SlicedCard& card) {
  card.allowed = card::readAPDUAllowed;
  const auto files = card::ReadEID(card);
  if (!files) {
    FUZZ_CHECK(!files.error().is(Code::refused_apdu));
    return;
  }
  FUZZ_CHECK(!files->ID.empty());
  for (const Bytes* f : {&files->ID, &files->Address, &files->IDSig, &files->AddrSig,
                         &files->RRNCert})
    FUZZ_CHECK(f->size() <= maxFile);
}

// What the SignDigest wipe hook saw: each secret buffer, right after it was wiped.
struct Wipes {
  int pinBlocks = 0;  // the PIN block
  int verifies = 0;   // the VERIFY command: its header and the PIN block
};
Wipes wipes;

void afterWipe(sign::WipePhase phase, std::span<const std::uint8_t> secret) {
  if (phase != sign::WipePhase::after) return;
  FUZZ_CHECK(std::ranges::all_of(secret, [](std::uint8_t b) { return b == 0; }));
  if (secret.size() == sign::pinBlockSize) ++wipes.pinBlocks;
  if (secret.size() == sign::verifyTemplate.size()) ++wipes.verifies;
}

// The two card sessions of /v1/sign on one card.
void signature(SlicedCard& card) {
  card.allowed = sign::signAPDUAllowed;
  const auto certs = sign::ReadSignCerts(card);
  if (certs) {
    FUZZ_CHECK(sign::checkSignCert(certs->Cert));
    FUZZ_CHECK(std::ranges::equal(sign::derOnly(certs->Cert), certs->Cert));
    FUZZ_CHECK(certs->Cert.size() <= maxFile && certs->CA.size() <= maxFile);
  } else {
    // Not "not_eid": a card without the file has no signing certificate.
    FUZZ_CHECK(!certs.error().is(Code::not_eid) && !certs.error().is(Code::refused_apdu));
  }

  const int tries = sign::pinStatus(card);
  FUZZ_CHECK(tries >= -1 && tries <= 255);

  // A card without a certificate file content signs for the identifier of no bytes, so the
  // fuzzer reaches the PIN and signature commands without having to forge a certificate.
  const std::string id = sign::certSHA256(certs ? std::span<const std::uint8_t>(certs->Cert)
                                                : std::span<const std::uint8_t>());
  std::array<std::uint8_t, sign::digestSize> digest;
  digest.fill(0xA5);
  const Bytes pin{'1', '2', '3', '4'};
  const std::size_t before = card.received.size();
  wipes = {};
  const auto [signature, left] =
      sign::SignDigest(card, id, digest, *sign::pinBlock(pin), afterWipe);

  // The PIN block is wiped on every return, the VERIFY command after its exchange.
  FUZZ_CHECK(wipes.pinBlocks >= 1);
  const bool verifySent =
      std::any_of(card.received.begin() + static_cast<std::ptrdiff_t>(before), card.received.end(),
                  [](const Bytes& c) {
                    const auto command = card::Command::parse(c);
                    return command && command->ins == card::Ins::verify;
                  });
  FUZZ_CHECK(!verifySent || wipes.verifies == 1);

  if (signature) {
    FUZZ_CHECK(signature->size() == sign::signatureSize && left == -1);
  } else if (signature.error().is(Code::pin_blocked)) {
    FUZZ_CHECK(left == 0);
  } else if (signature.error().is(Code::pin_wrong)) {
    FUZZ_CHECK(left >= 0 && left <= 15);
  } else {
    FUZZ_CHECK(left == -1 && !signature.error().is(Code::refused_apdu));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  SlicedCard card(std::span<const std::uint8_t>(data + 1, size - 1));
  if (data[0] % 2 == 0)
    identityRead(card);
  else
    signature(card);
  return 0;
}
