#pragma once
// The systemd back end of the login item, the Linux desktop's way: a user socket unit that
// listens on 127.0.0.1:47613 and a service unit that the service manager starts on the first
// connection, handing it the listening socket (platform/activation.h).
//
// `-install` writes both units into the user's systemd folder ($XDG_CONFIG_HOME/systemd/user,
// by default ~/.config/systemd/user), then runs `systemctl --user daemon-reload` and
// `systemctl --user enable --now oskel-cindermoor.socket`. Where no user service manager answers
// (no systemctl on PATH, or daemon-reload fails), it takes the units away again and writes an
// XDG autostart entry (~/.config/autostart/oskel-cindermoor.desktop) instead, which desktop
// sessions start at sign-in, and says how to start the service for the session at hand. A
// program in a build or temporary folder is installed with a warning on standard error.
// `-uninstall` stops and disables the units, removes them, the enablement link and the autostart
// entry, and reloads. Each run prints one line saying what it did, naming only what was there.
// The silent check of a service run does nothing: units are written and enabled only when the
// user asks (`-install`, or the package, which enables its units for every user).

#include <string>
#include <string_view>

#include "base/error.h"
#include "install/login_item.h"

namespace oskel::install {

inline constexpr std::string_view kSocketUnit = "oskel-cindermoor.socket";
inline constexpr std::string_view kServiceUnit = "oskel-cindermoor.service";
inline constexpr std::string_view kAutostartEntry = "oskel-cindermoor.desktop";

// `path` as the program of a unit file's command line (systemd.service(5), "Command lines"):
// "%" doubled so that no specifier is expanded (the program's path, unlike its arguments, knows no
// "$" variables), and double-quoted when it holds a blank. systemd refuses a program whose path
// holds a quote, a backslash or a control character: that is an error.
[[nodiscard]] Result<std::string> unitProgram(std::string_view path);
// `path` as the program of a desktop entry's Exec key (the freedesktop.org desktop entry format,
// "The Exec key"): quoted when it holds a reserved character, "%" doubled, then escaped as a
// string value.
[[nodiscard]] std::string desktopExecWord(std::string_view path);

// The socket unit (templates/oskel-cindermoor.socket): 127.0.0.1:47613, one service for all
// connections, wanted by sockets.target.
[[nodiscard]] std::string socketUnit();
// The service unit (templates/oskel-cindermoor.service.in) that runs `executable` (an absolute
// path) with the socket handed over; fails as unitProgram does.
[[nodiscard]] Result<std::string> serviceUnit(std::string_view executable);
// The autostart entry (templates/oskel-cindermoor.desktop.in) that runs `executable` at the start
// of a desktop session.
[[nodiscard]] std::string autostartEntry(std::string_view executable);

// The program a unit file's ExecStart= names, read back as unitProgram wrote it (quotes and "%%"
// undone); empty when the text has no ExecStart= line.
[[nodiscard]] std::string unitFileProgram(std::string_view unitText);
// The program a desktop entry's Exec= names, read back as desktopExecWord wrote it; empty when
// the text has no Exec= line.
[[nodiscard]] std::string desktopEntryProgram(std::string_view entryText);

// The user's systemd folder: configHome() joined with systemd/user.
[[nodiscard]] Result<std::string> userUnitFolder();
// The user's autostart folder: configHome() joined with autostart.
[[nodiscard]] Result<std::string> autostartFolder();

}  // namespace oskel::install
