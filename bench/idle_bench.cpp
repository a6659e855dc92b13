// Idle cost. Memory: private bytes (Private_Clean + Private_Dirty of smaps_rollup) of a fresh daemon against
// the minimal program with the same libraries and idle threads; then 1000 subscribed connections (against the
// echo server's thread per connection), and the resident size once they have closed. Wake-ups: context
// switches of all threads over an interval, with no limits and with the lifecycle watcher ticking.
#include <cmath>
#include <cstdio>
#include <thread>

#include "bench/scenarios.h"

namespace bench {

namespace {

// Memory once two readings 50 ms apart agree (freed thread stacks and heap settle within a few milliseconds).
Memory settledMemory(pid_t pid) {
  Memory m = readMemory(pid);
  auto deadline = Clock::now() + 2s;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    Memory next = readMemory(pid);
    if (next.rssKiB == m.rssKiB && next.privateKiB == m.privateKiB) break;
    m = next;
  }
  return m;
}

struct ConnMemory {
  Memory before;
  Memory open;
  Memory after;
  double perConnKiB(int n) const { return (open.privateKiB - before.privateKiB) / n; }
  double rssBackKiB() const { return after.rssKiB - before.rssKiB; }
};

// Opens n connections that each complete one round trip (so the daemon's are subscribed), measures, closes
// them all and measures once the server is down to its idle threads again.
ConnMemory withConnections(pid_t pid, const std::string& address, const std::string& line, int idleThreads,
                           int n, bool daemon) {
  ConnMemory m;
  // One connection first, so that "before" already has the code and libraries a request touches paged in:
  // what must come back after the close is what the connections themselves took.
  {
    auto warm = LineConn::dial(address);
    if (!warm || !warm->send(line) || !warm->readLine()) die("idle: warm-up connection failed");
  }
  if (!waitThreads(pid, idleThreads, 30s)) die("idle: warm-up connection did not end");
  m.before = settledMemory(pid);
  std::vector<std::unique_ptr<LineConn>> conns;
  for (int i = 0; i < n; ++i) {
    conns.push_back(LineConn::dial(address));
    if (!conns.back() || !conns.back()->send(line)) die("idle: connection %d failed", i);
  }
  for (auto& c : conns) {
    auto reply = c->readLine();
    if (!reply || (daemon && !isOkReply(*reply))) die("idle: no reply");
  }
  if (!waitThreads(pid, idleThreads + n, 30s))
    die("idle: %d threads, expected %d", threadCount(pid), idleThreads + n);
  m.open = settledMemory(pid);
  conns.clear();
  if (!waitThreads(pid, idleThreads, 30s))
    die("idle: %d threads after close, expected %d", threadCount(pid), idleThreads);
  m.after = settledMemory(pid);
  return m;
}

// One run's readings: the idle daemon and the minimal program, then 1000 connections to the daemon and to
// the echo server.
struct IdleRun {
  Memory daemon;
  Memory minimal;
  ConnMemory daemonConns;
  ConnMemory echoConns;
};

IdleRun idleRun(const Programs& programs, int conns) {
  IdleRun r;
  {
    Daemon daemon(programs, {"unix", {}});
    r.daemon = settledMemory(daemon.pid());
    std::string ping = signedRequest(daemon.token(), "ping");
    r.daemonConns = withConnections(daemon.pid(), daemon.address(), ping, daemon.idleThreads(), conns, true);
  }
  {
    Server minimal(programs.minimal, "unix");
    if (!waitThreads(minimal.pid(), 4 + kSanitizerThreads, 10s))
      die("idle: minimal program lacks its threads");
    r.minimal = settledMemory(minimal.pid());
  }
  {
    Server echo(programs.echo, "unix");
    // Main thread and, from the warm-up connection on, the thread reaper.
    r.echoConns = withConnections(echo.pid(), echo.address(), "hello\n", 2 + kSanitizerThreads, conns, false);
  }
  return r;
}

}  // namespace

