#pragma once
// The reader loop shared by the identity read and signing: each reader in turn, one session at a
// time, every session closed before the next reader is tried.

#include <functional>

#include "reader/pcsc.h"

namespace oskel::card {

// Whether a failure of the card logic on one reader's card moves the loop on to the next reader.
using SkipRule = bool (*)(const Error& error);

// Runs `use` on the card of each reader of `system` in order until it succeeds, or fails with an
// error that `skip` does not accept, and returns that outcome. A reader whose card cannot be
// connected (none, or held by another application) is passed over. At the end of the list:
// "no_reader" when there is no reader, "no_card" when no card was connected, and otherwise the
// last skipped error. A failing reader list is returned as it is. Does not release `system`.
[[nodiscard]] Status forEachCard(System& system, const std::function<Status(Session&)>& use,
                                 SkipRule skip);

}  // namespace oskel::card
