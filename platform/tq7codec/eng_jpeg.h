// JPEG engine of the codec stand-in over libjpeg(-turbo): baseline 4:2:0, the IJG tables scaled
// for the quality (the tables RFC 2435 derives from Q) or two caller tables, standard Huffman
// tables, a restart interval. One engine per encoder instance; the caller serialises calls.
#pragma once
#include <cstdint>
#include <vector>

namespace tq7 {

struct JpegSettings {
    int iWidth = 0, iHeight = 0;
    int iQuality = 50;           // 1..99 as RFC 2435's Q
    unsigned uRestart = 0;       // restart interval in MCUs, 0 = none
    bool bCustomTables = false;  // use aucY/aucC (natural order) in place of the scaled tables
    uint8_t aucY[64] = {}, aucC[64] = {};
};

// Encodes one I420 picture (planes contiguous). 0, or -1 when libjpeg fails.
int jpeg_eng_encode(const JpegSettings& stSet, const uint8_t* pI420, std::vector<uint8_t>* pvOut);

}  // namespace tq7
