#!/usr/bin/env bash
# Fetches PFFFT's C sources (src/pffft.c, src/pffft.h) from the npm package
# @echogarden/pffft-wasm, verifies the tarball against its published sha512
# integrity value, and places them in third_party/pffft (git-ignored).
# Idempotent: does nothing when both files are already there.
set -euo pipefail

PKG="@echogarden/pffft-wasm@0.4.2"
INTEGRITY="sha512-x3rzhVGY01tEAFt+a+D9T/jP8wx5r/XS5hesMFCJz7ujMXg4LO2+94ip1NhzVKPrrsp/oT7UCJjthg5Nz2kYOQ=="

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEST="${1:-${ROOT}/third_party/pffft}"

if [[ -s "${DEST}/pffft.c" && -s "${DEST}/pffft.h" ]]; then
    echo "pffft: already present in ${DEST}"
    exit 0
fi

TMP="$(mktemp -d)"
trap 'rm -rf "${TMP}"' EXIT

(cd "${TMP}" && npm pack --silent "${PKG}" >/dev/null)
shopt -s nullglob
tgz=("${TMP}"/*.tgz)
if [[ ${#tgz[@]} -ne 1 ]]; then
    echo "pffft: npm pack did not produce exactly one tarball" >&2
    exit 1
fi

actual="sha512-$(openssl dgst -sha512 -binary "${tgz[0]}" | base64 -w0)"
if [[ "${actual}" != "${INTEGRITY}" ]]; then
    echo "pffft: integrity mismatch for ${PKG}" >&2
    echo "  expected ${INTEGRITY}" >&2
    echo "  got      ${actual}" >&2
    exit 1
fi

mkdir -p "${TMP}/x"
tar -xzf "${tgz[0]}" -C "${TMP}/x" package/src/pffft.c package/src/pffft.h
mkdir -p "${DEST}"
# Write under temporary names and rename, so an interrupted run never leaves
# a half-written pair that the next run would take as complete.
cp "${TMP}/x/package/src/pffft.h" "${DEST}/pffft.h.tmp"
cp "${TMP}/x/package/src/pffft.c" "${DEST}/pffft.c.tmp"
mv "${DEST}/pffft.h.tmp" "${DEST}/pffft.h"
mv "${DEST}/pffft.c.tmp" "${DEST}/pffft.c"
echo "pffft: ${PKG} verified and installed in ${DEST}"
