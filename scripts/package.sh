#!/usr/bin/env bash
# Builds the Debian package kalvero_<version>_amd64.deb: sets up the machine, then builds the
# two shipped programs in Release (no tests, benchmarks or stand-in service) with Debian's
# hardening flags in build/package/, where CPack writes the package.
#
#   bash scripts/package.sh [--no-setup] [BUILD_DIR]
#
# --no-setup skips installing missing Debian packages (the test suite's own call).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

setup=1
if [ "${1:-}" = "--no-setup" ]; then
  setup=0
  shift
fi
dir="${1:-build/package}"
if [ "$setup" = 1 ]; then
  bash scripts/setup.sh package
fi
source scripts/cache.sh

# Debian's compiler and linker flags for packages (stack protector, fortify, relro, bindnow),
# without debug information: the package ships stripped programs.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
strip_debug() { sed -e 's/\(^\| \)-g\( \|$\)/ /g'; }
CXXFLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS | strip_debug)"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

# The prefix /usr puts nightly.env into /etc (GNUInstallDirs' rule for /usr), as in the package.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DKALVERO_TESTS=OFF -DKALVERO_BENCH=OFF \
  -DKALVERO_SANDBOX=OFF "${cmake_launchers[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
(cd "$dir" && cpack -G DEB) | sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p'
