#include "service/manager.h"

#include <utility>

#include "protocol/verify.h"
#include "service/version.h"

namespace service {

manager::manager(std::string singboxPathArg)
    : singboxPath(std::move(singboxPathArg)), lastActive(std::chrono::steady_clock::now()) {}

manager* newManager(std::string singboxPath) {
  // Deliberately leaked: threads that outlive runDaemon still reach it until the process ends.
  return new manager(std::move(singboxPath));
}

bool manager::isRunningLocked() const {
  return proc != nullptr && proc->launched && !proc->reaped.load(std::memory_order_acquire);
}

protocol::Msg manager::statusData() {
  util::MutexLock lock(mu);
  bool running = isRunningLocked();
  protocol::Msg data;
  data.set("running", running);
  data.set("pid", running ? protocol::MsgValue(std::int64_t{proc->pid}) : protocol::MsgValue(nullptr));
  data.set("mode", running ? mode : std::string());
  data.set("version", version);
  data.set("protocol", protocol::kProtocolVersion);
  return data;
}

void manager::connOpened() {
  util::MutexLock lock(actMu);
  ++activeConns;
  lastActive = std::chrono::steady_clock::now();
}

void manager::connClosed() {
  util::MutexLock lock(actMu);
  --activeConns;
  lastActive = std::chrono::steady_clock::now();
}

void manager::touchActivity() {
  util::MutexLock lock(actMu);
  lastActive = std::chrono::steady_clock::now();
}

manager::Activity manager::readActivity() {
  util::MutexLock lock(actMu);
  return Activity{activeConns, lastActive};
}

void manager::stopForShutdown() {
  util::MutexLock lock(mu);
  shuttingDown = true;
  (void)stopLocked();  // always succeeds
}

}  // namespace service
