#include "service/lifecycle.h"

#include <thread>

#include "service/log.h"
#include "service/run.h"
#include "service/timing.h"
#include "util/clock.h"
#include "util/thread.h"

namespace service {

namespace {

using Clock = std::chrono::steady_clock;

// One check of both rules. Returns false when the idle rule fired and the watcher is to end.
bool checkRules(manager* m, std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds orphanLimit) {
  const manager::Activity activity = m->readActivity();
  bool running = false;
  {
    util::MutexLock lock(m->mu);
    running = m->isRunningLocked();
  }
  if (activity.activeConns > 0) return true;
  const std::chrono::nanoseconds idle = Clock::now() - activity.lastActive;
  const std::string shown = util::formatSpan(util::roundToSeconds(idle));
  if (running) {
    if (orphanLimit > std::chrono::nanoseconds::zero() && idle >= orphanLimit) {
      logf("core running but no client for %s (limit %s), stopping orphaned core", shown.c_str(),
           util::formatSpan(orphanLimit).c_str());
      (void)m->stop();  // always succeeds; a core that did not die is no longer counted as running
    }
    return true;
  }
  if (idleLimit > std::chrono::nanoseconds::zero() && idle >= idleLimit) {
    logf("idle for %s (limit %s), shutting down", shown.c_str(), util::formatSpan(idleLimit).c_str());
    requestShutdown();
    return false;
  }
  return true;
}

}  // namespace

void watchLifecycle(manager* m, std::chrono::nanoseconds idleLimit, std::chrono::nanoseconds orphanLimit,
                    std::chrono::nanoseconds period) {
  Clock::time_point next = Clock::now() + period;
  for (;;) {
    std::this_thread::sleep_until(next);
    if (!checkRules(m, idleLimit, orphanLimit)) return;
    // Stay on the original rhythm; a check that overran skips the ticks it missed instead of piling them up.
    next += period;
    const Clock::time_point now = Clock::now();
    if (next <= now) next += ((now - next) / period + 1) * period;
  }
}

void startLifecycleWatcher(manager* m, std::chrono::nanoseconds idleLimit,
                           std::chrono::nanoseconds orphanLimit) {
  // Best effort: without the thread the daemon simply runs until a signal, as with both limits off.
  (void)util::startThread(
      [m, idleLimit, orphanLimit] { watchLifecycle(m, idleLimit, orphanLimit, kLifecycleTick); });
}

}  // namespace service
