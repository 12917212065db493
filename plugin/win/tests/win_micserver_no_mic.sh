#!/usr/bin/env bash
# win_micserver on a machine without a capture device (wine with its audio drivers switched
# off): it names the missing device before "serving", and a SETUP's send loop says that its
# session sends no audio. Then "stop" through the pipe ends it.
#   win_micserver_no_mic.sh <wine-run> <prefix> <win_micserver.exe>
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/qc_win_nomic.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    "$wine_run" "$prefix" "$exe" --stop >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { echo "Z:${1//\//\\}"; }
log() { tr -d '\r' <"$work/server.log" 2>/dev/null; }   # written in text mode: CR LF

read -r rtsp http ubase < <(python3 - <<'EOF'
import socket, random
def tcp():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
print(tcp(), tcp(), random.randrange(20000, 29000, 2))
EOF
)
cat >"$work/server.params" <<EOF
caSdpSessionName=mic
caSdpUserName=dev
caSdpEmailAddress=a@b.invalid
caMulticastAddress4=239.215.0.9
caMulticastAddress6=ff15::215:9
iUnicastPortMin=$ubase
iUnicastPortMax=$((ubase + 63))
iMulticastPortMin=$((ubase + 100))
iMulticastPortMax=$((ubase + 119))
iTtl=1
iSessionTimeout=60
caRtspServerPort=$rtsp
caHttpServerPort=$http
iRtspSessionMax=4
iMessageBoxLevel=1
EOF
WINEDLLOVERRIDES="winepulse.drv,winealsa.drv,wineoss.drv=d" \
  "$wine_run" "$prefix" "$exe" -p "$(winpath "$work/server.params")" -o "$(winpath "$work/server.log")" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  log | grep " serving$\| ended$" >/dev/null && break
  sleep 0.1
done
fail() { echo "$1"; log; cat "$work/server.out"; exit 1; } >&2
log | grep " serving$" >/dev/null || fail "the server did not serve"
# The notice comes before "serving".
log | sed '/ serving$/,$d' | grep "no capture device: the microphone cannot be opened" >/dev/null ||
  fail "no line names the missing capture device before serving"
# A player's SETUP and PLAY: the send loop says why its session stays silent.
timeout 5 ffmpeg -nostdin -v error -rtsp_transport tcp -i "rtsp://127.0.0.1:$rtsp/unicast/ulaw" -t 1 -f null - \
  >"$work/ffmpeg.log" 2>&1 || true
for _ in $(seq 100); do
  [ "$(log | grep -c "no capture device")" -ge 2 ] && break
  sleep 0.1
done
log | grep "no capture device" | sed -n 2p | grep "this session sends no audio" >/dev/null ||
  fail "the SETUP's send loop did not say that it sends no audio"
"$wine_run" "$prefix" "$exe" --stop
for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
wait "$server_pid"
server_pid=""
echo "named the missing capture device"
