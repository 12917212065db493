// ADTS crc_check over the protected spans of a raw_data_block (see aac_adts_crc.h). The walk
// follows the bitstream syntax of ISO/IEC 14496-3 4.4.2 (raw_data_block, channel elements,
// ics_info, section, scale factor, pulse, TNS and spectral data).
#include "aac_adts_crc.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <vector>

// The Huffman codebooks and scalefactor-band tables of ISO/IEC 14496-3 (4.A): libavcodec's own
// copies (aactab), which the build links from its static archive since the shared library
// keeps them to itself.
extern "C" {
extern const uint16_t *const ff_aac_spectral_codes[11];
extern const uint8_t *const ff_aac_spectral_bits[11];
extern const uint16_t ff_aac_spectral_sizes[11];
extern const uint32_t ff_aac_scalefactor_code[121];
extern const uint8_t ff_aac_scalefactor_bits[121];
extern const uint16_t *const ff_swb_offset_1024[13];
extern const uint16_t *const ff_swb_offset_128[13];
extern const uint8_t ff_aac_num_swb_1024[];
extern const uint8_t ff_aac_num_swb_128[];
}

namespace {

enum { ID_SCE, ID_CPE, ID_CCE, ID_LFE, ID_DSE, ID_PCE, ID_FIL, ID_END };
constexpr int kZeroHcb = 0, kFirstPairHcb = 5, kEscHcb = 11, kNoiseHcb = 13;
constexpr int kEightShort = 2;
constexpr int kMaxLtpLongSfb = 40;
constexpr int kElementBits = 192, kSecondChannelBits = 128;
constexpr int kScalefactorBook = 11;   // after the 11 spectral books

struct bit_reader {
    const uint8_t *p;
    size_t ulBits;
    size_t ulPos = 0;
    bool bOver = false;   // a read went past the end

