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
#   scripts/windows.sh probe    a small Windows program over the dependencies, run under Wine: an
#                               HTTPS request through Schannel to a local server trusted through a
#                               CA file, SQLite in WAL mode, utf8proc; checks its imported DLLs
#
# The dependencies are built from Debian's source packages with Debian's patches: libcurl with
# Schannel (HTTP and HTTPS only), SQLite (its amalgamation made from the source tree) and
# utf8proc, all static, installed into build-windows/deps/prefix/. Each is built once: a stamp
# holds the source version built, and a newer source version builds it again. nlohmann-json and
# fmt come from the host's Debian headers. Wine runs in its own prefix, build-windows/wine/.
set -euo pipefail
shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-build}"
build="$root/build-windows"
deps="$build/deps"
prefix="$deps/prefix"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
triple=x86_64-w64-mingw32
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

log_dir="$deps/logs"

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

# --- Debian source packages, through a private apt configuration ----------------------------

apt_dir="$deps/apt"
apt_options=(
  -o Dir::Etc::SourceList=/dev/null
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
)

# Writes deb-src entries for the archives this machine already installs from: its own
# sources, with the type changed. The system's apt configuration is only read.
write_source_entries() {
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  local f
  : >"$apt_dir/sources.list.d/deb-src.sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    awk '
      function flush() {
        if (binary && body != "") printf "Types: deb-src\n%s\n", body
        body = ""; binary = 0; copying = 0
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^[ \t]/ { if (copying) body = body $0 "\n"; next }
      {
        name = tolower(substr($0, 1, index($0, ":") - 1))
        if (name == "types") {
          copying = 0
          n = split(substr($0, index($0, ":") + 1), types, /[ \t]+/)
          for (i = 1; i <= n; i++) if (types[i] == "deb") binary = 1
        } else {
          copying = 1; body = body $0 "\n"
        }
      }
      END { flush() }' "$f" >>"$apt_dir/sources.list.d/deb-src.sources"
  done
  : >"$apt_dir/sources.list.d/deb-src.list"
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] || continue
    sed -n 's/^[ \t]*deb[ \t]/deb-src /p' "$f" >>"$apt_dir/sources.list.d/deb-src.list"
  done
}

refresh_source_lists() {
  write_source_entries
  echo "Hämtar förteckningen över källpaket ..."
  logged "$log_dir/apt.log" apt-get "${apt_options[@]}" update
}

# Prints the newest source version of a source package in the private lists.
source_version() {
  local dsc
  dsc=$(apt-get "${apt_options[@]}" source --print-uris "$1" 2>>"$log_dir/apt.log" |
    sed -n "s/^'[^']*' \($1_[^ ]*\.dsc\) .*/\1/p" | head -n 1)
  if [ -z "$dsc" ]; then
    echo "källpaketet $1 finns inte i förteckningen (se $log_dir/apt.log)" >&2
    return 1
  fi
  dsc="${dsc#"$1"_}"
  echo "${dsc%.dsc}"
}

# Downloads a source package's files into deps/src/ unless they are there already.
download_source() {
  local package="$1" version="$2"
  [ -e "$deps/src/${package}_$version.dsc" ] && return
  mkdir -p "$deps/src"
  (cd "$deps/src" && apt-get "${apt_options[@]}" source --download-only "$package=$version") \
    >>"$log_dir/apt.log" 2>&1
}

# --- The dependencies ------------------------------------------------------------------------

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" "$@"
}

build_curl() {
  local tree="$1" out="$deps/build/curl" log="$log_dir/curl.log"
  # Debian renames the library for its NSS and GnuTLS flavours; the Windows build is neither.
  local patch_name
  for patch_name in 99_nss.patch 90_gnutls.patch; do
    logged "$log" patch -d "$tree" -R -p1 -i "debian/patches/$patch_name"
  done
  logged "$log" cmake_cross -S "$tree" -B "$out" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DENABLE_UNICODE=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNIX_SOCKETS=OFF
  logged "$log" cmake --build "$out" -j"$jobs"
  logged "$log" cmake --install "$out"
}

