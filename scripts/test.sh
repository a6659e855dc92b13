#!/usr/bin/env bash
# Builds and runs every test in the debug, asan and tsan configurations (or only those named:
# ./scripts/test.sh debug), installing missing packages first. Ends with one line counting the tests of all
# configurations, and exits non-zero if any test or build failed.
# Environment: BUILD_ROOT puts the build folders elsewhere than build/ (each is BUILD_ROOT/<configuration>).
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
source scripts/packages.sh

presets=("$@")
[[ ${#presets[@]} -eq 0 ]] && presets=(debug asan tsan)
for p in "${presets[@]}"; do
  case $p in
    debug | release | asan | tsan | clang-tsa) ;;
    *) echo "unknown configuration: $p (debug, release, asan, tsan, clang-tsa)" >&2; exit 2 ;;
  esac
done

needs=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
[[ " ${presets[*]} " =~ \ (asan|tsan|clang-tsa)\  ]] && needs+=("${CLANG_PACKAGES[@]}")
ensure_packages "${needs[@]}" || { echo "could not install the packages the build needs" >&2; exit 1; }

export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

total_passed=0
total_failed=0
summary=()
for p in "${presets[@]}"; do
  echo "=== $p"
  dir=${BUILD_ROOT:-build}/$p
  mkdir -p "$dir"
  log=$dir/build.log
  if ! { cmake --preset "$p" -B "$dir" && cmake --build "$dir" -j 2; } >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$p: build failed (full output in $log)"
    summary+=("$p: build failed")
    total_failed=$((total_failed + 1))
    continue
  fi
  out=$dir/ctest.log
  ctest --test-dir "$dir" --output-on-failure -j2 2>&1 | tee "$out"
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
  if [[ $line =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=${BASH_REMATCH[1]}
    passed=$((BASH_REMATCH[2] - failed))
  else
    # ctest ended without its summary (no tests found, or it crashed): count the configuration as failed.
    passed=0 failed=1
  fi
  summary+=("$p: $passed passed, $failed failed")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
done

echo "=== configurations: ${presets[*]}"
printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed"
[[ $total_failed -eq 0 ]]
