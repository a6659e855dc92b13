#pragma once

#include <csignal>

namespace platform {

// Blocks SIGTERM and SIGINT in the calling thread, so every thread started afterwards inherits the mask and
// only waitTerminationSignal sees them. Call before any thread starts.
void blockTerminationSignals();

// Blocks the calling thread until SIGTERM or SIGINT arrives (they must be blocked); returns the signal
// number. EINTR retried.
int waitTerminationSignal();

}  // namespace platform
