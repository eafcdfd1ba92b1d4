#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test:
#   1. the normal build: unit tests and the end-to-end suite (ctest);
#   2. the same under AddressSanitizer + UndefinedBehaviorSanitizer;
#   3. the transfer tests (download, prefetch, HTTP client) under ThreadSanitizer;
#   4. the fuzz targets, each for a bounded time, two at a time;
#   5. the Windows cross-build and its end-to-end suite under Wine.
# Set NORV_TEST_STAGES to a subset, e.g. "plain asan", to run fewer stages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stages=${NORV_TEST_STAGES:-"plain asan tsan fuzz windows"}
jobs=$(nproc)

bash scripts/install-deps.sh

run_ctest() {  # build dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

for stage in $stages; do
  echo "=== stage: $stage ==="
  case $stage in
    plain)
      BUILD_DIR=$root/build CMAKE_BUILD_TYPE=RelWithDebInfo bash scripts/build.sh
      run_ctest build
      ;;
    asan)
      BUILD_DIR=$root/build-asan CMAKE_BUILD_TYPE=Debug bash scripts/build.sh -DNORV_SANITIZE=address,undefined
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        run_ctest build-asan
      ;;
    tsan)
      BUILD_DIR=$root/build-tsan CMAKE_BUILD_TYPE=Debug bash scripts/build.sh -DNORV_SANITIZE=thread
      TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L tsan
      ;;
    fuzz)
      bash scripts/fuzz.sh "${NORV_FUZZ_SECONDS:-60}"
      ;;
    windows)
      bash scripts/test-windows.sh
      ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
done
echo "=== all test stages passed ==="