    uint32_t get(int iCount)
    {
        uint32_t ul = 0;
        for (int i = 0; i < iCount; ++i) {
            if (ulPos >= ulBits) {
                bOver = true;
                return 0;
            }
            ul = (ul << 1) | ((p[ulPos >> 3] >> (7 - (ulPos & 7))) & 1u);
            ++ulPos;
        }
        return ul;
    }
    void skip(size_t ulCount)
    {
        if (ulBits - ulPos < ulCount) {
            bOver = true;
            ulPos = ulBits;
        } else {
            ulPos += ulCount;
        }
    }
};

// A codebook as (length << 20 | codeword) -> index; codewords are at most 19 bits long.
struct huff_book {
    std::unordered_map<uint32_t, int> mapCode;
    int iMaxLen = 0;
};

const huff_book &book(int iBook)
{
    static const std::vector<huff_book> vBooks = [] {
        std::vector<huff_book> v(12);
        auto add = [](huff_book &b, uint32_t ulCode, int iLen, int iIndex) {
            b.mapCode.emplace(static_cast<uint32_t>(iLen) << 20 | ulCode, iIndex);
            b.iMaxLen = std::max(b.iMaxLen, iLen);
        };
        for (int i = 0; i < 11; ++i) {
            for (int k = 0; k < ff_aac_spectral_sizes[i]; ++k) {
                add(v[static_cast<size_t>(i)], ff_aac_spectral_codes[i][k], ff_aac_spectral_bits[i][k], k);
            }
        }
        for (int k = 0; k < 121; ++k) {
            add(v[kScalefactorBook], ff_aac_scalefactor_code[k], ff_aac_scalefactor_bits[k], k);
        }
        return v;
    }();
    return vBooks[static_cast<size_t>(iBook)];
}

// The index of the next codeword of the book, or -1.
int decode(bit_reader &r, int iBook)
{
    const huff_book &b = book(iBook);
    uint32_t ulCode = 0;
    for (int iLen = 1; iLen <= b.iMaxLen; ++iLen) {
        ulCode = (ulCode << 1) | r.get(1);
        if (r.bOver) {
            return -1;
        }
        auto it = b.mapCode.find(static_cast<uint32_t>(iLen) << 20 | ulCode);
        if (it != b.mapCode.end()) {
            return it->second;
        }
    }
    return -1;
}

struct ics_info {
    int iWindowSequence = 0;
    int iMaxSfb = 0;
    int iGroups = 1;
    int aiGroupLen[8] = {1};
    const uint16_t *pusSwb = nullptr;   // scalefactor-band offsets of the window length
};

struct section {
    int iGroup, iBook, iStart, iEnd;   // sfbs [iStart, iEnd) of the group
};

bool ltp_data(bit_reader &r, const ics_info &st)
{
    r.get(11);   // ltp_lag
    r.get(3);    // ltp_coef
    for (int sfb = 0; sfb < std::min(st.iMaxSfb, kMaxLtpLongSfb); ++sfb) {
        r.get(1);   // ltp_long_used
    }
    return !r.bOver;
}

// ics_info(); bCommonWindow: read for a channel pair, whose LTP data then follows for both.
bool read_ics_info(bit_reader &r, int iFreqIndex, int iObjectType, bool bCommonWindow, ics_info *pst)
{
    *pst = ics_info{};
    if (r.get(1) != 0) {   // ics_reserved_bit
        return false;
    }
    pst->iWindowSequence = static_cast<int>(r.get(2));
    r.get(1);   // window_shape
    if (pst->iWindowSequence == kEightShort) {
        pst->iMaxSfb = static_cast<int>(r.get(4));
        const uint32_t ulGrouping = r.get(7);
        pst->iGroups = 1;
        for (int i = 6; i >= 0; --i) {
            if ((ulGrouping >> i) & 1u) {
                pst->aiGroupLen[pst->iGroups - 1]++;
            } else {
                pst->aiGroupLen[pst->iGroups++] = 1;
            }
        }
        pst->pusSwb = ff_swb_offset_128[iFreqIndex];
        return !r.bOver && pst->iMaxSfb <= ff_aac_num_swb_128[iFreqIndex];
    }
    pst->iMaxSfb = static_cast<int>(r.get(6));
    pst->pusSwb = ff_swb_offset_1024[iFreqIndex];
    if (pst->iMaxSfb > ff_aac_num_swb_1024[iFreqIndex]) {
        return false;
    }
    if (r.get(1) != 0) {   // predictor_data_present: LTP in object type 4, Main prediction refused
        if (iObjectType != 4) {
            return false;
        }
        for (int iChannel = 0; iChannel < (bCommonWindow ? 2 : 1); ++iChannel) {
            if (r.get(1) != 0 && !ltp_data(r, *pst)) {   // ltp_data_present
                return false;
            }
        }
    }
    return !r.bOver;
}

// A list of at most N items kept on the stack, so that the encoder's send loop allocates
// nothing per frame. A push past N sets bFull, and the unit is then refused.
template <typename T, size_t N>
struct fixed_list {
    T a[N];
    size_t n = 0;
    bool bFull = false;
    void push_back(const T &t)
    {
        if (n < N) {
            a[n++] = t;
        } else {
            bFull = true;
        }
    }
    const T *begin() const { return a; }
    const T *end() const { return a + n; }
};
// Eight window groups of at most 15 bands, or one of at most 51.
using section_list = fixed_list<section, 128>;

bool section_data(bit_reader &r, const ics_info &st, section_list *pvSections)
{
    const int iBits = st.iWindowSequence == kEightShort ? 3 : 5;
    const uint32_t ulEsc = (1u << iBits) - 1;
    for (int g = 0; g < st.iGroups; ++g) {
        for (int k = 0; k < st.iMaxSfb;) {
            const int iBook = static_cast<int>(r.get(4));
            int iLen = 0;
            uint32_t ulIncr;
            while ((ulIncr = r.get(iBits)) == ulEsc && !r.bOver) {
                iLen += static_cast<int>(ulEsc);
            }
            iLen += static_cast<int>(ulIncr);
            if (r.bOver || iBook == 12 || iLen == 0 || k + iLen > st.iMaxSfb) {
                return false;
            }
            pvSections->push_back({g, iBook, k, k + iLen});
            k += iLen;
        }
    }
    return !pvSections->bFull;
}

bool scale_factor_data(bit_reader &r, const section_list &vSections)
{
    bool bNoisePcm = true;
    for (const section &s : vSections) {
        if (s.iBook == kZeroHcb) {
            continue;
        }
        for (int sfb = s.iStart; sfb < s.iEnd; ++sfb) {
            if (s.iBook == kNoiseHcb && bNoisePcm) {
                bNoisePcm = false;
                r.get(9);   // the first noise energy, plain
            } else if (decode(r, kScalefactorBook) < 0) {
                return false;
            }
        }
    }
    return !r.bOver;
}

bool tns_data(bit_reader &r, const ics_info &st)
{
    const bool bShort = st.iWindowSequence == kEightShort;
    for (int w = 0; w < (bShort ? 8 : 1); ++w) {
        const uint32_t ulFilters = r.get(bShort ? 1 : 2);
        const int iCoefRes = ulFilters != 0 ? static_cast<int>(r.get(1)) : 0;
        for (uint32_t f = 0; f < ulFilters; ++f) {
            r.get(bShort ? 4 : 6);   // length
            const uint32_t ulOrder = r.get(bShort ? 3 : 5);
            if (ulOrder != 0) {
                r.get(1);   // direction
                const int iCompress = static_cast<int>(r.get(1));
                for (uint32_t i = 0; i < ulOrder; ++i) {
                    r.get(3 + iCoefRes - iCompress);
                }
            }
        }
    }
    return !r.bOver;
}

// One codeword's values (books 1..11 by their dimension, sign and largest value), their sign
// bits and, in the escape book, the escape sequences.
bool spectral_word(bit_reader &r, int iBook)
{
    static const struct {
        int iDim;
        bool bUnsigned;
        int iLav;
    } kBooks[11] = {{4, false, 1}, {4, false, 1}, {4, true, 2}, {4, true, 2}, {2, false, 4}, {2, false, 4},
                    {2, true, 7},  {2, true, 7},  {2, true, 12}, {2, true, 12}, {2, true, 16}};
    const auto &b = kBooks[iBook - 1];
    int iIndex = decode(r, iBook - 1);
    if (iIndex < 0) {
        return false;
    }
    const int iMod = b.bUnsigned ? b.iLav + 1 : 2 * b.iLav + 1;
    int aiValue[4] = {};
    for (int i = b.iDim - 1; i >= 0; --i) {
        aiValue[i] = iIndex % iMod - (b.bUnsigned ? 0 : b.iLav);
        iIndex /= iMod;
    }
    if (b.bUnsigned) {
        for (int i = 0; i < b.iDim; ++i) {
            if (aiValue[i] != 0) {
                r.get(1);   // sign
            }
        }
    }
    if (iBook == kEscHcb) {
        for (int i = 0; i < b.iDim; ++i) {
            if (aiValue[i] != 16) {
                continue;
            }
            int iPrefix = 0;
            while (r.get(1) == 1 && !r.bOver) {
                if (++iPrefix > 8) {   // escape words are at most 13 bits
                    return false;
                }
            }
            r.get(iPrefix + 4);
        }
    }
    return !r.bOver;
}

bool spectral_data(bit_reader &r, const ics_info &st, const section_list &vSections)
{
    for (const section &s : vSections) {
        if (s.iBook == kZeroHcb || s.iBook > kEscHcb) {
            continue;   // zero, noise and intensity bands carry no spectral words
        }
        const int iLines = (st.pusSwb[s.iEnd] - st.pusSwb[s.iStart]) * st.aiGroupLen[s.iGroup];
        const int iStep = s.iBook < kFirstPairHcb ? 4 : 2;
        for (int k = 0; k < iLines; k += iStep) {
            if (!spectral_word(r, s.iBook)) {
                return false;
            }
        }
    }
    return true;
}

// individual_channel_stream(); pstCommon: the channel pair's shared ics_info, else null.
bool channel_stream(bit_reader &r, int iFreqIndex, int iObjectType, const ics_info *pstCommon)
{
    r.get(8);   // global_gain
    ics_info stOwn;
    if (pstCommon == nullptr && !read_ics_info(r, iFreqIndex, iObjectType, false, &stOwn)) {
        return false;
    }
    const ics_info &st = pstCommon != nullptr ? *pstCommon : stOwn;
    section_list vSections;
    if (!section_data(r, st, &vSections) || !scale_factor_data(r, vSections)) {
        return false;
    }
    if (r.get(1) != 0) {   // pulse_data_present
        const uint32_t ulPulses = r.get(2) + 1;
        r.get(6);   // pulse_start_sfb
        for (uint32_t i = 0; i < ulPulses; ++i) {
            r.get(5 + 4);   // offset, amplitude
        }
    }
    if (r.get(1) != 0 && !tns_data(r, st)) {   // tns_data_present
        return false;
    }
    if (r.get(1) != 0) {   // gain_control_data_present: SSR only
        return false;
    }
    return !r.bOver && spectral_data(r, st, vSections);
}

// A protected span: ulLen bits at ulStart, fed up to iMax bits (0: all of them).
struct span {
    size_t ulStart, ulLen;
    int iMax;
};
using span_list = fixed_list<span, 64>;

bool channel_pair(bit_reader &r, int iFreqIndex, int iObjectType, span_list *pvSpans)
{
    const size_t ulStart = r.ulPos;
    r.get(4);   // element_instance_tag
    ics_info stCommon;
    const bool bCommon = r.get(1) != 0;
    if (bCommon) {
        if (!read_ics_info(r, iFreqIndex, iObjectType, true, &stCommon)) {
            return false;
        }
        const uint32_t ulMs = r.get(2);
        if (ulMs == 3) {
            return false;
        }
        if (ulMs == 1) {
            r.skip(static_cast<size_t>(stCommon.iGroups * stCommon.iMaxSfb));   // ms_used
        }
    }
    const ics_info *pstCommon = bCommon ? &stCommon : nullptr;
    if (!channel_stream(r, iFreqIndex, iObjectType, pstCommon)) {
        return false;
    }
    const size_t ulSecond = r.ulPos;
    if (!channel_stream(r, iFreqIndex, iObjectType, pstCommon)) {
        return false;
    }
    pvSpans->push_back({ulStart, r.ulPos - ulStart, kElementBits});
    pvSpans->push_back({ulSecond, r.ulPos - ulSecond, kSecondChannelBits});
    return true;
}

// The protected spans of the raw_data_block, in the order the CRC takes them.
bool protected_spans(bit_reader &r, int iFreqIndex, int iObjectType, span_list *pvSpans)
{
    for (;;) {
        const uint32_t ulId = r.get(3);
        if (r.bOver) {
            return false;
        }
        const size_t ulStart = r.ulPos;
        switch (ulId) {
        case ID_SCE:
        case ID_LFE:
            r.get(4);   // element_instance_tag
            if (!channel_stream(r, iFreqIndex, iObjectType, nullptr)) {
                return false;
            }
            pvSpans->push_back({ulStart, r.ulPos - ulStart, kElementBits});
            break;
        case ID_CPE:
            if (!channel_pair(r, iFreqIndex, iObjectType, pvSpans)) {
                return false;
            }
            break;
        case ID_DSE: {
            r.get(4);   // element_instance_tag
            const bool bAlign = r.get(1) != 0;
            size_t ulCount = r.get(8);
            if (ulCount == 255) {
                ulCount += r.get(8);
            }
            if (bAlign) {
                r.skip((8 - r.ulPos % 8) % 8);   // the block starts the frame's payload
            }
            r.skip(ulCount * 8);
            pvSpans->push_back({ulStart, r.ulPos - ulStart, 0});
            break;
        }
        case ID_FIL: {
            size_t ulCount = r.get(4);
            if (ulCount == 15) {
                ulCount += r.get(8) - 1;
            }
            r.skip(ulCount * 8);
            break;
        }
        case ID_END:   // then only the byte alignment: the frame length ends the block there
            return !r.bOver && r.ulBits - r.ulPos < 8;
        default:   // PCE, CCE: not made by the encoder
            return false;
        }
        if (r.bOver) {
            return false;
        }
    }
}

// CRC-16 step over iCount bits of pucBits from bit ulStart (null: zero bits).
uint16_t crc_bits(uint16_t usCrc, const uint8_t *pucBits, size_t ulStart, size_t ulCount)
{
    for (size_t i = 0; i < ulCount; ++i) {
        const size_t ulBit = ulStart + i;
        const unsigned uIn = pucBits != nullptr ? (pucBits[ulBit >> 3] >> (7 - (ulBit & 7))) & 1u : 0u;
        const unsigned uTop = (usCrc >> 15) & 1u;
        usCrc = static_cast<uint16_t>(usCrc << 1);
        if (uTop ^ uIn) {
            usCrc ^= 0x8005;
        }
    }
    return usCrc;
}

}  // namespace

