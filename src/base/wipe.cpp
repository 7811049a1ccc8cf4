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

void wipe(std::string& text) {
  wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

}  // namespace oskel
