#pragma once
// The holder at the keypad, as a test scripts it through a folder of the world (keypad.py is
// the test's side; README.md describes the files):
//   keypad     what the holder does at the next PIN entries, one line each, oldest first:
//              "type DIGITS" (types them and presses OK), "timeout" (does nothing until the
//              entry times out), "cancel" (presses Cancel). Both sides lock it with flock.
//   state      "waiting" while an entry waits for a line to appear, "idle" otherwise.
//   structure  the last PIN_VERIFY_STRUCTURE received, upper-case hex, a space between bytes.
//   log        one line per entry: the structure's hex, " -> ", and what the reader answered
//              ("90 00", "64 01", ...) or why it answered nothing ("refused", "card left").

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace oskel::pinpad {

struct KeypadAction {
  enum class Kind { type, timeout, cancel, expired, interrupted, unknown };
  Kind kind = Kind::expired;
  std::string digits;  // with type: 0-9 only
};

class Keypad {
 public:
  explicit Keypad(std::string folder) : folder_(std::move(folder)) {}

  // The holder's next action. While none is queued the keypad waits (state "waiting") until
  // one is, until `deadline` (expired), or until `interrupted` says so (it is asked every few
  // milliseconds and may itself wait that long).
  [[nodiscard]] KeypadAction next(std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& interrupted);

  void recordStructure(std::span<const std::uint8_t> structure);
  void log(std::span<const std::uint8_t> structure, std::string_view outcome);

 private:
  [[nodiscard]] bool pop(std::string& line);
  void setState(std::string_view state);
  void replace(std::string_view name, std::string_view content);
  [[nodiscard]] std::string path(std::string_view name) const;

  std::string folder_;
};

// Upper-case hex, a space between bytes ("00 20 00 01").
[[nodiscard]] std::string spacedHex(std::span<const std::uint8_t> bytes);

}  // namespace oskel::pinpad
