#!/usr/bin/env bash
# Cross-builds the updater for 64-bit Windows on Debian with mingw-w64: a static
# norv-updater.exe that needs no DLLs beside it.
#
#   scripts/build-windows.sh [cmake options...]
#
# Options go to cmake's configure step, e.g. -DNORV_PUBKEY=<key> -DNORV_BASE_URL=<url>.
# Environment: NORV_WIN_BUILD_DIR (default <repo>/build-win), NORV_WIN_TARGETS (default
# "norv-updater"; the Wine suite adds its own), JOBS (default: all cores).
# The static OpenSSL, nghttp2 and libcurl come from scripts/build-windows-deps.sh, which builds
# them once per machine (about 9 minutes on 2 cores) and caches them.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NORV_WIN_BUILD_DIR:-$root/build-win}"
targets="${NORV_WIN_TARGETS:-norv-updater}"
jobs="${JOBS:-$(nproc)}"

deps="$("$root/scripts/build-windows-deps.sh" | tail -n 1)"
[[ -f "$deps/.complete" ]] || { echo "build-windows: no dependency prefix" >&2; exit 1; }

# Header-only libraries come from the host's packages, copied into a prefix of their own so that
# the cross-compiler never sees the host's /usr/include.
headers="$build/header-only"
rm -rf "$headers"
mkdir -p "$headers/include" "$headers/share/cmake"
cp -r /usr/include/nlohmann "$headers/include/"
cp -r /usr/share/cmake/nlohmann_json "$headers/share/cmake/"

# Libraries found in an older dependency prefix stay in the cache: start afresh when it changed.
fresh=()
if [[ -f "$build/CMakeCache.txt" ]] && ! grep -qxF "NORV_WIN_DEPS:PATH=$deps" "$build/CMakeCache.txt"; then
  fresh=(--fresh)
fi

cmake "${fresh[@]}" -S "$root" -B "$build" -G Ninja \
  -DNORV_WIN_HEADER_ONLY="$headers" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DNORV_WIN_DEPS="$deps" \
  -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}" \
  "$@" >/dev/null
# shellcheck disable=SC2086  # a list of targets
ninja -C "$build" -j"$jobs" $targets
echo "built: $build/bin/norv-updater.exe"
