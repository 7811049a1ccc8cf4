/*
 * Turns failures into text: shared codes map to fixed names, which Error::shared uses as the
 * error's text, and a failing call's status is written in hexadecimal after its name.
 */
#include "base/error.h"

#include <cstdio>

namespace oskel {

std::string_view codeText(Code code) {
  switch (code) {
    case Code::other: return "other";
    case Code::no_reader: return "no_reader";
    case Code::no_card: return "no_card";
    case Code::not_eid: return "not_eid";
    case Code::refused_apdu: return "refused_apdu";
    case Code::no_sign_cert: return "no_sign_cert";
    case Code::card_unsupported: return "card_unsupported";
    case Code::cert_changed: return "cert_changed";
    case Code::pin_wrong: return "pin_wrong";
    case Code::pin_blocked: return "pin_blocked";
    case Code::cancelled: return "cancelled";
    case Code::pin_format: return "pin_format";
    case Code::sign_unsupported: return "sign_unsupported";
    case Code::bad_request: return "bad_request";
    case Code::consent: return "consent";
    case Code::busy: return "busy";
  }
  // Reached only by a value that matches no enumerator; the switch has no default, so compilers
  // can warn about an unhandled one.
  return "other";
}

Error Error::formatted(std::string_view call, std::uint32_t status) {
  // Eight digits and the terminating NUL: status 0x1F becomes "0000001F".
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(status));
  return Error::other(std::string(call) + " " + hex);
}

}  // namespace oskel
