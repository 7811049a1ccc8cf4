#include "install/systemd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "install/login_texts.h"
#include "install/placement.h"
#include "platform/platform.h"

namespace oskel::install {
namespace {

using namespace platform;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
const std::string kSystemctl = "systemctl";
// The folder that `enable` fills from the socket unit's WantedBy=sockets.target.
constexpr std::string_view kWantsFolder = "sockets.target.wants";
// Where the administrator's and the package's user units lie (systemd.unit(5)); the package's
// enablement for every user puts its link into the first.
constexpr std::string_view kAdminUnitFolder = "/etc/systemd/user";
constexpr std::string_view kPackageUnitFolder = "/usr/lib/systemd/user";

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

// After a successful install: the install is done (trying out a build is a fair use), but the
// user learns what a program in such a folder means for the login item.
void warnAboutPlacement(const std::string& executable) {
  if (const std::optional<std::string> concern = placementConcern(executable)) {
    std::fflush(stdout);
    std::fprintf(stderr,
                 "warning: %s; the login item names this path, so put the program where it stays "
                 "(the Debian package installs /usr/bin/oskel-cindermoor) and run -install from "
                 "there\n",
                 concern->c_str());
  }
}

// `path` as one word of a POSIX shell command line: as it is when it holds only characters no
// shell treats specially, else in single quotes (a quote inside closed, escaped and reopened).
std::string shellWord(const std::string& path) {
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%";
  if (!path.empty() && path.find_first_not_of(kPlain) == std::string::npos) return path;
  std::string out = "'";
  for (const char c : path) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

// The characters of an Exec value that make the desktop entry's program need quotes.
constexpr std::string_view kDesktopReserved = " \t\n\"'\\><~|&;$*?#`()";

// The value of the first line of `text` that starts with `key` (which ends in "="); nullopt
// when there is none.
std::optional<std::string_view> valueOf(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (line.starts_with(key)) return line.substr(key.size());
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::string undoubledPercent(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size(); ++i) {
    out += word[i];
    if (word[i] == '%' && i + 1 < word.size() && word[i + 1] == '%') ++i;
  }
  return out;
}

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

std::string unitFileProgram(std::string_view unitText) {
  std::optional<std::string_view> value = valueOf(unitText, "ExecStart=");
  if (!value) return "";
  // The prefixes systemd.service(5) allows before the program ("-", "@", ":", "+", "!").
  while (!value->empty() && std::string_view("-@:+!").find(value->front()) != std::string_view::npos) {
    value->remove_prefix(1);
  }
  std::string_view word;
  if (value->starts_with('"')) {
    const std::size_t close = value->find('"', 1);
    word = value->substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    word = value->substr(0, value->find_first_of(" \t"));
  }
  return undoubledPercent(word);
}

std::string desktopEntryProgram(std::string_view entryText) {
  const std::optional<std::string_view> value = valueOf(entryText, "Exec=");
  if (!value) return "";
  // First the escapes of every string value, then the Exec key's own quoting.
  std::string text;
  for (std::size_t i = 0; i < value->size(); ++i) {
    const char c = (*value)[i];
    if (c != '\\' || i + 1 == value->size()) {
      text += c;
      continue;
    }
    switch ((*value)[++i]) {
      case 's': text += ' '; break;
      case 'n': text += '\n'; break;
      case 't': text += '\t'; break;
      case 'r': text += '\r'; break;
      default: text += (*value)[i];
    }
  }
  std::string word;
  if (text.starts_with('"')) {
    for (std::size_t i = 1; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      word += text[i];
    }
  } else {
    word = text.substr(0, text.find(' '));
  }
  return undoubledPercent(word);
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
        p.autostart + " instead; the service starts at the next desktop sign-in; to start it now: "
        "setsid -f " + shellWord(executable));
    warnAboutPlacement(executable);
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
  warnAboutPlacement(executable);
  return {};
}

Status Uninstall() {
  OSKEL_ASSIGN_OR_RETURN(const Paths p, paths());
  // What is there before anything is touched: the line names only what this run took away.
  struct File {
    std::string name;
    bool there;
  };
  const std::vector<File> unitFiles{
      {std::string(kSocketUnit), present(p.socket)},
      {std::string(kServiceUnit), present(p.service)},
      {std::string(kWantsFolder) + "/" + std::string(kSocketUnit), present(p.wantsLink)},
  };
  const bool units = std::any_of(unitFiles.begin(), unitFiles.end(),
                                 [](const File& f) { return f.there; });
  const bool autostart = present(p.autostart);
  if (!units && !autostart) {
    say("nothing to remove: no " + std::string(kSocketUnit) + " or " + std::string(kServiceUnit) +
        " in " + p.unitFolder + ", no autostart entry " + p.autostart);
    return {};
  }
  Outcome disable, enabled, active;
  if (units) {
    enabled = systemctl({"is-enabled", "--quiet", std::string(kSocketUnit)});
    active = systemctl({"is-active", "--quiet", std::string(kSocketUnit), std::string(kServiceUnit)});
    disable = systemctl({"disable", "--now", std::string(kSocketUnit), std::string(kServiceUnit)});
  }
  // The enablement link is removed here too: without a service manager, nobody else would.
  for (const std::string* path : {&p.socket, &p.service, &p.wantsLink, &p.autostart}) {
    OSKEL_TRY(removeFile(*path));
  }
  std::vector<std::string> parts;
  if (units) {
    const Outcome reload = systemctl({"daemon-reload"});
    if (!disable.reached && reload.reached) {
      // The manager answers but would not stop or disable the units: they may still be running.
      return fail(disable.why + " (the units were removed from " + p.unitFolder + ")");
    }
    if (disable.reached && (active.reached || enabled.reached)) {
      parts.push_back(std::string(active.reached && enabled.reached ? "stopped and disabled"
                                  : active.reached                  ? "stopped"
                                                                    : "disabled") +
                      " the user units");
    }
    std::vector<std::string> removed;
    for (const File& f : unitFiles) {
      if (f.there) removed.push_back(f.name);
    }
    std::string list = removed.front();
    for (std::size_t i = 1; i < removed.size(); ++i) {
      list += (i + 1 == removed.size() ? " and " : ", ") + removed[i];
    }
    parts.push_back("removed " + list + " from " + p.unitFolder);
    if (!disable.reached) {
      parts.push_back("no systemd user service manager answers (" + disable.why +
                      "), so nothing was running");
    }
  }
  if (autostart) parts.push_back("removed the autostart entry " + p.autostart);
  std::string line = parts.front();
  for (std::size_t i = 1; i < parts.size(); ++i) line += "; " + parts[i];
  say(line);
  return {};
}

std::string_view backEnd() { return "systemd user units"; }

LoginItemReport Inspect() {
  LoginItemReport report;
  const Result<Paths> p = paths();
  if (!p) {
    report.unknownWhy = p.error().text();
    return report;
  }
  const Outcome manager = systemctl({"show", "--property=Version"});
  // The units in effect: the user's own folder first, then the administrator's and the
  // package's (systemd.unit(5), "Unit File Load Path").
  for (const std::string& folder : {p->unitFolder, std::string(kAdminUnitFolder),
                                    std::string(kPackageUnitFolder)}) {
    const std::string service = folder + "/" + std::string(kServiceUnit);
    if (!present(service)) continue;
    LoginItemState units;
    units.what = (folder == p->unitFolder ? "the user units in " : "the packaged user units in ") +
                 folder;
    units.program = unitFileProgram(readFile(service).value_or(""));
    if (manager.reached) {
      units.enabled = systemctl({"is-enabled", "--quiet", std::string(kSocketUnit)}).reached;
      units.running = systemctl({"is-active", "--quiet", std::string(kSocketUnit)}).reached;
    } else {
      units.unknownWhy = "no systemd user service manager answers (" + manager.why + ")";
      // What the manager will find at the next sign-in: the user's link, or the one the package
      // made for every user.
      units.enabled = present(p->wantsLink) ||
                      present(std::string(kAdminUnitFolder) + "/" + std::string(kWantsFolder) +
                              "/" + std::string(kSocketUnit));
    }
    units.enable = "systemctl --user enable --now " + std::string(kSocketUnit);
    units.start = "systemctl --user start " + std::string(kSocketUnit);
    units.restart = "systemctl --user restart " + std::string(kServiceUnit);
    report.items.push_back(std::move(units));
    if (manager.reached) {
      const Result<ToolOutput> shown = runToolForOutput(kSystemctl, {"--user", "show-environment"});
      if (shown && shown->status == 0) {
        std::vector<std::string> lines;
        std::string_view rest = shown->output;
        while (!rest.empty()) {
          const std::size_t end = rest.find('\n');
          if (end != 0) lines.emplace_back(rest.substr(0, end));
          if (end == std::string_view::npos) break;
          rest.remove_prefix(end + 1);
        }
        report.serviceEnvironment = std::move(lines);
        report.environmentOwner = "the user service manager's environment";
      }
    }
    break;
  }
  if (present(p->autostart)) {
    LoginItemState entry;
    entry.what = "the autostart entry " + p->autostart;
    entry.program = desktopEntryProgram(readFile(p->autostart).value_or(""));
    entry.enabled = true;
    if (!entry.program.empty()) entry.start = "setsid -f " + shellWord(entry.program);
    report.items.push_back(std::move(entry));
  }
  return report;
}

// A packaged service does not enable itself: the units are written and enabled only when the
// user asks for it.
void autoInstall() {}

}  // namespace oskel::install
