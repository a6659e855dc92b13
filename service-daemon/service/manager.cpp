/*
 * Builds the status snapshot under mu from the current core run and keeps connection counts and
 * the last-activity time under actMu alone, so readActivity returns both figures from one hold.
 */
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

[[gnu::hot]] bool manager::isRunningLocked() const {
  // A run never launched, or one whose exitWaiter has set reaped, does not count; the acquire load
  // pairs with that store.
  return proc != nullptr && proc->launched && !proc->reaped.load(std::memory_order_acquire);
}

[[gnu::hot]] protocol::StatusFields manager::statusFieldsLocked() const {
  protocol::StatusFields s;
  s.running = isRunningLocked();
  // pid and mode are filled only while running; otherwise they keep their defaults.
  if (s.running) {
    s.pid = proc->pid;
    s.mode = mode;
  }
  s.version = version;
  s.protocol = protocol::kProtocolVersion;
  return s;
}

protocol::Msg manager::statusData() {
  util::MutexLock lock(mu);
  return protocol::statusMsg(statusFieldsLocked());
}

std::string manager::statusReplyLine() {
  std::string out;
  appendStatusReplyLine(out);
  return out;
}

[[gnu::hot]] void manager::appendStatusReplyLine(std::string& out) {
  util::MutexLock lock(mu);
  protocol::appendStatusReply(out, statusFieldsLocked());
}

void manager::connOpened() {
  util::MutexLock lock(actMu);
  ++activeConns;
  // Opening and closing both reset lastActive, so idle time counts from the last connection
  // change.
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
