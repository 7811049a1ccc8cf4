#include "platform/hardening.h"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace oskel::platform {

void denyMemoryAccess() {
  // No core file: a crash would otherwise write whatever the process held to disk.
  const rlimit noCore{0, 0};
  (void)setrlimit(RLIMIT_CORE, &noCore);
  // Not dumpable: the kernel then refuses ptrace and /proc/PID/mem (and the other private files
  // of /proc/PID) to every process without CAP_SYS_PTRACE, the user's own included, and writes
  // no core file whatever the limit. Kept across execve only for set-user-ID programs, so the
  // PIN dialog the service starts is not affected.
  (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace oskel::platform
