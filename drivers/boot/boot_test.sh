#!/usr/bin/env bash
# The boot test: Debian's kernel of the headers' exact ABI in qemu (TCG; no usable KVM here) with
# an initramfs of busybox, the modules, hwsim, the guest's case runner with its libraries and the
# deployed 32-bit register-window program. The x86-64 guest, or (armmp) the camera's 32-bit ARM
# on qemu's virt board.
# Fails on a failed case, a missing summary, any Oops/BUG/WARNING line or the deadline.
# usage: boot_test.sh amd64|armmp <drivers source dir> <modules dir> <boot_cases binary> <regwin32 binary> <work dir>
set -euo pipefail
flavour=$1 src=$2 kos=$3 cases=$4 regwin32=$5 work=$6

mapfile -t guest < <("$src/boot/fetch_guest.sh" "$flavour")
# fetch_guest.sh has said why when it printed no kernel and busybox.
[ "${#guest[@]}" -eq 2 ] || { echo "boot_test: no $flavour guest kernel and busybox" >&2; exit 1; }
vmlinuz=${guest[0]} busybox=${guest[1]}

rm -rf "$work/root"
mkdir -p "$work/root"/{bin,dev,proc,sys,tmp,modules,load}
root=$work/root
cp "$busybox" "$root/bin/busybox"
cp "$src/boot/init" "$root/init"
chmod 0755 "$root/init"
cp "$src/boot/hw.conf" "$src/boot/boot_lib.sh" "$root/"
cp "$src"/boot/load_*.sh "$root/load/"
cp "$kos"/*.ko "$root/modules/"
cp "$cases" "$root/bin/boot_cases"
cp "$regwin32" "$root/bin/regwin32"
# The runner's shared libraries and loader, at the paths it was linked against: listed by the
# host's ldd, or for the ARM runner by its own loader under qemu's user-mode emulator.
if [ "$flavour" = armmp ]; then
  list=(qemu-arm-static /lib/ld-linux-armhf.so.3 --list "$cases")
else
  list=(ldd "$cases")
fi
for lib in $("${list[@]}" | grep -o '/[^ ]*'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
mkdir -p "$root/lib"
for lib in "$root"/lib/*-linux-gnu*/*; do
  ln -sf "$(basename "$(dirname "$lib")")/$(basename "$lib")" "$root/lib/"
done
# The kernel opens /dev/console before init mounts devtmpfs.
mknod -m 0600 "$root/dev/console" c 5 1 2>/dev/null || true
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initramfs.cpio"

. "$src/boot/hw.conf"
log=$work/console.log
status=0
if [ "$flavour" = armmp ]; then
  # The virt board's RAM starts at 0x40000000; the kernel keeps to its first 256 MiB (mem=), so
  # the simulated hardware's windows above that are memory no kernel allocation reaches.
  deadline=${QC_BOOT_DEADLINE:-300}
  qemu=(qemu-system-arm -M virt -cpu cortex-a15 -smp 2 -m 1G)
  append="console=ttyAMA0 mem=$ARM_KERNEL_MEM"
else
  deadline=${QC_BOOT_DEADLINE:-120}
  qemu=(qemu-system-x86_64 -accel tcg -cpu max -smp 2 -m 2G)
  append="console=ttyS0 memmap=$MEMMAP"
fi
timeout -k 5 "$deadline" "${qemu[@]}" -nic none \
  -display none -monitor none -serial stdio -no-reboot \
  -kernel "$vmlinuz" -initrd "$work/initramfs.cpio" \
  -append "$append panic=-1 panic_on_warn=1 oops=panic" \
  </dev/null >"$log" 2>&1 || status=$?
tr -d '\r' <"$log" >"$log.txt"
cat "$log.txt"

fail=0
if [ $status -eq 124 ] || [ $status -eq 137 ]; then echo "boot test: no end within ${deadline} s"; fail=1; fi
if grep -E 'Oops|BUG:|WARNING:|Kernel panic|Call Trace' "$log.txt" >/dev/null; then echo "boot test: kernel trouble in the log"; fail=1; fi
if grep -E '^load: ' "$log.txt" >/dev/null; then echo "boot test: a module did not load"; fail=1; fi
summary=$(grep -E '^[0-9]+ passed, [0-9]+ failed$' "$log.txt" | tail -n1 || true)
if [ -z "$summary" ]; then echo "boot test: no summary"; fail=1
elif ! [[ $summary =~ ^[0-9]+\ passed,\ 0\ failed$ ]]; then echo "boot test: $summary"; fail=1
elif [[ $summary =~ ^0\ passed ]]; then echo "boot test: no case ran"; fail=1; fi
exit $fail
