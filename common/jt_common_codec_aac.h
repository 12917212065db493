// MPEG-4 AudioSpecificConfig reader (ISO/IEC 14496-3 1.6.2.1) for AAC SDP lines and decoders.
// No state; callable from any thread.
#pragma once
#include <cstdint>

// samplingFrequencyIndex table; 0 for the reserved indexes 13 and 14.
extern const uint32_t uiSamplingIndexTbl[16];

// Reads the sampling rate and the channel configuration. 0 on success; -1 with an [ERR] line on a
// NULL argument, a length of 0, a config that ends before the channel configuration, or a
// reserved sampling index (outputs untouched).
int jt_iCommonCodecAacGetConfigParam(const uint8_t *pucConfig, int iLen, uint32_t *pulRate, uint8_t *pucChannels);
