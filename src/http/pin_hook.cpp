#include "http/pin_hook.h"

namespace oskel::http {

PinPrompt pinPrompt;

bool signAvailable() { return static_cast<bool>(pinPrompt); }

}  // namespace oskel::http
