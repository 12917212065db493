#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (real peers included) through ctest.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
# The kernel modules once more with CMake's default generator (Unix Makefiles), as a build
# without the presets makes them: there a parent make runs the module build without its job
# slots, and make's notice about that must not fail it. Only the driver targets are built. Then
# the camera side for its own 32-bit ARM and the Windows build of the library and the PC parts.
# On eight cores or more these builds run while the native tests do, at the lowest priority
# (nice 19): they take the cores the tests leave (the tests mostly wait on streams), and a test
# that wakes takes its core back at once. Not the idle class: a build step that runs a test
# program to list its tests has a time limit, and must not starve while a test computes. On
# fewer cores the tests that play a stream in real time have no core to spare (on two, the
# README's multicast example failed beside the build: its audio client lost its RTSP
# keep-alive reply), so the builds come after the tests.
cross_builds() {
  cmake -S . -B build/makefiles -G "Unix Makefiles" >/dev/null &&
    cmake --build build/makefiles --target drivers_modules -j "$(nproc)" &&
    cmake --preset armhf >/dev/null && cmake --build --preset armhf -j "$(nproc)" &&
    cmake --preset windows >/dev/null && cmake --build --preset windows -j "$(nproc)"
}
export -f cross_builds
cross_log=build/cross-builds.log
# On eight cores or more, other work takes the cores that waiting tests leave: the cross builds beside
# the native tests here, the Windows tests beside the ARM ones below.
beside=0
[ "$(nproc)" -lt 8 ] || beside=1
if [ "$beside" -eq 1 ]; then
  setsid nice -n 19 bash -c cross_builds >"$cross_log" 2>&1 &
  cross=$!
  trap 'kill -- -"$cross" 2>/dev/null' EXIT
  trap 'exit 130' INT TERM
fi
# One test at a time for every two cores: a test often runs a server, its peers and a viewer at
# once, and their timing checks need the cores. Two at least: most tests spend their time waiting
# on a stream, and one at a time would double a small machine's run. Arguments given to test.sh
# (-j too) come after.
jobs=$(($(nproc) / 2))
[ "$jobs" -ge 2 ] || jobs=2
ctest --preset default -j "$jobs" "$@"
if [ "$beside" -eq 1 ]; then
  cross_status=0
  wait "$cross" || cross_status=$?
  trap - EXIT
  cat "$cross_log"
  [ "$cross_status" -eq 0 ] || exit "$cross_status"
else
  cross_builds
fi
# The ARM tests run under qemu-user against the native peers above, the Windows tests under wine.
# Both wait on streams and locks far more than they compute, so on eight cores or more, with the
# right to make a network namespace (root), the Windows tests run beside the ARM ones, in a
# namespace of their own (its loopback up, with routes for the multicast groups), their output
# kept for after the ARM tests. Otherwise they run after them.
# The emulated programs keep real time only as well as the host lets them: on a shared machine a
# stretch of a few minutes can run them several times slower (seen: the ARM camera's sender
# missing frames, wine's tests at eight times their time), which says nothing of the code. So a
# test of theirs that fails runs once more, and fails the run if it fails again; its first
# output stays in the log, and the end of the run names it. The native tests get no second run.
again=(--repeat until-pass:2)
arm_log=build/armhf-tests.log
windows_log=build/windows-tests.log
second_runs() {
  # A second run's result line has no "n/total" in front.
  local names
  names=$(sed -nE 's/^ +Test +#[0-9]+: ([^ ]+) .* Passed .*/  \1/p' "$arm_log" "$windows_log" | sort -u)
  [ -z "$names" ] || printf 'Passed only on a second run:\n%s\n' "$names"
}
windows_tests() {
  ip link set lo up && ip route add 224.0.0.0/4 dev lo && ip -6 route add ff00::/8 dev lo table local &&
    ctest --preset windows -j "$jobs" "$@"
}
if [ "$beside" -eq 1 ] && unshare -n true 2>/dev/null; then
  export -f windows_tests
  export jobs
  setsid unshare -n bash -c 'windows_tests "$@"' windows_tests "${again[@]}" "$@" >"$windows_log" 2>&1 &
  windows=$!
  trap 'kill -- -"$windows" 2>/dev/null' INT TERM
  arm_status=0
  ctest --preset armhf -j "$jobs" "${again[@]}" "$@" 2>&1 | tee "$arm_log" || arm_status=$?
  windows_status=0
  wait "$windows" || windows_status=$?
  cat "$windows_log"
  if [ "$arm_status" -ne 0 ]; then
    # The Windows tests' output now stands below the ARM failures: say them again at the end.
    # ctest prints a failed test's output under its result line, up to the next test's start.
    echo "The ARM tests failed (above the Windows tests' output). Their failures again:"
    awk '/^ *([0-9]+\/[0-9]+ )?Test +#[0-9]+: / { on = /\*\*\*/ && !/\*\*\*Skipped/ }
         /^ +Start +[0-9]+: |^[0-9]+% tests passed|^The following tests did not run:/ { on = 0 }
         /^The following tests FAILED:/ { on = 1 } on' "$arm_log"
    exit "$arm_status"
  fi
  second_runs
  exit "$windows_status"
fi
ctest --preset armhf -j "$jobs" "${again[@]}" "$@" 2>&1 | tee "$arm_log"
ctest --preset windows -j "$jobs" "${again[@]}" "$@" 2>&1 | tee "$windows_log"
second_runs
