// Sequence-header scan of the H.264 family (internal to the codec interface; exposed for tests).
#pragma once
#include <cstdint>

// SPS and PPS (without start codes) of a start-code sequence header of ulSize bytes (at most
// TQ7_CL_H264_SEQ_HEADER_MAX are read): each set ends at the next start code, trailing zero
// bytes stripped. The outputs hold JT_ENC_SPSPPS_MAX bytes. 0, or -1 with the lines printed.
int jt_enc_h264_parse_pps_sps(const uint8_t* pHdr, uint32_t ulSize, uint8_t* pSps, uint32_t* pulSpsLen, uint8_t* pPps,
                              uint32_t* pulPpsLen);
