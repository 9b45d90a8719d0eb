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

# Configures build-windows with the unit tests (built only when asked for).
configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DKALVERO_WINDOWS_DEPS="$(IFS=';'; echo "${deps_prefixes[*]}")" \
    -DKALVERO_TESTS=ON -DKALVERO_BENCH=OFF "${cmake_launchers[@]}" >/dev/null
}

build_programs() {
  configure
  local programs=(kalvero-deliver kalvero-setup kalvero-deliver-sandbox kalvero-setup-sandbox)
  cmake --build "$build" -j"$jobs" --target "${programs[@]}"
  local program
  for program in "${programs[@]}"; do
    check_imports "$build/bin/$program.exe"
  done
  echo "Programmen finns i $build/bin/"
}

# Builds the library's unit tests as Windows executables and runs them under Wine through CTest.
unit_tests() {
  configure || return 1
  cmake --build "$build" -j"$jobs" --target kalvero_windows_tests || return 1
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

# --- The zip ---------------------------------------------------------------------------------

# The licence texts of everything linked into the programs: their names in licenser/ and where
# they come from (kept beside each dependency built, the host's Debian packages).
licence_files() {
  cat <<EOF
curl.txt ${deps_prefix[curl]}/licence.txt
sqlite.txt ${deps_prefix[sqlite3]}/licence.txt
utf8proc.txt ${deps_prefix[utf8proc]}/licence.txt
nlohmann-json.txt /usr/share/doc/nlohmann-json3-dev/copyright
fmt.txt /usr/share/doc/libfmt-dev/copyright
mingw-w64-runtime-och-winpthreads.txt /usr/share/doc/mingw-w64-x86-64-dev/copyright
gcc-runtime-library-exception.txt /usr/share/doc/gcc-mingw-w64-base/copyright
kalvero.txt $root/packaging/copyright
EOF
}

# The version the programs are built with (CMake's project version).
project_version() {
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:[A-Z]*=//p' "$build/CMakeCache.txt")
  if [ -z "$version" ]; then
    echo "ingen version i $build/CMakeCache.txt" >&2
    return 1
  fi
  echo "$version"
}

# Puts what both the zip and the MSI carry into a folder: the two shipped programs, LASMIG.txt
# and the licence texts in licenser/.
stage_programs() {
  local top="$1" version="$2"
  mkdir -p "$top/licenser" || return 1
  cp "$build/bin/kalvero-deliver.exe" "$build/bin/kalvero-setup.exe" "$top/" || return 1
  # Windows programs such as Notepad expect CR LF line ends.
  sed -e "s/@VERSION@/$version/" -e 's/$/\r/' "$root/packaging/windows/LASMIG.txt" \
    >"$top/LASMIG.txt" || return 1
  local file source
  while read -r file source; do
    if [ ! -f "$source" ]; then
      echo "licenstexten $source saknas" >&2
      return 1
    fi
    cp "$source" "$top/licenser/$file" || return 1
  done < <(licence_files)
}

make_zip() {
  local version
  version=$(project_version)
  local name="kalvero-$version-windows-x64"
  local zip="$build/$name.zip" stage="$build/zip"
  local top="$stage/$name"
  rm -rf "$stage" "$zip"
  stage_programs "$top" "$version"
  (cd "$stage" && cmake -E tar cf "$zip" --format=zip "$name")
  check_zip "$zip" "$name" "$top"
  echo "Zip-filen: $zip"
}

# Unpacks the zip again and compares it with what went in: exactly the expected files, none
# empty, each unchanged, and LASMIG.txt with CR LF line ends only.
check_zip() {
  local zip="$1" name="$2" top="$3"
  local unpacked="$build/zip-check"
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "$zip")
  local expected actual
  expected=$( (printf '%s\n' kalvero-deliver.exe kalvero-setup.exe LASMIG.txt
    licence_files | sed 's/ .*//; s|^|licenser/|') | sort)
  actual=$(cd "$unpacked/$name" && find . -type f | sed 's|^\./||' | sort)
  if [ "$actual" != "$expected" ]; then
    echo "zip-filen innehåller inte rätt filer:" >&2
    diff <(echo "$expected") <(echo "$actual") >&2 || true
    return 1
  fi
  local file
  while read -r file; do
    if [ ! -s "$top/$file" ] || ! cmp -s "$top/$file" "$unpacked/$name/$file"; then
      echo "$file i zip-filen är tom eller skiljer sig från originalet" >&2
      return 1
    fi
  done <<<"$expected"
  if grep -q $'[^\r]$\|^$' "$unpacked/$name/LASMIG.txt"; then
    echo "LASMIG.txt har rader som inte slutar med CR LF" >&2
    return 1
  fi
  rm -rf "$unpacked"
}

# --- The MSI ---------------------------------------------------------------------------------

