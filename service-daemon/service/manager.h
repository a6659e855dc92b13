#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/socket.h"
#include "protocol/json.h"
#include "protocol/message.h"
#include "util/error.h"
#include "util/sync.h"

namespace platform {
class Child;
}

namespace service {

// The process handle of one core run. Shared by the manager (while it refers to the run) and the run's own
// threads, so it outlives the manager's reference.
struct CoreProcess {
  std::vector<std::string> argv;  // as launched: singboxPath, "run", "--disable-color", "-c", config path
  pid_t pid = 0;
  bool launched = false;
  // Set by the run's exitWaiter, without mu, once the process has been reaped; read by holders of mu.
  std::atomic<bool> reaped{false};
  // The wait status once reaped; nullopt when the wait failed. Written before `reaped` is set.
  std::optional<int> waitStatus;
  // The launched child: its pidfd and the read ends of its output pipes.
  std::shared_ptr<platform::Child> child;
};

// The daemon's one central record. Built once by newManager, never destroyed.
//
// Locks: mu guards the core fields; subMu the subscriber set; actMu the activity figures. mu may be held while
// subMu is taken, never the reverse; actMu is never held together with another lock; under subMu nothing but a
// copy, insertion or removal happens.
class manager {
 public:
  explicit manager(std::string singboxPath);

  // --- Core state and status ---

  // True when a core run is current, was launched, and has not been reaped.
  bool isRunningLocked() const REQUIRES(mu);

  // The status snapshot: "running", "pid", "mode", "version", "protocol". Takes mu for its whole duration.
  protocol::Msg statusData() EXCLUDES(mu);
  // The ok reply carrying the snapshot, as its encoded line (the same bytes as encoding okReply(statusData())).
  std::string statusReplyLine() EXCLUDES(mu);
  // Appends that line to out.
  void appendStatusReplyLine(std::string& out) EXCLUDES(mu);
  // The snapshot's fields; mode refers to the manager's own string, so use them before mu is released.
  protocol::StatusFields statusFieldsLocked() const REQUIRES(mu);

  // --- Activity (actMu alone) ---

  void connOpened() EXCLUDES(actMu);
  void connClosed() EXCLUDES(actMu);
  void touchActivity() EXCLUDES(actMu);
  struct Activity {
    std::int64_t activeConns = 0;
    std::chrono::steady_clock::time_point lastActive;
  };
  // Both figures under one hold of actMu.
  Activity readActivity() EXCLUDES(actMu);

  // --- Subscribers ---

  void addSub(const std::shared_ptr<platform::Conn>& c) EXCLUDES(subMu);
  void delSub(const std::shared_ptr<platform::Conn>& c) EXCLUDES(subMu);
  // Encodes msg once and writes the line to every connection subscribed when the call begins, one after
  // another, each write bounded by its own 5 s limit; a connection whose write fails is removed and closed.
  // May be called with mu held; takes neither mu nor actMu.
  void broadcast(const protocol::Msg& msg) EXCLUDES(subMu);
  // The same for bytes already encoded: one or more whole lines, written in one write per subscriber.
  void broadcastLines(std::string_view lines) EXCLUDES(subMu);

  // --- Connections and commands ---

  // Runs one client connection to its end on the calling thread (the handler thread the accept loop started).
  void serveConn(std::shared_ptr<platform::Conn> conn, std::shared_ptr<const std::string> token);
  // Dispatches one verified request and writes exactly one reply to conn.
  // Takes the request so that it is freed before the reply is written.
  void handle(const std::shared_ptr<platform::Conn>& conn, protocol::Value request);
  // The same for a request whose payload is absent, null or {}, given its command name.
  void handle(const std::shared_ptr<platform::Conn>& conn, std::string_view cmd);

  // --- Core supervision ---

  // Launches a core run with configPath and mode, stopping a running one first. Takes mu for its whole
  // duration. Refused with "daemon is shutting down" once shutdown has begun.
  util::Error start(const std::string& configPath, const std::string& mode) EXCLUDES(mu);
  // Stops the current run, if any: SIGTERM, SIGKILL 1.5 s later, gives up 3 s after that. Always succeeds.
  util::Error stop() EXCLUDES(mu);
  util::Error stopLocked() REQUIRES(mu);
  // Marks the daemon as shutting down (later starts are refused) and stops the core. Used by the shutdown thread.
  void stopForShutdown() EXCLUDES(mu);

  // --- Fields ---

  util::Mutex mu ACQUIRED_BEFORE(subMu);
  std::shared_ptr<CoreProcess> proc GUARDED_BY(mu);
  std::shared_ptr<util::OneShotEvent> done GUARDED_BY(mu);
  std::shared_ptr<bool> stopReq GUARDED_BY(mu);  // the flag itself is also read and written under mu only
  std::string mode GUARDED_BY(mu);
  bool shuttingDown GUARDED_BY(mu) = false;

  const std::string singboxPath;

  util::Mutex subMu;
  std::unordered_map<std::shared_ptr<platform::Conn>, bool> subscribers GUARDED_BY(subMu);

  util::Mutex actMu;
  std::int64_t activeConns GUARDED_BY(actMu) = 0;
  std::chrono::steady_clock::time_point lastActive GUARDED_BY(actMu);
};

// Makes the daemon's manager. It lives until the process ends and is never destroyed.
manager* newManager(std::string singboxPath);

// Writes one reply line to conn in one write, bounded by the write limit. A failed write is ignored: the
// connection's reader notices a dead peer.
void writeMsg(platform::Conn& conn, const protocol::Msg& msg);
// The same for a line already encoded.
void writeLine(platform::Conn& conn, std::string_view line);

}  // namespace service
