// The load driver. Starts the built daemon (with the flood core as its core) and the baselines itself, in
// temporary directories, runs every scenario against both in the same invocation, and prints every figure
// with its ratio against its baseline, then a table of the targets with PASS or FAIL. Exit status 0 when
// every target passes, 1 when one fails.
//
//   bench_driver [--runs=N] [--only=ping,relay,stop,idle,wake] [--quick] [--markdown] [--calibrate[=signed]]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "bench/scenarios.h"

namespace {

const char kUsage[] =
    "usage: bench_driver [--runs=N] [--only=ping,relay,stop,idle,wake] [--quick] [--markdown] [--calibrate[=signed]]\n"
    "  --runs=N     runs per scenario (default 5); medians are reported\n"
    "  --only=LIST  scenarios to run (default all)\n"
    "  --quick      smaller runs, for a fast check of the harness itself\n"
    "  --markdown   print the final table as Markdown\n"
    "  --calibrate  ping: measure a second echo server instead of the daemon (the noise floor of the ratios)\n"
    "  --calibrate=signed  ping: the same, the second echo server computing each line's HMAC-SHA256 with the\n"
    "               daemon's code (what the signature check alone costs)\n";

// Room for the idle connections on both ends: the driver's and, inherited, the daemon's.
void raiseFileLimit(int needed) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = static_cast<rlim_t>(needed);
  if (lim.rlim_cur >= want) return;
  lim.rlim_cur = lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= want ? want : lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < want) {
    std::fprintf(stderr, "bench_driver: descriptor limit %llu is below the %d needed\n",
                 static_cast<unsigned long long>(lim.rlim_cur), needed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options;
  std::set<std::string> only = {"ping", "relay", "stop", "idle", "wake"};
  bool markdown = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--runs=", 0) == 0) {
      options.runs = std::max(1, std::atoi(arg.c_str() + 7));
    } else if (arg.rfind("--only=", 0) == 0) {
      only.clear();
      std::istringstream list(arg.substr(7));
      for (std::string name; std::getline(list, name, ',');) only.insert(name);
    } else if (arg == "--quick") {
      options.pingRequests = 2000;
      options.relayLines1 = 50000;
      options.relayLines8 = 10000;
      options.stopCycles = 3;
      options.idleConns = 200;
      options.wakeSeconds = 5;
    } else if (arg == "--calibrate") {
      options.calibrate = bench::Options::Calibration::echo;
    } else if (arg == "--calibrate=signed") {
      options.calibrate = bench::Options::Calibration::signedEcho;
    } else if (arg == "--markdown") {
      markdown = true;
    } else {
      std::fputs(kUsage, arg == "--help" || arg == "-h" ? stdout : stderr);
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }
  raiseFileLimit(options.idleConns + 256);

  bench::Programs programs;
  bench::Report report;
  if (only.count("ping")) bench::runPing(programs, options, report);
  if (only.count("relay")) bench::runRelay(programs, options, report);
  if (only.count("stop")) bench::runStop(programs, options, report);
  if (only.count("idle")) bench::runIdleMemory(programs, options, report);
  if (only.count("wake")) bench::runWakeups(programs, options, report);

  std::printf(
      "\nMedians of %d runs; ratio = median of the per-run ratios against the baseline of the same run.\n\n",
      options.runs);
  report.print(markdown);
  return report.allPass() ? 0 : 1;
}
