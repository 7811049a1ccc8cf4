#include "base/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

extern char** environ;

namespace oskel {
namespace {

// posix_spawn's two set-up objects, destroyed on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = 0;
  bool actionsReady = false, attrReady = false;
  SpawnSetup() {
    rc = posix_spawn_file_actions_init(&actions);
    actionsReady = rc == 0;
    if (rc == 0) rc = posix_spawnattr_init(&attr);
    attrReady = actionsReady && rc == 0;
  }
  ~SpawnSetup() {
    if (attrReady) posix_spawnattr_destroy(&attr);
    if (actionsReady) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  void stream(int fd, int target, int nullFlags) {
    if (rc != 0) return;
    rc = fd >= 0 ? posix_spawn_file_actions_adddup2(&actions, fd, target)
                 : posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullFlags, 0);
  }

  // After the three streams are in place: every other descriptor is closed in the child, not
  // only those marked close-on-exec. Whatever the service inherited or opened (a listening socket
  // handed down by a parent, a file, a connection of another thread not yet marked) must not
  // reach the PIN-entry program or the service manager's tool, which may outlive the service
  // and would keep it.
  void nothingElse(short& flags) {
    if (rc != 0) return;
#if defined(__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the descriptors of the file actions are kept
#else
    (void)flags;
    // glibc closes them with close_range(2), or walks /proc/self/fd where that call is missing.
    rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  }
};

}  // namespace

Result<pid_t> spawnChild(std::span<const std::string> argv, ChildStdio stdio) {
  if (argv.empty()) return fail("no program to start");
  SpawnSetup setup;
  setup.stream(stdio.in, STDIN_FILENO, O_RDONLY);
  setup.stream(stdio.out, STDOUT_FILENO, O_WRONLY);
  setup.stream(-1, STDERR_FILENO, O_WRONLY);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  setup.nothingElse(flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (setup.rc == 0) setup.rc = posix_spawnattr_setflags(&setup.attr, flags);
  if (setup.rc == 0) setup.rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (setup.rc == 0) setup.rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (setup.rc != 0) return fail("spawn set-up: " + std::generic_category().message(setup.rc));

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), environ);
  if (rc != 0) return fail(std::generic_category().message(rc));
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace oskel
