#!/usr/bin/env bash
# Cross-builds the static Windows (x86_64, mingw-w64) libraries the updater
# links: OpenSSL, nghttp2 and libcurl, from Debian's source packages, and
# GoogleTest (from Debian's googletest sources) for the unit tests run under Wine.
# The curl tool on the same libraries comes along as bin/curl.exe, a peer for
# benchmarks.
#
# Fixes of our own to those sources are the patches in scripts/windows-deps/.
#
# The result is cached outside the clone in $NORV_WIN_DEPS_CACHE/<hash>, where
# <hash> is the hash of this script and its patches, so a machine builds them
# once per version of both. Prints the prefix (include/, lib/) on its last line.
#
#   scripts/build-windows-deps.sh            build if missing, print prefix
#   scripts/build-windows-deps.sh --print    print the prefix, build nothing
set -euo pipefail

# Pinned source versions (Debian bookworm). If the archive no longer serves
# a pinned version, the current one of the same suite is used and a warning
# is printed.
OPENSSL_VERSION="3.0.17-1~deb12u2"
NGHTTP2_VERSION="1.52.0-1+deb12u3"
CURL_VERSION="7.88.1-10+deb12u15"

HOST=x86_64-w64-mingw32
CC_BIN=${HOST}-gcc-posix
CXX_BIN=${HOST}-g++-posix
JOBS=${JOBS:-$(nproc)}

self="$(readlink -f "${BASH_SOURCE[0]}")"
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "$self")/lib.sh"
patches="$(dirname "$self")/windows-deps"
hash="$(cat "$self" "$patches"/*.patch | sha256sum | cut -c1-16)"
cache_root="${NORV_WIN_DEPS_CACHE:-/var/cache/norv-windows-deps}"
prefix="$cache_root/$hash"

if [[ "${1:-}" == "--print" ]]; then
  echo "$prefix"
  exit 0
fi

log() { echo "[windows-deps] $*" >&2; }

if [[ -f "$prefix/.complete" ]]; then
  log "cached: $prefix"
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
flock 9
if [[ -f "$prefix/.complete" ]]; then
  echo "$prefix"
  exit 0
fi

# Build tools. The project's install script installs them too; this keeps the
# script usable on its own.
require_packages gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev \
  libz-mingw-w64-dev googletest dpkg-dev make perl patch cmake ninja-build

# Source packages need a deb-src entry; add one mirroring the deb entries.
if [[ -z "$(apt-cache showsrc nghttp2 2>/dev/null)" ]]; then
  log "adding deb-src entries"
  srcfile=/etc/apt/sources.list.d/norv-deb-src.sources
  if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources | as_root tee "$srcfile" >/dev/null
  else
    grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
      | as_root tee /etc/apt/sources.list.d/norv-deb-src.list >/dev/null
  fi
  as_root apt-get update -q
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/norv-windows-deps.XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/prefix"
mkdir -p "$stage"

fetch_source() {  # name pinned-version -> prints the unpacked directory
  local name=$1 version=$2
  (
    cd "$work"
    if ! apt-get source -q --download-only "$name=$version" >/dev/null 2>&1; then
      log "WARNING: $name=$version is not served; using the current version"
      apt-get source -q --download-only "$name" >/dev/null
    fi
    local dsc
    dsc=$(ls "$work"/"${name}"_*.dsc | head -1)
    dpkg-source --no-check -x "$dsc" "$work/src-$name" >/dev/null
  )
  echo "$work/src-$name"
}

start=$SECONDS

# Runs a build step with its output in a log, shown only when the step fails.
quiet() {
  local logfile="$work/step.log"
  if ! "$@" >"$logfile" 2>&1; then
    tail -n 60 "$logfile" >&2
    log "failed: $*"
    exit 1
  fi
}

