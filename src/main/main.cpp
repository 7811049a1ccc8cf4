// The service's entry: turns the command line into the version listing, the diagnosis, the
// install run, the uninstall run or the service run. The service run makes sure the login item
// exists, opens the loopback listener and serves the local HTTP API until the process is killed.
// It prints nothing, unless its port is taken.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"
#include "http/listener.h"
#include "install/login_item.h"
#include "main/flags.h"
#include "platform/activation.h"
#include "platform/hardening.h"
#include "platform/peer.h"
#include "platform/platform.h"
#include "reader/pcsc_unix.h"
#include "service/gate.h"
#include "service/replies.h"
#include "service/service.h"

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

// The port is taken. A program of another user that listens there first is what every page
// calling the service reaches: it can answer in the service's name. Said on standard error (the
// terminal, or the journal of a service manager), with the holder as the kernel names it.
void sayWhoHoldsThePort(const oskel::Error& why) {
  const std::string address = "127.0.0.1:" + std::to_string(oskel::service::kPort);
  const std::optional<uid_t> holder = oskel::platform::listenerOwner(oskel::service::kPort);
  if (!holder) {
    std::fprintf(stderr, "%s (who holds the port cannot be told)\n", why.text().c_str());
    return;
  }
  const std::string name = oskel::platform::userName(*holder);
  const std::string user =
      (name.empty() ? "" : name + ", ") + "uid " + std::to_string(static_cast<unsigned>(*holder));
  if (*holder == ::getuid()) {
    std::fprintf(stderr,
                 "%s is taken by another program of this user (%s), perhaps Oskel Cindermoor "
                 "already running; this copy ends\n",
                 address.c_str(), user.c_str());
    return;
  }
  std::fprintf(stderr,
               "%s is taken by a program of another user (%s): web pages that call Oskel "
               "Cindermoor reach that program instead of this service. Have it stopped (by that "
               "user or an administrator), then start Oskel Cindermoor again\n",
               address.c_str(), user.c_str());
}

// What -version and -check say this build is.
oskel::check::Build thisBuild(bool dev) {
  const oskel::service::Gate gate = oskel::service::makeGate(dev);
  oskel::check::Build build;
  build.version = oskel::service::kVersion;
  build.loginBackEnd = oskel::install::backEnd();
  build.program = oskel::platform::executablePath().value_or("oskel-cindermoor");
  // The production origin first: -check's hello is sent from it.
  for (const std::string& origin : gate.origins) {
    build.origins.insert(origin == oskel::service::kDevOrigin ? build.origins.end()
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
    seams.openSystem = oskel::openPcscSystem;
    seams.port = oskel::service::kPort;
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
  // the environment; one the service cannot serve ends the run in silence.
  const auto inherited = oskel::platform::inheritedListener(oskel::service::kPort);
  if (!inherited) return 0;
  // Nothing the service was started with stays open beyond its streams and the listening socket
  // handed to it: not a socket on its own port, not a file for its children to inherit.
  oskel::platform::closeInheritedDescriptors(*inherited ? **inherited + 1
                                                        : oskel::platform::kFirstListenFd);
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
  // else) ends the run at once, with status 0: the copy that listens is the one that serves. A
  // handed-over socket that cannot be served ends it in silence.
  oskel::http::Limits limits;
#if defined(OSKEL_TEST_WRITE_LIMIT)
  // Test builds only: the end-to-end tests of what happens at a request's write limit shorten it
  // instead of waiting a minute for each case. No other build reads this variable.
  if (const char* seconds = std::getenv("OSKEL_TEST_WRITE_LIMIT_SECONDS"))
    limits.write = std::chrono::seconds(std::clamp(std::atoi(seconds), 1, 60));
#endif
  auto listener = *inherited ? oskel::http::Listener::adopt(**inherited, limits)
                             : oskel::http::Listener::open(oskel::service::kPort, limits);
  if (!listener) {
    if (!*inherited) sayWhoHoldsThePort(listener.error());
    return 0;
  }

  oskel::service::Config config{.dev = flags->dev, .open = &oskel::openPcscSystem};
#if defined(OSKEL_PIN_DIALOG)
  config.pinPrompt = oskel::makePinDialog(OSKEL_PINENTRY_PROGRAM);
  config.pinPadNotice = oskel::makePinPadNotice(OSKEL_PINENTRY_PROGRAM);
#endif
  oskel::service::Service service(std::move(config));
  (*listener)->serve(service);
  // The listener failed for good. Worker threads may still be inside a card operation or the PIN
  // dialog; like a kill, the process ends without waiting for them or running destructors.
  std::_Exit(0);
}
