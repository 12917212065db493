#!/usr/bin/env bash
# The engine's Windows build under wine, played by Linux clients: ffmpeg over UDP, TCP and the
# HTTP tunnel (2 s each), GStreamer's rtspsrc over TCP and the tunnel (up to 6 s each), of the 1 kHz
# tone; each must bring at least 1.5 s home.
#   win_engine_peers.sh <wine-run> <wine prefix> <win_engine_host.exe>
set -euo pipefail
wine_run=$1 prefix=$2 host_exe=$3
dir=$(mktemp -d)
host_pid=""
cleanup() {
  touch "$dir/stop"
  if [ -n "$host_pid" ]; then
    # The host polls for the stop file; bounded wait, then it is killed.
    for _ in $(seq 100); do kill -0 "$host_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$dir"
}
trap cleanup EXIT

"$wine_run" "$prefix" "$host_exe" "Z:$dir/ports" "Z:$dir/stop" >"$dir/host.log" 2>&1 &
host_pid=$!
for _ in $(seq 300); do [ -s "$dir/ports" ] && break; sleep 0.1; done
[ -s "$dir/ports" ] || { echo "the host did not start"; cat "$dir/host.log"; exit 1; }
read -r rtsp http <"$dir/ports"

fail=0
# At least 1.5 s of 8 kHz 16-bit mono in a WAV file.
check() {
  local name=$1 wav=$2 size
  size=$(stat -c %s "$wav" 2>/dev/null || echo 0)
  if [ "$size" -ge 24000 ]; then
    echo "$name: ok ($size bytes)"
  else
    echo "$name: FAILED ($size bytes)"; cat "$dir/$name.log"; fail=1
  fi
}
for t in udp tcp http; do
  port=$rtsp; [ "$t" = http ] && port=$http
  timeout 20 ffmpeg -nostdin -hide_banner -loglevel warning -y -rtsp_transport "$t" -i "rtsp://127.0.0.1:$port/tone" \
    -t 2 -ac 1 -ar 8000 -c:a pcm_s16le "$dir/ffmpeg_$t.wav" 2>"$dir/ffmpeg_$t.log" || true
  check "ffmpeg_$t" "$dir/ffmpeg_$t.wav"
done
for t in tcp http; do
  url="rtsp://127.0.0.1:$rtsp/tone"; proto="protocols=tcp"
  [ "$t" = http ] && url="rtsph://127.0.0.1:$http/tone" && proto=""
  timeout -s INT 6 gst-launch-1.0 -q -e rtspsrc location="$url" $proto latency=100 ! rtppcmudepay ! mulawdec ! \
    audioconvert ! audioresample ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! wavenc ! \
    filesink location="$dir/gst_$t.wav" 2>"$dir/gst_$t.log" || true
  check "gst_$t" "$dir/gst_$t.wav"
done
touch "$dir/stop"
wait "$host_pid" || { echo "host failed"; fail=1; }
host_pid=""
cat "$dir/host.log"
exit "$fail"
