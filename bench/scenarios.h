#pragma once

// The driver's scenarios. Each runs the daemon and its baseline in the same invocation, alternating them run
// by run, prints every run's figures as it goes and adds its medians to the report.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/harness.h"
#include "bench/report.h"

namespace bench {

struct Options {
  int runs = 5;
  int pingRequests = 40000;  // round trips per run, shared out over the connections
  int pingWarmup = 20;       // round trips on each fresh connection before a block's clock starts
  long relayLines1 = 200000;
  long relayLines8 = 40000;
  int stopCycles = 10;  // stops per run of the core that exits on SIGTERM
  int idleConns = 1000;
  int wakeSeconds = 10;  // length of each wake-up count
  // ping: a second echo server in the daemon's place, plain or computing each line's signature.
  enum class Calibration { none, echo, signedEcho };
  Calibration calibrate = Calibration::none;
};

void runPing(const Programs& programs, const Options& options, Report& report);
void runRelay(const Programs& programs, const Options& options, Report& report);
void runStop(const Programs& programs, const Options& options, Report& report);
void runIdleMemory(const Programs& programs, const Options& options, Report& report);
void runWakeups(const Programs& programs, const Options& options, Report& report);

// The median of the runs' figures and of their paired ratios (daemon over baseline, run by run), which holds
// better than a ratio of medians when the machine's speed drifts during the invocation.
struct Paired {
  std::vector<double> figure;
  std::vector<double> baseline;
  void add(double f, double b) {
    figure.push_back(f);
    baseline.push_back(b);
  }
  double medianFigure() const { return median(figure); }
  double medianBaseline() const { return median(baseline); }
  std::vector<double> ratios() const {
    std::vector<double> r;
    for (std::size_t i = 0; i < figure.size(); ++i) r.push_back(figure[i] / baseline[i]);
    return r;
  }
  double medianRatio() const { return median(ratios()); }
  // The lowest and the highest per-run ratio, "1.03-1.27".
  std::string ratioSpread() const {
    std::vector<double> r = ratios();
    if (r.empty()) return {};
    auto [lo, hi] = std::minmax_element(r.begin(), r.end());
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.2f-%.2f", *lo, *hi);
    return buf;
  }
};

}  // namespace bench
