# Sourced by the guest's init after hwsim: the memory-map driver twice, framemap on a cached
# region and tracemap on an uncached one, each with its node.
insmod /modules/framemap.ko adr=$FRAMEMAP_PHYS size=$FRAMEMAP_SIZE cache=1 name=framemap || echo "load: framemap failed"
make_node framemap
insmod /modules/tracemap.ko adr=$TRACEMAP_PHYS size=$TRACEMAP_SIZE cache=0 name=tracemap || echo "load: tracemap failed"
make_node tracemap
