// ITU-T G.711 companding (see g711.h).
#include "g711.h"

uint8_t g711_linear_to_ulaw(int16_t sPcm)
{
    constexpr int kBias = 0x84, kClip = 32635;
    int iPcm = sPcm;
    const int iSign = iPcm < 0 ? 0x80 : 0;
    if (iPcm < 0) {
        iPcm = -iPcm;
    }
    // 32635 + 132 is 32767, so the biased value never goes past bit 14, where the search below
    // starts.
    if (iPcm > kClip) {
        iPcm = kClip;
    }
    iPcm += kBias;
    // The bias sets at least bit 7, so the highest set bit gives a segment from 0 to 7. For 1000:
    // 1132 has top bit 10, segment 3, mantissa 1, code 0xCE, which decodes to 988.
    int iExp = 7;
    for (int iMask = 0x4000; (iPcm & iMask) == 0 && iExp > 0; iMask >>= 1) {
        --iExp;
    }
    const int iMant = (iPcm >> (iExp + 3)) & 0x0F;
    return static_cast<uint8_t>(~(iSign | (iExp << 4) | iMant));
}

int16_t g711_ulaw_to_linear(uint8_t ucCode)
{
    const int u = ~ucCode & 0xFF;
    int t = ((u & 0x0F) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    return static_cast<int16_t>((u & 0x80) ? 0x84 - t : t - 0x84);
}

uint8_t g711_linear_to_alaw(int16_t sPcm)
{
    int iPcm = sPcm;
    int iMask = 0xD5;
    if (iPcm < 0) {
        iMask = 0x55;
        // One's complement folds -1 to 0 and -32768 to 32767, so the magnitude fits the last
        // segment.
        iPcm = -iPcm - 1;
    }
    static const int kSegEnd[8] = {0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF, 0x3FFF, 0x7FFF};
    iPcm >>= 3;
    int iSeg = 0;
    while (iSeg < 8 && iPcm > kSegEnd[iSeg] >> 3) {
        ++iSeg;
    }
    if (iSeg >= 8) {
        return static_cast<uint8_t>(0x7F ^ iMask);
    }
    int iVal = iSeg << 4;
    // Segments 0 and 1 share one step size, hence the same shift. For 1000: 125 falls in segment
    // 2, mantissa 15, and 0x2F ^ 0xD5 gives 0xFA.
    iVal |= iSeg < 2 ? (iPcm >> 1) & 0x0F : (iPcm >> iSeg) & 0x0F;
    return static_cast<uint8_t>(iVal ^ iMask);
}

int16_t g711_alaw_to_linear(uint8_t ucCode)
{
    const int a = ucCode ^ 0x55;
    int t = (a & 0x0F) << 4;
    const int iSeg = (a & 0x70) >> 4;
    if (iSeg == 0) {
        t += 8;
    } else {
        // 0x100 restores the leading bit the code leaves out and 8 is half a step, so 0xFA decodes
        // to 1008.
        t += 0x108;
        t <<= iSeg - 1;
    }
    return static_cast<int16_t>((a & 0x80) ? t : -t);
}

namespace {

struct g711_tables {
    uint8_t aucUlaw[65536];
    uint8_t aucAlaw[65536];
    g711_tables()
    {
        for (int i = 0; i < 65536; ++i) {
            const auto s = static_cast<int16_t>(static_cast<uint16_t>(i));
            aucUlaw[i] = g711_linear_to_ulaw(s);
            aucAlaw[i] = g711_linear_to_alaw(s);
        }
    }
};

const g711_tables &tables()
{
    // A function-local static is built once even when threads race to the first call; later calls
    // only read it.
    static const g711_tables stTables;
    return stTables;
}

void encode(const uint8_t *pucTable, const int16_t *psPcm, size_t ulCount, uint8_t *pucOut)
{
    for (size_t i = 0; i < ulCount; ++i) {
        // The cast matches the constructor's indexing: -1 reads entry 65535 instead of one before
        // the table.
        pucOut[i] = pucTable[static_cast<uint16_t>(psPcm[i])];
    }
}

}  // namespace

void g711_encode_ulaw(const int16_t *psPcm, size_t ulCount, uint8_t *pucOut)
{
    encode(tables().aucUlaw, psPcm, ulCount, pucOut);
}

void g711_encode_alaw(const int16_t *psPcm, size_t ulCount, uint8_t *pucOut)
{
    encode(tables().aucAlaw, psPcm, ulCount, pucOut);
}
