// Stopping a core run and reporting its end.

#include <signal.h>
#include <sys/wait.h>

#include "protocol/message.h"
#include "service/core_run.h"
#include "service/log.h"
#include "service/manager.h"
#include "service/timing.h"

namespace service {

namespace {

// A failed send is ignored: the process may have ended already, and the wait that follows tells.
void signalRun(const CoreProcess& run, int sig) {
  if (run.child) (void)run.child->signal(sig);
}

}  // namespace

util::Error manager::stop() {
  util::MutexLock lock(mu);
  return stopLocked();
}

util::Error manager::stopLocked() { return stopRunLocked(*this, kTermGrace, kKillGrace); }

util::Error stopRunLocked(manager& m, std::chrono::nanoseconds termGrace,
                          std::chrono::nanoseconds killGrace) {
  if (!m.isRunningLocked()) return {};
  std::shared_ptr<CoreProcess> run = m.proc;
  std::shared_ptr<util::OneShotEvent> runDone = m.done;
  *m.stopReq = true;
  // From here on the manager has no core, whatever becomes of the process.
  m.proc.reset();
  m.done.reset();
  m.stopReq.reset();
  m.mode.clear();

  signalRun(*run, SIGTERM);
  if (waitClosed(runDone, termGrace)) return {};
  signalRun(*run, SIGKILL);
  if (waitClosed(runDone, killGrace)) return {};
  logf("warning: sing-box pid=%d did not exit after kill", static_cast<int>(run->pid));
  return {};
}

bool waitClosed(const std::shared_ptr<util::OneShotEvent>& event, std::chrono::nanoseconds limit) {
  if (!event) return true;
  return event->waitFor(limit);
}

std::optional<std::int64_t> exitCode(const std::optional<int>& waitStatus) {
  if (!waitStatus) return std::nullopt;
  if (WIFEXITED(*waitStatus)) return WEXITSTATUS(*waitStatus);
  return -1;
}

void exitWaiter(manager* m, std::shared_ptr<CoreProcess> run, std::shared_ptr<util::OneShotEvent> runDone,
                std::shared_ptr<bool> runStopReq, std::shared_ptr<PumpLatch> pumps) {
  // A failed wait leaves no status; the run still counts as ended.
  util::Result<int> status = run->child->wait();
  if (status.ok()) run->waitStatus = status.value();
  run->reaped.store(true, std::memory_order_release);
  run->child->releaseOutput();
  // Before mu: a stopLocked waiting for done holds it.
  runDone->signal();
  pumps->waitAll();

  bool requested = false;
  {
    util::MutexLock lock(m->mu);
    requested = *runStopReq;
    if (m->proc == run) {
      m->proc.reset();
      m->done.reset();
      m->stopReq.reset();
      m->mode.clear();
    }
  }
  m->broadcast(protocol::exitedEvent(exitCode(run->waitStatus), requested));
  m->touchActivity();
}

}  // namespace service
