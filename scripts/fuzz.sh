#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each one for SECONDS (default 60), starting from its corpus in fuzz/corpus/<target>/. Targets
# run two at a time, so five targets of 60 s take three minutes. Fails on the first crash, leak,
# time-out or sanitizer report; the input that caused it is kept in the build folder's
# artifacts/ directory. Prints the stage's time at the end.
#
#   scripts/fuzz.sh [SECONDS [TARGET...]]
#
# Environment: NORV_FUZZ_BUILD_DIR (default build-fuzz in the source tree), NORV_FUZZ_JOBS
# (targets run at the same time, default 2), NORV_FUZZ_KEEP (a folder: new inputs are kept there,
# one sub-folder per target, to be merged into the corpus; see fuzz/README.md).
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS [TARGET...]]" >&2
  exit 2
fi
shift $(( $# > 0 ? 1 : 0 ))
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NORV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
jobs="${NORV_FUZZ_JOBS:-2}"
targets=(fuzz_records fuzz_base64 fuzz_authenticate fuzz_release_check fuzz_http)
if [ $# -gt 0 ]; then targets=("$@"); fi
started=$SECONDS

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_FUZZ=ON -DNORV_FUZZ_COVERAGE=OFF -DNORV_WERROR=ON \
  -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_PUBLISHER=OFF >/dev/null
ninja -C "$build" "${targets[@]}"
built=$SECONDS

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build/artifacts"
work="$(mktemp -d)"
keep="${NORV_FUZZ_KEEP:-$work}"
declare -A running=()  # pid -> target
cleanup() {
  for pid in "${!running[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

start_target() {
  local target=$1
  echo "== $target: ${seconds}s"
  # New inputs go to a scratch folder so that the committed corpus stays as it is.
  mkdir -p "$keep/$target"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$keep/$target" "$root/fuzz/corpus/$target" >"$work/$target.log" 2>&1 &
  running[$!]=$target
}

# Waits for one running target; prints its summary, or its log and fails when it failed.
finish_one() {
  local pid status=0
  wait -n -p pid "${!running[@]}" || status=$?
  local target=${running[$pid]}
  unset "running[$pid]"
  if [ "$status" -ne 0 ]; then
    echo "== $target FAILED (exit $status); its log:" >&2
    tail -n 200 "$work/$target.log" >&2
    exit 1
  fi
  echo "== $target done: $(grep -a -E '^#[0-9]+[[:space:]]+DONE' "$work/$target.log" | tail -n 1)"
}

for target in "${targets[@]}"; do
  while [ "${#running[@]}" -ge "$jobs" ]; do finish_one; done
  start_target "$target"
done
while [ "${#running[@]}" -gt 0 ]; do finish_one; done

echo "fuzzing passed: ${targets[*]}"
echo "fuzz stage: $((SECONDS - started))s (build $((built - started))s, fuzzing $((SECONDS - built))s," \
  "${seconds}s per target, $jobs at a time)"
