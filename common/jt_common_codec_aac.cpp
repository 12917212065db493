// MPEG-4 AudioSpecificConfig reader: audioObjectType (with its escape), samplingFrequencyIndex
// (with the explicit 24-bit rate) and channelConfiguration, most significant bit first.
#include "jt_common_codec_aac.h"
#include "jt_common_debug.h"

// Index 15 announces an explicit rate and is never looked up here.
const uint32_t uiSamplingIndexTbl[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                         16000, 12000, 11025, 8000,  7350,  0,     0,     0};

namespace {
// Bit reader that refuses to read past the config.
struct bit_reader {
    const uint8_t *pucData;
    int iBits;
    int iPos = 0;
    bool read(int n, uint32_t *pul)
    {
        // Checked before any bit is taken, so a refused read changes neither iPos nor *pul.
        if (iPos + n > iBits) {
            return false;
        }
        uint32_t ul = 0;
        for (int i = 0; i < n; ++i, ++iPos) {
            // For the bytes 12 10 (hex), reads of 5, 4 and 4 bits give type 2, index 4 (44100 Hz)
            // and 2 channels.
            ul = ul << 1 | ((pucData[iPos >> 3] >> (7 - (iPos & 7))) & 1);
        }
        *pul = ul;
        return true;
    }
};
}  // namespace

int jt_iCommonCodecAacGetConfigParam(const uint8_t *pucConfig, int iLen, uint32_t *pulRate, uint8_t *pucChannels)
{
    if (pucConfig == nullptr || iLen <= 0 || pulRate == nullptr || pucChannels == nullptr) {
        JT_ERR("");
        return -1;
    }
    // 0x0FFFFFFF bytes are 0x7FFFFFF8 bits; a larger length times 8 would overflow int.
    bit_reader stBits{pucConfig, iLen > 0x0FFFFFFF ? 0x7FFFFFF8 : iLen * 8};
    uint32_t ulType = 0, ulIndex = 0, ulRate = 0, ulChannels = 0;
    // The type is read only to get past it. Value 31 means six more bits follow, so the index
    // starts at bit 5 or bit 11.
    if (!stBits.read(5, &ulType) || (ulType == 31 && !stBits.read(6, &ulType)) || !stBits.read(4, &ulIndex)) {
        JT_ERR("[config of %d bytes ends early]", iLen);
        return -1;
    }
    if (ulIndex == 15) {
        if (!stBits.read(24, &ulRate)) {
            JT_ERR("[config of %d bytes ends early]", iLen);
            return -1;
        }
    } else {
        ulRate = uiSamplingIndexTbl[ulIndex];
    }
    // Catches the reserved indexes and also an explicit rate of 0.
    if (ulRate == 0) {
        JT_ERR("[sampling index %u]", ulIndex);
        return -1;
    }
    // The outputs are set only after this last read, so a failure leaves them untouched.
    if (!stBits.read(4, &ulChannels)) {
        JT_ERR("[config of %d bytes ends early]", iLen);
        return -1;
    }
    *pulRate = ulRate;
    *pucChannels = (uint8_t)ulChannels;
    return 0;
}
