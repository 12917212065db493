// The crc_check of an ADTS frame with protection_absent 0 (ISO/IEC 14496-3 1.A.3.2, from
// ISO/IEC 13818-7): CRC-16 with generator x^16 + x^15 + x^2 + 1, register preset to ones, fed
// MSB first with, in order:
//   - the 56 bits of adts_fixed_header and adts_variable_header (syncword included);
//   - per single_channel_element, lfe_channel_element and channel_pair_element of the
//     raw_data_block: its first 192 bits from element_instance_tag on (the 3-bit element id is
//     not protected);
//   - per channel_pair_element, then the first 128 bits of its second individual_channel_stream;
//   - data_stream_element: all its bits from element_instance_tag on;
//   - fill_element and the end element: nothing.
// A protected span shorter than its 192 or 128 bits is fed whole and then zero bits up to that
// count. Finding the spans means walking the channel streams (their Huffman-coded scale
// factors and spectra), for AAC LC and AAC LTP; other syntax (PCE, CCE, gain control, Main
// prediction) is refused.
//
// Pure functions, no state: any thread.
#pragma once
#include <cstdint>

// The crc_check of one ADTS frame: pucHeader its first 7 bytes, pucAu the single
// raw_data_block of iAuLen bytes, iFreqIndex the header's sampling_frequency_index, iObjectType
// 2 (LC) or 4 (LTP). 0 with *pusCrc, or -1 when the block does not parse (or holds refused
// syntax), reads past its end, does not end within the last byte, or the arguments are bad.
int iAacAdtsCrc(const uint8_t *pucHeader, const uint8_t *pucAu, int iAuLen, int iFreqIndex, int iObjectType,
                uint16_t *pusCrc);
