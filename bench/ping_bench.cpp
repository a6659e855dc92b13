// Ping round trips: one signed ping per round trip on each connection, against the raw echo server sent the
// very same line. Both are driven by the same client code, so the difference is the daemon's own work:
// decoding, verification, dispatch, the status snapshot and the reply's encoding. With --calibrate a second
// echo server takes the daemon's place, which shows how closely this machine can tell two servers apart;
// with --calibrate=signed that second server also computes each line's HMAC-SHA256, the least a server that
// checks signatures must do.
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
  double cpu = 0;       // µs of the server's CPU time per round trip
  double switches = 0;  // the server's context switches per round trip
};

// One side of the comparison: its samples per worker and the time, CPU and context switches its blocks took.
struct Side {
  std::string address;
  pid_t pid = 0;
  bool daemon = false;
  std::vector<std::vector<double>> samples;
  Clock::duration busy{};
  long long cpuNanos = 0;
  long long switches = 0;
};

void roundTrip(LineConn& conn, std::string_view line, bool daemon) {
  if (!conn.send(line)) die("ping: send failed");
  auto reply = conn.readLine();
  if (!reply) die("ping: no reply");
  if (daemon && !isOkReply(*reply)) {
    die("ping: unexpected reply %.*s", static_cast<int>(reply->size()), reply->data());
  }
}

PingFigures figures(const Side& side) {
  std::vector<double> all;
  for (const auto& s : side.samples) all.insert(all.end(), s.begin(), s.end());
  PingFigures f;
  auto n = static_cast<double>(all.size());
  f.rps = n / std::chrono::duration<double>(side.busy).count();
  f.p50 = quantile(all, 0.50);
  f.p99 = quantile(all, 0.99);
  f.cpu = static_cast<double>(side.cpuNanos) / 1000.0 / n;
  f.switches = static_cast<double>(side.switches) / n;
  return f;
}

