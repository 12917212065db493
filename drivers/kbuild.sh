#!/usr/bin/env bash
# Builds the drivers and hwsim as modules with Kbuild, in the build tree, against the headers of
# a Debian kernel flavour (amd64, or armmp cross-compiled for the camera's 32-bit ARM): -Werror,
# and every file checked by sparse (C=2), whose warnings (a user copy into __iomem, a missing
# __user) fail the build too.
# usage: kbuild.sh amd64|armmp <drivers source dir> <output dir> <driver>...
set -euo pipefail
flavour=$1 src=$2 out=$3
shift 3

kdir=$("$src/kheaders.sh" "$flavour")
[ -d "$kdir" ] || { echo "kbuild: $kdir missing (run scripts/deps.sh)" >&2; exit 1; }
cross=()
[ "$flavour" = armmp ] && cross=(ARCH=arm CROSS_COMPILE=arm-linux-gnueabihf-)

mkdir -p "$out"
# put <file>: copy into the output tree only when changed, so make rebuilds only what changed.
put() { cmp -s "$1" "$out/$(basename "$1")" || cp "$1" "$out/"; }
put "$src/kapi/kapi.h"
objs=""
for drv in "$@"; do
  for f in "$src/$drv"/*.c "$src/$drv"/*.h; do [ -e "$f" ] && put "$f"; done
  objs="$objs $drv.o"
done
hwsim_objs=""
for f in "$src/hwsim"/*.c "$src/hwsim"/*.h; do
  put "$f"
  case $f in *.c) hwsim_objs="$hwsim_objs $(basename "${f%.c}").o" ;; esac
done
cat > "$out/Kbuild.new" <<KB
obj-m := $objs hwsim.o
hwsim-y := $hwsim_objs
ccflags-y := -Werror
KB
cmp -s "$out/Kbuild.new" "$out/Kbuild" && rm "$out/Kbuild.new" || mv "$out/Kbuild.new" "$out/Kbuild"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
make -C "$kdir" M="$out" "${cross[@]}" C=2 modules >"$log" 2>&1 || status=$?
cat "$log"
if [ $status -ne 0 ]; then
  rm -f "$out"/*.o "$out"/*.ko
  exit $status
fi
# Only the compiler's and sparse's diagnostics count ("file.c:12:5: warning: ...", "cc1: error:
# ..."): make's own notices, such as "jobserver unavailable" when a parent make (CMake's Unix
# Makefiles) runs this script without handing down its job slots, are not the code's faults.
if grep -E '^([^[:space:]:]+:[0-9]+(:[0-9]+)?|cc1|cc1plus|gcc[-.0-9]*|<command-line>): (fatal )?(warning|error):' "$log" >/dev/null; then
  echo "kbuild: warnings are errors here" >&2
  # make would call these objects up to date next time, and sparse would not look again.
  rm -f "$out"/*.o "$out"/*.ko
  exit 1
fi
