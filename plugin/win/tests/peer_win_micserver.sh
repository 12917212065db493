#!/usr/bin/env bash
# The control's audio server under wine with an authentication file (mode 0), its microphone
# the PulseAudio tone of the audio fixture, played by Linux peers: FFmpeg and GStreamer over UDP, TCP and the HTTP tunnel, and the
# camera's audio client over each of its three kinds; every codec family among them. Then a
# "stop" written into the pipe by another wine process ends the server.
#   peer_win_micserver.sh <wine-run> <prefix> <win_micserver.exe> <client> <source dir>
set -euo pipefail
wine_run=$1 prefix=$2 exe=$3 client=$4 src=$5
# Without the default preset's build there is no Linux client: skipped (ctest's SKIP_RETURN_CODE).
[ -x "$client" ] || { echo "skipped: the Linux client is not built: $client (build the default preset first)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/qc_win_mic.XXXXXX")
server_pid=""
peers=()
cleanup() {
  for p in "${peers[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    "$wine_run" "$prefix" "$exe" --stop >/dev/null 2>&1 || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
winpath() { echo "Z:${1//\//\\}"; }

# Free ports: TCP for RTSP and HTTP, an even UDP base for the server's RTP ports and the client's.
read -r rtsp http ubase cport < <(python3 - <<'EOF'
import socket, random
def tcp():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
def udp_block(n):
    for _ in range(500):
        b = random.randrange(20000, 29000, 2)
        socks = []
        try:
            for p in range(b, b + n):
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); socks.append(u); u.bind(("0.0.0.0", p))
            return b
        except OSError:
            pass
        finally:
            for u in socks: u.close()
    return 0
print(tcp(), tcp(), udp_block(64), udp_block(2))
EOF
)
# An authentication file with mode 0: the server listens on every address, no login.
printf 'RTSP_AUTH_MODE=0\n' >"$work/auth.conf"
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
iRtspSessionMax=16
iMessageBoxLevel=1
caConfFile=$(winpath "$work/auth.conf")
EOF
"$wine_run" "$prefix" "$exe" -p "$(winpath "$work/server.params")" -o "$(winpath "$work/server.log")" \
  >"$work/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  grep -q "serving\|ended" "$work/server.log" 2>/dev/null && break
  sleep 0.1
done
grep -q serving "$work/server.log" || { echo "server did not serve:"; cat "$work/server.log" "$work/server.out"; exit 1; } >&2

