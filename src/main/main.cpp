// The service's entry: turns the command line into the version listing, the diagnosis, the
// install run, the uninstall run or the service run. The service run makes sure the login item
// exists, opens the loopback listener and serves the local HTTP API until the process is killed.
// It prints nothing.

#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check/check.h"
#include "http/gate.h"
#include "http/listener.h"
#include "http/pin_hook.h"
#include "http/replies.h"
#include "http/server.h"
#include "install/login_item.h"
#include "main/flags.h"
#include "platform/activation.h"
#include "platform/hardening.h"
#include "platform/platform.h"
#include "reader/pcsc.h"

#if defined(OSKEL_PIN_DIALOG)
#include "dialog/pin_dialog.h"
#endif

namespace {

// Ends an install or uninstall run: status 0 in silence, or the error's text and status 1.
int finish(const oskel::Status& status) {
  if (status) return 0;
  std::fprintf(stderr, "%s\n", status.error().text().c_str());
  return 1;
}

// A write to a pipe or socket whose reader has gone must fail with EPIPE rather than end the
// process. A handler that does nothing achieves that and, unlike SIG_IGN, is not inherited by
// the programs we start (the PIN-entry program, launchctl): exec resets it to the default.
void ignoreBrokenPipe(int) {}

// Every open connection takes a descriptor. The soft limit is often 1024 (256 on macOS), so a
// thousand idle connections would use them all and hold up the next page's request until they
// time out; the hard limit is the one that counts.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
#if defined(__APPLE__)
  // macOS refuses a soft limit above OPEN_MAX, and its hard limit is often unlimited.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, OPEN_MAX);
#else
  limit.rlim_cur = limit.rlim_max;
#endif
  setrlimit(RLIMIT_NOFILE, &limit);
}

// What -version and -check say this build is.
oskel::check::Build thisBuild(bool dev) {
  const oskel::http::Gate gate = oskel::http::makeGate(dev);
  oskel::check::Build build;
  build.version = oskel::http::kVersion;
  build.loginBackEnd = oskel::install::backEnd();
  build.program = oskel::platform::executablePath().value_or("oskel-cindermoor");
  // The production origin first: -check's hello is sent from it.
  for (const std::string& origin : gate.origins) {
    build.origins.insert(origin == oskel::http::kDevOrigin ? build.origins.end()
                                                           : build.origins.begin(),
                         origin);
  }
#if defined(OSKEL_PIN_DIALOG)
  build.signs = true;
  build.pinEntry = OSKEL_PINENTRY_PROGRAM;
#endif
  return build;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto flags = oskel::cli::parseFlags(args);
  if (!flags) {
    std::fputs(flags.error().message.c_str(), stderr);
    return flags.error().status;
  }
  if (flags->version) {
    std::fputs(oskel::check::versionText(thisBuild(flags->dev)).c_str(), stdout);
    return 0;
  }
  if (flags->check) {
    oskel::check::Seams seams;
    seams.openSystem = oskel::openSystem;
    seams.loginItem = oskel::install::Inspect;
    seams.pcscSocket = oskel::check::pcscLiteSocket();
    // Card threads that still wait for a card held elsewhere are not waited for.
    std::_Exit(oskel::check::print(oskel::check::diagnose(thisBuild(flags->dev), seams), stdout));
  }
  // -install is looked at first: with both switches only the install runs.
  if (flags->install) return finish(oskel::install::Install());
  if (flags->uninstall) return finish(oskel::install::Uninstall());
  // A service manager may hand over the listening socket (socket activation: the systemd user
  // units of -install or of the package). Looked at before any thread starts, since it changes
  // the environment; one the service cannot serve ends the run in silence, like a taken port.
  const auto inherited = oskel::platform::inheritedListener(oskel::http::kPort);
  if (!inherited) return 0;
  oskel::install::autoInstall();
  // Before any card data or PIN enters the process: no core file, no other process reads it.
  oskel::platform::denyMemoryAccess();

  struct sigaction brokenPipe {};
  brokenPipe.sa_handler = ignoreBrokenPipe;
  brokenPipe.sa_flags = SA_RESTART;
  sigemptyset(&brokenPipe.sa_mask);
  sigaction(SIGPIPE, &brokenPipe, nullptr);
  raiseDescriptorLimit();

  // A listener that cannot be opened (another copy of the service holds the port, or anything
  // else) ends the run at once, in silence: the copy that listens is the one that serves.
  auto listener = *inherited ? oskel::http::Listener::adopt(**inherited)
                             : oskel::http::Listener::open(oskel::http::kPort);
  if (!listener) return 0;

  auto server = oskel::http::NewServer(flags->dev, oskel::openSystem);
#if defined(OSKEL_PIN_DIALOG)
  oskel::http::pinPrompt = oskel::makePinDialog();
  oskel::http::pinPadNotice = oskel::makePinPadNotice();
#endif
  (*listener)->serve(*server);
  // The listener failed for good. Worker threads may still be inside a card operation or the PIN
  // dialog; like a kill, the process ends without waiting for them or running destructors.
  std::_Exit(0);
}
