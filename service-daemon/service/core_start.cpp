// Starting a core run and relaying its output.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/line_reader.h"
#include "protocol/message.h"
#include "service/core_run.h"
#include "service/log.h"
#include "service/manager.h"
#include "service/timing.h"
#include "util/thread.h"

namespace service {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The core's command: the resolved program, its five arguments and the daemon's environment. A name that
// cannot be resolved is an error, reported only once the pipes exist, as the launch's own failure.
util::Result<platform::Command> prepareCommand(const std::string& singboxPath,
                                               const std::string& configPath) {
  const char* pathList = std::getenv("PATH");
  util::Result<std::string> resolved = platform::lookPath(singboxPath, pathList != nullptr ? pathList : "");
  if (!resolved.ok()) return resolved.error();
  return platform::Command{resolved.value(),
                           {singboxPath, "run", "--disable-color", "-c", configPath},
                           platform::dedupEnv(environ)};
}

// Ends a run whose exitWaiter could not be started: nobody else would ever reap it.
void abandonRun(CoreProcess& run) {
  (void)run.child->signal(SIGKILL);  // best effort: the wait below ends either way once it is dead
  util::Result<int> status = run.child->wait();
  if (status.ok()) run.waitStatus = status.value();
  run.reaped.store(true, std::memory_order_release);
  run.child->releaseOutput();
}

// Counts a pump as ended however its thread ends.
struct PumpEnd {
  std::shared_ptr<PumpLatch> latch;
  ~PumpEnd() { latch->ended(); }
};

// Starts the run's two pumps and its exitWaiter. A pump that cannot start leaves its stream unread, which
// only stalls that core until it is stopped. Without its exitWaiter nobody would reap the run, so it is
// killed and reaped here, and the error returned.
util::Error startRunThreads(manager* m, const std::shared_ptr<CoreProcess>& run,
                            const std::shared_ptr<util::OneShotEvent>& runDone,
                            const std::shared_ptr<bool>& runStopReq) {
  auto pumps = std::make_shared<PumpLatch>(2);
  for (auto stream : {platform::Child::Stream::out, platform::Child::Stream::err}) {
    util::Error e = util::startThread([m, c = run->child, stream, pumps] {
      PumpEnd end{pumps};
      outputPump(m, c, stream);
    });
    if (!e.ok()) pumps->ended();
  }
  util::Error e = util::startThread(
      [m, run, runDone, runStopReq, pumps] { exitWaiter(m, run, runDone, runStopReq, pumps); });
  if (!e.ok()) {
    abandonRun(*run);
    runDone->signal();
  }
  return e;
}

}  // namespace

util::Error manager::start(const std::string& configPath, const std::string& runMode) {
  util::MutexLock lock(mu);
  // After the shutdown's stop nobody would stop a new core again.
  if (shuttingDown) return util::Error::failure("daemon is shutting down");
  if (isRunningLocked()) (void)stopLocked();  // always succeeds
  if (!exists(configPath)) return util::Error::failure("config not found: " + configPath);
  if (!exists(singboxPath)) return util::Error::failure("sing-box binary not found: " + singboxPath);
  util::Result<platform::Command> cmd = prepareCommand(singboxPath, configPath);
  util::Result<platform::Pipe> outPipe = platform::makePipe();
  if (!outPipe.ok()) return outPipe.error().wrap("stdout pipe");
  util::Result<platform::Pipe> errPipe = platform::makePipe();
  if (!errPipe.ok()) return errPipe.error().wrap("stderr pipe");
  if (!cmd.ok()) return cmd.error().wrap("spawn failed");
  util::Result<std::shared_ptr<platform::Child>> child =
      platform::Child::launch(cmd.value(), std::move(outPipe.value()), std::move(errPipe.value()));
  if (!child.ok()) return child.error().wrap("spawn failed");

  auto run = std::make_shared<CoreProcess>();
  run->argv = cmd.value().argv;
  run->pid = child.value()->pid();
  run->launched = true;
  run->child = child.value();
  proc = run;
  done = std::make_shared<util::OneShotEvent>();
  stopReq = std::make_shared<bool>(false);
  mode = runMode;

  if (util::Error e = startRunThreads(this, run, done, stopReq); !e.ok()) {
    proc.reset();
    done.reset();
    stopReq.reset();
    mode.clear();
    return e.wrap("spawn failed");
  }
  broadcast(protocol::startedEvent(run->pid, mode));
  logf("sing-box started pid=%d mode=%s", static_cast<int>(run->pid), mode.c_str());
  return {};
}

void outputPump(manager* m, std::shared_ptr<platform::Child> child, platform::Child::Stream stream) {
  platform::LineReader reader(
      [&child, stream](char* buf, std::size_t n) { return child->read(stream, buf, n); }, kPumpInitialBytes,
      kPumpMaxBytes);
  std::string batch;
  std::string line;
  for (;;) {
    platform::LineReader::Next next = reader.next();
    if (next.kind != platform::LineReader::Next::Kind::line) {
      if (next.kind == platform::LineReader::Next::Kind::end) return;
      break;
    }
    line.assign(next.line);
    line += '\n';
    protocol::appendLogEvent(batch, line);
    // Lines already buffered go out together, one write per subscriber; the next read waits for that write.
    if (!reader.hasBufferedLine()) {
      m->broadcastLines(batch);
      batch.clear();
    }
  }
  // An over-long line (or a failed read): relay nothing more, but keep the pipe from filling up.
  std::unique_ptr<char[]> sink(new char[kPumpInitialBytes]);
  for (;;) {
    util::Result<std::size_t> got = child->read(stream, sink.get(), kPumpInitialBytes);
    if (!got.ok() || got.value() == 0) return;
  }
}

}  // namespace service
