// Stop latency. A subscribed client starts the flood core in its waiting mode, waits for its "ready" line,
// then times a stop request to its reply and to the exited event. The baseline is the least any supervisor
// must do: SIGTERM through a pidfd to the same core, and the reap (waitid on the pidfd). A core that ignores
// SIGTERM must be reported as exited within the 1.5 s grace plus 10 ms.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <thread>

#include "bench/scenarios.h"

namespace bench {

namespace {

constexpr std::string_view kReadyEvent = "{\"line\":\"ready\\n\",\"type\":\"log\"}";
constexpr std::string_view kKilledEvent =
    "{\"code\":-1,\"requested\":true,\"status\":\"exited\",\"type\":\"status\"}";

struct StopTimes {
  double reply = 0;   // µs from sending stop to its reply
  double exited = 0;  // µs from sending stop to the exited event
};

StopTimes daemonStop(Daemon& daemon, LineConn& conn, const std::string& config) {
  if (!conn.send(signedRequest(daemon.token(), "start", {{"configPath", config}, {"mode", "bench"}}))) {
    die("stop: cannot send start");
  }
  // The core's first line may overtake the reply: its pump runs before the start is answered.
  bool replied = false;
  bool ready = false;
  while (!replied || !ready) {
    auto line = conn.readLine();
    if (!line) die("stop: no start reply or ready line");
    if (isReply(*line) && !isOkReply(*line)) {
      die("stop: start refused: %.*s", static_cast<int>(line->size()), line->data());
    }
    replied = replied || isOkReply(*line);
    ready = ready || *line == kReadyEvent;
  }
  std::string stop = signedRequest(daemon.token(), "stop");
  Clock::time_point t0 = Clock::now();
  if (!conn.send(stop)) die("stop: cannot send stop");
  StopTimes t;
  while (t.reply == 0 || t.exited == 0) {
    auto line = conn.readLine();
    if (!line) die("stop: no reply or exited event");
    double at = toMicros(Clock::now() - t0);
    if (isOkReply(*line) && t.reply == 0) {
      t.reply = at;
    } else if (*line == kKilledEvent) {
      t.exited = at;
    } else if (line->find("\"status\":\"exited\"") != std::string_view::npos) {
      die("stop: unexpected exited event %.*s", static_cast<int>(line->size()), line->data());
    }
  }
  return t;
}

// SIGTERM through a pidfd and the reap: µs from the signal to waitid's return. With withGrace, the least a
// supervisor does for a core that ignores SIGTERM: the signal, a 1.5 s wait, SIGKILL and the reap.
double pidfdStop(const Programs& programs, TempDir& dir, const std::string& config, bool withGrace = false) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe2 failed");
  auto core = Child::spawn({programs.floodCore, "run", "--disable-color", "-c", config}, dir.file("core.out"),
                           fds[1]);
  ::close(fds[1]);
  char buf[16];
  std::size_t got = 0;
  while (got < 6) {
    ssize_t n = ::read(fds[0], buf + got, sizeof buf - got);
    if (n <= 0) die("stop baseline: core did not get ready");
    got += static_cast<std::size_t>(n);
  }
  Clock::time_point t0 = Clock::now();
  core->signal(SIGTERM);
  if (withGrace) {
    std::this_thread::sleep_until(t0 + 1500ms);
    core->signal(SIGKILL);
  }
  core->reap();
  double us = toMicros(Clock::now() - t0);
  ::close(fds[0]);
  return us;
}

std::unique_ptr<LineConn> subscribe(Daemon& daemon) {
  auto conn = LineConn::dial(daemon.address());
  if (!conn || !conn->send(signedRequest(daemon.token(), "ping"))) die("stop: cannot subscribe");
  auto reply = conn->readLine();
  if (!reply || !isOkReply(*reply)) die("stop: subscription refused");
  return conn;
}

// Stops of the core that exits on SIGTERM, each paired with a pidfd stop of the same core.
void stopsOnSigterm(const Programs& programs, const Options& options, Report& report, Daemon& daemon,
                    LineConn& conn, const std::string& config) {
  Paired reply;
  Paired exited;
  for (int run = 0; run < options.runs; ++run) {
    std::vector<double> r;
    std::vector<double> e;
    std::vector<double> b;
    for (int i = 0; i < options.stopCycles; ++i) {
      StopTimes t = daemonStop(daemon, conn, config);
      r.push_back(t.reply);
      e.push_back(t.exited);
      b.push_back(pidfdStop(programs, daemon.dir(), config));
    }
    reply.add(median(r), median(b));
    exited.add(median(e), median(b));
    std::printf(
        "stop run %d (median of %d): reply %.0f us, exited event %.0f us | pidfd SIGTERM+reap %.0f us | "
        "%.2fx, %.2fx\n",
        run + 1, options.stopCycles, median(r), median(e), median(b), median(r) / median(b),
        median(e) / median(b));
    std::fflush(stdout);
  }
  report.add({"stop: request -> reply (core exits on SIGTERM)", fmt(reply.medianFigure(), "us", 0),
              fmt(reply.medianBaseline(), "us", 0) + " pidfd", reply.medianRatio(), "<= 3x",
              reply.medianRatio() <= 3});
  report.add({"stop: request -> exited event (core exits on SIGTERM)", fmt(exited.medianFigure(), "us", 0),
              fmt(exited.medianBaseline(), "us", 0) + " pidfd", exited.medianRatio(), "<= 3x",
              exited.medianRatio() <= 3});
}

// Stops of the core that ignores SIGTERM, each paired with the same escalation done directly.
void stopsIgnored(const Programs& programs, const Options& options, Report& report, Daemon& daemon,
                  LineConn& conn, const std::string& config) {
  Paired ignoring;
  for (int run = 0; run < options.runs; ++run) {
    StopTimes t = daemonStop(daemon, conn, config);
    double base = pidfdStop(programs, daemon.dir(), config, true) / 1000;
    ignoring.add(std::max(t.reply, t.exited) / 1000, base);
    std::printf(
        "stop run %d, core ignoring SIGTERM: reply %.1f ms, exited event %.1f ms | pidfd SIGTERM, 1.5 s, "
        "SIGKILL, reap %.1f ms\n",
        run + 1, t.reply / 1000, t.exited / 1000, base);
    std::fflush(stdout);
  }
  double late = ignoring.medianFigure();
  report.add({"stop: core ignoring SIGTERM reported", fmt(late, "ms"),
              fmt(ignoring.medianBaseline(), "ms") + " pidfd+grace", ignoring.medianRatio(), "<= 1510 ms",
              late <= 1510});
}

}  // namespace

void runStop(const Programs& programs, const Options& options, Report& report) {
  Daemon daemon(programs, {"unix", {}});
  auto conn = subscribe(daemon);
  stopsOnSigterm(programs, options, report, daemon, *conn, daemon.dir().write("wait.conf", "wait\n"));
  stopsIgnored(programs, options, report, daemon, *conn, daemon.dir().write("ignore.conf", "ignore\n"));
}

}  // namespace bench
