#!/usr/bin/env bash
# Benchmarks the updater against peer tools (see bench/README.md) and prints the figures.
#
#   bash bench/run.sh [--size-mib N] [--big-mib N] [--chunk-kib N] [--repeat N] [--big-repeat N]
#                     [--settle-s S] [--keep]
#   bash bench/run.sh reuse [--files N] [--size-mib N] [--changed N] [--edits small|replace] [--repeat N]
#   bash bench/run.sh many [--files N] [--folders N] [--repeat N]
#   bash bench/run.sh push [--files N] [--size-mib N] [--changed N] [--repeat N]
#   bash bench/run.sh chunking [--size-mib N] [--chunk-sizes A,B,...] [--default-chunk-size S]
#   bash bench/run.sh line [--repeat N]
#
# Builds the updater (Release) in BUILD_DIR (default build-bench) for https://127.0.0.1:<port>/client
# with the bench's own key, then runs bench/bench.py (or, for "reuse", "many", "push", "chunking"
# and "line", bench/releases.py on releases made by norv-publish), which serves the releases with
# nginx on that loopback port and stops it at the end. Needs root on Debian 12; installs missing
# packages.
# Exit status 0 unless something broke; a missed target is reported, not failed.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/../scripts/lib.sh
source "$ROOT/scripts/lib.sh"
BUILD=${BUILD_DIR:-$ROOT/build-bench}
WORK=${BENCH_WORK:-$BUILD/work}
PY=/usr/bin/python3
JOBS=$(nproc 2>/dev/null || echo 2)

for arg in "$@"; do
  case $arg in
    # The comment block at the top, however long it grows.
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "${BASH_SOURCE[0]}"; exit 0 ;;
  esac
done

die() { printf 'bench: %s\n' "$*" >&2; exit 1; }

# Build tools and the peers (nginx, curl, openssl, GNU time for the memory figure): the project's installer.
bash "$ROOT/scripts/install-deps.sh" >/dev/null
nginx -V 2>&1 | grep -q -- --with-http_v2_module || die "this nginx has no HTTP/2 module"
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (package time)"

mkdir -p "$BUILD"
LOG=$BUILD/bench-build.log

# The signing key stays in the build folder, so the updater built with it keeps matching.
PUBKEY=$("$PY" "$ROOT/tests/support/make_test_key.py" "$BUILD/bench-key.pem")

# The port is built into the updater: keep the last one while it is free, so nothing is rebuilt.
PORT=""
if [ -s "$BUILD/bench-port" ] && port_is_free "$(cat "$BUILD/bench-port")"; then
  PORT=$(cat "$BUILD/bench-port")
fi
if [ -z "$PORT" ]; then
  PORT=$(free_port)
fi
echo "$PORT" >"$BUILD/bench-port"

SCENARIO=main
case "${1:-}" in
  reuse | many | push | chunking | line)
    SCENARIO=$1
    shift
    ;;
esac

# build <dir> <targets> [cmake options...]
build() {
  local dir=$1 targets=$2
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DNORV_BUILD_TESTS=OFF \
    -DNORV_BASE_URL="https://127.0.0.1:$PORT/client" -DNORV_PUBKEY="$PUBKEY" \
    -DNORV_DISPLAY_HOST="127.0.0.1:$PORT (bench)" "$@" &&
    ninja -C "$dir" -j"$JOBS" $targets
}

echo "Building the updater (Release) for https://127.0.0.1:$PORT/client in $BUILD ..."
if [ "$SCENARIO" = main ]; then
  build "$BUILD" norv-updater -DNORV_BUILD_PUBLISHER=OFF >"$LOG" 2>&1 || {
    tail -n 40 "$LOG" >&2
    die "building the updater failed; full log: $LOG"
  }
  exec "$PY" "$ROOT/bench/bench.py" --updater "$BUILD/bin/norv-updater" --key "$BUILD/bench-key.pem" \
    --port "$PORT" --work "$WORK" "$@"
fi

# The release benchmarks also need the publisher, an updater that never takes chunks from the
# player's files (to compare with), and the single-core floors.
{
  build "$BUILD" "norv-updater norv-publish" -DNORV_BUILD_PUBLISHER=ON &&
    build "$BUILD-noreuse" norv-updater -DNORV_BUILD_PUBLISHER=OFF -DNORV_REUSE_LOCAL_CHUNKS=OFF &&
    g++ -std=c++20 -O2 -o "$BUILD/bench-floors" "$ROOT/bench/floors.cc" -lcrypto
} >"$LOG" 2>&1 || {
  tail -n 40 "$LOG" >&2
  die "building failed; full log: $LOG"
}
exec "$PY" "$ROOT/bench/releases.py" "$SCENARIO" --updater "$BUILD/bin/norv-updater" \
  --updater-noreuse "$BUILD-noreuse/bin/norv-updater" --publisher "$BUILD/bin/norv-publish" \
  --floors "$BUILD/bench-floors" --key "$BUILD/bench-key.pem" --pubkey "$PUBKEY" --port "$PORT" \
  --work "$WORK-$SCENARIO" "$@"
