#!/usr/bin/env bash
# Measures what the committed fuzz corpora reach: builds the fuzz targets with clang's
# source-based coverage (no sanitizers), replays each target's corpus in fuzz/corpus/<target>/
# once, and prints line and branch coverage of the source files each target is written for, as
# a Markdown table (the one in fuzz/README.md). Installs llvm-profdata and llvm-cov of clang's
# version when they are missing.
#
#   scripts/fuzz-coverage.sh [TARGET...]
#
# Environment: NORV_FUZZ_COV_BUILD_DIR (default build-fuzz-cov in the source tree). The merged
# profiles stay in its profiles/ folder, e.g. for
#   llvm-cov show build-fuzz-cov/bin/fuzz_http -instr-profile=build-fuzz-cov/profiles/fuzz_http.profdata \
#     src/transfer/http_client_curl.cc
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=SCRIPTDIR/lib.sh
source "$root/scripts/lib.sh"
build="${NORV_FUZZ_COV_BUILD_DIR:-$root/build-fuzz-cov}"

# The files each target is written for; the table counts these only.
declare -A sources=(
  [fuzz_records]="src/release/records.cc src/release/json_text.cc"
  [fuzz_base64]="src/common/base64.cc"
  [fuzz_authenticate]="src/release/verify.cc"
  [fuzz_release_check]="src/publish/release_check.cc"
  [fuzz_http]="src/transfer/http_client_curl.cc src/transfer/curl_transfer.cc src/transfer/http_get.cc"
)
targets=(fuzz_records fuzz_base64 fuzz_authenticate fuzz_release_check fuzz_http)
if [ $# -gt 0 ]; then targets=("$@"); fi
for target in "${targets[@]}"; do
  if [ -z "${sources[$target]:-}" ]; then
    echo "unknown target: $target" >&2
    exit 2
  fi
done

# llvm-profdata and llvm-cov must read the profile format of the clang that built the targets.
major="$(clang -dumpversion | cut -d. -f1)"
find_tool() {
  local name=$1
  if command -v "$name-$major" >/dev/null; then echo "$name-$major"; return; fi
  if [ -x "/usr/lib/llvm-$major/bin/$name" ]; then echo "/usr/lib/llvm-$major/bin/$name"; return; fi
}
if [ -z "$(find_tool llvm-profdata)" ] || [ -z "$(find_tool llvm-cov)" ]; then
  require_packages "llvm-$major"
fi
profdata="$(find_tool llvm-profdata)"
llvmcov="$(find_tool llvm-cov)"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORV_FUZZ=ON -DNORV_FUZZ_COVERAGE=ON \
  -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_PUBLISHER=OFF >/dev/null 2>&1
ninja -C "$build" "${targets[@]}" >/dev/null

mkdir -p "$build/profiles"
summaries=()
for target in "${targets[@]}"; do
  rm -f "$build/profiles/$target".*.profraw
  LLVM_PROFILE_FILE="$build/profiles/$target.%p.profraw" \
    "$build/bin/$target" -runs=0 -timeout=10 "$root/fuzz/corpus/$target" >"$build/profiles/$target.log" 2>&1
  "$profdata" merge -sparse "$build/profiles/$target".*.profraw -o "$build/profiles/$target.profdata"
  files=()
  for f in ${sources[$target]}; do files+=("$root/$f"); done
  "$llvmcov" export -summary-only -instr-profile="$build/profiles/$target.profdata" \
    "$build/bin/$target" "${files[@]}" >"$build/profiles/$target.json"
  summaries+=("$target=$build/profiles/$target.json")
done

/usr/bin/python3 - "$root" "${summaries[@]}" <<'EOF'
import json, os, sys

root = sys.argv[1]
print("| target | files | lines | branches | corpus |")
print("| --- | --- | --- | --- | --- |")
for arg in sys.argv[2:]:
    target, path = arg.split("=", 1)
    files = json.load(open(path))["data"][0]["files"]
    lines = [sum(f["summary"]["lines"][k] for f in files) for k in ("covered", "count")]
    branches = [sum(f["summary"]["branches"][k] for f in files) for k in ("covered", "count")]
    names = ", ".join(os.path.relpath(f["filename"], root) for f in files)
    corpus = os.path.join(root, "fuzz", "corpus", target)
    count = len(os.listdir(corpus))
    size = sum(os.path.getsize(os.path.join(corpus, n)) for n in os.listdir(corpus))
    pct = lambda c, n: f"{100.0 * c / n:.1f}%" if n else "-"
    print(f"| {target} | {names} | {pct(*lines)} ({lines[0]}/{lines[1]}) "
          f"| {pct(*branches)} ({branches[0]}/{branches[1]}) | {count} files, {size / 1024:.0f} KiB |")
EOF
