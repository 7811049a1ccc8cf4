#pragma once
// The desktop PIN-entry dialog, built only with OSKEL_PIN_DIALOG. Start-up installs the hook it
// returns as the process-wide `pinPrompt` before the first request is served.

#include "sign/prompt.h"

namespace oskel {

[[nodiscard]] sign::PinPrompt makePinDialog();

}  // namespace oskel
