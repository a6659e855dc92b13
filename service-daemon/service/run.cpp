#include "service/run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/signals.h"
#include "platform/socket.h"
#include "service/lifecycle.h"
#include "service/log.h"
#include "service/manager.h"
#include "service/timing.h"
#include "service/version.h"
#include "util/thread.h"

namespace service {

namespace {

// Made at program start. It shares its Notifier with the stop event from unixSignals, so the shutdown thread
// waits for either with one condition variable.
util::OneSlotRequest shutdownRequest;

// Resources that run out under a burst of connections, and come back when connections close.
bool isTransientAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Seconds from the command line as a span; a count too large for nanoseconds becomes the largest span.
std::chrono::nanoseconds secondsSpan(std::int64_t seconds) {
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000000000;
  if (seconds > kMaxSeconds) return std::chrono::nanoseconds::max();
  if (seconds < -kMaxSeconds) return std::chrono::nanoseconds::min();
  return std::chrono::seconds(seconds);
}

bool isSocketPath(const config& cfg) { return cfg.network == "unix" && !cfg.addr.starts_with("@"); }

// Listens on the configured address, preparing a Unix path first; ends the process when it cannot listen.
std::shared_ptr<platform::Listener> openListener(const config& cfg) {
  if (cfg.network == "unix") {
    platform::mkdirAll(platform::dirOf(cfg.addr));
    platform::removeStaleSocket(cfg.addr);
  }
  auto listener = platform::Listener::listen(cfg.network, cfg.addr);
  if (!listener.ok()) {
    fatalf("listen %s %s: %s", cfg.network.c_str(), cfg.addr.c_str(), listener.error().message().c_str());
  }
  if (isSocketPath(cfg)) {
    platform::setSocketOwnerAndMode(cfg.addr, cfg.uid, cfg.gid, listener.value()->socketFile());
  }
  return std::move(listener.value());
}

// Everything the shutdown thread needs, owned by it.
struct ShutdownJob {
  std::shared_ptr<util::OneShotEvent> stopEvent;
  manager* m = nullptr;
  std::shared_ptr<platform::Listener> listener;
  config cfg;
  platform::FileId socketFile;
  std::shared_ptr<util::OneShotEvent> shutdownDone;
};

// Runs the shutdown steps once, at the first trigger, then signals shutdownDone.
void runShutdown(const ShutdownJob& job) {
  shutdownRequest.waitEither(*job.stopEvent);
  logf("shutting down");
  job.m->stopForShutdown();
  job.listener->close();
  if (isSocketPath(job.cfg)) platform::removeSocketIfOurs(job.cfg.addr, job.socketFile);
  job.shutdownDone->signal();
}

// The stop event must share the shutdown request's Notifier; one made elsewhere is relayed into the request.
std::shared_ptr<util::OneShotEvent> waitableStopEvent(std::shared_ptr<util::OneShotEvent> stopEvent) {
  if (stopEvent->sharedNotifier() == shutdownRequest.sharedNotifier()) return stopEvent;
  util::Error err = util::startThread([stopEvent] {
    stopEvent->wait();
    requestShutdown();
  });
  if (!err.ok()) fatalf("start thread: %s", err.message().c_str());
  // Never signalled: the relay posts to the request instead.
  return std::make_shared<util::OneShotEvent>(shutdownRequest.sharedNotifier());
}

// Starts a handler thread for conn. When no thread can be had, the connection is still counted in and out, so
// the activity figures stay true, and closed.
void serveInThread(manager* m, std::shared_ptr<platform::Conn> conn,
                   std::shared_ptr<const std::string> token) {
  util::Error err;
  try {
    err = util::startThread([m, conn, token] { m->serveConn(conn, token); });
  } catch (const std::bad_alloc&) {
    err = util::Error::failure("start thread: out of memory");
  }
  if (err.ok()) return;
  m->connOpened();
  conn->close();
  m->connClosed();
}

// Accepts until the listener fails for good. Running out of descriptors or memory is waited out with a
// doubling pause; the pause ends early when shutdown completes.
void acceptLoop(manager* m, platform::Listener& listener, const std::shared_ptr<const std::string>& token,
                util::OneShotEvent& shutdownDone) {
  std::chrono::nanoseconds pause = kAcceptPauseMin;
  for (;;) {
    int err = 0;
    std::shared_ptr<platform::Conn> conn = listener.accept(err);
    if (conn) {
      pause = kAcceptPauseMin;
      serveInThread(m, std::move(conn), token);
      continue;
    }
    if (!isTransientAcceptError(err) || shutdownDone.waitFor(pause)) return;
    pause = std::min(pause * 2, kAcceptPauseMax);
  }
}

}  // namespace

std::shared_ptr<util::OneShotEvent> unixSignals() {
  platform::blockTerminationSignals();
  auto stopEvent = std::make_shared<util::OneShotEvent>(shutdownRequest.sharedNotifier());
  util::Error err = util::startThread([stopEvent] {
    platform::waitTerminationSignal();
    stopEvent->signal();
    // Later signals are taken and dropped, so none of them can end the process.
    for (;;) platform::waitTerminationSignal();
  });
  if (!err.ok()) fatalf("start thread: %s", err.message().c_str());
  return stopEvent;
}

void requestShutdown() { shutdownRequest.post(); }

void runDaemon(std::shared_ptr<util::OneShotEvent> stopEvent, config cfg) {
  openLog(cfg.logFile);
  manager* m = newManager(cfg.singbox);
  std::shared_ptr<platform::Listener> listener = openListener(cfg);
  logf("listening on %s:%s (v%s)", cfg.network.c_str(), cfg.addr.c_str(), version);

  auto shutdownDone = std::make_shared<util::OneShotEvent>();
  auto job = std::make_shared<ShutdownJob>(ShutdownJob{waitableStopEvent(std::move(stopEvent)), m, listener,
                                                       cfg, listener->socketFile(), shutdownDone});
  if (util::Error err = util::startThread([job] { runShutdown(*job); }); !err.ok()) {
    fatalf("start thread: %s", err.message().c_str());
  }
  if (cfg.idleExit > 0 || cfg.orphanExit > 0) {
    startLifecycleWatcher(m, secondsSpan(cfg.idleExit), secondsSpan(cfg.orphanExit));
  }

  auto token = std::make_shared<const std::string>(std::move(cfg.token));
  acceptLoop(m, *listener, token, *shutdownDone);
  requestShutdown();
  shutdownDone->wait();
}

}  // namespace service
