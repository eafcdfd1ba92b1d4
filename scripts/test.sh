#!/usr/bin/env bash
# Installs what the project needs, then builds and runs every test:
#   plain    the normal build: unit tests and the end-to-end suites (ctest);
#   asan     the same under AddressSanitizer + UndefinedBehaviorSanitizer;
#   tsan     the tests labelled tsan (threads: download, prefetch, HTTP client, file check, local
#            chunks, publisher, whole updates) under ThreadSanitizer, building only what they need;
#   fuzz     the fuzz targets, each for a bounded time, two at a time;
#   windows  the Windows cross-build and its suite under Wine;
#   readme   every command that README.md shows (scripts/check_readme.py).
# Every build treats warnings as errors. The Windows libraries, which take longest to build on a
# fresh machine, are built in the background from the start, at a lower priority, while the other
# stages run. Each stage prints its time at its end.
# Set NORV_TEST_STAGES to a subset, e.g. "plain asan", to run fewer stages.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
stages=${NORV_TEST_STAGES:-"plain asan tsan fuzz windows readme"}
jobs=$(nproc)
started=$SECONDS

bash scripts/install-deps.sh

run_ctest() {  # build dir, extra ctest args...
  local dir=$1; shift
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" "$@"
}

# The Windows libraries: started now, waited for by the windows stage.
deps_pid=""
deps_log=$root/build-windows-deps.log
if [[ " $stages " == *" windows "* ]]; then
  nice -n 10 bash scripts/build-windows-deps.sh >"$deps_log" 2>&1 &
  deps_pid=$!
fi

stage_plain() {
  BUILD_DIR=$root/build CMAKE_BUILD_TYPE=RelWithDebInfo bash scripts/build.sh -DNORV_WERROR=ON
  run_ctest build
}

stage_asan() {
  BUILD_DIR=$root/build-asan CMAKE_BUILD_TYPE=Debug bash scripts/build.sh -DNORV_WERROR=ON \
    -DNORV_SANITIZE=address,undefined
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build-asan
}

stage_tsan() {
  cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNORV_WERROR=ON \
    -DNORV_SANITIZE=thread >/dev/null
  # The executables of the tests labelled tsan, and the updaters and probe of the labelled
  # end-to-end suites; nothing else is built.
  cmake --build "$root/build-tsan" -j"$jobs" --target common_test transfer_test placement_test driver_test \
    publish_test norv-e2e-updaters http_probe
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build-tsan -L tsan
}

stage_fuzz() {
  bash scripts/fuzz.sh "${NORV_FUZZ_SECONDS:-60}"
}

stage_windows() {
  if [[ -n "$deps_pid" ]]; then
    echo "waiting for the Windows libraries (log: $deps_log)"
    wait "$deps_pid" || { tail -n 60 "$deps_log"; return 1; }
  fi
  bash scripts/test-windows.sh
}

stage_readme() {
  /usr/bin/python3 scripts/check_readme.py
}

for stage in $stages; do
  echo "=== stage: $stage ==="
  stage_started=$SECONDS
  case $stage in
    plain | asan | tsan | fuzz | windows | readme) "stage_$stage" ;;
    *)
      echo "unknown stage: $stage" >&2
      exit 2
      ;;
  esac
  echo "=== stage $stage took $((SECONDS - stage_started)) s ($((SECONDS - started)) s so far) ==="
done
echo "=== all test stages passed in $((SECONDS - started)) s ==="
