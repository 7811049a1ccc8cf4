#pragma once
// The desktop PIN-entry dialog, built only with OSKEL_PIN_DIALOG. Start-up puts the hooks it
// returns into the service's configuration (the PIN prompt and the keypad notice).

#include <string>

#include "sign/prompt.h"

namespace oskel {

// The dialog, spoken to `program`: the PIN-entry program's name, looked up on PATH, or its path.
[[nodiscard]] sign::PinPrompt makePinDialog(std::string program);
// The notice shown while a PIN-pad reader waits, spoken to the same kind of program.
[[nodiscard]] sign::PinPadNoticeHook makePinPadNotice(std::string program);

}  // namespace oskel
