/* od_mask_text.h - the OD mask text: the editable key=value form of the analytics library's
 * object-detection mask (TQ7_VAL_OD_CTRL_MASK), read and written through the parameter-file
 * library. Used by maskconv; no state, any thread.
 *
 * Text layout written (and read back in any layout the parameter grammar accepts):
 *   maskAreaNum=<areas>
 *   maskNodeNum<i>=<nodes>            per area i from 0
 *   area<i>="<x,y><x,y>..."           one pair per node, at most 8
 */
#ifndef OD_MASK_TEXT_H
#define OD_MASK_TEXT_H

#include "tq7_vuza.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reads the mask text pcName (resolved by the parameter library's path rule) into *pstMask,
 * which the caller zeroes first. 0; -1 with an "ERR:#<file> <key>" line on standard output
 * when maskAreaNum is absent, invalid or above 4, a node count is absent, invalid or above 8,
 * or an area's pairs do not match its node count or leave signed 32 bits. *pstMask may hold
 * part of the areas after a failure. */
int jt_para_read_od_mask_text(TQ7_VAL_OD_CTRL_MASK *pstMask, const char *pcName);

/* Writes *pstMask as mask text to pcName (path rule as above). The text goes to a temporary
 * file beside it that is renamed over pcName once complete, so a failure leaves an existing
 * file as it was. 0; -1 with "[ERROR:] failed to open file" / "[ERROR:] failed to write
 * file" on standard output, or without a line when the mask's counts are out of range. */
int jt_para_write_od_mask_text(const TQ7_VAL_OD_CTRL_MASK *pstMask, const char *pcName);

#ifdef __cplusplus
}
#endif

#endif /* OD_MASK_TEXT_H */
