#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: once in a normal build
# (build/, which also checks the Debian package of build/package/) and once under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), a smoke run of the fuzz targets
# over their stored inputs, and the Windows programs and their tests under Wine.
#
# The stages run in two lanes side by side: much of the testing waits on processes (the
# stand-in, Wine) rather than computing, and the machine has two cores.
#   first lane:  build/, the package, build-asan/, the tests of build/, then the programs' tests
#                with the Windows programs under Wine (they run the test executables of build/,
#                so they wait until the tests of build/ are done with it)
#   second lane: the Windows dependencies (built once per version, outside the clone) and
#                programs, the fuzz smoke run, the Windows unit tests and the MSI checks under
#                Wine, then the tests of build-asan/ (once the first lane has built it)
# Every tree compiles through ccache with its cache outside the clone (scripts/cache.sh).
#
# Each stage writes its output to build-logs/<stage>.log. The console shows when each stage
# starts and ends; for a failed stage, the output of its failed tests and the log's last lines,
# each line headed by the stage's name. Each stage runs even when another failed; the summary at
# the end names each failed stage and its failed tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs=$(nproc)
bash scripts/setup.sh browser fuzz package windows
source scripts/cache.sh
# Warnings in our own code fail the build here (CMakeLists.txt says which stay warnings); the
# Windows build reads this too.
export KALVERO_WERROR=ON

logs="$root/build-logs"
rm -rf "$logs"
mkdir -p "$logs"
# This run's compilations alone, for the summary (the cache's own counters span all runs).
export CCACHE_STATSLOG="$logs/ccache-stats.log"
started_all=$SECONDS

# ctest's closing line ("100% tests passed, 0 tests failed out of 812") of each run in a log.
ctest_counts() {
  sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$1"
}

# The names of the failed tests in a log, from ctest's closing list.
failed_tests_in() {
  sed -n '/^The following tests FAILED:/,/^[^ \t]/{/^[ \t]/p}' "$1"
}

# What a reader of the console needs from a failed stage's log: the output of each failed test
# (ctest --output-on-failure prints it after the test's result line), then the log's end.
failure_excerpt() {
  awk '
    / Test +#[0-9]+: .*\*\*\*/ { failing = 1 }
    / Test +#[0-9]+: .* Passed / || / Test +#[0-9]+: .*\*\*\*Skipped/ || /^ *Start +[0-9]+: / {
      failing = 0
    }
    failing && shown < 400 { print; shown++ }
  ' "$1"
  echo "... (the last 40 lines of $1)"
  tail -n 40 "$1"
}

# Runs one stage: `stage NAME COMMAND...`, its output in build-logs/NAME.log and its outcome in
# build-logs/NAME.log.status. The command runs in a subshell with errexit on, so a failing step
# ends the stage; stage itself always returns 0 (called in a condition, it would turn errexit off
# for the command).
stage() {
  local name="$1" log="$logs/$1.log" started=$SECONDS counts=""
  shift
  echo "== $name: started"
  (
    set -e
    "$@"
  ) >"$log" 2>&1 </dev/null &
  local status=0
  wait "$!" || status=$?
  local failed total
  while read -r failed total; do
    counts+=", $((total - failed)) of $total tests passed"
  done < <(ctest_counts "$log")
  if [ "$status" = 0 ]; then
    echo "== $name: passed in $((SECONDS - started)) s$counts"
    echo passed >"$log.status"
    return
  fi
  echo "== $name: FAILED in $((SECONDS - started)) s$counts (log: build-logs/$name.log)"
  failure_excerpt "$log" | sed "s/^/[$name] /"
  echo failed >"$log.status"
}

# Runs a stage once the stages it needs have passed, or notes it as not run. Waits for stages of
# the other lane (each writes its status file, passed or failed, when it ends).
stage_after() {
  local needs=($1) name="$2" need
  shift 2
  for need in "${needs[@]}"; do
    while [ ! -e "$logs/$need.log.status" ]; do sleep 2; done
    if [ "$(cat "$logs/$need.log.status")" != passed ]; then
      echo "== $name: not run ($need failed)"
      echo "not run, $need failed" >"$logs/$name.log"
      echo failed >"$logs/$name.log.status"
      return
    fi
  done
  stage "$name" "$@"
}

build_linux() {
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVERO_WERROR=ON "${cmake_launchers[@]}" &&
    cmake --build build -j"$jobs"
}

build_asan() {
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVERO_SANITIZE=ON \
    -DKALVERO_BENCH=OFF -DKALVERO_WERROR=ON "${cmake_launchers[@]}" &&
    cmake --build build-asan -j"$jobs"
}

tests_asan() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-asan --output-on-failure -j"$jobs"
}

first_lane() {
  stage build build_linux
  # The package now rather than inside the test run, where it would hold up the other tests.
  stage package bash scripts/package.sh --no-setup build/package
  stage build-asan build_asan
  stage_after build tests ctest --test-dir build --output-on-failure -j"$jobs"
  stage_after "build windows-build" windows-program-tests bash scripts/windows.sh program-tests
}

second_lane() {
  stage windows-build bash scripts/windows.sh build
  stage fuzz-smoke bash scripts/fuzz.sh smoke
  stage_after windows-build windows-unit-tests bash scripts/windows.sh unit-tests
  stage_after windows-build windows-msi-tests bash scripts/windows.sh msi-tests
  stage_after build-asan tests-asan tests_asan
}

first_lane &
first=$!
second_lane &
second=$!
wait "$first" "$second"

echo "== summary ($((SECONDS - started_all)) s in all)"
failed=0
tests_passed=0
tests_failed=0
for status in "$logs"/*.log.status; do
  name="$(basename "$status" .log.status)"
  log="$logs/$name.log"
  while read -r f t; do
    tests_passed=$((tests_passed + t - f))
    tests_failed=$((tests_failed + f))
  done < <(ctest_counts "$log")
  if [ "$(cat "$status")" != passed ]; then
    failed=1
    echo "FAILED: $name (build-logs/$name.log)"
    failed_tests_in "$log" | sed 's/^[ \t]*/  /'
  fi
done
if [ "$failed" = 0 ]; then
  echo "all stages passed"
fi
if [ -s "$logs/ccache-stats.log" ]; then
  echo "ccache, this run:"
  ccache --show-log-stats 2>/dev/null | sed -n 's/^ *\(Hits\|Misses\): */  \1: /p' | head -n 2 || true
fi
echo "tests: $tests_passed passed, $tests_failed failed"
exit "$failed"
