#!/usr/bin/env bash
# Builds the package and runs the example of what exists.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
ORVANE_BUILD="$ROOT/build" /usr/bin/python3 "$ROOT/examples/agc_burst.py"
