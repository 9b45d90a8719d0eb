# Sourced by the build scripts (after they set $root to the clone's top folder): what the builds
# keep outside the clone, so that a new clone - CI makes one for every run - starts warm.
#
#   KALVERO_CACHE_DIR   the folder for both (default /var/cache/kalvero as root, otherwise
#                       ~/.cache/kalvero); point it anywhere, or at an empty folder for a cold run
#     ccache/           compiled objects, through ccache, at most 5 GB; CCACHE_DIR, when set,
#                       names another ccache folder (with its own size limit)
#     windows-deps/     the Windows dependencies, one folder per version of each Debian source
#                       package (scripts/windows/deps.sh)
#     package-root/     the Debian root the package is installed into as root
#                       (tests/package/check-root.sh)
#
# Sets cmake_launchers: the options that make a CMake tree compile through ccache, or none when
# ccache is missing.
# shellcheck shell=bash

if [ -z "${KALVERO_CACHE_DIR:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    KALVERO_CACHE_DIR=/var/cache/kalvero
  else
    KALVERO_CACHE_DIR="${XDG_CACHE_HOME:-$HOME/.cache}/kalvero"
  fi
fi
export KALVERO_CACHE_DIR

cmake_launchers=(-DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)
if command -v ccache >/dev/null; then
  if [ -z "${CCACHE_DIR:-}" ]; then
    export CCACHE_DIR="$KALVERO_CACHE_DIR/ccache"
    export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  fi
  # Paths below the clone are hashed relative to it, and the working directory is left out of the
  # hash (it is in the debug information, which then names the folder of the first build): the
  # same source in a clone elsewhere hits the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  export CCACHE_NOHASHDIR=true
  mkdir -p "$CCACHE_DIR"
  cmake_launchers=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
