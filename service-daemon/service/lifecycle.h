#pragma once

#include <chrono>

#include "service/manager.h"

namespace service {

// Starts the watcher thread: every 5 s, the orphan rule (stop a core left without clients for orphanLimit)
// and the idle rule (request shutdown after idleLimit with neither core nor client). A limit <= 0 turns its
// rule off. Returns at once.
void startLifecycleWatcher(manager* m, std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds orphanLimit);

}  // namespace service
