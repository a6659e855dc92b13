// Relay of core output: the flood core writes N numbered lines as fast as its pipe takes them, and every
// subscriber checks that it receives each of them, whole, once and in order. The baseline relays the same
// core's output with one write per line per reader. Figures are lines per second per subscriber, from the
// start (the start request, or the last reader's connect for the baseline) to the slowest subscriber's last
// line.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <thread>

#include "bench/flood_line.h"
#include "bench/scenarios.h"

namespace bench {

namespace {

constexpr std::string_view kEventHead = "{\"line\":\"";
constexpr std::string_view kEventTail = "\\n\",\"type\":\"log\"}";

struct Reader {
  std::unique_ptr<LineConn> conn;
  long received = 0;
  Clock::time_point last;
  std::string fault;
};

// The flood line inside a line as received: a log event from the daemon, the bare line from the baseline.
// Empty when the line is no log line at all (a reply or a status event).
std::string_view floodText(std::string_view line, bool daemon) {
  if (!daemon) return line;
  if (!line.starts_with(kEventHead) || !line.ends_with(kEventTail)) return {};
  return line.substr(kEventHead.size(), line.size() - kEventHead.size() - kEventTail.size());
}

// Reads until all n lines have arrived, checking each; records the first fault.
void readFlood(Reader& r, long n, bool daemon) {
  while (r.received < n) {
    auto line = r.conn->readLine();
    if (!line) {
      r.fault = "stream ended after " + std::to_string(r.received) + " lines";
      return;
    }
    std::string_view text = floodText(*line, daemon);
    if (text.empty()) {
      if (line->find("\"type\":\"error\"") != std::string_view::npos)
        r.fault = "error reply: " + std::string(*line);
      if (!r.fault.empty()) return;
      continue;
    }
    std::int64_t seq = parseFloodLine(text);
    if (seq != r.received) {
      r.fault = "line " + std::to_string(r.received) + " expected, got: " + std::string(line->substr(0, 120));
      return;
    }
    ++r.received;
  }
  r.last = Clock::now();
}

// Lines per second per subscriber, judged by the slowest; dies on a lost, broken or reordered line.
double finish(std::vector<Reader>& readers, long n, Clock::time_point t0, const char* who) {
  Clock::time_point last = t0;
  for (auto& r : readers) {
    if (!r.fault.empty()) die("relay (%s): %s", who, r.fault.c_str());
    last = std::max(last, r.last);
  }
  return static_cast<double>(n) / std::chrono::duration<double>(last - t0).count();
}

double daemonRun(Daemon& daemon, const std::string& config, int subscribers, long n) {
  std::vector<Reader> readers(static_cast<std::size_t>(subscribers));
  for (auto& r : readers) {
    r.conn = LineConn::dial(daemon.address());
    if (!r.conn || !r.conn->send(signedRequest(daemon.token(), "ping"))) die("relay: cannot subscribe");
    auto reply = r.conn->readLine();
    if (!reply || !isOkReply(*reply)) die("relay: subscription refused");
  }
  std::string start = signedRequest(daemon.token(), "start", {{"configPath", config}, {"mode", "bench"}});
  Clock::time_point t0 = Clock::now();
  if (!readers[0].conn->send(start)) die("relay: cannot send start");
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&r, n] { readFlood(r, n, true); });
  for (auto& t : threads) t.join();
  double rate = finish(readers, n, t0, "daemon");
  // The run is over when its exited event arrives; the next run must not replace a core still draining.
  for (;;) {
    auto line = readers[0].conn->readLine();
    if (!line) die("relay: no exited event");
    if (line->find("\"status\":\"exited\"") != std::string_view::npos) break;
  }
  return rate;
}

double baselineRun(const Programs& programs, TempDir& dir, const std::string& config, int subscribers,
                   long n) {
  std::string address = "unix:" + dir.file("relay.sock");
  std::string path = address.substr(5);
  ::unlink(path.c_str());
  auto relay = Child::spawn({programs.relay, address, std::to_string(subscribers), programs.floodCore, "run",
                             "--disable-color", "-c", config},
                            dir.file("relay.out"));
  std::vector<Reader> readers(static_cast<std::size_t>(subscribers));
  auto deadline = Clock::now() + 10s;
  for (auto& r : readers) {
    // Only real readers may connect: the relay starts the core once it has accepted them all.
    while (!(r.conn = LineConn::dial(address))) {
      if (Clock::now() > deadline) die("relay baseline did not listen");
      std::this_thread::sleep_for(1ms);
    }
  }
  Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& r : readers) threads.emplace_back([&r, n] { readFlood(r, n, false); });
  for (auto& t : threads) t.join();
  double rate = finish(readers, n, t0, "baseline");
  if (!relay->wait(10s)) die("relay baseline did not end");
  return rate;
}

}  // namespace

void runRelay(const Programs& programs, const Options& options, Report& report) {
  Daemon daemon(programs, {"unix", {}});
  for (int subscribers : {1, 8}) {
    long n = subscribers == 1 ? options.relayLines1 : options.relayLines8;
    std::string config =
        daemon.dir().write("flood-" + std::to_string(n) + ".conf", "flood " + std::to_string(n) + "\n");
    Paired rate;
    for (int run = 0; run < options.runs; ++run) {
      double d = 0;
      double b = 0;
      if (run % 2 == 0) {
        b = baselineRun(programs, daemon.dir(), config, subscribers, n);
        d = daemonRun(daemon, config, subscribers, n);
      } else {
        d = daemonRun(daemon, config, subscribers, n);
        b = baselineRun(programs, daemon.dir(), config, subscribers, n);
      }
      rate.add(d, b);
      std::printf(
          "relay %ld lines to %d subscriber%s run %d: daemon %.0f lines/s | raw relay %.0f lines/s | %.2fx "
          "(every line checked)\n",
          n, subscribers, subscribers == 1 ? "" : "s", run + 1, d, b, d / b);
      std::fflush(stdout);
    }
    double limit = subscribers == 1 ? 3.0 : 8.0;
    std::string where = std::to_string(subscribers) + (subscribers == 1 ? " subscriber" : " subscribers");
    report.add({"relay lines/s per subscriber, " + where, fmt(rate.medianFigure(), "lines/s", 0),
                fmt(rate.medianBaseline(), "lines/s", 0) + " raw relay", rate.medianRatio(),
                subscribers == 1 ? ">= 3x" : ">= 8x", rate.medianRatio() >= limit});
  }
  report.add({"relay: lines lost or out of order", "0", "-", std::nan(""), "0", true});
}

}  // namespace bench
