#!/usr/bin/env bash
# Builds the benchmark preset (build/bench: the release configuration plus the benchmarks), installing what
# is missing, and runs every benchmark: first the protocol microbenchmarks, then the load driver, which
# starts the daemon and every baseline itself, in temporary directories, and ends with the table of targets
# (figure, baseline, ratio, PASS/FAIL).
#
#   scripts/bench.sh [driver options]     e.g.  scripts/bench.sh --only=ping,relay --runs=3
#
# Driver options: --runs=N (default 5), --only=ping,relay,stop,idle,wake, --quick, --markdown, --calibrate.
# BENCH_MICRO=0 skips the microbenchmarks. Exit status: the driver's, 0 when every target passes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

source scripts/packages.sh
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev || { echo "could not install the packages the benchmarks need" >&2; exit 1; }

cmake --preset bench >/dev/null
cmake --build --preset bench -j2 --target bench_all

# A thousand idle connections need descriptors on both ends; the daemon inherits the driver's limit.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

if [[ "${BENCH_MICRO:-1}" != 0 ]]; then
  build/bench/bin/bench_micro --benchmark_min_time=0.5
  echo
fi
exec build/bench/bin/bench_driver "$@"
