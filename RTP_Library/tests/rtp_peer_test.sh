#!/usr/bin/env bash
# Peer tests of the RTP core: our senders into ffmpeg and GStreamer, their senders into our
# receiver, tshark's view of our packets, and multicast between two network namespaces.
# Usage: rtp_peer_test.sh <case> <rtp_peer_tool>. Every wait is bounded; every process and
# namespace started here is stopped on exit.
set -u
CASE=$1
TOOL=$2
WORK=$(mktemp -d)
PIDS=()
NETNS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in "${NETNS[@]}"; do ip netns del "$n" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# GStreamer's receivers bind with reuse=false: by default udpsrc sets SO_REUSEADDR and
# SO_REUSEPORT, and a socket that another test binds to port 0 with both (GStreamer's udpsink
# does) may then be given the same port and take every datagram sent to it.
# An even UDP port pair that nothing uses now.
free_pair() {
  python3 - <<'PY'
import socket
for p in range(30000 + (__import__('os').getpid() % 1000) * 20, 65000, 2):
    try:
        a = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); a.bind(('127.0.0.1', p))
        b = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); b.bind(('127.0.0.1', p + 1))
        a.close(); b.close(); print(p); break
    except OSError:
        pass
PY
}
# Waits (at most 10 s) until a UDP port is bound.
wait_bound() {
  for _ in $(seq 100); do
    ss -Huln "sport = :$1" | grep -q . && return 0
    sleep 0.1
  done
  fail "port $1 never bound"
}
# Waits (at most 10 s) until a file contains a pattern.
wait_text() {
  for _ in $(seq 100); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "no '$2' in $1"
}

make_pcmu() { ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ar 8000 -ac 1 -f mulaw "$WORK/in.ul" || fail "ffmpeg pcmu source"; }
make_aac() {
  ffmpeg -loglevel error -f lavfi -i "sine=frequency=440:duration=1" -ar 44100 -ac 1 -c:a aac -b:a 64k -f adts "$WORK/ref.aac" ||
    fail "ffmpeg aac source"
}
# Raw AUs and their sizes of an ADTS file.
adts_aus() {
  python3 - "$1" "$2" <<'PY'
import sys
d = open(sys.argv[1], 'rb').read(); o = 0; sizes = []; raw = b''
while o + 7 <= len(d) and d[o] == 0xFF:
    n = ((d[o+3] & 3) << 11) | (d[o+4] << 3) | (d[o+5] >> 5); h = 7 if d[o+1] & 1 else 9
    raw += d[o+h:o+n]; sizes.append(n - h); o += n
open(sys.argv[2], 'wb').write(raw); open(sys.argv[2] + '.sizes', 'w').write(''.join('%d\n' % s for s in sizes))
PY
}
sdp() {  # port payload-type rtpmap [fmtp]
  {
    echo "v=0"; echo "o=- 0 0 IN IP4 127.0.0.1"; echo "s=peer"; echo "c=IN IP4 127.0.0.1"; echo "t=0 0"
    echo "m=audio $1 RTP/AVP $2"; echo "a=rtpmap:$2 $3"
    [ -n "${4:-}" ] && echo "a=fmtp:$2 $4"
  } > "$WORK/s.sdp"
}
AAC_FMTP="streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3;config=1208"

case "$CASE" in
ffmpeg_pcmu)
  make_pcmu
  P=$(free_pair); sdp "$P" 0 "PCMU/8000"
  # Our sender into ffmpeg: the bytes must come out unchanged and without loss warnings.
  ffmpeg -nostdin -loglevel warning -protocol_whitelist file,udp,rtp -i "$WORK/s.sdp" -t 0.96 -c copy -f mulaw \
    "$WORK/out.ul" 2> "$WORK/ff.err" & PIDS+=($!)
  wait_bound "$P"
  "$TOOL" send pcmu 127.0.0.1 127.0.0.1 "$P" "$WORK/in.ul" 0 1 20 || fail "send"
  timeout 10 tail --pid="${PIDS[0]}" -f /dev/null
  cmp -n 7680 "$WORK/in.ul" "$WORK/out.ul" || fail "ffmpeg output differs"
  grep -Ei "missed|lost|max delay" "$WORK/ff.err" && fail "ffmpeg reported loss"
  # ffmpeg's sender into our receiver.
  P=$(free_pair)
  "$TOOL" recv pcmu 127.0.0.1 "$P" "$WORK/got.ul" 8 > "$WORK/rx.out" & PIDS+=($!)
  wait_text "$WORK/rx.out" ready
  ffmpeg -nostdin -loglevel error -re -f mulaw -ar 8000 -ac 1 -i "$WORK/in.ul" -c copy -f rtp "rtp://127.0.0.1:$P" > /dev/null ||
    fail "ffmpeg send"
  timeout 10 tail --pid="${PIDS[1]}" -f /dev/null
  cat "$WORK/rx.out"
  cmp "$WORK/in.ul" "$WORK/got.ul" || fail "received bytes differ"
  grep -q "frames [1-9][0-9]* mapped [1-9].* ok$" "$WORK/rx.out" || fail "play times"
  ;;
