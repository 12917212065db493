// Sequence-header scan of the H.264 family and the header walk of the MJPEG family (internal to the codec interface; exposed for tests).
#pragma once
#include <cstdint>

// SPS and PPS (without start codes) of a start-code sequence header of ulSize bytes (at most
// TQ7_CL_H264_SEQ_HEADER_MAX are read): each set ends at the next start code, trailing zero
// bytes stripped. The outputs hold JT_ENC_SPSPPS_MAX bytes. 0, or -1 with the lines printed.
int jt_enc_h264_parse_pps_sps(const uint8_t* pHdr, uint32_t ulSize, uint8_t* pSps, uint32_t* pulSpsLen, uint8_t* pPps,
                              uint32_t* pulPpsLen);

// The offset of the scan data of a JPEG picture of ulLen bytes: the marker walk from the start
// (RSTn, SOI and EOI skip 2 bytes, any other marker 2 bytes plus its length) up to and
// including the SOS segment. -1 when the data ends, or holds no marker, before an SOS segment
// ends.
int jt_enc_mjpeg_remove_sos(const uint8_t* pucPic, uint32_t ulLen);
