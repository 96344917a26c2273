#!/usr/bin/env bash
# Builds everything and runs every test: the release build, then the same
# tree under AddressSanitizer + UndefinedBehaviorSanitizer, then a leak check.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY=/usr/bin/python3
JOBS="$(nproc)"

"$ROOT/scripts/setup.sh"
cd "$ROOT"

echo "== tests (release build)"
ORVANE_BUILD="$ROOT/build" "$PY" -m pytest -q -p no:cacheprovider tests

echo "== tests (address + undefined sanitizers)"
cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Release -DOV_SANITIZE=ON >/dev/null
cmake --build "$ROOT/build-asan" -j "$JOBS"
ORVANE_BUILD="$ROOT/build-asan" ORVANE_SANITIZED=1 \
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$PY" -m pytest -q -p no:cacheprovider tests

echo "== leak check (valgrind)"
ORVANE_BUILD="$ROOT/build" "$PY" "$ROOT/tests/leak_check.py"
