#pragma once
// The sign endpoints: /v1/sign-cert hands out the signing certificate and its identifier;
// /v1/sign has the card sign a 48-byte digest in the signing order (sign/order.h). Both take a
// signRequest body; decoding, consent, whether the service can sign and the fields are answered
// here, the card work is returned.

#include <optional>
#include <stop_token>
#include <string_view>

#include "http/handler.h"
#include "http/message.h"
#include "service/card_access.h"
#include "sign/order.h"

namespace oskel::service {

// /v1/sign-cert after the gate.
[[nodiscard]] Decision serveSignCert(const sign::Signer& signer, std::string_view body);
// /v1/sign after the gate. `deadline` and `stop` go with the signing order.
[[nodiscard]] Decision serveSign(const sign::Signer& signer, std::string_view body,
                                 http::Deadline deadline, std::stop_token stop);

}  // namespace oskel::service
