#pragma once
// The desktop PIN-entry dialog, built only with OSKEL_PIN_DIALOG. Start-up installs the hooks it
// returns as the process-wide `pinPrompt` and `pinPadNotice` before the first request is served.

#include "sign/prompt.h"

namespace oskel {

[[nodiscard]] sign::PinPrompt makePinDialog();
// The notice shown while a PIN-pad reader waits, spoken to the same PIN-entry program.
[[nodiscard]] sign::PinPadNoticeHook makePinPadNotice();

}  // namespace oskel
