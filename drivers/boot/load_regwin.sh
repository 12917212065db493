# Sourced by the guest's init after hwsim: loads regwin on its window and makes its node.
insmod /modules/regwin.ko adr=$REGWIN_PHYS size=$REGWIN_SIZE name=regwin || echo "load: regwin failed"
make_node regwin
