/* hwsim: plays the camera's hardware for the boot test in RAM the kernel was told to leave alone
 * (memmap=<size>$<addr>). One source file per simulated device; each gives an init and an exit. */
#ifndef HWSIM_H
#define HWSIM_H

int hwsim_counter90k_init(void);
void hwsim_counter90k_exit(void);
int hwsim_pwm_init(void);
void hwsim_pwm_exit(void);
int hwsim_physmem_init(void);
void hwsim_physmem_exit(void);
int hwsim_mailbox_init(void);
void hwsim_mailbox_exit(void);

#endif
