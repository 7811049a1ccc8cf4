#pragma once
// The login item: what makes the service run for the user without being started by hand. One
// back end per service manager, chosen at build time (OSKEL_LOGIN_ITEM):
//   launchd  a launchd agent property list in ~/Library/LaunchAgents (launchd.h), for macOS;
//   systemd  a user socket unit and service unit in the user's systemd folder (systemd.h): the
//            service manager listens on 127.0.0.1:47613 and starts the service on the first
//            connection; an XDG autostart entry where no user service manager runs.
// The service's program links exactly one of them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace oskel::install {

// What the back end is, in words: "systemd user units", "launchd agent".
[[nodiscard]] std::string_view backEnd();

// One thing that starts the service for this user, as -check reports it.
struct LoginItemState {
  std::string what;     // e.g. "the user units in /home/u/.config/systemd/user"
  std::string program;  // the program it starts; empty when none can be read from it
  std::optional<bool> enabled;  // whether it starts the service at sign-in; nullopt: unknown
  std::optional<bool> running;  // whether it listens or runs now; nullopt: unknown
  std::string enable;   // the command that enables it, when it can be disabled
  std::string start;    // the command that starts it for the session at hand
  std::string restart;  // the command that makes it start the service again
  std::string unknownWhy;  // why `enabled` or `running` are unknown, when they are
};

// What starts the service for this user, read without changing anything.
struct LoginItemReport {
  std::vector<LoginItemState> items;  // none: nothing starts the service
  std::string unknownWhy;  // why the items could not be looked for, when they could not
  // The environment (NAME=VALUE lines) that a service the login item starts gets, and whose it
  // is, when the service manager tells; nullopt when the service gets the session's own.
  std::optional<std::vector<std::string>> serviceEnvironment;
  std::string environmentOwner;
};
[[nodiscard]] LoginItemReport Inspect();

// The install run (`-install`) and the uninstall run (`-uninstall`). What a back end prints on
// success it prints itself; the error is printed by the caller.
[[nodiscard]] Status Install();
[[nodiscard]] Status Uninstall();
// The silent check of every service run; it reports nothing and never keeps the service from
// starting.
void autoInstall();

}  // namespace oskel::install
