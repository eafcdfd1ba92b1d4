#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour sanitizers) and runs
# each one for SECONDS (default 60), starting from its seed corpus in fuzz/corpus/<target>/.
# Fails on the first crash, leak or sanitizer report; the input that caused it is kept in the
# build folder's artifacts/ directory.
#
#   scripts/fuzz.sh [SECONDS]
#
# Environment: NORV_FUZZ_BUILD_DIR (default build-fuzz in the source tree).
set -euo pipefail

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NORV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(fuzz_records fuzz_base64 fuzz_authenticate)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_FUZZ=ON \
  -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_PUBLISHER=OFF >/dev/null
ninja -C "$build" "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
mkdir -p "$build/artifacts"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  # New inputs go to a scratch folder so that the committed seeds stay as they are.
  mkdir -p "$work/$target"
  "$build/bin/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
    "$work/$target" "$root/fuzz/corpus/$target"
done
echo "fuzzing passed: ${targets[*]}"
