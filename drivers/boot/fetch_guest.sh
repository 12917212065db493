#!/usr/bin/env bash
# Fetches the guest's kernel image (the exact ABI of the installed linux-headers-amd64, so that
# the modules built against those headers load) and busybox-static, unpacked with dpkg-deb into a
# cache outside the clone keyed by package version. Never installs them: another ABI's kernel
# refuses the modules, and busybox-static conflicts with busybox.
# usage: fetch_guest.sh [amd64|armmp]: the x86-64 guest, or the camera's 32-bit ARM one (the
# armmp image and armhf busybox of the same versions).
# Prints two lines: the vmlinuz path and the busybox path.
set -euo pipefail
flavour=${1:-amd64}
case $flavour in
  amd64) pkgarch="" ;;
  armmp) pkgarch=":armhf" ;;
  *) echo "fetch_guest: unknown flavour $flavour" >&2; exit 1 ;;
esac

cache="${QC_CACHE:-$HOME/.cache/quarel}"

headers=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 | grep -o 'linux-headers-[0-9][^ ,]*-amd64' | head -n1)
[ -n "$headers" ] || { echo "fetch_guest: linux-headers-amd64 is not installed" >&2; exit 1; }
abi=${headers#linux-headers-}
abi=${abi%-amd64}-$flavour
kver=$(dpkg-query -W -f='${Version}' "$headers")

# unpack <package> <version> <dir> <keep>: download the .deb once, unpack it and keep only its
# <keep> folder in <dir> (the kernel's own modules are 400 MB the guest never loads).
unpack() {
  local pkg=$1 ver=$2 dir=$3 keep=$4
  [ -e "$dir/.done" ] && return 0
  local tmp
  tmp=$(mktemp -d "$cache/.fetch.XXXXXX")
  if ! (cd "$tmp" && apt-get download -q "$pkg=$ver" >&2); then
    # Package lists may be missing or stale on a machine set up long ago: refresh them once.
    refresh_lists
    (cd "$tmp" && apt-get download -q "$pkg=$ver" >&2) || {
      rm -rf "$tmp"
      echo "fetch_guest: apt-get download $pkg=$ver failed (an older kernel ABI leaves the archive:" \
           "apt-get install --only-upgrade linux-headers-amd64, then rebuild)" >&2
      return 1
    }
  fi
  mkdir -p "$tmp/root" "$tmp/keep"
  dpkg-deb -x "$tmp"/*.deb "$tmp/root"
  mv "$tmp/root/$keep" "$tmp/keep/"
  rm -rf "$tmp/root"
  mv "$tmp/keep" "$tmp/root"
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  mv "$tmp/root" "$dir"
  touch "$dir/.done"
  rm -rf "$tmp"
}

refreshed=0
refresh_lists() {
  [ $refreshed -eq 0 ] || return 0
  refreshed=1
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  # The same lock as scripts/deps.sh: one apt at a time.
  (flock 8; $sudo apt-get update -qq >&2) 8>/tmp/qc-deps.lock || true
}

mkdir -p "$cache"
# Two builds may fetch at once: one at a time.
exec 9>"$cache/.fetch.lock"
flock 9

kdir="$cache/linux-image-$abi/$kver"
unpack "linux-image-$abi$pkgarch" "$kver" "$kdir" boot

bver=$(apt-cache policy "busybox-static$pkgarch" | awk '/Candidate:/ {print $2}')
if [ -z "$bver" ] || [ "$bver" = "(none)" ]; then
  refresh_lists
  bver=$(apt-cache policy "busybox-static$pkgarch" | awk '/Candidate:/ {print $2}')
fi
[ -n "$bver" ] && [ "$bver" != "(none)" ] || { echo "fetch_guest: busybox-static$pkgarch is not known to apt" >&2; exit 1; }
bdir="$cache/busybox-static${pkgarch/:/-}/$bver"
unpack "busybox-static$pkgarch" "$bver" "$bdir" bin

echo "$kdir/boot/vmlinuz-$abi"
echo "$bdir/bin/busybox"
