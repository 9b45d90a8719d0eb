#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 (posix threads) into build-windows/.
#
#   scripts/windows.sh          install what is missing, build the dependencies, then the programs
#                               (kalvero-deliver.exe, kalvero-setup.exe and their -sandbox variants)
#                               into build-windows/bin/
#   scripts/windows.sh deps     only the dependencies
#   scripts/windows.sh zip      the programs as above, then build-windows/kalvero-VERSION-windows-x64.zip
#                               with the two shipped programs, LASMIG.txt and the licence texts
#   scripts/windows.sh msi      the programs as above, then build-windows/kalvero-VERSION-windows-x64.msi:
#                               the zip's files, an example nightly.env and the nightly task's
#                               definition, per machine into C:\Program Files\Kalvero\ (on PATH)
#   scripts/windows.sh test     every Windows test: unit-tests, program-tests, then the MSI built and
#                               checked under Wine (tests/windows/check-msi.sh); each runs even when
#                               one before it fails, and the exit status says whether all passed
#   scripts/windows.sh msi-tests
#                               the MSI as above, then its checks: its tables, and install, PATH,
#                               the programs and uninstall under Wine in a prefix of their own
#                               (build-windows/wine-msi/, made anew each time)
#   scripts/windows.sh unit-tests
#                               the library's unit tests as Windows executables, run under Wine
#                               by CTest (a Wine server for the prefix runs meanwhile)
#   scripts/windows.sh program-tests
#                               the programs' tests (the Linux test executables of build/, built
#                               when missing) run the Windows programs under Wine against the
#                               stand-in running natively
#
# The dependencies (scripts/windows/deps.sh) are built from Debian's source packages with
# Debian's patches: libcurl with Schannel (HTTP and HTTPS only), SQLite (its amalgamation made
# from the source tree) and utf8proc, all static, each once per source version into
# $KALVERO_CACHE_DIR/windows-deps/ (scripts/cache.sh), outside the clone. nlohmann-json and fmt
# come from the host's Debian headers. Wine runs in its own prefix, build-windows/wine/.
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-build}"
source "$root/scripts/cache.sh"
build="$root/build-windows"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)
# A test that runs longer than this under Wine has hung: it fails instead of holding up the run
# (the longest take about 20 s).
test_timeout=300

export WINEPREFIX="$build/wine"
export WINEDEBUG=-all
# No Mono and no Gecko: nothing here needs them, and Wine would ask to download them.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver

# The DLLs a Windows build may import: the system's own, present on every Windows.
system_dlls="kernel32.dll advapi32.dll bcrypt.dll crypt32.dll ws2_32.dll winmm.dll msvcrt.dll user32.dll
  shell32.dll ole32.dll secur32.dll normaliz.dll wldap32.dll iphlpapi.dll"

# Runs a step with its output in a log file; on failure shows the end of the log.
logged() {
  local log="$1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    echo "misslyckades: $* (se $log)" >&2
    tail -n 30 "$log" >&2
    return 1
  fi
}

# The dependencies: build_dependencies, from the cache or built into it.
source "$root/scripts/windows/deps.sh"
# The zip and the MSI: make_zip, make_msi.
source "$root/scripts/windows/package.sh"

# --- Wine and the Windows executables --------------------------------------------------------

# Starts a Wine server for the prefix and waits until Wine is up, so that each executable
# started afterwards does not pay Wine's start-up; stop_wine ends it.
start_wine() {
  mkdir -p "$WINEPREFIX"
  # One user of the prefix at a time (scripts/test.sh runs the unit tests and the programs' tests
  # in different lanes, and stop_wine ends the prefix's server): the lock is held until exit.
  local lock
  exec {lock}>"$WINEPREFIX.lock"
  flock "$lock"
  # Fails when a server for the prefix runs already, which serves as well.
  "$wineserver" -p 2>/dev/null || true
  if ! "$wine" cmd /c exit >/dev/null 2>&1; then
    echo "Wine startade inte i $WINEPREFIX" >&2
    return 1
  fi
}

stop_wine() {
  "$wineserver" -k >/dev/null 2>&1 || true
}

