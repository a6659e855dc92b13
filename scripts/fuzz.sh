#!/usr/bin/env bash
# Builds the fuzz targets (preset "fuzz": clang++ with libFuzzer, address and undefined-behaviour sanitizers)
# and runs each of them, one after the other, for the given number of seconds (default 60).
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Without target names it runs every target that has a seed corpus.
# Each target starts from its seed corpus fuzz/corpus/<target>/ and keeps what it finds in
# fuzz/corpus-run/<target>/ (not under version control). A failing input is written to
# fuzz/corpus-run/crash-*; after fixing the fault, copy it into fuzz/corpus/<target>/ so that the unit
# tests (fuzz_replay_tests) replay it from then on. FUZZ_JOBS sets the build's parallelism (default 2).
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz.sh: needs clang++ and the libFuzzer runtime (Debian: clang libclang-rt-14-dev)" >&2
  exit 1
fi

# Every folder of fuzz/corpus/ is the seed corpus of the target of the same name.
targets=("${@:2}")
if [ "${#targets[@]}" -eq 0 ]; then
  for dir in fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${FUZZ_JOBS:-2}" --target "${targets[@]}"

status=0
for target in "${targets[@]}"; do
  work="fuzz/corpus-run/$target"
  mkdir -p "$work"
  echo "== $target: ${seconds}s"
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
      -artifact_prefix="fuzz/corpus-run/" "$work" "fuzz/corpus/$target"; then
    echo "== $target: FAILED (input saved under fuzz/corpus-run/)"
    status=1
  fi
done
exit "$status"
