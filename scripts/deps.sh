#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with; installs only what is missing.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev libcrypt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # camera stand-in libraries
  libx264-dev libjpeg62-turbo-dev libavcodec-dev libavutil-dev libopencore-amrnb-dev libspandsp-dev
  # stream viewer decoders
  libswscale-dev libswresample-dev
  # real peers and test tools
  ffmpeg gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-libav tshark curl libcurl4-openssl-dev python3-gi gir1.2-gst-rtsp-server-1.0
  iproute2 util-linux procps
  # camera tools: throughput test peers
  socat iperf3
  # page maker tests: HTML parser implementing the WHATWG parsing algorithm (run with /usr/bin/python3)
  python3-html5lib
  # server fan-out bench: veth sink (offload switch) and the send-path profile
  ethtool nftables linux-perf
  # CGI command runner tests: the web server that runs it
  lighttpd
  # kernel drivers: module build against Debian 12's kernel, sparse, the qemu boot test (its cpio packs the initramfs)
  linux-headers-amd64 sparse qemu-system-x86 cpio
  # the camera's ARM modules and their boot test (the armmp headers themselves are unpacked into the
  # cache by drivers/kheaders.sh), and the deployed 32-bit program on the x86-64 guest
  gcc-arm-linux-gnueabihf qemu-system-arm gcc-i686-linux-gnu libc6-dev-i386-cross
  # audio server media path: GStreamer's AMR-NB decoder (amrnbdec) for the send-loop peer test
  gstreamer1.0-plugins-ugly
  # Windows cross build and its tests under wine (PC libraries)
  g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine nasm xvfb pulseaudio pulseaudio-utils libwine-dev googletest
  # audio client: wall-clock steps under libfaketime in the playout tests
  faketime
  # stream viewer recorder: the replay page's script runs under node in the tests
  nodejs
  # stream viewer overlays: the software layer's text (FreeType, DejaVu Sans Mono)
  libfreetype-dev fonts-dejavu-core
  # zuview writes its overlay picture as a PNG
  libpng-dev
  # the camera's own 32-bit ARM: cross toolchain, the stand-ins' libraries through multiarch, and
  # qemu-user for its tests (GoogleTest is built for it from the googletest sources above)
  crossbuild-essential-armhf qemu-user-static libcrypt-dev:armhf libx264-dev:armhf
  libjpeg62-turbo-dev:armhf libavcodec-dev:armhf libavutil-dev:armhf libopencore-amrnb-dev:armhf
  libspandsp-dev:armhf libfaketime:armhf
)

# One dpkg query for the whole list. A name without ":arch" means the native package (or an
# "all" one).
native=$(dpkg --print-architecture)
declare -A have=()
while read -r name arch status; do
  [ "$status" = installed ] || continue
  have[$name:$arch]=1
  if [ "$arch" = "$native" ] || [ "$arch" = all ]; then have[$name]=1; fi
done < <(dpkg-query -W -f='${Package} ${Architecture} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null)
missing=()
for p in "${PACKAGES[@]}"; do
  [ -n "${have[$p]:-}" ] || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer no without a prompt.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
# One install at a time: parallel builds of the project may call this script together.
exec 9>/tmp/qc-deps.lock
flock 9
# The :armhf packages come through multiarch; the package list fetched next then holds them.
dpkg --print-foreign-architectures | grep -qx armhf || $SUDO dpkg --add-architecture armhf
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
# Tests start their own lighttpd on a free loopback port; the packaged service stays off.
if printf '%s\n' "${missing[@]}" | grep -qx lighttpd; then
  $SUDO systemctl disable --now lighttpd >/dev/null 2>&1 || true
  $SUDO service lighttpd stop >/dev/null 2>&1 || true
  $SUDO update-rc.d lighttpd disable >/dev/null 2>&1 || true
fi
