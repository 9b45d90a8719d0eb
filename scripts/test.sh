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

status=0
echo "== fuzz targets: stored inputs and a short fixed-seed run"
bash scripts/fuzz.sh smoke || status=1
echo "== tests"
ctest --test-dir build --output-on-failure -j"$jobs" || status=1
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" || status=1
exit "$status"
