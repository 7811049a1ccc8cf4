#pragma once
// The PC/SC binding on pcsc-lite: the opener of a card system that start-up passes to the service.

#include <memory>

#include "reader/pcsc.h"

namespace oskel {

// One PC/SC context of the user's scope; "no_reader" when pcscd cannot be reached or knows no
// reader, the formatted SCardEstablishContext status otherwise.
[[nodiscard]] Result<std::unique_ptr<System>> openPcscSystem();

}  // namespace oskel
