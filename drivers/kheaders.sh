#!/usr/bin/env bash
# Prints the kernel build tree the modules are built against, for a Debian kernel flavour:
#   amd64  the installed linux-headers-amd64 (scripts/deps.sh installs it);
#   armmp  Debian's 32-bit ARM headers of the same ABI as the installed amd64 ones. Their package
#          cannot be installed beside the host compiler (it depends on the native ARM gcc-12,
#          which would replace the host's), so its .deb is unpacked with dpkg-deb into a cache
#          outside the clone, keyed by version. Its Makefile includes the installed
#          flavour-independent common headers of the same version, and the host's linux-kbuild of
#          that version supplies the build tools, as the package's own dependencies would.
# usage: kheaders.sh amd64|armmp
set -euo pipefail
flavour=${1:-amd64}

headers=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null | grep -o 'linux-headers-[0-9][^ ,]*-amd64' | head -n1 || true)
[ -n "$headers" ] || { echo "kheaders: linux-headers-amd64 is not installed (scripts/deps.sh)" >&2; exit 1; }
abi=${headers#linux-headers-}
abi=${abi%-amd64}
if [ "$flavour" = amd64 ]; then
  echo "/usr/src/linux-headers-$abi-amd64"
  exit 0
fi
[ "$flavour" = armmp ] || { echo "kheaders: unknown flavour $flavour" >&2; exit 1; }

kver=$(dpkg-query -W -f='${Version}' "$headers")
kbuild_ver=$(dpkg-query -W -f='${Version}' linux-kbuild-6.1 2>/dev/null || true)
[ "$kbuild_ver" = "$kver" ] || { echo "kheaders: linux-kbuild-6.1 $kbuild_ver does not match the headers $kver" >&2; exit 1; }
cache="${QC_CACHE:-$HOME/.cache/quarel}/linux-headers-$abi-armmp/$kver"
tree=$cache/usr/src/linux-headers-$abi-armmp
if [ -e "$cache/.done" ]; then
  echo "$tree"
  exit 0
fi

mkdir -p "$(dirname "$cache")"
exec 9>"$(dirname "$cache")/.lock"
flock 9
if [ ! -e "$cache/.done" ]; then
  tmp=$(mktemp -d "$(dirname "$cache")/.fetch.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  fetch() { (cd "$tmp" && apt-get download -q "$@" >&2); }
  if ! fetch "linux-headers-$abi-armmp:armhf=$kver"; then
    # Package lists may lack armhf or be stale: refresh them once, under deps.sh's lock.
    (flock 8; apt-get update -qq >&2) 8>/tmp/qc-deps.lock || true
    fetch "linux-headers-$abi-armmp:armhf=$kver" || {
      echo "kheaders: apt-get download of the armmp headers $kver failed (is armhf a dpkg architecture? scripts/deps.sh adds it)" >&2
      exit 1
    }
  fi
  mkdir -p "$tmp/root"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/root"; done
  # The package's scripts and tools links point at /usr/lib/linux-kbuild-6.1 relative to /usr/src.
  mkdir -p "$tmp/root/usr/lib"
  ln -sfn /usr/lib/linux-kbuild-6.1 "$tmp/root/usr/lib/linux-kbuild-6.1"
  rm -rf "$cache"
  mv "$tmp/root" "$cache"
  touch "$cache/.done"
fi
echo "$tree"
