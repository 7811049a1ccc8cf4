#pragma once
// The PIN-entry hook through which signing asks the holder for the PIN.

#include <functional>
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

}  // namespace oskel::sign
