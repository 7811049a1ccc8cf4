#pragma once
// The PIN-entry hooks through which signing asks the holder for the PIN: the PIN dialog, and the
// notice shown while a PIN-pad reader waits for the PIN on its keypad.
//
// Both are given the moment by which they must be gone and a stop token through which the
// caller ends them earlier (the page went away). Past that moment a PIN could no longer sign
// for anyone, so neither may leave the holder with something on the screen to answer.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"

namespace oskel::sign {

// What the hook answers: the PIN bytes, or an error ("cancelled" when the holder cancels, when
// the moment came or when the caller stopped it). The caller zeroes `pin` on every path, also
// when an error comes with bytes.
struct PinAnswer {
  Bytes pin;
  std::optional<Error> error;
};

// Shows the cleaned display name, the confirmation code and the tries left (-1 unknown), and
// blocks until the holder has answered, `deadline` has come or `stop` is signalled; the dialog
// is off the screen by `deadline` and when this returns.
using PinPrompt = std::function<PinAnswer(const std::string& name, const std::string& code,
                                          int tries,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::stop_token stop)>;

// The notice shown while the holder types the PIN on a PIN-pad reader's keypad: the cleaned display
// name, the confirmation code, the tries left, and that the PIN goes on the reader. It has no PIN
// field; its one button cancels the request.
class PinPadNotice {
 public:
  // Closes the notice (as close()).
  virtual ~PinPadNotice() = default;
  // Takes the notice off the screen, unless it already ended, and returns once it is gone. A
  // notice closed this way is not cancelled. Idempotent; not from `onCancel`.
  virtual void close() = 0;
};

// Shows the notice and returns at once; the notice lives on a thread of its own. `onCancel` is
// called at most once, on that thread and once the notice is gone, when the request is over for
// the notice: the holder cancelled it, `deadline` came (the notice is gone by then) or `stop` was
// signalled; not when the notice fails (its program cannot start or breaks off). Returns null
// when no notice can be shown; the keypad entry goes on without it.
using PinPadNoticeHook = std::function<std::unique_ptr<PinPadNotice>(
    const std::string& name, const std::string& code, int tries,
    std::chrono::steady_clock::time_point deadline, std::stop_token stop,
    std::function<void()> onCancel)>;

}  // namespace oskel::sign
