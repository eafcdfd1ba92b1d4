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
# For reading a failed run's log: all stages together take about 6 GB of disk.
echo "free disk space: $(df -h --output=avail "$root" | tail -n 1 | tr -d ' ')"

# The Windows libraries: started now, waited for by the windows stage.
deps_pid=""
deps_log=$root/build-windows-deps.log
if [[ " $stages " == *" windows "* ]]; then
  nice -n 10 bash scripts/build-windows-deps.sh >"$deps_log" 2>&1 &
  deps_pid=$!
fi

# The builds and their test runs are the presets of CMakePresets.json (build, build-asan, build-tsan).
stage_plain() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j"$jobs"
  ctest --preset release -j"$jobs"
}

stage_asan() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j"$jobs"
  ctest --preset asan -j"$jobs"
}

stage_tsan() {
  cmake --preset tsan >/dev/null
  # The executables of the tests labelled tsan, and the updaters and probe of the labelled
  # end-to-end suites; nothing else is built.
  cmake --build --preset tsan -j"$jobs" --target common_test transfer_test placement_test driver_test \
    publish_test norv-e2e-updaters http_probe
  ctest --preset tsan -j"$jobs"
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
