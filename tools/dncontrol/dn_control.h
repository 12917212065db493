/* dn_control.h - dncontrol's day/night logic: register set-up, port detection, the
 * two-input debounce loop and the mode switch (camera mode byte, IR-cut pulse, mode output).
 *
 * Registers and time are reached only through a dn_io table: dncontrol's main hands it the
 * register driver and the real clock, tests a register file and a virtual clock. One thread.
 */
#ifndef DN_CONTROL_H
#define DN_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Register addresses of the camera. */
#define DN_REG_GPIO_EN 0x30000204u     /* bit 0 cleared at start */
#define DN_REG_PINMUX 0x30000214u      /* masked at start; bits 0xA0 cleared for the port probe */
#define DN_REG_PULL 0x30000310u        /* bits 0x50 cleared at start */
#define DN_REG_DIR 0x30013400u         /* bits 0x50 cleared, 0x2C set at start */
#define DN_REG_PORT_OUT 0x30012020u    /* port probe: 8 written, read back */
#define DN_REG_PORT_DIR 0x30012400u    /* port probe: bit 3 cleared */
#define DN_REG_IN_START 0x30013040u    /* input value at start */
#define DN_REG_IN 0x30013140u          /* polled inputs: bits 4 and 6 */
#define DN_REG_IRCUT 0x30013030u       /* IR-cut pulse: 8 high mode, 4 low mode */
#define DN_REG_MODE_OUT 0x30013080u    /* 0 high mode, 0x20 low mode */
#define DN_INPUT_MASK 0x50u

typedef struct dn_io {
    /* Reads a register: 0 with *pulValue set, -1 on failure (*pulValue untouched). */
    int (*pfRead)(void *pvCtx, uint32_t ulAddr, uint32_t *pulValue);
    /* Writes a register: 0 or -1 (failures are printed by the table and ignored). */
    int (*pfWrite)(void *pvCtx, uint32_t ulAddr, uint32_t ulValue);
    /* Sleeps ulMs milliseconds: 0 to go on, non-zero to end the loop (tests end it so). */
    int (*pfSleep)(void *pvCtx, uint32_t ulMs);
    void *pvCtx;
} dn_io;

/* Switches to the high mode (t non-zero) or the low mode (t zero): mode byte bits 0..1 := 01
 * or 11, the mode output and a 0.4 s pulse on the IR-cut output. Camera-command failures are
 * ignored; the outputs are still driven. Returns the sleep's result (non-zero: end). */
int set_tdn_apply(const dn_io *pstIo, int t);

/* The port probe: prints "%d = %s port" (1 when bit 3 of the read-back is set, else 2).
 * A failed read of the pin-mux register writes nothing to it. */
void dn_detect_port(const dn_io *pstIo);

/* The two-input loop: set-up, start value, settle (up to 20 s) and debounced polling. Returns
 * only when the sleep asks to end. */
void dn_two_input_loop(const dn_io *pstIo);

/* The whole daemon: codec library start, mode byte bit 0, device open through pfOpen, port
 * probe, loop, then pfClose and the library's end. Returns the exit status: 255 when the
 * camera or the device cannot be set up ("Open cam failed!", "Init cam failed!" or "Open
 * device failed!" on standard error; the library is ended again), else 0 when the loop
 * ended. */
int dn_run(const dn_io *pstIo, int (*pfOpen)(void *pvCtx), void (*pfClose)(void *pvCtx));

#ifdef __cplusplus
}
#endif

#endif /* DN_CONTROL_H */
