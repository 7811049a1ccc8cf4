#pragma once
// The launchd back end of the login item: a launchd agent property list in
// ~/Library/LaunchAgents that starts the service at sign-in. `-install` writes and loads it,
// `-uninstall` unloads and removes it, and a service run started from an application bundle in an
// applications folder writes it when it is missing. Both runs print nothing on success.

#include <string>
#include <string_view>

#include "base/error.h"
#include "install/login_item.h"

namespace oskel::install {

// HOME joined with Library/LaunchAgents/mesk.oskel.cindermoor.plist, cleaned lexically.
[[nodiscard]] Result<std::string> launchAgentPath();
// "&", "<" and ">" as XML entities, in one left-to-right pass; everything else unchanged.
[[nodiscard]] std::string plistEscape(std::string_view text);
// The property list (templates/mesk.oskel.cindermoor.plist.in) for `executable`.
[[nodiscard]] std::string LaunchAgentPlist(std::string_view executable);
// The program a property list written by LaunchAgentPlist starts (escapes undone); empty when
// it names none.
[[nodiscard]] std::string plistProgram(std::string_view plist);

}  // namespace oskel::install
