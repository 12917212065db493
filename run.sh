#!/usr/bin/env bash
# Installs what is missing, builds, stages the camera's file tree under ./stage and starts the
# streaming server on the default configuration in the foreground. Ctrl-C stops it.
#
# Staged layout (the programs find their files relative to their own folder):
#   stage/app/bin/server         the streaming server (started from this folder)
#   stage/conf/server.conf       its configuration (../../conf/server.conf)
#   stage/app/bin/tq7html        the page maker; conf/tq7html.conf holds its page formats
#   stage/conf/codec/            codec parameter files (../../conf/codec/)
#   stage/conf/data/vuza/        analytics data files (../../conf/data/vuza/)
#   stage/www/html/              web pages (../../www/html/)
#   stage/app/bin/fnum_*.txt     audio frames per RTP packet, read from the working directory
#   stage/app/bin/maskconv, test, dncontrol   the camera tools
#   stage/app/bin/zuview         developer tool: the PC viewer core playing a stream on Linux
#   stage/app/bin/client         the audio client; conf/client.conf, decoder files conf/codec/*d.par
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd)

./scripts/deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

STAGE="$ROOT/stage"
# The server this script becomes keeps a lock on its stage folder (descriptor 9) while it runs:
# a second run.sh must not pull the camera's files from under it.
mkdir -p "$STAGE"
exec 9<"$STAGE"
if ! flock -n 9; then
  echo "run: the camera staged in $STAGE is running: stop it (Ctrl-C in its shell) before starting another" >&2
  exit 1
fi
find "$STAGE" -mindepth 1 -delete
mkdir -p "$STAGE/app/bin" "$STAGE/conf/codec" "$STAGE/conf/data/vuza" "$STAGE/www/html"
cp build/default/server/server "$STAGE/app/bin/"
# Page maker: writes the control's pages into stage/www/html/ (../../www/html/ beside it).
cp build/default/tools/tq7html/tq7html "$STAGE/app/bin/"
cp -r conf/. "$STAGE/conf/"
# The server refuses a configuration that holds a password and is readable by others.
chmod 600 "$STAGE/conf/server.conf"
cp conf/fnum/fnum_*.txt "$STAGE/app/bin/"
# Camera tools, run by hand from stage/app/bin: maskconv (OD masks), test (TCP throughput,
# port 18888) and dncontrol (day/night daemon; on a PC only under the register-driver stand-in
# build/default/platform/tq7regrw/libtq7regrw_preload.so, see README).
cp build/default/tools/maskconv/maskconv build/default/tools/test/bin/test build/default/tools/dncontrol/dncontrol "$STAGE/app/bin/"
# Audio client (talk-back receiver), run by hand from stage/app/bin against this server or an
# audio server; TQ7_PCM_FILE=<file.wav> writes what it plays.
cp build/default/client/client "$STAGE/app/bin/"
chmod 600 "$STAGE/conf/client.conf"
if [ -d www ]; then
  cp -r www/. "$STAGE/www/"
fi
# Developer tool: the PC viewer's core on Linux (zuview), to watch the stream from a second shell.
cp build/default/source/zuview "$STAGE/app/bin/"

# The first port of each list is where a viewer connects.
conf_value() { sed -n "s/^[[:space:]]*$1[[:space:]]*=[[:space:]]*\([0-9]*\).*/\1/p" "$STAGE/conf/server.conf" | head -n 1; }
RTSP_PORT=$(conf_value RTSP_PORT)
HTTP_PORT=$(conf_value HTTP_PORT)
echo "run: RTSP on rtsp://127.0.0.1:${RTSP_PORT}/unicast/<codec>:<parameter file>"
echo "run:   e.g. ffplay rtsp://127.0.0.1:${RTSP_PORT}/unicast/h264:h264.par"
echo "run:        ffplay rtsp://127.0.0.1:${RTSP_PORT}/unicast/h264:h264.par+aac:aac.par"
echo "run: RTSP over HTTP (tunnel) on port ${HTTP_PORT}"
echo "run: viewer core (developer tool): stage/app/bin/zuview caSourceAddress=127.0.0.1 caUrl=rtsp://127.0.0.1:${RTSP_PORT}/unicast/h264:h264.par+aac:aac.par iProtocol=1"
echo "run: audio client, from stage/app/bin: TQ7_PCM_FILE=talk.wav ./client -f ../../conf/client.conf -df ulawd.par -ip 127.0.0.1 -url rtsp://127.0.0.1:${RTSP_PORT}/unicast/ulaw:ulaw.par -sp 1"
echo "run: status report: send app:status to the local socket /tmp/server_ipc_sockd_msg"
echo "run: stop with Ctrl-C"

cd "$STAGE/app/bin"
exec ./server -f ../../conf/server.conf -af 4
