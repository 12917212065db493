#!/usr/bin/env bash
# Tests beside a running camera: a camera staged and started as ./run.sh does it (conf/server.conf:
# RTSP 127.0.0.1:8554, HTTP 8080, the status socket /tmp/server_ipc_sockd_msg) runs while ctest
# runs the named tests of the build as ./test.sh runs them. They pass, and the camera still
# serves and still answers app:status on its socket afterwards. All of it runs in a network
# namespace and a /tmp of its own, so that a camera really running on this machine is not touched.
#   beside_camera.sh <source dir> <build dir> <ctest name regex>
set -euo pipefail
src=$1 build=$2 regex=$3
if [ "${QC_BESIDE_CAMERA_INSIDE:-}" != 1 ]; then
  QC_BESIDE_CAMERA_INSIDE=1 exec unshare --net -- "$build/own_tmp" "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d /tmp/qc_camera.XXXXXX)
camera=""
cleanup() {
  [ -z "$camera" ] || kill "$camera" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The stage as run.sh makes it: the program, its configuration, codec files, frames-per-packet files.
mkdir -p "$work/app/bin"
cp "$build/server/server" "$work/app/bin/"
cp -r "$src/conf" "$work/conf"
chmod 600 "$work/conf/server.conf"
cp "$src"/conf/fnum/fnum_*.txt "$work/app/bin/"
(cd "$work/app/bin" && exec ./server -f ../../conf/server.conf -af 4) >"$work/camera.out" 2>&1 &
camera=$!

# Waits (bounded: 30 s) until the camera's output holds the text from byte $2 on.
wait_camera() {
  for _ in $(seq 300); do
    tail -c +"$(($2 + 1))" "$work/camera.out" | grep -qF -- "$1" && return 0
    kill -0 "$camera" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
# The camera answers app:status on its socket with its counters.
status_answered() {
  local from
  from=$(stat -c %s "$work/camera.out")
  python3 -c 'import socket; s = socket.socket(socket.AF_UNIX); s.connect("/tmp/server_ipc_sockd_msg"); s.sendall(b"app:status")' &&
    wait_camera "### Enc Close   count" "$from"
}
wait_camera "#### [Server RTSPD Start!!!]" 0 || { echo "FAIL: the camera did not start:" >&2; cat "$work/camera.out" >&2; exit 1; }
status_answered || { echo "FAIL: the camera does not answer on its status socket" >&2; exit 1; }

# The tests' own records go to a folder of this namespace, not over those of the ctest run
# that runs this script.
mkdir -p "$build/Testing"
mount -t tmpfs beside_camera "$build/Testing"
fail=0
ctest --test-dir "$build" -R "$regex" --output-on-failure || fail=1
kill -0 "$camera" 2>/dev/null || { echo "FAIL: the camera ended:" >&2; cat "$work/camera.out" >&2; exit 1; }
(exec 3<>/dev/tcp/127.0.0.1/8554) || { echo "FAIL: the camera's RTSP port does not answer" >&2; fail=1; }
status_answered || { echo "FAIL: the camera lost its status socket to the tests" >&2; fail=1; }
exit $fail
