#include "base/wipe.h"

#include <string.h>

namespace oskel {

void wipe(std::span<std::uint8_t> bytes) {
  if (bytes.empty()) return;
#if defined(__APPLE__)
  memset_s(bytes.data(), bytes.size(), 0, bytes.size());
#else
  explicit_bzero(bytes.data(), bytes.size());
#endif
}

// Deeper than any card operation goes on its thread: the card layers, pcsc-lite's client and the
// PIN dialog use a few KiB between them.
constexpr std::size_t kStackWipe = 64 * 1024;

[[gnu::noinline]] void wipeStack() {
  std::uint8_t area[kStackWipe];  // this frame lies below the caller's: over the dead ones
  wipe(area);
  // The area counts as used, so that neither the array nor its wipe is optimised away.
  asm volatile("" : : "r"(area) : "memory");
}

void wipe(std::string& text) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace oskel
