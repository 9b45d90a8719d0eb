#!/usr/bin/env bash
# Installs the Debian packages and tools that building, testing and benchmarking need.
# Only packages that dpkg reports missing are installed; apt's lists are fetched only for them
# and for the deb-src entries of the "windows" group.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libcurl4-openssl-dev libsqlite3-dev libssl-dev
  nlohmann-json3-dev libfmt-dev libutf8proc-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  sqlite3 curl openssl hyperfine time python3 scdoc
)
# Extra groups: "browser" for the end-to-end consent test, "fuzz" for the fuzz targets,
# "windows" for the Windows programs cross-built with MinGW-w64 and run under Wine and their MSI
# (wixl, msitools; xmllint checks the nightly task's XML), "package"
# for building the Debian package and the tests that check it.
for group in "$@"; do
  case "$group" in
    browser) packages+=(chromium) ;;
    fuzz) packages+=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev) ;;
    windows) packages+=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev tcl8.6 googletest ninja-build zip patch
      wixl msitools libxml2-utils) ;;
    package) packages+=(dpkg-dev lintian man-db systemd debootstrap) ;;
    *) echo "okänd grupp: $group" >&2; exit 2 ;;
  esac
done

# The Windows build compiles curl, SQLite and utf8proc from Debian's source packages
# (scripts/windows/deps.sh, with apt-get source): unless apt has deb-src entries already, add
# them for the archives this machine installs from, its own entries with the type changed.
write_deb_src_entries() {
  local f sources=() lists=()
  if grep -qs '^[^#]*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    return 1
  fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] && sources+=("$f")
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$f" ] && lists+=("$f")
  done
  if [ ${#sources[@]} -gt 0 ]; then
    for f in "${sources[@]}"; do sed 's/^Types:.*/Types: deb-src/I' "$f"; echo; done |
      $sudo tee /etc/apt/sources.list.d/kalvero-deb-src.sources >/dev/null
  fi
  if [ ${#lists[@]} -gt 0 ]; then
    sed -n 's/^[ \t]*deb[ \t]/deb-src /p' "${lists[@]}" |
      $sudo tee /etc/apt/sources.list.d/kalvero-deb-src.list >/dev/null
  fi
}

sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
update=0
for group in "$@"; do
  if [ "$group" = windows ]; then
    if write_deb_src_entries || ! apt-cache showsrc curl >/dev/null 2>&1; then
      update=1
    fi
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ] || [ "$update" = 1 ]; then
  $sudo apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installerar: ${missing[*]}"
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
