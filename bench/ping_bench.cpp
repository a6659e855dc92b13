// Ping round trips: one signed ping per round trip on each connection, against the raw echo server sent the
// very same line. Both are driven by the same client code, so the difference is the daemon's own work:
// decoding, verification, dispatch, the status snapshot and the reply's encoding.
//
// Within a run the two servers take turns in blocks of round trips (every connection on the same server at
// once), so that both see the same share of whatever else the machine is doing.
#include <barrier>
#include <cstdio>
#include <thread>

#include "bench/scenarios.h"

namespace bench {

namespace {

constexpr int kBlockRoundTrips = 500;  // per block, shared out over the connections

struct PingFigures {
  double p50 = 0;  // µs
  double p99 = 0;  // µs
  double rps = 0;
  double cpu = 0;  // µs of the server's CPU time per round trip
};

// One side of the comparison: a connection per worker, its samples and the time its blocks took.
struct Side {
  std::string address;
  pid_t pid = 0;
  bool daemon = false;
  std::vector<std::unique_ptr<LineConn>> conns;
  std::vector<std::vector<double>> samples;
  Clock::duration busy{};
  long long cpuAtStart = 0;  // the server's CPU time when the measured blocks begin, and over them
  long long cpuUsed = 0;
};

void roundTrip(LineConn& conn, std::string_view line, bool daemon) {
  if (!conn.send(line)) die("ping: send failed");
  auto reply = conn.readLine();
  if (!reply) die("ping: no reply");
  if (daemon && !isOkReply(*reply)) {
    die("ping: unexpected reply %.*s", static_cast<int>(reply->size()), reply->data());
  }
}

void connect(Side& side, int conns, int total) {
  for (int i = 0; i < conns; ++i) {
    side.conns.push_back(LineConn::dial(side.address));
    if (!side.conns.back()) die("ping: cannot connect to %s", side.address.c_str());
  }
  side.samples.resize(static_cast<std::size_t>(conns));
  for (auto& s : side.samples) s.reserve(static_cast<std::size_t>(total / conns + 1));
}

PingFigures figures(const Side& side) {
  std::vector<double> all;
  for (const auto& s : side.samples) all.insert(all.end(), s.begin(), s.end());
  PingFigures f;
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(side.busy).count();
  f.p50 = quantile(all, 0.50);
  f.p99 = quantile(all, 0.99);
  f.cpu = static_cast<double>(side.cpuUsed) / 1000.0 / static_cast<double>(all.size());
  return f;
}

// Runs total round trips on each side, in alternating blocks; returns the daemon's and the echo's figures.
std::pair<PingFigures, PingFigures> measure(Side& daemon, Side& echo, const std::string& line, int conns,
                                            int total, int warmup) {
  connect(daemon, conns, total);
  connect(echo, conns, total);
  int blocks = std::max(1, total / kBlockRoundTrips);
  int perBlock = std::max(1, kBlockRoundTrips / conns);
  // Each phase of the barrier is one block on one side; its completion stamps the time, once per phase.
  Clock::time_point phaseStart;
  Side* current = nullptr;
  int phase = -1;
  // Blocks in the order echo, daemon, daemon, echo, echo, ...: neither side always goes first.
  auto sideOf = [&](int p) { return ((p / 2 + p) % 2 == 0) ? &echo : &daemon; };
  std::barrier sync(conns, [&]() noexcept {
    Clock::time_point now = Clock::now();
    if (current != nullptr) current->busy += now - phaseStart;
    ++phase;
    // Both servers' CPU time over the measured blocks (read between blocks, while every client waits).
    if (phase == 0 || phase == 2 * blocks) {
      for (Side* s : {&daemon, &echo}) {
        long long cpu = cpuNanos(s->pid);
        if (phase == 0) s->cpuAtStart = cpu;
        else s->cpuUsed = cpu - s->cpuAtStart;
      }
    }
    current = phase < 2 * blocks ? sideOf(phase) : nullptr;
    phaseStart = now;
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < conns; ++w) {
    threads.emplace_back([&, w] {
      auto i = static_cast<std::size_t>(w);
      for (int k = 0; k < warmup; ++k) {
        roundTrip(*daemon.conns[i], line, true);
        roundTrip(*echo.conns[i], line, false);
      }
      sync.arrive_and_wait();
      for (int p = 0; p < 2 * blocks; ++p) {
        Side& side = *sideOf(p);
        for (int k = 0; k < perBlock; ++k) {
          auto t0 = Clock::now();
          roundTrip(*side.conns[i], line, side.daemon);
          side.samples[i].push_back(toMicros(Clock::now() - t0));
        }
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  return {figures(daemon), figures(echo)};
}

void pingCase(const Options& options, Report& report, const std::string& network, Daemon& daemon,
              Server& echo, int conns) {
  Paired p50;
  Paired p99;
  Paired rps;
  for (int run = 0; run < options.runs; ++run) {
    // Signed afresh each run, so the time stamp stays well inside the freshness window.
    std::string line = signedRequest(daemon.token(), "ping");
    Side daemonSide{daemon.address(), daemon.pid(), true, {}, {}, {}, 0, 0};
    Side echoSide{echo.address(), echo.pid(), false, {}, {}, {}, 0, 0};
    auto [d, e] = measure(daemonSide, echoSide, line, conns, options.pingRequests, options.pingWarmup);
    p50.add(d.p50, e.p50);
    p99.add(d.p99, e.p99);
    rps.add(d.rps, e.rps);
    std::printf(
        "ping %s %d conn run %d: daemon p50 %.1f us p99 %.1f us %.0f req/s cpu %.2f us/req | echo p50 %.1f us "
        "p99 %.1f us %.0f req/s cpu %.2f us/req | p50 %.2fx p99 %.2fx\n",
        network.c_str(), conns, run + 1, d.p50, d.p99, d.rps, d.cpu, e.p50, e.p99, e.rps, e.cpu, d.p50 / e.p50,
        d.p99 / e.p99);
    std::fflush(stdout);
  }
  std::string where = network + ", " + std::to_string(conns) + (conns == 1 ? " conn" : " conns");
  report.add({"ping p50, " + where, fmt(p50.medianFigure(), "us"), fmt(p50.medianBaseline(), "us") + " echo",
              p50.medianRatio(), "<= 1.15x", p50.medianRatio() <= 1.15});
  report.add({"ping p99, " + where, fmt(p99.medianFigure(), "us"), fmt(p99.medianBaseline(), "us") + " echo",
              p99.medianRatio(), "<= 1.5x", p99.medianRatio() <= 1.5});
  report.add({"ping rate, " + where, fmt(rps.medianFigure(), "req/s", 0),
              fmt(rps.medianBaseline(), "req/s", 0) + " echo", rps.medianRatio(), "info", true});
}

}  // namespace

void runPing(const Programs& programs, const Options& options, Report& report) {
  for (const std::string network : {"unix", "tcp"}) {
    Daemon daemon(programs, {network, {}});
    Server echo(programs.echo, network);
    for (int conns : {1, 8}) pingCase(options, report, network, daemon, echo, conns);
  }
}

}  // namespace bench
