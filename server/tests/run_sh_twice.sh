#!/usr/bin/env bash
# ./run.sh while the camera it started still runs: the second one refuses, says why, and leaves
# the stage as the running camera has it; once that camera ends, ./run.sh stages and starts again.
# Runs on a copy of the tree whose install and build steps do nothing and whose `server` is a
# stand-in that only waits, so that nothing listens on the camera's ports.
#   run_sh_twice.sh <source dir> <build dir>
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/qc_run_sh.XXXXXX")
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

tree=$work/tree
mkdir -p "$tree/scripts" "$tree/build/default/server" "$work/bin"
cp "$src/run.sh" "$tree/"
for e in "$src"/*; do
  case ${e##*/} in run.sh | scripts | build | stage) ;; *) ln -s "$e" "$tree/" ;; esac
done
for e in "$src"/scripts/*; do ln -s "$e" "$tree/scripts/"; done
for e in "$build"/*; do [ "${e##*/}" = server ] || ln -s "$e" "$tree/build/default/"; done
rm "$tree/scripts/deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/deps.sh"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\necho "stand-in camera serving"\nexec sleep 120\n' >"$tree/build/default/server/server"
chmod +x "$tree/scripts/deps.sh" "$work/bin/cmake" "$tree/build/default/server/server"
export PATH="$work/bin:$PATH"

# Starts run.sh in the background (its process becomes the stand-in camera); waits (bounded:
# 60 s) until the camera serves.
start_camera() {
  "$tree/run.sh" >"$work/$1.out" 2>&1 &
  pids+=($!)
  camera=$!
  for _ in $(seq 600); do
    grep -q "stand-in camera serving" "$work/$1.out" && return 0
    kill -0 "$camera" 2>/dev/null || break
    sleep 0.1
  done
  echo "FAIL: run.sh did not start the camera:" >&2
  cat "$work/$1.out" >&2
  exit 1
}

start_camera first
touch "$tree/stage/app/bin/in_use"
rc=0
timeout 60 "$tree/run.sh" >"$work/second.out" 2>&1 || rc=$?
fail=0
[ "$rc" -eq 1 ] || { echo "FAIL: the second run.sh ended with $rc, not 1" >&2; fail=1; }
grep -q "is running" "$work/second.out" || { echo "FAIL: the second run.sh did not say that the camera runs" >&2; fail=1; }
[ -e "$tree/stage/app/bin/in_use" ] || { echo "FAIL: the second run.sh removed the running camera's stage" >&2; fail=1; }
cat "$work/second.out"

kill "$camera"
wait "$camera" 2>/dev/null || true
start_camera third
exit $fail
