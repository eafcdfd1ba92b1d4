#!/usr/bin/env bash
# The Windows stage of the tests: the mingw-w64 cross-build, then under Wine the unit tests of the
# Windows host code and the end-to-end suite (tests/wine) against the local HTTPS release server.
#
#   scripts/test-windows.sh [pytest options...]      e.g. -k registry
#
# Environment: NORV_WIN_BUILD_DIR (default <repo>/build-win), JOBS.
# The first run on a machine also builds the static Windows libraries (about 9 minutes on 2 cores;
# cached in /var/cache/norv-windows-deps afterwards).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=SCRIPTDIR/lib.sh
source "$root/scripts/lib.sh"
build="${NORV_WIN_BUILD_DIR:-$root/build-win}"
export NORV_WIN_BUILD_DIR="$build"

# Wine and a virtual display for the message boxes.
require_packages wine wine64 xvfb xdotool

echo "=== windows: cross-build ==="
NORV_WIN_TARGETS="norv-updater norv-wine-suite env_win_test host_win_test" \
  "$root/scripts/build-windows.sh" -DNORV_BUILD_TESTS=ON -DNORV_WERROR=ON

# The Linux publisher makes the releases of the cases that need real chunking.
echo "=== windows: the publisher for the suite's releases ==="
linux_build="${NORV_LINUX_BUILD_DIR:-$root/build}"
if [[ ! -f "$linux_build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
fi
cmake --build "$linux_build" --target norv-publish
export NORV_WINE_PUBLISHER="$linux_build/bin/norv-publish"

echo "=== windows: tests under Wine ==="
set -a
# shellcheck disable=SC1091  # written by tests/wine/CMakeLists.txt
source "$build/wine/settings.env"
set +a
export PYTHONDONTWRITEBYTECODE=1
rm -rf "$build/wine/pytest"
exec /usr/bin/python3 -m pytest "$root/tests/wine" -p no:cacheprovider --basetemp="$build/wine/pytest" \
  -o console_output_style=classic -rs --durations=10 "$@"