cross_cmake() {  # source-dir build-dir args...
  local srcdir=$1 builddir=$2
  shift 2
  cmake -S "$srcdir" -B "$builddir" -G Ninja \
    -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=$CC_BIN -DCMAKE_CXX_COMPILER=$CXX_BIN \
    -DCMAKE_RC_COMPILER=${HOST}-windres \
    -DCMAKE_FIND_ROOT_PATH="/usr/$HOST;$stage" \
    -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY \
    -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DCMAKE_INSTALL_LIBDIR=lib "$@"
}

log "OpenSSL"
src=$(fetch_source openssl "$OPENSSL_VERSION")
(
  cd "$src"
  # No configuration file, engine or module is ever loaded at run time: the default search
  # folders of a Windows build may be writable by any user ("C:\tmp\..."), and a planted
  # openssl.cnf there could make the updater load a library of someone else's.
  quiet ./Configure mingw64 no-shared no-tests no-autoload-config no-engine no-dso \
    --cross-compile-prefix=${HOST}- --prefix="$stage" --libdir=lib \
    --openssldir="C:/Program Files/Common Files/SSL" CC=gcc-posix
  quiet make -j"$JOBS" build_libs
  quiet make install_dev
)

log "nghttp2"
src=$(fetch_source nghttp2 "$NGHTTP2_VERSION")
(
  cd "$src"
  quiet cross_cmake . build \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DENABLE_EXAMPLES=OFF -DENABLE_APP=OFF -DENABLE_HPACK_TOOLS=OFF \
    -DENABLE_PYTHON_BINDINGS=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF
  # The configure checks find clock_gettime in winpthread, which a static
  # link of the library does not pull in; the library falls back without it.
  sed -i '/HAVE_CLOCK_GETTIME/d' build/config.h
  quiet cmake --build build -j"$JOBS"
  quiet cmake --install build
)

log "curl"
src=$(fetch_source curl "$CURL_VERSION")
(
  cd "$src"
  for p in "$patches"/curl-*.patch; do
    quiet patch -p1 --forward -i "$p"
  done
  [[ -x configure ]] || quiet autoreconf -fi
  quiet env PKG_CONFIG_LIBDIR="$stage/lib/pkgconfig" \
  CPPFLAGS="-I$stage/include -DNGHTTP2_STATICLIB" \
  LDFLAGS="-L$stage/lib" \
  LIBS="-lcrypt32 -lws2_32 -lbcrypt" \
  CC=$CC_BIN \
  ./configure --host=$HOST --prefix="$stage" \
    --disable-shared --enable-static --without-ca-bundle --without-ca-path \
    --disable-openssl-auto-load-config \
    --with-openssl="$stage" --with-nghttp2="$stage" --with-zlib=/usr/$HOST \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 \
    --without-librtmp --without-libssh2 --without-libgsasl \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet \
    --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
    --disable-mqtt --disable-manual --enable-ipv6
  quiet make -j"$JOBS" -C lib
  quiet make -C lib install
  # The curl tool on the same library: the benchmark's peer under Wine (bin/curl.exe).
  quiet make -j"$JOBS" -C src LDFLAGS="-L$stage/lib -all-static"
  install -D -m 0755 src/curl.exe "$stage/bin/curl.exe"
  quiet make -C include install
  quiet make install-pkgconfigDATA
)

log "GoogleTest"
quiet cross_cmake /usr/src/googletest "$work/googletest" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  -Dgtest_disable_pthreads=OFF
quiet cmake --build "$work/googletest" -j"$JOBS"
quiet cmake --install "$work/googletest"

# Publish atomically.
rm -rf "$prefix.tmp" "$prefix"
cp -a "$stage" "$prefix.tmp"
# Prefix paths baked into pkg-config files point at the staging folder.
grep -rl "$stage" "$prefix.tmp/lib/pkgconfig" 2>/dev/null | xargs -r sed -i "s#$stage#$prefix#g"
touch "$prefix.tmp/.complete"
mv "$prefix.tmp" "$prefix"
log "built in $((SECONDS - start)) s: $prefix"
echo "$prefix"
