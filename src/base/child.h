#pragma once
// Child processes: the PIN-entry program and the service manager's tool.

#include <sys/types.h>

#include <span>
#include <string>

#include "base/error.h"

namespace oskel {

// The descriptors that become the child's standard input and output; -1 gives it /dev/null.
// Its standard error is always /dev/null: the service writes nothing of its own.
struct ChildStdio {
  int in = -1;
  int out = -1;
};

// Starts argv[0], looked up on PATH when it holds no "/", with `argv` and the environment
// inherited. The child starts with standard input, output and error only (every other descriptor
// of the process is closed in it, close-on-exec or not), no signal blocked and SIGPIPE at its
// default, whatever the calling thread has. The error's text is the reason alone ("No such file
// or directory").
[[nodiscard]] Result<pid_t> spawnChild(std::span<const std::string> argv, ChildStdio stdio = {});

// Waits until the child has ended (interruptions retried) and returns its wait status, or -1
// when it cannot be waited for.
int waitChild(pid_t pid);

}  // namespace oskel
