// Ping round trips: one signed ping per round trip on each connection, against the raw echo server sent the
// very same line. Both are driven by the same client code, so the difference is the daemon's own work:
// decoding, verification, dispatch, the status snapshot and the reply's encoding.
#include <cstdio>
#include <latch>
#include <thread>

#include "bench/scenarios.h"

namespace bench {

namespace {

struct PingFigures {
  double p50 = 0;  // µs
  double p99 = 0;  // µs
  double rps = 0;
};

struct Worker {
  std::unique_ptr<LineConn> conn;
  std::vector<double> samples;
  Clock::time_point begin;
  Clock::time_point end;
};

void roundTrip(LineConn& conn, std::string_view line, bool daemon) {
  if (!conn.send(line)) die("ping: send failed");
  auto reply = conn.readLine();
  if (!reply) die("ping: no reply");
  if (daemon && !isOkReply(*reply)) die("ping: unexpected reply %.*s", static_cast<int>(reply->size()), reply->data());
}

PingFigures measure(const std::string& address, const std::string& line, int conns, int total, int warmup,
                    bool daemon) {
  std::vector<Worker> workers(static_cast<std::size_t>(conns));
  for (auto& w : workers) {
    w.conn = LineConn::dial(address);
    if (!w.conn) die("ping: cannot connect to %s", address.c_str());
    w.samples.reserve(static_cast<std::size_t>(total / conns));
  }
  std::latch ready(conns);
  std::vector<std::thread> threads;
  for (auto& w : workers) {
    threads.emplace_back([&w, &ready, &line, total, conns, warmup, daemon] {
      for (int i = 0; i < warmup; ++i) roundTrip(*w.conn, line, daemon);
      ready.arrive_and_wait();
      w.begin = Clock::now();
      for (int i = 0; i < total / conns; ++i) {
        auto t0 = Clock::now();
        roundTrip(*w.conn, line, daemon);
        w.samples.push_back(toMicros(Clock::now() - t0));
      }
      w.end = Clock::now();
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  Clock::time_point begin = workers[0].begin;
  Clock::time_point end = workers[0].end;
  for (auto& w : workers) {
    all.insert(all.end(), w.samples.begin(), w.samples.end());
    begin = std::min(begin, w.begin);
    end = std::max(end, w.end);
  }
  PingFigures f;
  f.p50 = quantile(all, 0.50);
  f.p99 = quantile(all, 0.99);
  f.rps = static_cast<double>(all.size()) / std::chrono::duration<double>(end - begin).count();
  return f;
}

void pingCase(const Options& options, Report& report, const std::string& network,
              Daemon& daemon, Server& echo, int conns) {
  Paired p50;
  Paired p99;
  Paired rps;
  for (int run = 0; run < options.runs; ++run) {
    // Signed afresh each run, so the time stamp stays well inside the freshness window.
    std::string line = signedRequest(daemon.token(), "ping");
    PingFigures d;
    PingFigures e;
    auto runDaemon = [&] { d = measure(daemon.address(), line, conns, options.pingRequests, options.pingWarmup, true); };
    auto runEcho = [&] { e = measure(echo.address(), line, conns, options.pingRequests, options.pingWarmup, false); };
    if (run % 2 == 0) {
      runEcho();
      runDaemon();
    } else {
      runDaemon();
      runEcho();
    }
    p50.add(d.p50, e.p50);
    p99.add(d.p99, e.p99);
    rps.add(d.rps, e.rps);
    std::printf("ping %s %d conn run %d: daemon p50 %.1f us p99 %.1f us %.0f req/s | echo p50 %.1f us p99 %.1f us "
                "%.0f req/s | p50 %.2fx p99 %.2fx\n",
                network.c_str(), conns, run + 1, d.p50, d.p99, d.rps, e.p50, e.p99, e.rps, d.p50 / e.p50,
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
