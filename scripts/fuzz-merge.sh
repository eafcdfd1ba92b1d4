#!/usr/bin/env bash
# Minimises the fuzz corpora in fuzz/corpus/<target>/ with libFuzzer's -merge=1, taking in new
# inputs from NEW/<target>/ when NEW is given (the folder of NORV_FUZZ_KEEP=NEW scripts/fuzz.sh).
# Hand-written seeds (any name that is not a 40-digit hex digest) are kept as they are; of the
# fuzzer-made entries (named by their SHA-1) and the new inputs, only those that add coverage
# beyond the seeds and each other stay. Uses the targets of scripts/fuzz.sh's build folder.
#
#   scripts/fuzz-merge.sh [NEW [TARGET...]]
#
# Environment: NORV_FUZZ_BUILD_DIR (default build-fuzz in the source tree).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${NORV_FUZZ_BUILD_DIR:-$root/build-fuzz}"
new="${1:-}"
shift $(( $# > 0 ? 1 : 0 ))
targets=(fuzz_records fuzz_base64 fuzz_authenticate fuzz_release_check fuzz_http)
if [ $# -gt 0 ]; then targets=("$@"); fi
if [ ! -f "$build/build.ninja" ]; then
  echo "no fuzz build in $build: run scripts/fuzz.sh first" >&2
  exit 2
fi
ninja -C "$build" "${targets[@]}" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:${ASAN_OPTIONS:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

for target in "${targets[@]}"; do
  corpus="$root/fuzz/corpus/$target"
  kept="$work/$target.kept"
  made="$work/$target.made"
  mkdir -p "$kept" "$made"
  for f in "$corpus"/*; do
    [ -f "$f" ] || continue
    if [[ "$(basename "$f")" =~ ^[0-9a-f]{40}$ ]]; then cp "$f" "$made/"; else cp "$f" "$kept/"; fi
  done
  sources=("$made")
  if [ -n "$new" ] && [ -d "$new/$target" ]; then sources+=("$new/$target"); fi
  before="$(ls "$corpus" | wc -l)"
  "$build/bin/$target" -merge=1 -timeout=10 -rss_limit_mb=2048 "$kept" "${sources[@]}" \
    >"$work/$target.log" 2>&1 || { tail -n 50 "$work/$target.log" >&2; exit 1; }
  rm -rf "$corpus"
  mv "$kept" "$corpus"
  echo "$target: $before -> $(ls "$corpus" | wc -l) files, $(du -sk "$corpus" | cut -f1) KiB"
done
