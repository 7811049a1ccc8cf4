#include "install/launchd.h"

#include <sys/stat.h>

#include <utility>

#include "install/login_texts.h"
#include "platform/platform.h"

namespace oskel::install {
namespace {

using namespace platform;

constexpr std::string_view kFileName = "mesk.oskel.cindermoor.plist";
// Present in the path of any program started from inside an application bundle.
constexpr std::string_view kBundleMarker = ".app/Contents/MacOS/";
constexpr std::string_view kSystemApplications = "/Applications/";
constexpr std::string_view kNotInBundle =
    "start the app from \"Oskel Cindermoor.app\" in Applications";
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
const std::string kLaunchctl = "launchctl";

// The per-user domain of the service manager, "gui/<uid>".
std::string userDomain() { return "gui/" + std::to_string(realUserId()); }

// The folder holding a cleaned path that has at least one separator.
std::string folderOf(const std::string& path) { return cleanPath(path.substr(0, path.rfind('/'))); }

bool inBundle(std::string_view executable) {
  return executable.find(kBundleMarker) != std::string_view::npos;
}

}  // namespace

Result<std::string> launchAgentPath() {
  OSKEL_ASSIGN_OR_RETURN(const std::string home, homeDirectory());
  return cleanPath(home + "/Library/LaunchAgents/" + std::string(kFileName));
}

std::string plistEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string LaunchAgentPlist(std::string_view executable) {
  return texts::fill(texts::launchAgent, plistEscape(executable));
}

std::string plistProgram(std::string_view plist) {
  constexpr std::string_view kKey = "<key>ProgramArguments</key>";
  constexpr std::string_view kOpen = "<string>";
  const std::size_t key = plist.find(kKey);
  if (key == std::string_view::npos) return "";
  const std::size_t open = plist.find(kOpen, key);
  const std::size_t close = plist.find("</string>", open);
  if (open == std::string_view::npos || close == std::string_view::npos) return "";
  const std::string_view escaped = plist.substr(open + kOpen.size(), close - open - kOpen.size());
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    bool replaced = false;
    for (const auto& [entity, c] : {std::pair{std::string_view("&amp;"), '&'},
                                    std::pair{std::string_view("&lt;"), '<'},
                                    std::pair{std::string_view("&gt;"), '>'}}) {
      if (escaped.substr(i).starts_with(entity)) {
        out += c;
        i += entity.size() - 1;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += escaped[i];
  }
  return out;
}

std::string_view backEnd() { return "launchd agent"; }

LoginItemReport Inspect() {
  LoginItemReport report;
  const Result<std::string> plist = launchAgentPath();
  if (!plist) {
    report.unknownWhy = plist.error().text();
    return report;
  }
  if (!fileExists(*plist)) return report;
  LoginItemState agent;
  agent.what = "the launchd agent " + *plist;
  agent.program = plistProgram(readFile(*plist).value_or(""));
  agent.enabled = true;  // RunAtLoad: loaded at every sign-in
  const std::string label = userDomain() + "/mesk.oskel.cindermoor";
  if (const Result<int> loaded = runTool(kLaunchctl, {"print", label})) {
    agent.running = *loaded == 0;
  } else {
    agent.unknownWhy = loaded.error().text();
  }
  agent.start = "launchctl bootstrap " + userDomain() + " " + *plist;
  agent.restart = "launchctl kickstart -k " + label;
  report.items.push_back(std::move(agent));
  return report;
}

Status Install() {
  OSKEL_ASSIGN_OR_RETURN(const std::string executable, executablePath());
  // Where in the file system the bundle lies does not matter here: an explicit install from a
  // bundle anywhere is what the user asked for.
  if (!inBundle(executable)) return fail(std::string(kNotInBundle));
  OSKEL_ASSIGN_OR_RETURN(const std::string plist, launchAgentPath());
  OSKEL_TRY(makeFolders(folderOf(plist), kFolderMode));
  OSKEL_TRY(writeFile(plist, LaunchAgentPlist(executable), kFileMode));
  // Fails when the agent is already loaded (a second install); the file is current either way
  // and the service manager picks it up at the next sign-in.
  (void)runTool(kLaunchctl, {"bootstrap", userDomain(), plist});
  return {};
}

Status Uninstall() {
  OSKEL_ASSIGN_OR_RETURN(const std::string plist, launchAgentPath());
  // Unloading also stops a running agent copy of the service; it fails harmlessly when the
  // agent is not loaded.
  (void)runTool(kLaunchctl, {"bootout", userDomain(), plist});
  return removeFile(plist);
}

void autoInstall() {
  const Result<std::string> executable = executablePath();
  if (!executable) return;
  const std::string home = homeDirectory().value_or("");
  const bool inApplications =
      executable->starts_with(kSystemApplications) ||
      (!home.empty() && executable->starts_with(cleanPath(home + "/Applications") + "/"));
  if (!inApplications || !inBundle(*executable)) return;
  const Result<std::string> plist = launchAgentPath();
  // An existing login item is the user's (or an earlier install's) choice; never overwrite it.
  if (!plist || fileExists(*plist)) return;
  // Silent by design: a failure here must not keep the service from starting. The service
  // manager is not told; the login item takes effect at the next sign-in.
  (void)makeFolders(folderOf(*plist), kFolderMode);
  (void)writeFile(*plist, LaunchAgentPlist(*executable), kFileMode);
}

}  // namespace oskel::install
