/* tq7vuza_fake.h - test control of the analytics stand-in libtq7vuza.so.2 (not part of the
 * camera library's interface; only tests include it).
 *
 * The back end is chosen by the environment variable TQ7_BACKEND when a detector opens:
 * "fake" gives deterministic results (timestamps 90000 + n x 9000, no waiting), "real" (the
 * default) paces the results on the 90 kHz clock, ten per second. Both report the moving
 * object of the synthetic scene at the result's timestamp. Counters, failure injection and
 * the knobs below work with both back ends. All functions are thread-safe.
 */
#ifndef TQ7VUZA_FAKE_H
#define TQ7VUZA_FAKE_H

#include <stdint.h>

#include "tq7_vuza.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TQ7VUZA_FD 0
#define TQ7VUZA_OD 1
#define TQ7VUZA_TA 2

/* Size of the FD dead-band area the library offers. */
#define TQ7VUZA_DEAD_BAND_SIZE 1024
/* Results per second of the real back end, and the fake's timestamp step (90 kHz ticks). */
#define TQ7VUZA_RESULT_PERIOD 9000
/* The fake back end's first timestamp. */
#define TQ7VUZA_FAKE_FIRST_TS 90000
/* Every this many OD results, the first included, one is the mask record (kind 19). */
#define TQ7VUZA_OD_MASK_EVERY 10
/* OD raw grid: the source picture in 16 x 16 pixel cells. */
#define TQ7VUZA_OD_GRID_W 80
#define TQ7VUZA_OD_GRID_H 45

/* Clears counters, armed failures and knobs (open detectors stay open). */
void tq7vuza_fake_reset(void);
/* The nth next call (1 = the next) of the named library call fails without effect: -1 (TA
 * open, control, start, stop and close: 1) with errno set to iErrno. */
void tq7vuza_fake_fail(const char *pcCall, unsigned uNth, int iErrno);
/* Calls of the named library call since the last reset (failed ones included). */
unsigned tq7vuza_fake_calls(const char *pcCall);
/* Detectors open now (0..3). */
int tq7vuza_fake_open_instances(void);
/* Results of a kind handed out by get_data and not yet released. */
int tq7vuza_fake_outstanding(int iKind);

/* Knobs for a misbehaving library. The next get_area_data_mem of the kind reports ulSize for
 * pair iPair (FD: 0 the dead-band area) in place of the real size. */
void tq7vuza_fake_set_area_size(int iKind, int iPair, uint32_t ulSize);
/* The next FD or OD result reports ulLength as its data length, whatever it holds. */
void tq7vuza_fake_set_result_length(int iKind, uint32_t ulLength);

/* What the last set_ctrl applied. FD: the control record, the first ulCap bytes of the
 * dead-band data and the 80 wind bytes (null buffers are skipped). TA: the whole block as
 * opened, with the control part of the last set_ctrl_ex. 0, -1 when the kind is not open. */
int tq7vuza_fake_fd_applied(TQ7_VAL_FD_CTRL *pstCtrl, uint8_t *pucDeadBand, uint32_t ulCap, uint8_t *pucWind);
int tq7vuza_fake_ta_applied(TQ7_VAL_TA_PARAM *pstParam);

#ifdef __cplusplus
}
#endif

#endif /* TQ7VUZA_FAKE_H */