build_sqlite3() {
  local tree="$1" out="$deps/build/sqlite3" log="$log_dir/sqlite3.log"
  # The amalgamation is generated natively (it needs tclsh and host tools), then cross-compiled.
  mkdir -p "$out"
  (cd "$out" && logged "$log" "$tree/configure" --disable-tcl)
  logged "$log" make -C "$out" sqlite3.c
  logged "$log" "$triple-gcc-posix" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -DSQLITE_DQS=0 -c "$out/sqlite3.c" -o "$out/sqlite3.o"
  mkdir -p "$prefix/include" "$prefix/lib"
  rm -f "$prefix/lib/libsqlite3.a"
  logged "$log" "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$out/sqlite3.o"
  cp "$out/sqlite3.h" "$out/sqlite3ext.h" "$prefix/include/"
}

build_utf8proc() {
  local tree="$1" out="$deps/build/utf8proc" log="$log_dir/utf8proc.log"
  logged "$log" cmake_cross -S "$tree" -B "$out" -DBUILD_SHARED_LIBS=OFF -DUTF8PROC_INSTALL=ON \
    -DUTF8PROC_ENABLE_TESTING=OFF
  logged "$log" cmake --build "$out" -j"$jobs"
  logged "$log" cmake --install "$out"
}

# Builds one dependency unless the stamp says this source version is already built.
dependency() {
  local package="$1" version started tree
  local stamp="$deps/stamps/$package"
  version=$(source_version "$package")
  if [ -e "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then
    echo "$package $version: redan byggt"
    return
  fi
  started=$SECONDS
  if ! download_source "$package" "$version"; then
    # The archive has moved on since the lists were fetched: fetch them again, once.
    refresh_source_lists
    version=$(source_version "$package")
    if ! download_source "$package" "$version"; then
      echo "kunde inte hämta källpaketet $package $version (se $log_dir/apt.log)" >&2
      tail -n 20 "$log_dir/apt.log" >&2
      return 1
    fi
  fi
  echo "$package $version: bygger (logg: $log_dir/$package.log) ..."
  : >"$log_dir/$package.log"
  rm -f "$stamp"
  tree="$deps/src/$package-$version"
  rm -rf "$tree" "$deps/build/$package"
  logged "$log_dir/$package.log" dpkg-source -x "$deps/src/${package}_$version.dsc" "$tree"
  "build_$package" "$tree"
  mkdir -p "$deps/stamps"
  echo "$version" >"$stamp"
  echo "$package $version: byggt på $((SECONDS - started)) s"
}

# nlohmann-json and fmt are header-only. Only their folders are exposed: putting the host's
# /usr/include on the cross compiler's path would mix Linux headers into the build.
link_header_libraries() {
  local name
  mkdir -p "$prefix/include"
  for name in nlohmann fmt; do
    if [ ! -d "/usr/include/$name" ]; then
      echo "/usr/include/$name saknas (bash scripts/setup.sh)" >&2
      return 1
    fi
    ln -sfn "/usr/include/$name" "$prefix/include/$name"
  done
}

build_dependencies() {
  mkdir -p "$log_dir"
  if [ ! -d "$apt_dir/lists" ] || ! ls "$apt_dir/lists/"*Sources* >/dev/null 2>&1; then
    refresh_source_lists
  fi
  dependency curl
  dependency sqlite3
  dependency utf8proc
  link_header_libraries
}

# --- Wine and the Windows executables --------------------------------------------------------

# Starts a Wine server for the prefix and waits until Wine is up, so that each executable
# started afterwards does not pay Wine's start-up; stop_wine ends it.
start_wine() {
  mkdir -p "$WINEPREFIX"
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
    -DCMAKE_BUILD_TYPE=Release -DKALVERO_WINDOWS_DEPS="$prefix" \
    -DKALVERO_TESTS=ON -DKALVERO_BENCH=OFF >/dev/null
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
# they come from (the unpacked Debian sources, the host's Debian packages).
licence_files() {
  local curl sqlite utf8proc
  curl="$deps/src/curl-$(cat "$deps/stamps/curl")"
  sqlite="$deps/src/sqlite3-$(cat "$deps/stamps/sqlite3")"
  utf8proc="$deps/src/utf8proc-$(cat "$deps/stamps/utf8proc")"
  cat <<EOF
curl.txt $curl/COPYING
sqlite.txt $sqlite/debian/copyright
utf8proc.txt $utf8proc/LICENSE.md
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

probe() {
  local dir="$build/probe"
  rm -rf "$dir"
  mkdir -p "$dir"
  "$triple-g++-posix" -std=c++20 -O1 -DCURL_STATICLIB -DUTF8PROC_STATIC -I"$prefix/include" \
    -municode "$root/scripts/windows/probe.cpp" -o "$dir/probe.exe" -static -L"$prefix/lib" \
    -lcurl -lsqlite3 -lutf8proc -lws2_32 -lcrypt32 -lbcrypt -ladvapi32
  check_imports "$dir/probe.exe"

  # A local HTTPS server with a certificate for localhost from a CA of its own, and a second CA
  # that signed nothing: Schannel must accept the first and refuse the second. The CA file lies
  # in a folder with a non-ASCII name, as an operator's may.
  local folder="$dir/Kafé Åkerö" name
  mkdir -p "$folder"
  for name in ca other-ca; do
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj "/CN=probe $name" -keyout "$dir/$name.key" -out "$folder/$name.pem" 2>/dev/null
  done
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost\n' >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$folder/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null

  # The answer carries its length: under Wine, Schannel does not see the end of an answer that
  # only the closing of the connection ends, and the transfer runs into its timeout.
  local body="hej från servern"
  mkdir -p "$dir/www"
  printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$(printf %s "$body" | wc -c)" "$body" >"$dir/www/page"
  mkfifo "$dir/server.out"
  (cd "$dir/www" && exec openssl s_server -accept 0 -naccept 2 -HTTP -cert "$dir/server.pem" \
    -key "$dir/server.key" >"$dir/server.out" 2>"$dir/server.err") &
  probe_server=$!
  trap stop_probe_server EXIT
  local port="" line
  exec 3<"$dir/server.out"
  while read -r line <&3; do
    case "$line" in
      ACCEPT*) port="${line##*:}"; break ;;
    esac
  done
  if [ -z "$port" ]; then
    echo "openssl s_server startade inte: $(cat "$dir/server.err")" >&2
    return 1
  fi
  # Keep draining the server's output so that it never blocks on a full pipe.
  cat <&3 >/dev/null &
  probe_drain=$!
  exec 3<&-

  start_wine
  local status=0 started=$SECONDS
  "$wine" "$dir/probe.exe" "https://localhost:$port/page" "$folder/ca.pem" "$folder/other-ca.pem" \
    "$folder" || status=$?
  echo "probe under Wine: $((SECONDS - started)) s"
  return "$status"
}

probe_server=""
probe_drain=""
stop_probe_server() {
  stop_wine
  if [ -n "$probe_server" ]; then
    kill "$probe_server" 2>/dev/null || true
    wait "$probe_server" 2>/dev/null || true
  fi
  if [ -n "$probe_drain" ]; then
    wait "$probe_drain" 2>/dev/null || true
  fi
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
  cmake -S "$root" -B "$linux_build" "${configure[@]}" >/dev/null || return 1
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
  probe)
    bash "$root/scripts/setup.sh" windows
    build_dependencies
    probe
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
    echo "okänt läge: $mode (deps, zip, msi, test, unit-tests, msi-tests, program-tests, probe eller inget)" >&2
    exit 2
    ;;
esac
