#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (real peers included) through ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# One test at a time for every two cores: a test often runs a server, its peers and a viewer at
# once, and their timing checks need the cores. Two at least: most tests spend their time waiting
# on a stream, and one at a time would double a small machine's run. Arguments given to test.sh
# (-j too) come after.
jobs=$(($(nproc) / 2))
[ "$jobs" -ge 2 ] || jobs=2
ctest --preset default -j "$jobs" "$@"
# The kernel modules once more with CMake's default generator (Unix Makefiles), as a build
# without the presets makes them: there a parent make runs the module build without its job
# slots, and make's notice about that must not fail it. Only the driver targets are built.
cmake -S . -B build/makefiles -G "Unix Makefiles" >/dev/null
cmake --build build/makefiles --target drivers_modules -j "$(nproc)"
# The camera side for its own 32-bit ARM, tested under qemu-user against the native peers above.
cmake --preset armhf >/dev/null
cmake --build --preset armhf -j "$(nproc)"
ctest --preset armhf -j "$jobs" "$@"
# The Windows build of the library and the PC parts, tested under wine.
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)"
ctest --preset windows -j "$jobs" "$@"
