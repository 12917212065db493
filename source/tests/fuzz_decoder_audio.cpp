// Fuzz target: arbitrary bytes into an audio decoder's Decode after a good Init. The first
// byte picks the codec (codes 6 to 10) and the G.726 rate; with bit 7 set, the next bytes give
// a frame-size list (a count, then one byte per size).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoder_audio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize < 2 || ulSize > (1u << 16)) {
        return 0;
    }
    const uint8_t ucSel = pucData[0];
    const int iCode = DEC_CODE_G726 + (ucSel & 7) % 5;
    static const int kRates[4] = {16000, 24000, 32000, 40000};
    static const uint8_t kAacConfig[2][2] = {{0x15, 0x88}, {0x11, 0x90}};   // LC 8 kHz mono, LC 48 kHz stereo
    Decoder_Audio *p = pCreateAudioDecoder(iCode);
    AudioDecoderConf stConf{0, iCode == DEC_CODE_G726 ? kRates[(ucSel >> 3) & 3] : 12200,
                            kAacConfig[(ucSel >> 5) & 1], 2};
    if (p == nullptr || p->Init(&stConf) != 0) {
        __builtin_trap();
    }
    size_t ulPos = 1;
    std::vector<int> vecSizes;
    if ((ucSel & 0x80) && ulPos < ulSize) {
        const size_t ulCount = pucData[ulPos++] % 33;
        for (size_t i = 0; i < ulCount && ulPos < ulSize; ++i) {
            vecSizes.push_back(pucData[ulPos++] * 4);
        }
    }
    if (ulPos < ulSize) {
        std::vector<uint8_t> vOut(6 * 4096);
        int iConsumed = 0;
        p->Decode(pucData + ulPos, static_cast<int>(ulSize - ulPos), vOut.data(), static_cast<int>(vOut.size()),
                  vecSizes.empty() ? nullptr : vecSizes.data(), static_cast<int>(vecSizes.size()), &iConsumed);
        if (iConsumed < 0 || iConsumed > static_cast<int>(ulSize - ulPos)) {
            __builtin_trap();
        }
    }
    vDeleteAudioDecoder(p);
    return 0;
}
