#!/usr/bin/env bash
# A one-node Ceph cluster with its S3 gateway (radosgw) on loopback, for the tests and the bench.
#
#   bash scripts/s3-gateway.sh start DIR   brings it up in DIR (emptied first) and writes DIR/env:
#                                          AWS_ENDPOINT_URL, AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY
#                                          and AWS_REGION of a user made for the run (random keys)
#   bash scripts/s3-gateway.sh stop DIR    stops its daemons by their process ids
#
# One monitor, one OSD on a sparse 10 GiB file (BlueStore), pools of size 1, no manager; the gateway
# listens on a free port of 127.0.0.1. About 30 s from nothing to a bucket that takes a PUT, and
# about 200 MB of memory. Installs ceph-mon, ceph-osd and radosgw when they are missing.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

usage() { sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[[ $# -eq 2 ]] || usage
command=$1
dir=$(realpath -m "$2")

stop() {
  local pidfile pid
  for pidfile in "$dir"/run/*.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null || true
  done
  for pidfile in "$dir"/run/*.pid; do
    [[ -f $pidfile ]] || continue
    pid=$(cat "$pidfile")
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$pidfile"
  done
}

random_text() {  # N characters of [A-Za-z0-9]
  /usr/bin/python3 -c "import secrets, string, sys
print(''.join(secrets.choice(string.ascii_letters + string.digits) for _ in range(int(sys.argv[1]))))" "$1"
}

start() {
  require_packages ceph-mon ceph-osd radosgw >/dev/null
  [[ -d $dir ]] && stop
  rm -rf "$dir"
  mkdir -p "$dir"/{run,log,mon,osd,rgw}
  local mon_port rgw_port fsid conf=$dir/ceph.conf
  mon_port=$(free_port)
  rgw_port=$(free_port)
  while [[ $rgw_port == "$mon_port" ]]; do rgw_port=$(free_port); done
  fsid=$(cat /proc/sys/kernel/random/uuid)
  cat >"$conf" <<CONF
[global]
fsid = $fsid
mon host = v2:127.0.0.1:$mon_port
mon initial members = a
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
auth allow insecure global id reclaim = false
keyring = $dir/keyring
run dir = $dir/run
admin socket = $dir/run/\$name.asok
log file = $dir/log/\$name.log
pid file = $dir/run/\$name.pid
ms bind ipv6 = false
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon warn on pool no redundancy = false
# A nearly full disk must not stop the monitor: it compares the whole percent of free space, which
# is 0 below 1 % (2.4 GiB of a 250 GiB disk), with these, so only a negative value turns it off.
# The tests store a few megabytes; the OSD's limits below apply to its own sparse file.
mon data avail warn = -1
mon data avail crit = -1
mon osd nearfull ratio = 0.97
mon osd backfillfull ratio = 0.98
mon osd full ratio = 0.99
[mon.a]
mon data = $dir/mon
[osd.0]
osd data = $dir/osd
keyring = $dir/osd/keyring
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 10737418240
osd memory target = 268435456
bluestore cache autotune = false
bluestore cache size = 67108864
[client.rgw.a]
keyring = $dir/rgw.keyring
rgw data = $dir/rgw
rgw frontends = beast endpoint=127.0.0.1:$rgw_port
CONF
  ceph-authtool --create-keyring "$dir/keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
  ceph-authtool "$dir/keyring" --gen-key -n client.admin --cap mon 'allow *' --cap osd 'allow *' \
    --cap mgr 'allow *' >/dev/null
  monmaptool --create --addv a "[v2:127.0.0.1:$mon_port]" --fsid "$fsid" "$dir/monmap" >/dev/null
  ceph-mon --mkfs -i a --monmap "$dir/monmap" -c "$conf" --keyring "$dir/keyring"
  ceph-mon -i a -c "$conf"
  local ceph=(ceph -c "$conf" --connect-timeout 30)
  "${ceph[@]}" osd create >/dev/null
  ceph-osd -i 0 -c "$conf" --mkfs --mkkey --no-mon-config >"$dir/log/osd-mkfs.log" 2>&1
  "${ceph[@]}" auth add osd.0 osd 'allow *' mon 'allow profile osd' -i "$dir/osd/keyring" >/dev/null 2>&1
  "${ceph[@]}" osd crush add osd.0 1.0 root=default host=localhost >/dev/null 2>&1
  ceph-osd -i 0 -c "$conf" 2>>"$dir/log/osd-start.log"
  "${ceph[@]}" auth get-or-create client.rgw.a mon 'allow rw' osd 'allow rwx' -o "$dir/rgw.keyring" 2>/dev/null
  radosgw -c "$conf" -n client.rgw.a

  local access secret
  access=NORV$(random_text 16)
  secret=$(random_text 40)
  local endpoint=http://127.0.0.1:$rgw_port
  # The gateway makes its pools on its first requests: wait until a user can be made and a
  # bucket takes a PUT.
  local deadline=$((SECONDS + 120))
  until radosgw-admin -c "$conf" -n client.admin user create --uid=norv-test --display-name="norv tests" \
    --access-key="$access" --secret-key="$secret" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "s3-gateway: the gateway did not come up (logs in $dir/log)" >&2; exit 1; }
    sleep 1
  done
  (umask 077; cat >"$dir/env" <<ENV
AWS_ENDPOINT_URL=$endpoint
AWS_ACCESS_KEY_ID=$access
AWS_SECRET_ACCESS_KEY=$secret
AWS_REGION=us-east-1
ENV
  )
  until AWS_ENDPOINT_URL=$endpoint AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret /usr/bin/python3 -c '
import os, boto3
s3 = boto3.client("s3", endpoint_url=os.environ["AWS_ENDPOINT_URL"], region_name="us-east-1")
s3.create_bucket(Bucket="norv-probe")
s3.put_object(Bucket="norv-probe", Key="probe", Body=b"ok")
s3.delete_object(Bucket="norv-probe", Key="probe")
s3.delete_bucket(Bucket="norv-probe")' >/dev/null 2>&1; do
    ((SECONDS < deadline)) || { echo "s3-gateway: no bucket takes a PUT (logs in $dir/log)" >&2; exit 1; }
    sleep 1
  done
  echo "s3-gateway: $endpoint (credentials in $dir/env)"
}

case $command in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
