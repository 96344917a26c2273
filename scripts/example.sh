#!/usr/bin/env bash
# Builds the package and runs the examples: an AGC levelling a burst, then a
# complete coded QPSK link whose pictures go to build/link_plots.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup.sh"
ORVANE_BUILD="$ROOT/build" /usr/bin/python3 "$ROOT/examples/agc_burst.py"
echo
ORVANE_BUILD="$ROOT/build" /usr/bin/python3 "$ROOT/examples/link.py" --plot "$ROOT/build/link_plots"
