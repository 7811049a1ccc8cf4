// The command APDU parser and the allow-lists on top of it, on any bytes offered as a command.
//
// Input: the bytes of one command. What parses encodes back to exactly those bytes; what does not
// parse is no short command, and neither allow-list lets it through.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "card/command.h"
#include "card/read_guard.h"
#include "check.h"
#include "sign/sign_guard.h"

using namespace oskel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto command = card::Command::parse(bytes);
  if (!command) {
    FUZZ_CHECK(!card::readAPDUAllowed(bytes) && !sign::signAPDUAllowed(bytes));
    return 0;
  }
  FUZZ_CHECK(command->data.size() <= card::Command::maxData);
  FUZZ_CHECK(command->size() == size);
  FUZZ_CHECK(std::ranges::equal(command->encode(), bytes));
  return 0;
}
