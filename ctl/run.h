#pragma once

#include "ctl/args.h"

namespace ctl {

// Carries out one parsed command against the daemon: prints the reply (or, for watch, every event) on
// standard output and problems on standard error, and returns the exit status. Blocks until the reply
// comes, or for watch until the daemon goes away.
int runCtl(const Options& opts);

}  // namespace ctl
