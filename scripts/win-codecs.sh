#!/usr/bin/env bash
# Cross-builds the Windows codec libraries from Debian's own source packages and prints the
# install prefix (include/, lib/) on standard output:
#   FFmpeg (libavcodec, libswscale, libswresample, libavutil) cut down to the codecs the PC
#   libraries use, and opencore-amrnb; static libraries for x86_64 mingw-w64.
# The sources are the versions of the native -dev packages installed here, fetched with
# apt-get source through a private deb-src list (own list and cache directories: the system's
# apt configuration is not touched). Results are cached under ~/.cache/quarel/win-codecs by a key
# of the source versions, the build flags and the compiler version; a present key returns at once.
set -euo pipefail

cache=${QC_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quarel}/win-codecs
jobs=${QC_JOBS:-4}
host=x86_64-w64-mingw32
cc=$host-gcc-posix

# The native package's version: with multiarch, the same package of another architecture may be
# installed too.
version_of() { dpkg-query -W -f='${Version}' "$1:$(dpkg --print-architecture)" 2>/dev/null || { echo "win-codecs: $1 is not installed (scripts/deps.sh)" >&2; exit 1; }; }
ffmpeg_version=$(version_of libavcodec-dev)
amr_version=$(version_of libopencore-amrnb-dev)

ffmpeg_flags=(
  --enable-cross-compile --cross-prefix=$host- --cc=$cc --arch=x86_64 --target-os=mingw32
  --disable-everything --disable-autodetect --disable-programs --disable-doc --disable-network
  --disable-avdevice --disable-avformat --disable-avfilter --disable-postproc
  --disable-pthreads --enable-w32threads --enable-static --disable-shared
  --enable-decoder=h264,mjpeg,aac,pcm_alaw,pcm_mulaw,adpcm_g726le
  --enable-encoder=aac,adpcm_g726le,pcm_alaw,pcm_mulaw
  --enable-parser=h264,aac,mjpeg
  --enable-swscale --enable-swresample
)
amr_flags=(--host=$host --enable-static --disable-shared --disable-amrwb-decoder CC=$cc CXX=$host-g++-posix)

key=$( { echo "ffmpeg $ffmpeg_version"; echo "opencore-amr $amr_version"; echo "${ffmpeg_flags[*]}"
         echo "${amr_flags[*]}"; $cc --version | head -1; } | sha256sum | cut -c1-16)
prefix=$cache/$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then   # built by another caller while this one waited
  echo "$prefix"
  exit 0
fi

apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
# Debian's own archive as this machine's apt knows it, source side only.
{
  grep -h -E '^(URIs|Suites|Components):' /etc/apt/sources.list.d/debian.sources 2>/dev/null |
    awk '/^URIs:/{u=$2} /^Suites:/{$1=""; s=$0} /^Components:/{$1=""; split(s, a, " "); for (i in a) print "deb-src", u, a[i], $0}'
  grep -h -E '^deb ' /etc/apt/sources.list 2>/dev/null | grep -v -E '\[' | sed 's/^deb /deb-src /' || true
} | sed 's/  */ /g' | sort -u >"$apt_dir/sources.list"
apt_opts=(-q -o "Dir::Etc::SourceList=$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o APT::Sandbox::User=root)
log=$cache/$key.log
echo "win-codecs: fetching and building FFmpeg $ffmpeg_version and opencore-amr $amr_version (log $log)" >&2
apt-get "${apt_opts[@]}" update >"$log" 2>&1

work=$(mktemp -d "$cache/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
stage=$work/prefix
( cd "$work" && apt-get "${apt_opts[@]}" source --only-source "ffmpeg=$ffmpeg_version" "opencore-amr=$amr_version" ) >>"$log" 2>&1

start=$(date +%s)
( cd "$work"/ffmpeg-*/ && ./configure --prefix="$stage" "${ffmpeg_flags[@]}" && make -j"$jobs" && make install ) >>"$log" 2>&1
mid=$(date +%s)
( cd "$work"/opencore-amr-*/ && ./configure --prefix="$stage" "${amr_flags[@]}" && make -j"$jobs" && make install ) >>"$log" 2>&1
end=$(date +%s)
echo "win-codecs: FFmpeg $((mid - start)) s, opencore-amr $((end - mid)) s" >&2

rm -rf "$prefix"
mv "$stage" "$prefix"
touch "$prefix/.complete"
echo "$prefix"
