# Sourced by the guest's init after hwsim: loads pulsegen, makes the nodes of its two channels
# (pwm0 at the major's first minor, pwm1 at the next) and loads the test-only kernel caller.
insmod /modules/pulsegen.ko || echo "load: pulsegen failed"
pwm_major=$(awk '$2 == "pwm0" { print $1 }' /proc/devices)
if [ -n "$pwm_major" ]; then
  rm -f /dev/pwm0 /dev/pwm1
  mknod -m 0600 /dev/pwm0 c $pwm_major 0
  mknod -m 0600 /dev/pwm1 c $pwm_major 1
else
  echo "load: no device number for pwm0"
fi
insmod /modules/pwmclient.ko || echo "load: pwmclient failed"