int iAacAdtsCrc(const uint8_t *pucHeader, const uint8_t *pucAu, int iAuLen, int iFreqIndex, int iObjectType,
                uint16_t *pusCrc)
{
    if (pucHeader == nullptr || pucAu == nullptr || pusCrc == nullptr || iAuLen <= 0 || iFreqIndex < 0 ||
        iFreqIndex > 11 || (iObjectType != 2 && iObjectType != 4)) {
        return -1;
    }
    bit_reader r{pucAu, static_cast<size_t>(iAuLen) * 8};
    span_list vSpans;
    if (!protected_spans(r, iFreqIndex, iObjectType, &vSpans) || vSpans.bFull) {
        return -1;
    }
    uint16_t usCrc = crc_bits(0xFFFF, pucHeader, 0, 56);
    for (const span &s : vSpans) {
        const size_t ulFed = s.iMax == 0 ? s.ulLen : std::min(s.ulLen, static_cast<size_t>(s.iMax));
        usCrc = crc_bits(usCrc, pucAu, s.ulStart, ulFed);
        if (s.iMax != 0 && ulFed < static_cast<size_t>(s.iMax)) {
            usCrc = crc_bits(usCrc, nullptr, 0, static_cast<size_t>(s.iMax) - ulFed);
        }
    }
    *pusCrc = usCrc;
    return 0;
}
