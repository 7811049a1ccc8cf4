/*
 * Both hooks start empty, and signing counts as available from pinPrompt alone.
 */
#include "http/pin_hook.h"

namespace oskel::http {

PinPrompt pinPrompt;
PinPadNoticeHook pinPadNotice;

bool signAvailable() { return static_cast<bool>(pinPrompt); }

}  // namespace oskel::http