void runIdleMemory(const Programs& programs, const Options& options, Report& report) {
  Paired priv;
  Paired rss;
  Paired perConn;
  Paired rssBack;
  std::vector<double> rssBefore;
  int n = options.idleConns;
  for (int run = 0; run < options.runs; ++run) {
    IdleRun r = idleRun(programs, n);
    priv.add(r.daemon.privateKiB, r.minimal.privateKiB);
    rss.add(r.daemon.rssKiB, r.minimal.rssKiB);
    perConn.add(r.daemonConns.perConnKiB(n), r.echoConns.perConnKiB(n));
    rssBack.add(r.daemonConns.rssBackKiB(), r.echoConns.rssBackKiB());
    rssBefore.push_back(r.daemonConns.before.rssKiB);
    std::printf(
        "idle run %d: daemon private %.0f KiB rss %.0f KiB | minimal private %.0f KiB rss %.0f KiB | "
        "%d conns: daemon %.1f KiB/conn, echo %.1f KiB/conn | rss after close: daemon %+.0f KiB, echo "
        "%+.0f KiB\n",
        run + 1, r.daemon.privateKiB, r.daemon.rssKiB, r.minimal.privateKiB, r.minimal.rssKiB, n,
        r.daemonConns.perConnKiB(n), r.echoConns.perConnKiB(n), r.daemonConns.rssBackKiB(),
        r.echoConns.rssBackKiB());
    std::fflush(stdout);
  }
  report.add({"idle private memory", fmt(priv.medianFigure(), "KiB", 0),
              fmt(priv.medianBaseline(), "KiB", 0) + " minimal", priv.medianRatio(), "<= 1.5x",
              priv.medianRatio() <= 1.5});
  report.add({"idle RSS", fmt(rss.medianFigure(), "KiB", 0), fmt(rss.medianBaseline(), "KiB", 0) + " minimal",
              rss.medianRatio(), "info", true});
  std::string conns = std::to_string(n);
  report.add({"private memory per idle subscribed connection (" + conns + ")",
              fmt(perConn.medianFigure(), "KiB"), fmt(perConn.medianBaseline(), "KiB") + " echo",
              perConn.medianRatio(), "<= 24 KiB", perConn.medianFigure() <= 24});
  double back = rssBack.medianFigure();
  report.add({"RSS after " + conns + " connections closed, vs before", fmt(back, "KiB", 0),
              fmt(rssBack.medianBaseline(), "KiB", 0) + " echo",
              (median(rssBefore) + back) / median(rssBefore), "<= +1024 KiB", back <= 1024});
}

void runWakeups(const Programs& programs, const Options& options, Report& report) {
  Daemon quiet(programs, {"unix", {}});
  Daemon watched(programs, {"unix", {"--idle-exit=86400", "--orphan-exit=86400"}});
  Server minimal(programs.minimal, "unix");
  if (!waitThreads(minimal.pid(), 4 + kSanitizerThreads, 10s))
    die("wake-ups: minimal program does not have 3 threads");
  std::vector<double> quietRate;
  std::vector<double> watchedPerTick;
  std::vector<double> minimalRate;
  double ticks = options.wakeSeconds / 5.0;
  for (int run = 0; run < options.runs; ++run) {
    long long q0 = contextSwitches(quiet.pid());
    long long w0 = contextSwitches(watched.pid());
    long long m0 = contextSwitches(minimal.pid());
    std::this_thread::sleep_for(std::chrono::seconds(options.wakeSeconds));
    long long q = contextSwitches(quiet.pid()) - q0;
    long long w = contextSwitches(watched.pid()) - w0;
    long long m = contextSwitches(minimal.pid()) - m0;
    quietRate.push_back(static_cast<double>(q) / options.wakeSeconds);
    watchedPerTick.push_back(static_cast<double>(w) / ticks);
    minimalRate.push_back(static_cast<double>(m) / options.wakeSeconds);
    std::printf(
        "wake-ups run %d over %d s: daemon without limits %lld, with the lifecycle watcher %lld (%.1f per "
        "5 s tick), minimal %lld\n",
        run + 1, options.wakeSeconds, q, w, static_cast<double>(w) / ticks, m);
    std::fflush(stdout);
  }
  double qm = median(quietRate);
  double mm = median(minimalRate);
  report.add({"idle wake-ups/s, no limits", fmt(qm, "/s", 2), fmt(mm, "/s", 2) + " minimal",
              mm > 0 ? qm / mm : std::nan(""), "0/s", qm == 0});
  double wm = median(watchedPerTick);
  report.add({"idle wake-ups per 5 s tick, lifecycle watcher on", fmt(wm, "", 2),
              fmt(mm * 5, "", 2) + " minimal", std::nan(""), "<= 1", wm <= 1});
}

}  // namespace bench