# The licence texts as a WiX fragment: one component per file in C:\Program Files\Kalvero\licenser\,
# gathered in the component group that packaging/windows/kalvero.wxs installs.
licence_fragment() {
  local file id
  echo '<?xml version="1.0" encoding="utf-8"?>'
  echo '<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi"><Fragment>'
  echo '  <DirectoryRef Id="LICENSEDIR">'
  while read -r file _; do
    id="Licens_${file//[^A-Za-z0-9]/_}"
    echo "    <Component Id=\"$id\" Guid=\"*\" Win64=\"yes\"><File Id=\"$id\" Name=\"$file\" Source=\"licenser/$file\" KeyPath=\"yes\" /></Component>"
  done < <(licence_files)
  echo '  </DirectoryRef>'
  echo '  <ComponentGroup Id="Licenser">'
  while read -r file _; do
    echo "    <ComponentRef Id=\"Licens_${file//[^A-Za-z0-9]/_}\" />"
  done < <(licence_files)
  echo '  </ComponentGroup>'
  echo '</Fragment></Wix>'
}

# The Environment table that this wixl cannot write, as an msibuild import file (tab-separated:
# column names, column types, table name and key, rows). Name "=-*PATH": set at install (=),
# taken away at uninstall (-), in the system's environment rather than the user's (*). Value
# "[~];[INSTALLDIR]": the folder appended to the PATH already there. The row belongs to the
# component of kalvero-deliver.exe, so it comes and goes with the program.
environment_table() {
  printf 'Environment\tName\tValue\tComponent_\n'
  printf 's72\tl255\tL255\ts72\n'
  printf 'Environment\tEnvironment\n'
  printf 'KalveroPath\t=-*PATH\t[~];[INSTALLDIR]\tDeliver\n'
}

# Stages the files (those of the zip, then the example nightly.env and the task definition in the
# encodings Windows expects), builds the MSI with wixl and adds the PATH entry with msibuild.
# Each step returns on failure: `test` calls this in a condition, where set -e does not act.
make_msi() {
  local version
  version=$(project_version) || return 1
  local name="kalvero-$version-windows-x64"
  local msi="$build/$name.msi" stage="$build/msi"
  local files="$stage/files"
  rm -rf "$stage" "$msi"
  stage_programs "$files" "$version" || return 1
  # UTF-8 with a byte order mark, so that Notepad keeps it UTF-8 when the operator saves it
  # (send-all reads UTF-8 and skips the mark), and CR LF line ends.
  { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$root/packaging/windows/nightly.env"; } \
    >"$files/nightly.env" || return 1
  # As Task Scheduler writes a task itself: UTF-16 little-endian with a byte order mark, CR LF.
  { printf '\xff\xfe'
    sed -e '1s/encoding="UTF-8"/encoding="UTF-16"/' -e 's/$/\r/' \
      "$root/packaging/windows/kalvero-deliver-nightly.xml" | iconv -f UTF-8 -t UTF-16LE
  } >"$files/kalvero-deliver-nightly.xml" || return 1
  licence_fragment >"$stage/licenser.wxs" || return 1
  environment_table >"$stage/Environment.idt" || return 1
  # wixl finds each Source relative to the folder it runs in.
  (cd "$files" && logged "$stage/wixl.log" wixl --arch x64 -D "Version=$version" \
    -o "$stage/$name.msi" "$root/packaging/windows/kalvero.wxs" "$stage/licenser.wxs") || return 1
  # The two actions at their places in Windows Installer's standard sequence.
  logged "$stage/msibuild.log" msibuild "$stage/$name.msi" -i "$stage/Environment.idt" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveEnvironmentStrings', 3300)" \
    -q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteEnvironmentStrings', 5200)" ||
    return 1
  mv "$stage/$name.msi" "$msi" || return 1
  echo "MSI-filen: $msi"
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
program_test_labels=(test_deliver_cli test_send test_send_all test_setup_cli test_setup_flow test_races
  test_service_faults test_consent_browser test_crash_matrix test_version test_non_ascii_names)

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
  # The Windows helper that holds a file open, started by the tests beside the programs.
  cmake --build "$build" -j"$jobs" --target kalvero-test-hold-file || return 1
  trap stop_wine EXIT
  start_wine
  local labels started=$SECONDS status=0
  labels="^($(IFS='|'; echo "${program_test_labels[*]}"))\$"
  KALVERO_TEST_WINDOWS_BIN="$build/bin" ctest --test-dir "$linux_build" -L "$labels" \
    -j"$jobs" --timeout "$test_timeout" --output-on-failure || status=$?
  echo "Programmens tester under Wine: $((SECONDS - started)) s"
  return "$status"
}

case "$mode" in
  deps)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    ;;
  build)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    build_programs
    ;;
  zip)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    build_programs
    make_zip
    ;;
  msi)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    build_programs
    make_msi
    ;;
  unit-tests)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    unit_tests
    ;;
  test)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    build_programs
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
  msi-tests)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    build_programs
    make_msi
    msi_tests
    ;;
  program-tests)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    build_programs
    program_tests
    ;;
  *)
    echo "okänt läge: $mode (deps, zip, msi, test, unit-tests, msi-tests, program-tests eller inget)" >&2
    exit 2
    ;;
esac
