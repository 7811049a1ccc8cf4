#pragma once
// The login item: what makes the service run for the user without being started by hand. One
// back end per service manager, chosen at build time (OSKEL_LOGIN_ITEM):
//   launchd  a launchd agent property list in ~/Library/LaunchAgents (launchd.h), for macOS;
//   systemd  a user socket unit and service unit in the user's systemd folder (systemd.h): the
//            service manager listens on 127.0.0.1:47613 and starts the service on the first
//            connection; an XDG autostart entry where no user service manager runs.
// The service's program links exactly one of them.

#include "base/error.h"

namespace oskel::install {

// The install run (`-install`) and the uninstall run (`-uninstall`). What a back end prints on
// success it prints itself; the error is printed by the caller.
[[nodiscard]] Status Install();
[[nodiscard]] Status Uninstall();
// The silent check of every service run; it reports nothing and never keeps the service from
// starting.
void autoInstall();

}  // namespace oskel::install
