#!/usr/bin/env bash
# Soak test (not part of CI): runs the daemon under steady core and client churn for a while, samples its
# resident memory, descriptors and threads, and fails if any of them grows without bound.
#
#   scripts/soak.sh [seconds] [interval-seconds]      defaults: 600 and 5
#
# Builds the release configuration's daemon and stand-in core first, unless SOAK_BIN_DIR names a folder that
# already holds service-daemon and fakecore. The samples go to build/soak.csv (SOAK_CSV elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-600}"
interval="${2:-5}"
bin="${SOAK_BIN_DIR:-}"
if [[ -z $bin ]]; then
  cmake --preset release >/dev/null
  cmake --build build/release -j 2 --target service-daemon fakecore >/dev/null
  bin=build/release/bin
fi
mkdir -p build
exec python3 tests/soak/soak.py --daemon "$bin/service-daemon" --fakecore "$bin/fakecore" \
  --seconds "$seconds" --interval "$interval" --csv "${SOAK_CSV:-build/soak.csv}"
