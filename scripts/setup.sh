#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks (run as root), fetches PFFFT,
# then builds the release tree into build/.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PKGS="python3-dev python3-numpy python3-scipy python3-pytest python3-setuptools python3-venv
      cmake g++ make libgtest-dev libbenchmark-dev gemmi-dev libfec-dev openssl ca-certificates valgrind
      python3-matplotlib"
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
command -v npm >/dev/null 2>&1 || missing="$missing npm"
if [ -n "$missing" ]; then
    echo "setup: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends $missing
fi

"$ROOT/scripts/fetch_pffft.sh"

JOBS="$(nproc)"
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$ROOT/build" -j "$JOBS"
