#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: once in a normal build
# (build/, which also checks the Debian package of build/package/) and once under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), after a smoke run of the fuzz
# targets over their stored inputs.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
bash scripts/setup.sh browser fuzz package

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
# The package now rather than inside the test run, where it would hold up the other tests.
bash scripts/package.sh --no-setup build/package >/dev/null
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVERO_SANITIZE=ON -DKALVERO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"

# Each stage runs even when an earlier one failed; the summary at the end names what failed, so
# that the last lines of a long log say it.
failed=()
echo "== fuzz targets: stored inputs and a short fixed-seed run"
bash scripts/fuzz.sh smoke || failed+=("fuzz smoke")
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" || failed+=("tests (build/)")
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || failed+=("tests (build-asan/)")

echo "== summary"
if [ "${#failed[@]}" -eq 0 ]; then
  echo "all stages passed"
  exit 0
fi
for stage in "${failed[@]}"; do
  echo "FAILED: $stage"
done
for stage in "${failed[@]}"; do
  case "$stage" in
    "tests (build/)") dir=build ;;
    "tests (build-asan/)") dir=build-asan ;;
    *) continue ;;
  esac
  log="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ -s "$log" ]; then
    echo "failed tests in $dir/:"
    sed 's/^/  /' "$log"
  fi
done
exit 1
