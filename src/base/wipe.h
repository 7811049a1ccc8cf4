#pragma once
// Wiping secrets and card data: zeros written in a way the optimiser cannot remove, so that a
// buffer's contents do not outlive their use in memory that is given back or reused.

#include <cstdint>
#include <span>
#include <string>

namespace oskel {

void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

// Zeroes the 64 KiB of the calling thread's stack just below the caller's frame: the dead frames
// of the functions it called, which may hold copies the compiler made of card answers or a PIN
// block (a spilled register, a temporary of an inlined function) that no ScopedWipe can name.
// Called by a thread after each card operation, outside any frame that still needs its data.
void wipeStack();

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
