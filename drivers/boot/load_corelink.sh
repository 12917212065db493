# Sourced by the guest's init after hwsim: loads corelink on the interrupt line hwsim allocated
# for the mailbox (traces off: the cases read the kernel log for the lines they expect).
insmod /modules/corelink.ko mailbox_irq=$(cat /sys/module/hwsim/parameters/mbox_irq) debug=0 || echo "load: corelink failed"
make_node corelink