# The client's tree: the program, its configuration (owner-only) and the decoder files.
mkdir -p "$work/cl/app/bin" "$work/cl/conf/codec"
cp "$client" "$work/cl/app/bin/client"
cp "$src"/conf/codec/*d.par "$work/cl/conf/codec/"
echo "RTP_PORT=$cport" >"$work/cl/conf/client.conf"
chmod 600 "$work/cl/conf/client.conf"

secs=4
run_ffmpeg() {   # name transport codec rate
  ffmpeg -nostdin -v warning -rtsp_transport "$2" -i "rtsp://127.0.0.1:$([ "$2" = http ] && echo "$http" || echo "$rtsp")/unicast/$3" \
    -t $secs -ac 1 -ar "$4" -f s16le -y "$work/$1.raw" >"$work/$1.log" 2>&1 &
  peers+=($!)
}
run_gst() {   # name transport codec rate depay-and-decoder
  local loc="rtsp://127.0.0.1:$rtsp/unicast/$3" prot="protocols=$2"
  [ "$2" = http ] && { loc="rtsph://127.0.0.1:$http/unicast/$3"; prot=""; }
  timeout -s INT $((secs + 3)) gst-launch-1.0 -e rtspsrc location="$loc" $prot ! $5 ! audioconvert ! audioresample ! \
    "audio/x-raw,format=S16LE,channels=1,rate=$4" ! filesink location="$work/$1.raw" >"$work/$1.log" 2>&1 &
  peers+=($!)
}
run_client() {   # name kind(1 udp, 2 tcp, 3 http) codec decoder-file [options]
  local url="rtsp://127.0.0.1:$rtsp/unicast/$3"
  [ "$2" = 3 ] && url="http://127.0.0.1:$http/unicast/$3"
  # Wine's DirectSound capture steps of 10-40 ms and the client's start: it runs 3 s longer.
  (cd "$work/cl/app/bin" && exec timeout -s INT $((secs + 3)) env TQ7_BACKEND=real TQ7_PCM_FILE="$work/$1.wav" \
    ./client -f ../../conf/client.conf -df "$4" -ip 127.0.0.1 -url "$url" -sp "$2" "${@:5}" >"$work/$1.log" 2>&1) &
  peers+=($!)
}

# The players one kind at a time for the client (it holds one RTP port pair).
run_ffmpeg ff_udp udp ulaw 8000
run_ffmpeg ff_tcp tcp "amr:1fr" 8000
run_ffmpeg ff_http http "aac:16000hz" 16000
run_gst gst_udp udp g726-32 8000 "rtpg726depay force-aal2=false ! avdec_g726"
run_gst gst_tcp tcp amr 8000 "rtpamrdepay ! amrnbdec"
run_gst gst_http http alaw 8000 "rtppcmadepay ! alawdec"
for p in "${peers[@]}"; do wait "$p" || true; done
peers=()
# The client one kind at a time (it holds one RTP port pair).
client_kind() {   # name kind codec decoder-file [options]
  run_client "$@"
  wait "${peers[0]}" || true
  peers=()
}
client_kind cl_udp 1 g726-16 g726_16d.par
# AAC's 21 ms frames come in wine's 10-40 ms capture steps: a wider late threshold.
client_kind cl_tcp 2 aac aacd.par -th 10
client_kind cl_http 3 alaw alawd.par

# Every output: at least 2 s of sound, and the 1 kHz tone is most of its energy after the first
# 0.3 s (decoder start-up).
python3 - "$work" <<'EOF' || { for f in "$work"/*.log; do echo "== $f"; tail -20 "$f"; done >&2; exit 1; }
import sys, os, struct, math, wave
work = sys.argv[1]
def tone_share(s, rate):
    s = s[int(0.3 * rate):]
    if not s: return 0.0
    n = len(s); w = 2 * math.pi * 1000 / rate
    c = sum(x * math.cos(w * i) for i, x in enumerate(s)); d = sum(x * math.sin(w * i) for i, x in enumerate(s))
    tot = sum(x * x for x in s)
    return (2 * (c * c + d * d) / n) / tot if tot else 0.0
ok = True
runs = [("ff_udp", 8000), ("ff_tcp", 8000), ("ff_http", 16000), ("gst_udp", 8000), ("gst_tcp", 8000),
        ("gst_http", 8000), ("cl_udp", 0), ("cl_tcp", 0), ("cl_http", 0)]
for name, rate in runs:
    try:
        if rate == 0:
            with wave.open(os.path.join(work, name + ".wav")) as f:
                rate = f.getframerate(); ch = f.getnchannels(); raw = f.readframes(f.getnframes())
            s = list(struct.unpack("<%dh" % (len(raw) // 2), raw))[::ch]
        else:
            raw = open(os.path.join(work, name + ".raw"), "rb").read()
            s = list(struct.unpack("<%dh" % (len(raw) // 2), raw))
    except Exception as e:
        print(name, "no output:", e); ok = False; continue
    secs = len(s) / rate; share = tone_share(s, rate)
    print("%-9s %5.2f s  tone share %.3f" % (name, secs, share))
    ok &= secs >= 2.0 and share > 0.8
sys.exit(0 if ok else 1)
EOF

# Another process writes "stop" into the pipe: the server ends at once and exits 0.
"$wine_run" "$prefix" "$exe" --stop
for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$server_pid" 2>/dev/null; then echo "the server did not stop on the pipe" >&2; exit 1; fi
wait "$server_pid"
server_pid=""
grep -q ended "$work/server.log"
echo "stopped through the pipe"
