// Read of one register of the register-window device, and the 90 kHz counter built on it.
#pragma once
#include <cstdint>

#define PCC_REG_COUNTER90K 0x6FC   // offset of the free-running 90 kHz counter

// Opens "/dev/regwin", issues the READ ioctl, closes it. 0, or -1 (value not written).
int iReadPccReg(uint32_t ulOffset, uint32_t *pulValue);

// The 90 kHz counter: from the register window when the device exists, otherwise from the
// platform counter source (CLOCK_MONOTONIC). A missing device is looked for again at most once
// a second. Always succeeds.
uint32_t pcc_counter_90k(void);

// Tests substitute a counter; NULL restores the normal source.
typedef uint32_t (*pcc_counter_func)(void);
void pcc_set_counter_source(pcc_counter_func pfSource);
