// The macOS counterpart of hardening_linux.cpp, built only there.

#include "platform/hardening.h"

#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/types.h>

namespace oskel::platform {

void denyMemoryAccess() {
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  // A debugger attaching later is refused, and one already attached ends the process; task_for_pid
  // by other processes of the user is already refused without the debugging entitlement.
  (void)ptrace(PT_DENY_ATTACH, 0, nullptr, 0);
}

}  // namespace oskel::platform
