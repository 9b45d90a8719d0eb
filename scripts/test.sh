#!/usr/bin/env bash
# Sets up the machine, builds everything and runs the whole test suite: once in a normal build
# (build/, which also checks the Debian package of build/package/) and once under
# AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), after a smoke run of the fuzz
# targets over their stored inputs; then the Windows programs and their tests under Wine
# (scripts/windows.sh test, which builds its own dependencies the first time).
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
failed_tests=""
# Notes the names of a ctest run's failed tests at once: a later run in the same build folder
# writes its own list over them, and a run that passes leaves an older list in place (hence
# the removal before each run).
note_failed_tests() {
  local log="$1/Testing/Temporary/LastTestsFailed.log" title="$2"
  if [ -s "$log" ]; then
    failed_tests+="failed tests, $title:"$'\n'"$(sed 's/^/  /' "$log")"$'\n'
  fi
}
echo "== fuzz targets: stored inputs and a short fixed-seed run"
bash scripts/fuzz.sh smoke || failed+=("fuzz smoke")
rm -f {build,build-asan,build-windows}/Testing/Temporary/LastTestsFailed.log
echo "== tests"
if ! ctest --test-dir build --output-on-failure -j"$jobs"; then
  failed+=("tests (build/)")
  note_failed_tests build "build/"
fi
echo "== tests under AddressSanitizer and UndefinedBehaviorSanitizer"
if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"; then
  failed+=("tests (build-asan/)")
  note_failed_tests build-asan "build-asan/"
fi
echo "== Windows programs: unit tests and program tests under Wine"
rm -f build/Testing/Temporary/LastTestsFailed.log
if ! bash scripts/windows.sh test; then
  failed+=("Windows tests")
  note_failed_tests build-windows "Windows unit tests (build-windows/)"
  note_failed_tests build "Windows programs under Wine (build/)"
fi

echo "== summary"
if [ "${#failed[@]}" -eq 0 ]; then
  echo "all stages passed"
  exit 0
fi
for stage in "${failed[@]}"; do
  echo "FAILED: $stage"
done
printf '%s' "$failed_tests"
exit 1
