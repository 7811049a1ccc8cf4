#pragma once
// Wiping secrets and card data: zeros written in a way the optimiser cannot remove, so that a
// buffer's contents do not outlive their use in memory that is given back or reused.

#include <cstdint>
#include <span>
#include <string>

namespace oskel {

void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

// Wipes a buffer when the scope ends, on every path; `now` wipes early (the scope's wipe then
// runs again on zeros).
class ScopedWipe {
 public:
  explicit ScopedWipe(std::span<std::uint8_t> bytes) : bytes_(bytes) {}
  ~ScopedWipe() { now(); }
  ScopedWipe(const ScopedWipe&) = delete;
  ScopedWipe& operator=(const ScopedWipe&) = delete;

  void now() { wipe(bytes_); }

 private:
  std::span<std::uint8_t> bytes_;
};

}  // namespace oskel