ffmpeg_aac)
  make_aac; adts_aus "$WORK/ref.aac" "$WORK/ref.raw"
  P=$(free_pair); sdp "$P" 96 "MPEG4-GENERIC/44100/1" "$AAC_FMTP"
  # Our sender (two AUs per packet) into ffmpeg, compared as ADTS.
  ffmpeg -nostdin -loglevel warning -protocol_whitelist file,udp,rtp -i "$WORK/s.sdp" -c copy -f adts "$WORK/out.aac" \
    2> "$WORK/ff.err" & FF=$!; PIDS+=($FF)
  wait_bound "$P"
  "$TOOL" send aac 127.0.0.1 127.0.0.1 "$P" "$WORK/ref.aac" 0 2 46 || fail "send"
  sleep 0.5; kill -INT $FF 2>/dev/null; timeout 10 tail --pid=$FF -f /dev/null
  adts_aus "$WORK/out.aac" "$WORK/out.raw"
  N=$(wc -l < "$WORK/out.raw.sizes")
  [ "$N" -ge $(( $(wc -l < "$WORK/ref.raw.sizes") - 2 )) ] || fail "ffmpeg got $N AUs"
  head -n "$N" "$WORK/ref.raw.sizes" | cmp - "$WORK/out.raw.sizes" || fail "AU sizes differ"
  cmp -n "$(stat -c %s "$WORK/out.raw")" "$WORK/ref.raw" "$WORK/out.raw" || fail "AU bytes differ"
  grep -Ei "missed|lost" "$WORK/ff.err" && fail "ffmpeg reported loss"
  # ffmpeg's multi-AU sender into our receiver.
  P=$(free_pair)
  "$TOOL" recv aac 127.0.0.1 "$P" "$WORK/got.raw" 8 > "$WORK/rx.out" & RX=$!; PIDS+=($RX)
  wait_text "$WORK/rx.out" ready
  # The RTP muxer needs the AudioSpecificConfig up front: remux the same AUs into MP4 first.
  ffmpeg -nostdin -loglevel error -i "$WORK/ref.aac" -c copy "$WORK/ref.m4a" || fail "remux"
  ffmpeg -nostdin -loglevel error -re -i "$WORK/ref.m4a" -c copy -payload_type 96 -max_delay 100000 -f rtp \
    "rtp://127.0.0.1:$P" > /dev/null || fail "ffmpeg send"
  timeout 10 tail --pid=$RX -f /dev/null
  cat "$WORK/rx.out"
  # ffmpeg's muxer does not flush a part-filled packet at the end: compare what it sent.
  N=$(wc -l < "$WORK/got.raw.sizes")
  [ "$N" -ge $(( $(wc -l < "$WORK/ref.raw.sizes") - 6 )) ] || fail "received $N AUs"
  head -n "$N" "$WORK/ref.raw.sizes" | cmp - "$WORK/got.raw.sizes" || fail "AU list differs"
  cmp -n "$(stat -c %s "$WORK/got.raw")" "$WORK/ref.raw" "$WORK/got.raw" || fail "AU bytes differ"
  grep -q "frames [1-9][0-9]* mapped [1-9].* ok$" "$WORK/rx.out" || fail "play times"
  ;;
gst_pcmu)
  make_pcmu
  P=$(free_pair)
  CAPS="application/x-rtp,media=audio,clock-rate=8000,encoding-name=PCMU,payload=0"
  timeout -s INT 5 gst-launch-1.0 -e rtpbin name=b udpsrc reuse=false port="$P" caps="$CAPS" ! b.recv_rtp_sink_0 \
    udpsrc reuse=false port=$((P + 1)) ! b.recv_rtcp_sink_0 b. ! rtppcmudepay ! filesink location="$WORK/out.ul" \
    > "$WORK/gst.out" 2>&1 & G=$!; PIDS+=($G)
  wait_bound "$P"; wait_bound $((P + 1))
  "$TOOL" send pcmu 127.0.0.1 127.0.0.1 "$P" "$WORK/in.ul" 0 1 20 || fail "send"
  timeout 10 tail --pid=$G -f /dev/null
  cmp -n "$(stat -c %s "$WORK/out.ul")" "$WORK/in.ul" "$WORK/out.ul" || fail "GStreamer output differs"
  [ "$(stat -c %s "$WORK/out.ul")" -ge 7680 ] || fail "GStreamer got $(stat -c %s "$WORK/out.ul") bytes"
  # GStreamer's sender into our receiver.
  P=$(free_pair)
  "$TOOL" recv pcmu 127.0.0.1 "$P" "$WORK/got.ul" 8 > "$WORK/rx.out" & RX=$!; PIDS+=($RX)
  wait_text "$WORK/rx.out" ready
  timeout 10 gst-launch-1.0 -q filesrc location="$WORK/in.ul" ! rawaudioparse format=mulaw sample-rate=8000 num-channels=1 ! \
    rtppcmupay ! udpsink host=127.0.0.1 port="$P" sync=true > /dev/null || fail "gst send"
  timeout 10 tail --pid=$RX -f /dev/null
  cat "$WORK/rx.out"
  cmp "$WORK/in.ul" "$WORK/got.ul" || fail "received bytes differ"
  ;;
