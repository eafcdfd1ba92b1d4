#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need. Safe to run again.
set -euo pipefail
# shellcheck source=SCRIPTDIR/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

packages=(
  build-essential cmake ninja-build pkg-config git
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev
  googletest libgtest-dev libgmock-dev
  python3 python3-pytest python3-h2 python3-cryptography
  unicode-data
  clang libclang-rt-14-dev
  nginx-light openssl curl time casync
  ceph-mon ceph-osd radosgw python3-boto3
)

if [ -z "$(missing_packages "${packages[@]}")" ]; then
  echo "install-deps: all packages present"
  exit 0
fi
require_packages "${packages[@]}"
