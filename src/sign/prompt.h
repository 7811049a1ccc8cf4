#pragma once
// The PIN-entry hooks through which signing asks the holder for the PIN: the PIN dialog, and the
// notice shown while a PIN-pad reader waits for the PIN on its keypad.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace oskel::sign {

// What the hook answers: the PIN bytes, or an error ("cancelled" when the holder cancels). The
// caller zeroes `pin` on every path, also when an error comes with bytes.
struct PinAnswer {
  Bytes pin;
  std::optional<Error> error;
};

// Shows the cleaned display name, the confirmation code and the tries left (-1 unknown), and
// blocks until the holder has answered.
using PinPrompt =
    std::function<PinAnswer(const std::string& name, const std::string& code, int tries)>;

// The notice shown while the holder types the PIN on a PIN-pad reader's keypad: the cleaned display
// name, the confirmation code, the tries left, and that the PIN goes on the reader. It has no PIN
// field; its one button cancels the request.
class PinPadNotice {
 public:
  // Closes the notice (as close()).
  virtual ~PinPadNotice() = default;
  // Whether the holder cancelled the notice. Any thread.
  [[nodiscard]] virtual bool cancelled() const = 0;
  // Takes the notice off the screen, unless the holder already ended it, and returns once it is
  // gone. A notice closed this way is not cancelled. Idempotent; not from `onCancel`.
  virtual void close() = 0;
};

// Shows the notice and returns at once; the notice lives on a thread of its own. `onCancel` is
// called at most once, on that thread, when the holder cancels the notice. Returns null when no
// notice can be shown; the keypad entry goes on without it.
using PinPadNoticeHook = std::function<std::unique_ptr<PinPadNotice>(
    const std::string& name, const std::string& code, int tries, std::function<void()> onCancel)>;

}  // namespace oskel::sign
