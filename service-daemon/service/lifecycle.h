#pragma once

#include <chrono>

#include "service/manager.h"

namespace service {

// Starts the watcher thread: every 5 s, the orphan rule (stop a core left without clients for orphanLimit)
// and the idle rule (request shutdown after idleLimit with neither core nor client). A limit <= 0 turns its
// rule off. Returns at once.
void startLifecycleWatcher(manager* m, std::chrono::nanoseconds idleLimit,
                           std::chrono::nanoseconds orphanLimit);

// The watcher itself, on the calling thread, checking every period (missed checks are dropped, not caught
// up). Returns only when the idle rule has fired and asked for shutdown. Takes actMu, then mu, never both.
void watchLifecycle(manager* m, std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds orphanLimit,
                    std::chrono::nanoseconds period);

}  // namespace service