gst_aac)
  make_aac; adts_aus "$WORK/ref.aac" "$WORK/ref.raw"
  # GStreamer fragments AUs larger than mtu=400 across packets.
  P=$(free_pair)
  "$TOOL" recv aac 127.0.0.1 "$P" "$WORK/got.raw" 8 > "$WORK/rx.out" & RX=$!; PIDS+=($RX)
  wait_text "$WORK/rx.out" ready
  timeout 10 gst-launch-1.0 -q filesrc location="$WORK/ref.aac" ! aacparse ! rtpmp4gpay mtu=400 pt=96 ! \
    udpsink host=127.0.0.1 port="$P" sync=true > /dev/null || fail "gst send"
  timeout 10 tail --pid=$RX -f /dev/null
  cat "$WORK/rx.out"
  cmp "$WORK/ref.raw.sizes" "$WORK/got.raw.sizes" || fail "AU list differs"
  cmp "$WORK/ref.raw" "$WORK/got.raw" || fail "AU bytes differ"
  # Our AAC sender into GStreamer.
  P=$(free_pair)
  CAPS="application/x-rtp,media=audio,clock-rate=44100,encoding-name=MPEG4-GENERIC,payload=96,mode=AAC-hbr,sizelength=13,indexlength=3,indexdeltalength=3,config=1208,streamtype=5"
  timeout -s INT 5 gst-launch-1.0 -e rtpbin name=b udpsrc reuse=false port="$P" caps="$CAPS" ! b.recv_rtp_sink_0 \
    udpsrc reuse=false port=$((P + 1)) ! b.recv_rtcp_sink_0 b. ! rtpmp4gdepay ! filesink location="$WORK/out.raw" \
    > "$WORK/gst.out" 2>&1 & G=$!; PIDS+=($G)
  wait_bound "$P"
  "$TOOL" send aac 127.0.0.1 127.0.0.1 "$P" "$WORK/ref.aac" 0 1 23 || fail "send"
  timeout 10 tail --pid=$G -f /dev/null
  [ "$(stat -c %s "$WORK/out.raw")" -ge $(( $(stat -c %s "$WORK/ref.raw") * 9 / 10 )) ] || fail "GStreamer got too little"
  cmp -n "$(stat -c %s "$WORK/out.raw")" "$WORK/ref.raw" "$WORK/out.raw" || fail "GStreamer AU bytes differ"
  ;;
tshark)
  make_pcmu
  P=$(free_pair)
  # tshark prints each packet as it captures it. On a busy machine "Capturing on" comes well
  # before the capture sees packets, and packets still on their way are lost to a stop after a
  # fixed pause: so the send starts once a probe datagram (to an unused port Q) shows in the
  # capture, and the capture stops once all 50 RTP packets of the second of sound have.
  Q=$((P + 2))
  D="-d udp.port==$P,rtp -d udp.port==$((P + 1)),rtcp"
  tshark -i lo -f "udp port $P or udp port $((P + 1)) or udp port $Q" $D -l -P -w "$WORK/cap.pcap" \
    > "$WORK/ts.out" 2>&1 & T=$!; PIDS+=($T)
  wait_text "$WORK/ts.out" "Capturing on"
  for _ in $(seq 100); do
    echo probe > "/dev/udp/127.0.0.1/$Q"
    grep -qE "(→|->) $Q " "$WORK/ts.out" && break
    sleep 0.1
  done
  grep -qE "(→|->) $Q " "$WORK/ts.out" || fail "the capture never saw the probe"
  "$TOOL" send pcmu 127.0.0.1 127.0.0.1 "$P" "$WORK/in.ul" 0 1 2 || fail "send"
  for _ in $(seq 100); do
    [ "$(grep -c ' RTP ' "$WORK/ts.out")" -ge 50 ] && break
    sleep 0.1
  done
  kill -INT $T; timeout 10 tail --pid=$T -f /dev/null
  N=$(tshark -r "$WORK/cap.pcap" $D -Y rtp 2>/dev/null | wc -l)
  [ "$N" -ge 50 ] || fail "tshark saw $N RTP packets"
  # Our RTP and RTCP only: the probe's text may look like another protocol to tshark's dissectors.
  BAD="(udp.port == $P || udp.port == $((P + 1))) && (_ws.malformed || _ws.expert.severity >= warning)"
  M=$(tshark -r "$WORK/cap.pcap" $D -Y "$BAD" 2>/dev/null | wc -l)
  [ "$M" -eq 0 ] || { tshark -r "$WORK/cap.pcap" $D -Y "$BAD"; fail "malformed"; }
  # Every compound starts with SR or RR and carries a CNAME.
  tshark -r "$WORK/cap.pcap" $D -Y rtcp -T fields -e rtcp.pt -e rtcp.sdes.type 2>/dev/null > "$WORK/rtcp.txt"
  [ -s "$WORK/rtcp.txt" ] || fail "no RTCP"
  cat "$WORK/rtcp.txt"
  awk '{ split($1, pt, ","); if (pt[1] != 200 && pt[1] != 201) bad = 1; if ($2 !~ /(^|,)1(,|$)/) bad = 1 }
       END { exit bad }' "$WORK/rtcp.txt" || fail "RTCP compound shape"
  ;;
