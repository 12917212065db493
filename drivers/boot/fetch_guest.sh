#!/usr/bin/env bash
# Fetches the guest's kernel image (the exact ABI of the installed linux-headers-amd64, so that
# the modules built against those headers load) and busybox-static, unpacked with dpkg-deb into a
# cache outside the clone keyed by package version. Never installs them: another ABI's kernel
# refuses the modules, and busybox-static conflicts with busybox.
# Prints two lines: the vmlinuz path and the busybox path.
set -euo pipefail

cache="${QC_CACHE:-$HOME/.cache/quarel}"

headers=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 | grep -o 'linux-headers-[0-9][^ ,]*-amd64' | head -n1)
[ -n "$headers" ] || { echo "fetch_guest: linux-headers-amd64 is not installed" >&2; exit 1; }
abi=${headers#linux-headers-}
kver=$(dpkg-query -W -f='${Version}' "$headers")

# unpack <package> <version> <dir>: download the .deb once and unpack it into <dir>.
unpack() {
  local pkg=$1 ver=$2 dir=$3
  [ -e "$dir/.done" ] && return 0
  local tmp
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  (cd "$tmp" && apt-get download -q "$pkg=$ver" >&2) || { rm -rf "$tmp"; echo "fetch_guest: apt-get download $pkg=$ver failed" >&2; return 1; }
  mkdir -p "$tmp/root"
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  mv "$tmp/root" "$dir"
  touch "$dir/.done"
  rm -rf "$tmp"
}

mkdir -p "$cache"
# Two builds may fetch at once: one at a time.
exec 9>"$cache/.fetch.lock"
flock 9

kdir="$cache/linux-image-$abi/$kver"
unpack "linux-image-$abi" "$kver" "$kdir"

bver=$(apt-cache policy busybox-static | awk '/Candidate:/ {print $2}')
[ -n "$bver" ] && [ "$bver" != "(none)" ] || { echo "fetch_guest: busybox-static is not known to apt" >&2; exit 1; }
bdir="$cache/busybox-static/$bver"
unpack busybox-static "$bver" "$bdir"

echo "$kdir/boot/vmlinuz-$abi"
echo "$bdir/bin/busybox"
