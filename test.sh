#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (real peers included) through ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
ctest --preset default "$@"
# The camera side for its own 32-bit ARM, tested under qemu-user against the native peers above.
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$(nproc)"
ctest --preset armhf "$@"
# The Windows build of the library and the PC parts, tested under wine.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows "$@"