// Runs total round trips on each side, in alternating blocks; returns the daemon's and the echo's figures.
//
// Every block opens fresh connections (one per worker) and warms them up before its clock starts. A server
// thread keeps the CPU the scheduler gave it for as long as its connection lasts, and on a small machine
// that placement moves a loaded round trip by tens of percent; with fresh connections it is drawn anew for
// every block on both sides instead of once per run.
std::pair<PingFigures, PingFigures> measure(Side& daemon, Side& echo, const std::string& line, int conns,
                                            int total, int warmup) {
  for (Side* s : {&daemon, &echo}) {
    s->samples.resize(static_cast<std::size_t>(conns));
    for (auto& v : s->samples) v.reserve(static_cast<std::size_t>(total / conns + 1));
  }
  const int blocks = std::max(1, total / kBlockRoundTrips);
  const int perBlock = std::max(1, kBlockRoundTrips / conns);
  // Blocks in the order echo, daemon, daemon, echo, echo, ...: neither side always goes first.
  auto sideOf = [&](int p) { return ((p / 2 + p) % 2 == 0) ? &echo : &daemon; };
  // The completions run once per block, while every worker waits: the first starts the block's clock and
  // readings, the second adds what the block took to its side.
  int phase = 0;
  Clock::time_point blockStart;
  long long cpuAtStart = 0;
  long long switchesAtStart = 0;
  std::barrier blockBegins(conns, [&]() noexcept {
    Side* s = sideOf(phase);
    cpuAtStart = cpuNanos(s->pid);
    switchesAtStart = contextSwitches(s->pid);
    blockStart = Clock::now();
  });
  std::barrier blockEnds(conns, [&]() noexcept {
    Clock::time_point now = Clock::now();
    Side* s = sideOf(phase);
    s->busy += now - blockStart;
    s->cpuNanos += cpuNanos(s->pid) - cpuAtStart;
    s->switches += contextSwitches(s->pid) - switchesAtStart;
    ++phase;
  });
  std::vector<std::thread> threads;
  for (int w = 0; w < conns; ++w) {
    threads.emplace_back([&, w] {
      auto i = static_cast<std::size_t>(w);
      for (int p = 0; p < 2 * blocks; ++p) {
        Side& side = *sideOf(p);
        auto conn = LineConn::dial(side.address);
        if (!conn) die("ping: cannot connect to %s", side.address.c_str());
        for (int k = 0; k < warmup; ++k) roundTrip(*conn, line, side.daemon);
        blockBegins.arrive_and_wait();
        for (int k = 0; k < perBlock; ++k) {
          auto t0 = Clock::now();
          roundTrip(*conn, line, side.daemon);
          side.samples[i].push_back(toMicros(Clock::now() - t0));
        }
        blockEnds.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  return {figures(daemon), figures(echo)};
}

// What the echo server is measured against: the daemon, or for a calibration a second echo server.
struct Subject {
  std::string name;
  std::string address;
  pid_t pid = 0;
  bool daemon = false;
  std::string token;
};

// Both servers are started afresh for every run: a server process keeps what it drew at its start (its
// address layout, the CPU its threads start from) for its whole life, and that moved the 1-connection
// ratio between invocations (1.03 to 1.05 in most, up to 1.27 in some) while it stayed put within one.
void pingCase(const Programs& programs, const Options& options, Report& report, const std::string& network,
              int conns) {
  Paired p50;
  Paired p99;
  Paired rps;
  using Calibration = Options::Calibration;
  const bool calibration = options.calibrate != Calibration::none;
  std::string name = !calibration                                   ? "daemon"
                     : options.calibrate == Calibration::signedEcho ? "signed echo"
                                                                    : "echo B";
  for (int run = 0; run < options.runs; ++run) {
    Server echo(programs.echo, network);
    std::unique_ptr<Daemon> daemon;
    std::unique_ptr<Server> second;
    Subject subject;
    if (calibration) {
      std::vector<std::string> extra;
      if (options.calibrate == Calibration::signedEcho) extra.push_back("--sign");
      second = std::make_unique<Server>(programs.echo, network, extra);
      subject = {name, second->address(), second->pid(), false, "calibration-token-0123"};
    } else {
      daemon = std::make_unique<Daemon>(programs, Daemon::Options{network, {}});
      subject = {name, daemon->address(), daemon->pid(), true, daemon->token()};
    }
    std::string line = signedRequest(subject.token, "ping");
    Side subjectSide{subject.address, subject.pid, subject.daemon, {}, {}, 0, 0};
    Side echoSide{echo.address(), echo.pid(), false, {}, {}, 0, 0};
    auto [d, e] = measure(subjectSide, echoSide, line, conns, options.pingRequests, options.pingWarmup);
    p50.add(d.p50, e.p50);
    p99.add(d.p99, e.p99);
    rps.add(d.rps, e.rps);
    std::printf(
        "ping %s %d conn run %d: %s p50 %.1f us p99 %.1f us %.0f req/s, cpu %.2f us %.2f switches per req | "
        "echo p50 %.1f us p99 %.1f us %.0f req/s, cpu %.2f us %.2f switches per req | p50 %.2fx p99 %.2fx\n",
        network.c_str(), conns, run + 1, name.c_str(), d.p50, d.p99, d.rps, d.cpu, d.switches, e.p50, e.p99,
        e.rps, e.cpu, e.switches, d.p50 / e.p50, d.p99 / e.p99);
    std::fflush(stdout);
  }
  std::string where = network + ", " + std::to_string(conns) + (conns == 1 ? " conn" : " conns");
  // A calibration has no target: its ratios show how far apart two servers measure here.
  if (calibration) where += ", " + name + " vs echo";
  report.add({"ping p50, " + where, fmt(p50.medianFigure(), "us"), fmt(p50.medianBaseline(), "us") + " echo",
              p50.medianRatio(), calibration ? "info" : "<= 1.15x", calibration || p50.medianRatio() <= 1.15,
              p50.ratioSpread()});
  report.add({"ping p99, " + where, fmt(p99.medianFigure(), "us"), fmt(p99.medianBaseline(), "us") + " echo",
              p99.medianRatio(), calibration ? "info" : "<= 1.5x", calibration || p99.medianRatio() <= 1.5,
              p99.ratioSpread()});
  report.add({"ping rate, " + where, fmt(rps.medianFigure(), "req/s", 0),
              fmt(rps.medianBaseline(), "req/s", 0) + " echo", rps.medianRatio(), "info", true});
}

}  // namespace

void runPing(const Programs& programs, const Options& options, Report& report) {
  for (const std::string network : {"unix", "tcp"}) {
    for (int conns : {1, 8}) pingCase(programs, options, report, network, conns);
  }
}

}  // namespace bench
