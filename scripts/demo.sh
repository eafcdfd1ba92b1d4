#!/usr/bin/env bash
# The one-command demo: builds norv-publish and the updater, publishes two releases of a small
# demo game, serves them with nginx over HTTPS/HTTP/2 on a free loopback port, and lets the updater
# bring a copy of version 1.0.0 up to 1.0.1 (then run once more: already up to date).
# Everything lands in one temporary folder, whose path is printed; nginx is stopped at the end,
# also after a failure. Needs root on a fresh Debian 12 (it installs its packages with apt-get).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=SCRIPTDIR/lib.sh
source "$ROOT/scripts/lib.sh"
PY=/usr/bin/python3
JOBS=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==> %s\n' "$*"; }
die() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# Runs a command with its output in $LOGS/<name>.log; on failure shows the end of the log.
logged() {
  local name=$1
  shift
  if ! "$@" >"$LOGS/$name.log" 2>&1; then
    tail -n 40 "$LOGS/$name.log" >&2 || true
    die "$name failed; full log: $LOGS/$name.log"
  fi
}

step "Installing dependencies"
bash "$ROOT/scripts/install-deps.sh"
nginx -V 2>&1 | grep -q -- --with-http_v2_module || die "this nginx has no HTTP/2 module"

DEMO=$(mktemp -d "${TMPDIR:-/tmp}/norv-demo.XXXXXX")
# nginx's workers run as an unprivileged user and must read the release folder.
chmod 755 "$DEMO"
LOGS=$DEMO/logs
NGINX_DIR=$DEMO/nginx
CERT_DIR=$DEMO/certs
WWW=$DEMO/www
mkdir -p "$LOGS" "$NGINX_DIR/tmp" "$CERT_DIR" "$WWW"
echo "Demo folder: $DEMO"

stop_nginx() {
  if [ -s "$NGINX_DIR/nginx.pid" ]; then
    local pid
    pid=$(cat "$NGINX_DIR/nginx.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$NGINX_DIR/nginx.pid"
  fi
}
finish() {
  local status=$?
  stop_nginx
  echo
  if [ $status -eq 0 ]; then
    echo "Demo finished. Everything it made is in $DEMO"
  else
    echo "Demo failed (status $status). Everything it made is in $DEMO (logs in $LOGS)"
  fi
}
trap finish EXIT

step "Building norv-publish"
logged configure-publisher cmake -S "$ROOT" -B "$DEMO/build-publisher" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNORV_BUILD_TESTS=OFF
logged build-publisher ninja -C "$DEMO/build-publisher" -j"$JOBS" norv-publish
PUBLISH=$DEMO/build-publisher/bin/norv-publish

step "Making the demo game: 1.0.0 and a changed copy 1.0.1"
"$PY" "$ROOT/scripts/demo/make_game.py" "$DEMO/game-1.0.0" "$DEMO/game-1.0.1"
echo "1.0.0: $(find "$DEMO/game-1.0.0" -type f | wc -l) files, $(du -sh "$DEMO/game-1.0.0" | cut -f1)"

step "Making the release key"
mkdir -m 700 "$DEMO/keys"
PUBKEY=$("$PUBLISH" keygen --out "$DEMO/keys/release.key")
echo "Public key: $PUBKEY"

step "Publishing 1.0.0 and 1.0.1"
"$PUBLISH" release --key "$DEMO/keys/release.key" --version 1.0.0 --from "$DEMO/game-1.0.0" --to "$WWW" \
  --app-id norv-demo
echo
"$PUBLISH" release --key "$DEMO/keys/release.key" --version 1.0.1 --from "$DEMO/game-1.0.1" --to "$WWW" \
  --app-id norv-demo
echo
"$PUBLISH" verify --pubkey "$PUBKEY" "$WWW"
chmod -R a+rX "$WWW"

step "Starting nginx (HTTPS, HTTP/2) on a free loopback port"
PORT=$(free_port)
cat >"$CERT_DIR/server.ext" <<EXT
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
EXT
logged ca-cert openssl req -x509 -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 -days 2 \
  -subj "/O=NORV demo/CN=NORV demo CA" -keyout "$CERT_DIR/ca.key" -out "$CERT_DIR/ca.pem" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
logged server-csr openssl req -new -nodes -newkey ec -pkeyopt ec_paramgen_curve:P-256 \
  -subj "/O=NORV demo/CN=127.0.0.1" -keyout "$CERT_DIR/server.key" -out "$CERT_DIR/server.csr"
logged server-cert openssl x509 -req -in "$CERT_DIR/server.csr" -CA "$CERT_DIR/ca.pem" -CAkey "$CERT_DIR/ca.key" \
  -CAcreateserial -days 2 -sha256 -extfile "$CERT_DIR/server.ext" -out "$CERT_DIR/server.pem"
sed -e "s|@PORT@|$PORT|g" -e "s|@NGINX_DIR@|$NGINX_DIR|g" -e "s|@CERT_DIR@|$CERT_DIR|g" -e "s|@WWW_DIR@|$WWW|g" \
  "$ROOT/scripts/demo/nginx.conf.in" >"$NGINX_DIR/nginx.conf"
logged nginx-test nginx -t -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log"
logged nginx-start nginx -p "$NGINX_DIR" -c "$NGINX_DIR/nginx.conf" -e "$NGINX_DIR/error.log"
BASE_URL=https://127.0.0.1:$PORT/client
for _ in $(seq 100); do
  curl -s -o /dev/null --cacert "$CERT_DIR/ca.pem" "$BASE_URL/index.json" && break
  sleep 0.1
done
curl -sS -o /dev/null --cacert "$CERT_DIR/ca.pem" --http2 -w 'index.json: HTTP/%{http_version} %{http_code}\n' \
  "$BASE_URL/index.json"
echo "Serving $WWW at $BASE_URL"

step "Building the updater for $BASE_URL"
logged configure-updater cmake -S "$ROOT" -B "$DEMO/build-updater" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DNORV_BUILD_TESTS=OFF -DNORV_BUILD_PUBLISHER=OFF -DNORV_BASE_URL="$BASE_URL" -DNORV_PUBKEY="$PUBKEY" \
  -DNORV_DISPLAY_HOST="127.0.0.1:$PORT (demo)"
logged build-updater ninja -C "$DEMO/build-updater" -j"$JOBS" norv-updater

step "Updating a copy of the 1.0.0 game folder"
GAME=$DEMO/player-game
cp -a "$DEMO/game-1.0.0" "$GAME"
cp "$DEMO/build-updater/bin/norv-updater" "$GAME/"
mkdir -p "$DEMO/tmp"
run_updater() {
  (cd "$GAME" && SSL_CERT_FILE="$CERT_DIR/ca.pem" TMPDIR="$DEMO/tmp" ./norv-updater </dev/null)
}
set +e
run_updater | tee "$LOGS/update-1.log"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || die "the updater failed (exit status $status)"

# Every file of 1.0.1 must now be byte-identical; the file 1.0.1 dropped stays as it was.
(cd "$DEMO/game-1.0.1" && find . -type f) | while read -r f; do
  cmp -s "$DEMO/game-1.0.1/$f" "$GAME/$f" || die "$f differs from release 1.0.1"
done
echo
echo "Checked: every file of 1.0.1 in $GAME is byte-identical to the release."

step "Running the updater once more"
set +e
run_updater | tee "$LOGS/update-2.log"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 0 ] || die "the second run failed (exit status $status)"
grep -qx "Already up to date (game data)." "$LOGS/update-2.log" || die "the second run did not find the game up to date"
