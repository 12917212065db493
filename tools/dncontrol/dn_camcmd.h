/* dn_camcmd.h - dncontrol's camera commands: command texts ("category,byte;" reads,
 * "category,byte,mask,data;" writes) turned into camera-command packets for the codec
 * library's tq7_cl_cam_ctrl, and the codec library's start and end. One thread; the request
 * and reply buffers are process-wide. */
#ifndef DN_CAMCMD_H
#define DN_CAMCMD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DN_CAMCMD_READ 1
#define DN_CAMCMD_WRITE 2

/* Runs the command text in read (1) or write (2) mode, one packet per command; a write reads
 * the byte first and changes only the bits of its mask. 0 when every command succeeded; -1 at
 * the first failure, with its "[ERROR]" line on standard output for a bad text or a failed
 * send (a reply with another type or status fails without a line). */
int Tq7_Camset_execute_rw_cmd(int iMode, const char *pcText);

/* The last byte a read command returned. */
uint8_t dn_cam_last_read(void);

/* Reads the day/night mode byte (category 30, byte 6) into *pucValue: 0, or -1 (nothing
 * stored). */
int cam_get_dn(uint8_t *pucValue);
/* Sets the mode byte's bits in ucMask to those of ucData: 0 or -1. */
int cam_set_dn(uint8_t ucMask, uint8_t ucData);

/* Starts the codec library and opens its device: 0, or -1 with the failing call's line
 * (whatever was started is ended again). */
int cam_init(void);
/* Closes the device and ends the library, whichever were started; failures are printed. */
void cam_clean(void);

#ifdef __cplusplus
}
#endif

#endif /* DN_CAMCMD_H */
