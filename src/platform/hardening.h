#pragma once
// Keeps the service's memory to itself. Card answers, identity files and PIN material pass through
// it, and the holder expects them to reach no one but the page that asked: no core file is
// written when the process crashes, and no other process of the same user may attach to it or
// read its memory (ptrace, /proc/PID/mem); only an administrator still can.

namespace oskel::platform {

// Applies the above to this process. Called once at start-up, before any request is served. Best
// effort: the calls it makes do not fail for an unprivileged process lowering its own rights, and
// a failure would leave the service working as before, so nothing is reported.
void denyMemoryAccess();

}  // namespace oskel::platform