# Fails when an executable imports a DLL that is not part of Windows itself.
check_imports() {
  local exe="$1" dll foreign=()
  while read -r dll; do
    if ! grep -qiw -- "$dll" <<<"$system_dlls"; then
      foreign+=("$dll")
    fi
  done < <("$triple-objdump" -p "$exe" | sed -n 's/^\tDLL Name: //p' | tr '[:upper:]' '[:lower:]')
  if [ ${#foreign[@]} -gt 0 ]; then
    echo "$(basename "$exe") hämtar DLL-filer som inte ingår i Windows: ${foreign[*]}" >&2
    return 1
  fi
}

# Configures build-windows (with the unit tests, built only when asked for) and builds the
# targets named. One configure and build at a time in the tree: scripts/test.sh runs this
# script's modes in two lanes at once.
build_targets() {
  mkdir -p "$build"
  (
    flock 9
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DKALVERO_WINDOWS_DEPS="$(IFS=';'; echo "${deps_prefixes[*]}")" \
      -DKALVERO_TESTS=ON -DKALVERO_BENCH=OFF -DKALVERO_WERROR="${KALVERO_WERROR:-OFF}" \
      "${cmake_launchers[@]}" >/dev/null &&
      cmake --build "$build" -j"$jobs" --target "$@"
  ) 9>"$build/.build-lock"
}

build_programs() {
  local programs=(kalvero-deliver kalvero-setup kalvero-deliver-sandbox kalvero-setup-sandbox)
  build_targets "${programs[@]}"
  local program
  for program in "${programs[@]}"; do
    check_imports "$build/bin/$program.exe"
  done
  echo "Programmen finns i $build/bin/"
}

# Builds the library's unit tests as Windows executables and runs them under Wine through CTest.
unit_tests() {
  build_targets kalvero_windows_tests || return 1
  trap stop_wine EXIT
  start_wine
  local status=0 started=$SECONDS
  # A test that fails is run once more: now and then Wine fails to start a test executable at
  # all (no output, exit within 0.03 s; seen once in about eight runs of the 148 cases), and a
  # case that passes the second time is not counted as failed. The programs' tests are never
  # repeated: a race that double-posts must fail the run the first time.
  ctest --test-dir "$build" -j"$jobs" --timeout "$test_timeout" --repeat until-pass:2 \
    --output-on-failure || status=$?
  echo "Enhetstesterna under Wine: $((SECONDS - started)) s"
  return "$status"
}

# The MSI's own checks (tests/windows/check-msi.sh): its tables, then install, PATH, the programs
# and uninstall under Wine, in a Wine prefix of their own.
msi_tests() {
  local version
  version=$(project_version) || return 1
  local started=$SECONDS status=0
  WINEPREFIX="$build/wine-msi" bash "$root/tests/windows/check-msi.sh" \
    "$build/kalvero-$version-windows-x64.msi" "$build/msi/files" "$version" || status=$?
  echo "MSI-kontrollerna under Wine: $((SECONDS - started)) s"
  return "$status"
}

# The test files whose whole-program tests also run with the Windows programs (ctest labels).
# Those that post to the service and race runs against each other run once: a race that
# double-posts must fail the run the first time.
program_test_labels=(test_send test_send_all test_setup_flow test_races test_service_faults
  test_consent_browser test_crash_matrix test_non_ascii_names)
# The command lines, help, version and the journal's local commands (nothing is posted), and the
# printed command lines pasted into cmd.exe (test_command_line), are run once more when they
# fail: now and then Wine starts a program and it exits without having run (no output at all and
# status 1, where each of our programs writes at least its "Fel:" line; seen once, in
# test_setup_cli). The Linux run of the same tests is never repeated, and a repeated failure
# stays in the log.
program_test_labels_repeated=(test_deliver_cli test_setup_cli test_version test_command_line)

# A ctest -L pattern that matches exactly the labels given.
label_pattern() {
  echo "^($(IFS='|'; echo "$*"))\$"
}

# Runs those tests with KALVERO_TEST_WINDOWS_BIN set: each program of ours they start is the
# .exe under Wine; the stand-in, the browser and every other tool stay Linux programs.
program_tests() {
  local linux_build="$root/build" configure=()
  if [ ! -e "$linux_build/CMakeCache.txt" ]; then
    configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  fi
  # Configured each time, as build_programs configures the Windows tree: both then carry the
  # same commit, which test_version compares with what the programs print.
  cmake -S "$root" -B "$linux_build" "${configure[@]}" "${cmake_launchers[@]}" >/dev/null || return 1
  cmake --build "$linux_build" -j"$jobs" || return 1
  # The Windows helpers that the tests start beside the programs: one holds a file open, two
  # paste the printed command lines into cmd.exe, one formats an event's message.
  build_targets kalvero-test-hold-file kalvero-test-print-args kalvero-test-cmd \
    kalvero-test-event-message || return 1
  trap stop_wine EXIT
  start_wine
  local started=$SECONDS status=0
  KALVERO_TEST_WINDOWS_BIN="$build/bin" ctest --test-dir "$linux_build" \
    -L "$(label_pattern "${program_test_labels[@]}")" \
    -j"$jobs" --timeout "$test_timeout" --output-on-failure || status=$?
  KALVERO_TEST_WINDOWS_BIN="$build/bin" ctest --test-dir "$linux_build" \
    -L "$(label_pattern "${program_test_labels_repeated[@]}")" --repeat until-pass:2 \
    -j"$jobs" --timeout "$test_timeout" --output-on-failure || status=$?
  echo "Programmens tester under Wine: $((SECONDS - started)) s"
  return "$status"
}

case "$mode" in
  build | deps | zip | msi | test | unit-tests | msi-tests | program-tests) ;;
  *)
    echo "okänt läge: $mode (deps, zip, msi, test, unit-tests, msi-tests, program-tests eller inget)" >&2
    exit 2
    ;;
esac

bash "$root/scripts/setup.sh" windows
build_dependencies
case "$mode" in
  deps | unit-tests) ;;
  *) build_programs ;;
esac
case "$mode" in
  zip) make_zip ;;
  msi) make_msi ;;
  unit-tests) unit_tests ;;
  msi-tests)
    make_msi
    msi_tests
    ;;
  program-tests) program_tests ;;
  test)
    started=$SECONDS
    status=0
    echo "== Windows: the library's unit tests under Wine"
    unit_tests || status=1
    echo "== Windows: the programs' tests with the Windows programs under Wine"
    program_tests || status=1
    echo "== Windows: the MSI built, installed and removed under Wine"
    if make_msi; then
      msi_tests || status=1
    else
      status=1
    fi
    echo "Windows-testerna: $((SECONDS - started)) s, status $status"
    exit "$status"
    ;;
esac
