// The PIN dialog: the PIN-entry program the dialog runs, found as the service would find it, and
// a display for it in the environment the service runs with.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "check/parts.h"

namespace oskel::check {
namespace {

constexpr std::string_view kTopic = "PIN dialog";
// Closes both findings that a different program would settle: none found, and one that needs a
// terminal.
constexpr std::string_view kInstall =
    "install a graphical one (`sudo apt install pinentry-gnome3`, or choose among those "
    "installed: `sudo update-alternatives --config pinentry`)";

// `program` looked up on `path` as execvp does; "" when it is not there.
std::string onPath(const std::string& program, std::string_view path) {
  // A name with a slash is taken as a path of its own, so PATH plays no part and only the execute
  // permission is asked about.
  if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0 ? program : "";
  while (true) {
    // For the last folder `end` is npos, and substr(0, npos) takes all that is left:
    // "/usr/bin:/bin" gives "/usr/bin", then "/bin".
    const std::size_t end = path.find(':');
    const std::string_view folder = path.substr(0, end);
    // An empty entry, as in "/usr/bin::/bin" or after a trailing colon, stands for the current
    // directory.
    std::string candidate(folder.empty() ? std::string_view(".") : folder);
    candidate += '/';
    candidate += program;
    struct stat info {};
    // Directories usually carry the execute bit too, so X_OK alone would accept a folder of that
    // name. stat follows links, so a link to a program counts.
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    // Has to come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and search
    // the last folder forever.
    if (end == std::string_view::npos) return "";
    path.remove_prefix(end + 1);
  }
}

// What the program is once its links are followed (/usr/bin/pinentry is an alternative).
std::string resolved(const std::string& program) {
  // realpath allocates the result with malloc when its second argument is null, hence std::free as
  // the deleter.
  const std::unique_ptr<char, decltype(&std::free)> real(::realpath(program.c_str(), nullptr),
                                                         &std::free);
  return real ? std::string(real.get()) : program;
}

}  // namespace

// The checks follow the order in which signing would fail, and the first that fails decides the
// finding. PATH and the displays come from `environment`, not from this process's own.
Finding pinDialogFinding(const Build& build, const std::vector<std::string>& environment,
                         std::string_view owner, bool managed) {
  const std::string topic(kTopic);
  if (!build.signs) {
    return {Verdict::note, topic,
            "this build has none, so signing answers sign_unsupported: install the package "
            "that can sign (oskel-cindermoor)"};
  }
  const std::string path = lookup(environment, "PATH").value_or("/usr/bin:/bin");
  const std::string found = onPath(build.pinEntry, path);
  if (found.empty()) {
    return {Verdict::problem, topic,
            build.pinEntry + " is not on the PATH of " + std::string(owner) + " (" + path +
                "), so signing answers card_error: " + std::string(kInstall)};
  }
  const std::string real = resolved(found);
  // The last path component alone, so that a folder with "tty" in its name does not count as a
  // terminal program.
  const std::string name = real.substr(real.rfind('/') + 1);
  const std::string which = found == real ? found : found + " (" + real + ")";
  // pinentry-curses and pinentry-tty draw in a terminal, which a background service has none of.
  if (name.find("curses") != std::string::npos || name.find("tty") != std::string::npos) {
    return {Verdict::problem, topic,
            which + " asks in a terminal, and the service runs without one, so signing answers "
                    "card_error: " + std::string(kInstall)};
  }
  const std::optional<std::string> x11 = lookup(environment, "DISPLAY");
  const std::optional<std::string> wayland = lookup(environment, "WAYLAND_DISPLAY");
  // One display is enough, and a variable that is set but empty counts as unset.
  if ((!x11 || x11->empty()) && (!wayland || wayland->empty())) {
    return {Verdict::problem, topic,
            which + ", but neither DISPLAY nor WAYLAND_DISPLAY is set in " + std::string(owner) +
                ", so it has no display to show on and signing answers card_error: " +
                (managed ? "in the desktop session run `systemctl --user import-environment "
                           "DISPLAY WAYLAND_DISPLAY XAUTHORITY`, then `systemctl --user restart "
                           "oskel-cindermoor.service`"
                         : "start the service from the desktop session")};
  }
  std::string display;
  if (wayland && !wayland->empty()) display = "WAYLAND_DISPLAY=" + *wayland;
  // At least one of the two is set by now, so `display` ends up non-empty, for example
  // "WAYLAND_DISPLAY=wayland-0, DISPLAY=:0".
  if (x11 && !x11->empty()) display += (display.empty() ? "" : ", ") + ("DISPLAY=" + *x11);
  return {Verdict::ok, topic, which + ", shown on the display of " + std::string(owner) + " (" +
                                  display + ")"};
}

}  // namespace oskel::check
