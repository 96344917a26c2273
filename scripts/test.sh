#!/usr/bin/env bash
# Builds everything and runs every test: the release build, then the same
# tree under AddressSanitizer + UndefinedBehaviorSanitizer, then a leak check.
# Independent steps overlap: the sanitizer tree builds while the release
# tests run, and the leak check (on the release tree) runs beside the
# sanitizer tests; each reports in full and any failure fails the whole.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY=/usr/bin/python3
JOBS="$(nproc)"

"$ROOT/scripts/setup.sh"
cd "$ROOT"
LOGS="$(mktemp -d)"
trap 'rm -rf "$LOGS"' EXIT

(cmake -S "$ROOT" -B "$ROOT/build-asan" -DCMAKE_BUILD_TYPE=Release -DOV_SANITIZE=ON >/dev/null &&
 cmake --build "$ROOT/build-asan" -j "$JOBS") >"$LOGS/asan_build" 2>&1 &
asan_build=$!

echo "== tests (release build)"
rel=0
ORVANE_BUILD="$ROOT/build" "$PY" -m pytest -q -p no:cacheprovider tests || rel=$?

echo "== build (address + undefined sanitizers)"
build=0
wait "$asan_build" || build=$?
tail -n 3 "$LOGS/asan_build"
if [ "$build" -ne 0 ]; then
    cat "$LOGS/asan_build"
    exit "$build"
fi

ORVANE_BUILD="$ROOT/build" "$PY" "$ROOT/tests/leak_check.py" >"$LOGS/leak" 2>&1 &
leak_pid=$!

echo "== tests (address + undefined sanitizers)"
asan=0
ORVANE_BUILD="$ROOT/build-asan" ORVANE_SANITIZED=1 \
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$PY" -m pytest -q -p no:cacheprovider tests || asan=$?

echo "== leak check (valgrind)"
leak=0
wait "$leak_pid" || leak=$?
cat "$LOGS/leak"

[ "$rel" -eq 0 ] && [ "$asan" -eq 0 ] && [ "$leak" -eq 0 ]
