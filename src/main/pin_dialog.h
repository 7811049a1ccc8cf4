#pragma once
// The desktop PIN-entry dialog, built only with OSKEL_PIN_DIALOG. Start-up installs the hook it
// returns as the process-wide `pinPrompt` before the first request is served.

#include "http/server.h"

namespace oskel {

[[nodiscard]] http::PinPrompt makePinDialog();

}  // namespace oskel
