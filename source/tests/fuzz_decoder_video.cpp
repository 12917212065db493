// Fuzz target: arbitrary bytes into a video decoder's Decode after a good Init. The first byte
// picks the codec (bit 0: H.264 or JPEG), the output format (bit 1) and a pitch (bit 2).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder_video.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize < 2 || ulSize > (1u << 20)) {
        return 0;
    }
    const uint8_t ucSel = pucData[0];
    Decoder_Video *p = pCreateVideoDecoder((ucSel & 1) ? DEC_CODE_JPEG : DEC_CODE_H264);
    VideoDecoderConf stConf{64, 48, nullptr, 0, 1, (ucSel & 2) ? 0 : DEC_COLOR_RGB32};
    if (p == nullptr || p->Init(&stConf) != 0) {
        __builtin_trap();
    }
    if (ucSel & 4) {
        p->iSetOutputPitch(72);
    }
    // Room for two pictures, and not a byte more, so that any write past it is caught.
    std::vector<uint8_t> vOut(static_cast<size_t>(p->iGetPictureSize()) * 2);
    const uint8_t *pucIn = pucData + 1;
    int iLen = static_cast<int>(ulSize - 1);
    for (int iRound = 0; iRound < 64 && iLen > 0; ++iRound) {
        int iConsumed = 0;
        p->Decode(pucIn, iLen, vOut.data(), static_cast<int>(vOut.size()), &iConsumed);
        if (iConsumed < 0 || iConsumed > iLen) {
            __builtin_trap();
        }
        if (iConsumed == 0) {
            break;
        }
        pucIn += iConsumed;
        iLen -= iConsumed;
    }
    vDeleteVideoDecoder(p);
    return 0;
}
