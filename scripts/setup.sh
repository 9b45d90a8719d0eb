#!/usr/bin/env bash
# Installs the Debian packages and tools that building, testing and benchmarking need.
# Only packages that dpkg reports missing are installed; nothing else is fetched.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg -s "$p" >/dev/null 2>&1 || ! dpkg -s "$p" 2>/dev/null | grep -q '^Status: install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "Installerar: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
