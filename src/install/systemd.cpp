#include "install/systemd.h"

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "install/login_texts.h"
#include "platform/platform.h"

namespace oskel::install {
namespace {

using namespace platform;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
const std::string kSystemctl = "systemctl";
// The folder that `enable` fills from the socket unit's WantedBy=sockets.target.
constexpr std::string_view kWantsFolder = "sockets.target.wants";

// What became of one systemctl --user call.
struct Outcome {
  bool reached = false;  // it ran and exited with status 0
  std::string why;       // otherwise the reason, naming the call or the tool
};

Outcome systemctl(const std::vector<std::string>& args) {
  std::vector<std::string> all{"--user"};
  all.insert(all.end(), args.begin(), args.end());
  std::string call = kSystemctl;
  for (const std::string& arg : all) call += " " + arg;
  const Result<int> status = runTool(kSystemctl, all);
  if (!status) return {false, status.error().text()};  // "systemctl: <why it did not start>"
  if (*status != 0) return {false, call + ": exit status " + std::to_string(*status)};
  return {true, ""};
}

// The unit files and the autostart entry of this user.
struct Paths {
  std::string unitFolder, socket, service, wantsLink, autostart;
};

Result<Paths> paths() {
  Paths p;
  OSKEL_ASSIGN_OR_RETURN(p.unitFolder, userUnitFolder());
  OSKEL_ASSIGN_OR_RETURN(const std::string autostart, autostartFolder());
  p.socket = p.unitFolder + "/" + std::string(kSocketUnit);
  p.service = p.unitFolder + "/" + std::string(kServiceUnit);
  p.wantsLink = p.unitFolder + "/" + std::string(kWantsFolder) + "/" + std::string(kSocketUnit);
  p.autostart = autostart + "/" + std::string(kAutostartEntry);
  return p;
}

bool present(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;  // a dangling enablement link counts too
}

void say(const std::string& line) { std::printf("%s\n", line.c_str()); }

// The characters of an Exec value that make the desktop entry's program need quotes.
constexpr std::string_view kDesktopReserved = " \t\n\"'\\><~|&;$*?#`()";

}  // namespace

Result<std::string> unitProgram(std::string_view path) {
  bool blank = false;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '"' || c == '\'' || c == '\\') {
      return fail("cannot name " + std::string(path) +
                  " in a systemd unit: its path holds a quote, a backslash or a control character");
    }
    blank = blank || c == ' ';
  }
  std::string out = blank ? "\"" : "";
  for (const char c : path) {
    out += c;
    if (c == '%') out += '%';
  }
  if (blank) out += '"';
  return out;
}

std::string desktopExecWord(std::string_view path) {
  const bool quote = path.find_first_of(kDesktopReserved) != std::string_view::npos;
  // First the Exec key's own rules: quoting and the field-code escape.
  std::string word = quote ? "\"" : "";
  for (const char c : path) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) word += '\\';
    word += c;
    if (c == '%') word += '%';
  }
  if (quote) word += '"';
  // Then the escapes of every string value of the file.
  std::string out;
  for (const char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string socketUnit() { return std::string(texts::socketUnit); }

Result<std::string> serviceUnit(std::string_view executable) {
  OSKEL_ASSIGN_OR_RETURN(const std::string program, unitProgram(executable));
  return texts::fill(texts::serviceUnit, program);
}

std::string autostartEntry(std::string_view executable) {
  return texts::fill(texts::autostartEntry, desktopExecWord(executable));
}

Result<std::string> userUnitFolder() {
  OSKEL_ASSIGN_OR_RETURN(const std::string config, configHome());
  return cleanPath(config + "/systemd/user");
}

Result<std::string> autostartFolder() {
  OSKEL_ASSIGN_OR_RETURN(const std::string config, configHome());
  return cleanPath(config + "/autostart");
}

Status Install() {
  OSKEL_ASSIGN_OR_RETURN(const std::string started, executablePath());
  const std::string executable = cleanPath(started);
  OSKEL_ASSIGN_OR_RETURN(const Paths p, paths());
  OSKEL_ASSIGN_OR_RETURN(const std::string service, serviceUnit(executable));
  OSKEL_TRY(makeFolders(p.unitFolder, kFolderMode));
  OSKEL_TRY(writeFile(p.socket, socketUnit(), kFileMode));
  OSKEL_TRY(writeFile(p.service, service, kFileMode));

  if (const Outcome reload = systemctl({"daemon-reload"}); !reload.reached) {
    // No user service manager to load them: the units would only lie about, so they go again,
    // and the desktop session's autostart starts the service at sign-in instead.
    OSKEL_TRY(removeFile(p.socket));
    OSKEL_TRY(removeFile(p.service));
    OSKEL_TRY(makeFolders(p.autostart.substr(0, p.autostart.rfind('/')), kFolderMode));
    OSKEL_TRY(writeFile(p.autostart, autostartEntry(executable), kFileMode));
    say("no systemd user service manager answers (" + reload.why + "): wrote the autostart entry " +
        p.autostart + " instead; the service starts at the next desktop sign-in");
    return {};
  }
  if (const Outcome enable = systemctl({"enable", "--now", std::string(kSocketUnit)});
      !enable.reached) {
    return fail(enable.why + " (the units are in " + p.unitFolder + ")");
  }
  // The socket unit takes over: an autostart entry of an earlier install would only start a
  // second copy that finds the port taken.
  OSKEL_TRY(removeFile(p.autostart));
  say("installed " + std::string(kSocketUnit) + " and " + std::string(kServiceUnit) + " in " +
      p.unitFolder + " and enabled the socket: the service starts on the first connection to "
      "127.0.0.1:47613");
  return {};
}

Status Uninstall() {
  OSKEL_ASSIGN_OR_RETURN(const Paths p, paths());
  const bool units = present(p.socket) || present(p.service) || present(p.wantsLink);
  const bool autostart = present(p.autostart);
  if (!units && !autostart) {
    say("nothing to remove: no " + std::string(kSocketUnit) + " or " + std::string(kServiceUnit) +
        " in " + p.unitFolder + ", no autostart entry " + p.autostart);
    return {};
  }
  Outcome disable;
  if (units) {
    disable = systemctl({"disable", "--now", std::string(kSocketUnit), std::string(kServiceUnit)});
  }
  // The enablement link is removed here too: without a service manager, nobody else would.
  for (const std::string* path : {&p.socket, &p.service, &p.wantsLink, &p.autostart}) {
    OSKEL_TRY(removeFile(*path));
  }
  std::string line;
  if (units) {
    const Outcome reload = systemctl({"daemon-reload"});
    if (!disable.reached && reload.reached) {
      // The manager answers but would not stop or disable the units: they may still be running.
      return fail(disable.why + " (the units were removed from " + p.unitFolder + ")");
    }
    line = disable.reached
               ? "stopped and disabled " + std::string(kSocketUnit) + " and " +
                     std::string(kServiceUnit) + " and removed them from " + p.unitFolder
               : "removed " + std::string(kSocketUnit) + " and " + std::string(kServiceUnit) +
                     " from " + p.unitFolder + "; no systemd user service manager answers (" +
                     disable.why + "), so nothing was running";
  }
  if (autostart) {
    line += (line.empty() ? "removed" : "; removed") + (" the autostart entry " + p.autostart);
  }
  say(line);
  return {};
}

// A packaged service does not enable itself: the units are written and enabled only when the
// user asks for it.
void autoInstall() {}

}  // namespace oskel::install
