# shellcheck shell=bash
# The Windows programs' libraries, cross-built static with MinGW-w64 from Debian's source
# packages, Debian's patches applied (dpkg-source -x), so that the Windows programs carry the
# same fixes as Debian's own libraries. Sourced by scripts/windows.sh, which sets root, jobs,
# toolchain and logged() and has sourced scripts/cache.sh.
#
# Each is built once per version of its source package, outside the clone:
#   $KALVERO_CACHE_DIR/windows-deps/<package>-<version>/   include/, lib/*.a, licence.txt
# Nothing else is kept there (no .pc file, no CMake or curl-config script), so no file in it
# names a path: any clone can use it. A newer version in apt's lists is built beside the old one.
# apt finds the source packages through the deb-src entries that `scripts/setup.sh windows`
# writes.

deps_cache="$KALVERO_CACHE_DIR/windows-deps"
triple=x86_64-w64-mingw32
declare -A deps_prefix=()

cmake_cross() {
  cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release "$@"
}

# libcurl with Schannel: Windows' own TLS and certificate store, so no OpenSSL is shipped. HTTP
# and HTTPS only, every optional library off (CURL_ZLIB=OFF: Wine brings a MinGW zlib that curl
# would otherwise pick up). Built with CMake: Debian's patches that rename the library for its
# NSS and GnuTLS flavours change only the autotools files, which this build does not read.
build_curl() {
  local tree="$1" out="$2" prefix="$3"
  cmake_cross -S "$tree" -B "$out" -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON -DENABLE_UNICODE=ON \
    -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF \
    -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_ZLIB=OFF -DUSE_NGHTTP2=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DENABLE_UNIX_SOCKETS=OFF &&
    cmake --build "$out" -j"$jobs" &&
    cmake --install "$out" &&
    cp "$tree/COPYING" "$prefix/licence.txt"
}

# SQLite: Debian's source package is SQLite's full tree, not the one-file amalgamation. The
# amalgamation is generated natively (it needs tclsh and tools built for the host), then
# cross-compiled: thread-safe, no extension loading, and no double-quoted strings (our SQL
# quotes strings with single quotes, as SQLITE_DQS=0 requires).
build_sqlite3() {
  local tree="$1" out="$2" prefix="$3"
  mkdir -p "$out" "$prefix/include" "$prefix/lib" &&
    (cd "$out" && "$tree/configure" --disable-tcl) &&
    make -C "$out" sqlite3.c &&
    "$triple-gcc-posix" $CFLAGS -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION -DSQLITE_DQS=0 \
      -c "$out/sqlite3.c" -o "$out/sqlite3.o" &&
    "$triple-ar" rcs "$prefix/lib/libsqlite3.a" "$out/sqlite3.o" &&
    cp "$out/sqlite3.h" "$out/sqlite3ext.h" "$prefix/include/" &&
    cp "$tree/debian/copyright" "$prefix/licence.txt"
}

# utf8proc (Unicode categories and normalisation): its own CMake build, static. Its users define
# UTF8PROC_STATIC (CMakeLists.txt does).
build_utf8proc() {
  local tree="$1" out="$2" prefix="$3"
  cmake_cross -S "$tree" -B "$out" -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DUTF8PROC_INSTALL=ON -DUTF8PROC_ENABLE_TESTING=OFF &&
    cmake --build "$out" -j"$jobs" &&
    cmake --install "$out" &&
    cp "$tree/LICENSE.md" "$prefix/licence.txt"
}

# The version of a source package that apt fetches now (from its deb-src lists).
source_version() {
  apt-get source --print-uris "$1" 2>/dev/null |
    sed -n "s/^'[^']*' $1_\([^ ]*\)\.dsc .*/\1/p" | head -n 1
}

# Fills deps_prefix[PACKAGE] with the package's folder in the cache, building it first unless
# the current source version is there already.
dependency() {
  local package="$1" version
  version=$(source_version "$package")
  if [ -z "$version" ]; then
    # No deb-src lists (apt cannot be reached, say): the newest version built will do.
    version=$(cd "$deps_cache" 2>/dev/null && ls -d "$package"-[0-9]* 2>/dev/null | sort -V | tail -n 1)
    version="${version#"$package"-}"
    if [ -z "$version" ]; then
      echo "källpaketet $package finns inte i apt:s förteckning (bash scripts/setup.sh windows)" >&2
      return 1
    fi
    echo "$package: apt känner inte källpaketet, använder byggda $version" >&2
  fi
  local dir="$deps_cache/$package-$version"
  deps_prefix[$package]="$dir"
  [ -d "$dir" ] && return 0

  local work="$deps_cache/work/$package-$version" started=$SECONDS
  local log="$work.log"
  echo "$package $version: bygger (logg: $log) ..."
  rm -rf "$work" && mkdir -p "$work" && : >"$log"
  (cd "$work" && logged "$log" apt-get source --download-only "$package=$version") || return 1
  logged "$log" dpkg-source -x "$work/${package}_$version.dsc" "$work/source" || return 1
  # The work folder's path stays out of the objects (__FILE__ in curl's messages).
  CFLAGS="-ffile-prefix-map=$work=." logged "$log" "build_$package" "$work/source" "$work/build" \
    "$work/prefix" || return 1
  # Only the headers, the static libraries and the licence are kept.
  rm -rf "$work/prefix/bin" "$work/prefix/share" "$work/prefix/lib/pkgconfig" "$work/prefix/lib/cmake"
  # Renamed into place at the end: a build cut short never looks finished.
  mv "$work/prefix" "$dir" && mv "$log" "$dir/build.log" && rm -rf "$work" || return 1
  echo "$package $version: byggt på $((SECONDS - started)) s"
}

# nlohmann-json and fmt are header-only and come from the host's Debian packages. Only their
# folders are exposed, through links in a folder of the build tree: the host's /usr/include on
# the cross compiler's path would mix Linux headers into the build.
link_header_libraries() {
  local dir="$1" name
  mkdir -p "$dir/include"
  for name in nlohmann fmt; do
    if [ ! -d "/usr/include/$name" ]; then
      echo "/usr/include/$name saknas (bash scripts/setup.sh)" >&2
      return 1
    fi
    ln -sfn "/usr/include/$name" "$dir/include/$name"
  done
}

# Builds what is missing (one build at a time across clones: a lock in the cache) and sets
# deps_prefixes: the cache folders and the header links, for KALVERO_WINDOWS_DEPS.
build_dependencies() {
  mkdir -p "$deps_cache" || return 1
  local lock package status=0
  exec {lock}>"$deps_cache/.lock" && flock "$lock" || return 1
  for package in curl sqlite3 utf8proc; do
    dependency "$package" || { status=1; break; }
  done
  exec {lock}>&-
  [ "$status" = 0 ] || return 1
  link_header_libraries "$build/host-headers" || return 1
  deps_prefixes=("${deps_prefix[curl]}" "${deps_prefix[sqlite3]}" "${deps_prefix[utf8proc]}"
    "$build/host-headers")
}
