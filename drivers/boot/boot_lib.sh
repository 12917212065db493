# Shell helpers of the guest, sourced by init and by cases that reload a module.

# make_node <name>: the node of the region <name> registered in /proc/devices, root only.
make_node() {
  major=$(awk -v n="$1" '$2 == n { print $1 }' /proc/devices)
  if [ -z "$major" ]; then echo "load: no device number for $1"; return 1; fi
  rm -f /dev/$1
  mknod -m 0600 /dev/$1 c $major 0
}
