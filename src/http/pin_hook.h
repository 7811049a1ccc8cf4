#pragma once
// The process-wide PIN-entry hook: the dialog in which the holder types the PIN for /v1/sign.
// Without it the service cannot sign, and the hello says so.

#include "sign/prompt.h"

namespace oskel::http {

using sign::PinAnswer;
using sign::PinPadNoticeHook;
using sign::PinPrompt;

// Optional. Installed before the first request and never changed afterwards.
extern PinPrompt pinPrompt;
// Optional, installed with pinPrompt: the notice shown while a PIN-pad reader waits. Without it a
// keypad entry runs with no notice on the screen.
extern PinPadNoticeHook pinPadNotice;
// Whether a PIN-entry hook is installed.
[[nodiscard]] bool signAvailable();

}  // namespace oskel::http
