#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (real peers included) through ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# One test at a time for every two cores: a test often runs a server, its peers and a viewer at
# once, and their timing checks need the cores. Arguments given to test.sh (-j too) come after.
jobs=$(($(nproc) / 2))
[ "$jobs" -ge 1 ] || jobs=1
ctest --preset default -j "$jobs" "$@"
# The Windows build of the library and the PC parts, tested under wine.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows -j "$jobs" "$@"