mcast_netns)
  [ "$(id -u)" -eq 0 ] || fail "needs root for network namespaces"
  make_pcmu
  A="rtpA$$"; B="rtpB$$"
  ip netns add "$A" || fail "netns"; NETNS+=("$A")
  ip netns add "$B" || fail "netns"; NETNS+=("$B")
  ip link add "va$$" netns "$A" type veth peer name "vb$$" netns "$B" || fail "veth"
  ip -n "$A" addr add 10.213.0.1/24 dev "va$$"; ip -n "$B" addr add 10.213.0.2/24 dev "vb$$"
  ip -n "$A" link set "va$$" up; ip -n "$B" link set "vb$$" up
  ip -n "$A" link set lo up; ip -n "$B" link set lo up
  ip -n "$A" route add 224.0.0.0/4 dev "va$$"; ip -n "$B" route add 224.0.0.0/4 dev "vb$$"
  # The receiver joins the group on its veth address; the sender's loop-back is off by design.
  ip netns exec "$B" "$TOOL" recv pcmu 10.213.0.2 36000 "$WORK/got.ul" 8 239.9.8.7 > "$WORK/rx.out" &
  RX=$!; PIDS+=($RX)
  wait_text "$WORK/rx.out" ready
  ip netns exec "$A" "$TOOL" send pcmu 10.213.0.1 239.9.8.7 36000 "$WORK/in.ul" 16 1 5 || fail "send"
  timeout 10 tail --pid=$RX -f /dev/null
  cat "$WORK/rx.out"
  cmp "$WORK/in.ul" "$WORK/got.ul" || fail "multicast bytes differ"
  ;;
gst_rtcp_stats)
  # rtpbin's view of our stream must agree with what our sender reports said.
  make_pcmu
  P=$(free_pair)
  /usr/bin/python3 "$(dirname "$0")/rtp_peer_gst_stats.py" "$P" 3 > "$WORK/stats.txt" 2> "$WORK/stats.err" & G=$!; PIDS+=($G)
  wait_text "$WORK/stats.txt" ready
  wait_bound $((P + 1))
  "$TOOL" send pcmu 127.0.0.1 127.0.0.1 "$P" "$WORK/in.ul" 0 1 20 || fail "send"
  timeout 10 tail --pid=$G -f /dev/null
  cat "$WORK/stats.txt"
  python3 - "$WORK/stats.txt" <<'PY' || fail "rtpbin statistics disagree with our reports"
import sys
kv = dict(l.strip().split('=', 1) for l in open(sys.argv[1]) if '=' in l)
packets, octets = int(kv['packets-received']), int(kv['octets-received'])
assert packets == 50, packets
assert octets == 50 * 160, octets
n, o = int(kv['sr-packet-count']), int(kv['sr-octet-count'])
assert 1 <= n <= 50 and o == 160 * n, (n, o)
# RTP/NTP mapping: our timestamps start at 0 with the first packet and run at 8 kHz in real
# time, so the report's RTP time is the reported packets' span; its NTP time is the wall clock.
rtp = int(kv['sr-rtptime']); ntp = int(kv['sr-ntptime']) / 2**32 - 2208988800
assert abs(rtp - 160 * (n - 1)) <= 8000 * 0.06, (rtp, n)
assert abs(ntp - float(kv['wall'])) < 0.5, (ntp, kv['wall'])
PY
  ;;
*) fail "unknown case $CASE" ;;
esac
echo "PASS $CASE"
