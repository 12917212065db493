// The ADTS crc_check: access units built here bit by bit (mono SCE, stereo CPE with and
// without a common window, short windows, LTP, data and fill elements) record where each
// protected span lies, and the CRC expected from those spans, by polynomial long division,
// must be what iAacAdtsCrc finds by walking the unit; refused syntax and cut units fail; and
// every frame the AAC wrapper makes carries that CRC.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "aac_adts_crc.h"
#include "audio_test_helpers.h"
#include "encoder_audio.h"

extern "C" {
extern const uint16_t *const ff_aac_spectral_codes[11];
extern const uint8_t *const ff_aac_spectral_bits[11];
extern const uint32_t ff_aac_scalefactor_code[121];
extern const uint8_t ff_aac_scalefactor_bits[121];
}

namespace {

constexpr int kFreq48k = 3;
// An ADTS header of a 48 kHz frame (its own bits only feed the CRC here).
const uint8_t kHeader[7] = {0xFF, 0xF0, 0x4C, 0x80, 0x20, 0x1F, 0xFC};

// CRC-16 by polynomial long division over a bit string (x^16 + x^15 + x^2 + 1, register preset
// to ones), written apart from the wrapper's shift form.
uint16_t crc_by_division(const std::vector<bool> &vBits)
{
    uint32_t ulReg = 0xFFFF;
    for (bool b : vBits) {
        const uint32_t ulTop = (ulReg >> 15) & 1;
        ulReg = (ulReg << 1) & 0xFFFF;
        if (ulTop ^ static_cast<uint32_t>(b)) {
            ulReg ^= 0x8005;
        }
    }
    return static_cast<uint16_t>(ulReg);
}

// Writes an access unit and records the spans the CRC protects: {first bit, protected bits}.
struct AuWriter {
    std::vector<bool> vBits;
    struct Span {
        size_t ulStart, ulEnd;
        int iMax;   // 192, 128, or 0 for the whole span
    };
    std::vector<Span> vSpans;

    void put(uint32_t ulValue, int iCount)
    {
        for (int i = iCount - 1; i >= 0; --i) {
            vBits.push_back(((ulValue >> i) & 1u) != 0);
        }
    }
    size_t pos() const { return vBits.size(); }
    void protect(size_t ulStart, int iMax) { vSpans.push_back({ulStart, pos(), iMax}); }

    // Long-window ics_info (no prediction unless given).
    void ics_long(int iMaxSfb, int iLtp = -1)
    {
        put(0, 1);   // ics_reserved_bit
        put(0, 2);   // ONLY_LONG_SEQUENCE
        put(1, 1);   // window_shape
        put(static_cast<uint32_t>(iMaxSfb), 6);
        if (iLtp < 0) {
            put(0, 1);
            return;
        }
        put(1, 1);          // predictor_data_present
        put(1, 1);          // ltp_data_present
        put(0x2AA, 11);     // ltp_lag
        put(5, 3);          // ltp_coef
        for (int sfb = 0; sfb < std::min(iMaxSfb, 40); ++sfb) {
            put(static_cast<uint32_t>(sfb & 1), 1);
        }
    }
    // One section per entry {book, sfbs} (long windows: 5-bit lengths).
    void sections(const std::vector<std::pair<int, int>> &vSect, int iLenBits = 5)
    {
        for (const auto &[iBook, iLen] : vSect) {
            put(static_cast<uint32_t>(iBook), 4);
            int iLeft = iLen;
            const int iEsc = (1 << iLenBits) - 1;
            while (iLeft >= iEsc) {
                put(static_cast<uint32_t>(iEsc), iLenBits);
                iLeft -= iEsc;
            }
            put(static_cast<uint32_t>(iLeft), iLenBits);
        }
    }
    void scalefactor(int iDelta) { put(ff_aac_scalefactor_code[60 + iDelta], ff_aac_scalefactor_bits[60 + iDelta]); }
    // One spectral codeword of the book for the values, its sign bits and escapes.
    void word(int iBook, std::vector<int> vValues)
    {
        const bool bUnsigned = iBook == 3 || iBook == 4 || iBook >= 7;
        const int aiLav[12] = {0, 1, 1, 2, 2, 4, 4, 7, 7, 12, 12, 16};
        const int iLav = aiLav[iBook];
        const int iMod = bUnsigned ? iLav + 1 : 2 * iLav + 1;
        int iIndex = 0;
        for (int v : vValues) {
            const int iMag = std::min(std::abs(v), 16);
            iIndex = iIndex * iMod + (bUnsigned ? iMag : v + iLav);
        }
        put(ff_aac_spectral_codes[iBook - 1][iIndex], ff_aac_spectral_bits[iBook - 1][iIndex]);
        for (int v : vValues) {
            if (bUnsigned && v != 0) {
                put(v < 0 ? 1 : 0, 1);
            }
        }
        for (int v : vValues) {
            if (iBook == 11 && std::abs(v) >= 16) {
                int iN = 0;
                while ((std::abs(v) >> (iN + 5)) != 0) {
                    ++iN;
                }
                put((1u << iN) - 1, iN);   // escape_prefix
                put(0, 1);
                put(static_cast<uint32_t>(std::abs(v) - (1 << (iN + 4))), iN + 4);
            }
        }
    }
    void no_tools() { put(0, 3); }   // pulse, TNS and gain control absent
    void end()
    {
        put(7, 3);
        while (pos() % 8 != 0) {
            put(0, 1);
        }
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> v((vBits.size() + 7) / 8);
        for (size_t i = 0; i < vBits.size(); ++i) {
            v[i / 8] |= static_cast<uint8_t>(vBits[i] ? 0x80 >> (i % 8) : 0);
        }
        return v;
    }
    // The CRC the spans give: the header, then each span cut to or filled with zeros up to its size.
    uint16_t expected() const
    {
        std::vector<bool> v;
        for (int i = 0; i < 56; ++i) {
            v.push_back(((kHeader[i / 8] >> (7 - i % 8)) & 1) != 0);
        }
        for (const Span &s : vSpans) {
            const size_t ulLen = s.ulEnd - s.ulStart;
            const size_t ulTake = s.iMax == 0 ? ulLen : std::min(ulLen, static_cast<size_t>(s.iMax));
            v.insert(v.end(), vBits.begin() + static_cast<long>(s.ulStart), vBits.begin() + static_cast<long>(s.ulStart + ulTake));
            if (s.iMax != 0 && ulTake < static_cast<size_t>(s.iMax)) {
                v.insert(v.end(), static_cast<size_t>(s.iMax) - ulTake, false);
            }
        }
        return crc_by_division(v);
    }
};

// 48 kHz long windows: scalefactor bands 0..9 are 4 lines wide, band 10 is 8.
// A channel stream with spectra in books 1, 11 (with escapes) and 5, scale factors, a pulse and
// a TNS filter: well over 192 bits.
void rich_stream(AuWriter &w, bool bIcsInfo)
{
    w.put(120, 8);   // global_gain
    if (bIcsInfo) {
        w.ics_long(11);
    }
    w.sections({{1, 4}, {11, 2}, {0, 2}, {5, 3}});
    for (int sfb = 0; sfb < 9; ++sfb) {   // books 1, 11 and 5: 4 + 2 + 3 bands
        w.scalefactor(sfb % 3 - 1);
    }
    w.put(1, 1);                 // pulse_data_present
    w.put(1, 2), w.put(2, 6);    // two pulses from band 2
    w.put(3, 5), w.put(7, 4), w.put(1, 5), w.put(2, 4);
    w.put(1, 1);                 // tns_data_present: one filter of order 2
    w.put(1, 2), w.put(1, 1), w.put(20, 6), w.put(2, 5), w.put(0, 1), w.put(1, 1), w.put(5, 3), w.put(2, 3);
    w.put(0, 1);                 // gain_control_data_present
    for (int k = 0; k < 4; ++k) {   // book 1: 16 lines, 4 quads
        w.word(1, {k % 3 - 1, 0, 1, -1});
    }
    for (int k = 0; k < 4; ++k) {   // book 11: 8 lines, 4 pairs
        w.word(11, {k == 0 ? 300 : 3, k == 1 ? -16 : 0});
    }
    for (int k = 0; k < 8; ++k) {   // book 5: 16 lines, 8 pairs
        w.word(5, {k % 9 - 4, -(k % 5)});
    }
}

// A channel stream of zero bands only, one section each: iBands x 9 bits of section data.
void zero_stream(AuWriter &w, int iBands)
{
    w.put(100, 8);
    w.ics_long(iBands);
    w.sections(std::vector<std::pair<int, int>>(static_cast<size_t>(iBands), {0, 1}));
    w.no_tools();
}

struct Case {
    const char *pcName;
    int iObjectType;
    std::function<void(AuWriter &)> build;
};

TEST(AdtsCrc, SpansOfEachElementKind)
{
    const Case kCases[] = {
        {"mono, short element filled with zeros", 2,
         [](AuWriter &w) {
             w.put(0, 3);
             const size_t ul = w.pos();
             w.put(0, 4);
             zero_stream(w, 0);
             w.protect(ul, 192);
         }},
        {"mono, long element cut at 192 bits", 2,
         [](AuWriter &w) {
             w.put(0, 3);
             const size_t ul = w.pos();
             w.put(3, 4);
             rich_stream(w, true);
             w.protect(ul, 192);
         }},
        {"stereo, common window and M/S, short first channel", 2,
         [](AuWriter &w) {
             w.put(1, 3);
             const size_t ul = w.pos();
             w.put(0, 4);
             w.put(1, 1);            // common_window
             w.ics_long(11);
             w.put(1, 2);            // ms_mask_present: per band
             w.put(0x5A5, 11);
             w.put(90, 8);           // first channel: zero bands only
             w.sections({{0, 11}});
             w.no_tools();
             const size_t ul2 = w.pos();
             rich_stream(w, false);
             w.protect(ul, 192);
             w.protect(ul2, 128);
         }},
        {"stereo, own windows, long first channel, eight short windows", 2,
         [](AuWriter &w) {
             w.put(1, 3);
             const size_t ul = w.pos();
             w.put(0, 4);
             w.put(0, 1);            // common_window
             zero_stream(w, 40);
             const size_t ul2 = w.pos();
             w.put(110, 8);
             w.put(0, 1), w.put(2, 2), w.put(0, 1);   // EIGHT_SHORT_SEQUENCE
             w.put(4, 4);                              // max_sfb
             w.put(0x33, 7);                           // groups of 1, 3, 1, 3 windows
             const int aiGroupLen[4] = {1, 3, 1, 3};
             for (int g = 0; g < 4; ++g) {
                 w.sections({{3, 2}, {0, 2}}, 3);      // book 3 on bands 0, 1 (4 lines each)
             }
             for (int i = 0; i < 8; ++i) {
                 w.scalefactor(0);
             }
             w.put(0, 1);                              // no pulse
             w.put(1, 1);                              // TNS on windows 0 and 5
             for (int win = 0; win < 8; ++win) {
                 w.put(win == 0 || win == 5 ? 1 : 0, 1);
                 if (win == 0 || win == 5) {
                     w.put(0, 1), w.put(9, 4), w.put(3, 3), w.put(1, 1), w.put(0, 1);
                     w.put(1, 3), w.put(6, 3), w.put(2, 3);
                 }
             }
             w.put(0, 1);                              // no gain control
             for (int g = 0; g < 4; ++g) {
                 for (int k = 0; k < 2 * aiGroupLen[g]; ++k) {   // 8 lines per window
                     w.word(3, {k % 3, 0, 2, 1});
                 }
             }
             w.protect(ul, 192);
             w.protect(ul2, 128);
         }},
        {"fill element skipped, data element whole", 2,
         [](AuWriter &w) {
             w.put(6, 3);
             w.put(2, 4), w.put(0xBEEF, 16);   // fill: 2 bytes
             w.put(4, 3);
             const size_t ul = w.pos();
             w.put(1, 4), w.put(1, 1), w.put(3, 8);   // data: aligned, 3 bytes
             while (w.pos() % 8 != 0) {
                 w.put(1, 1);
             }
             w.put(0xC0FFEE, 24);
             w.protect(ul, 0);
             w.put(0, 3);
             const size_t ul2 = w.pos();
             w.put(0, 4);
             zero_stream(w, 2);
             w.protect(ul2, 192);
         }},
        {"LTP data in the channel stream", 4,
         [](AuWriter &w) {
             w.put(0, 3);
             const size_t ul = w.pos();
             w.put(0, 4);
             w.put(100, 8);
             w.ics_long(6, 1);
             w.sections({{0, 6}});
             w.no_tools();
             w.protect(ul, 192);
         }},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.pcName);
        AuWriter w;
        c.build(w);
        w.end();
        const std::vector<uint8_t> vAu = w.bytes();
        uint16_t usCrc = 0;
        ASSERT_EQ(iAacAdtsCrc(kHeader, vAu.data(), static_cast<int>(vAu.size()), kFreq48k, c.iObjectType, &usCrc), 0);
        EXPECT_EQ(usCrc, w.expected());
    }
}

TEST(AdtsCrc, RefusedAndCutUnits)
{
    uint16_t usCrc = 0;
    AuWriter wMain;   // prediction in an LC stream (only LTP is carried)
    wMain.put(0, 3), wMain.put(0, 4), wMain.put(100, 8), wMain.ics_long(6, 1), wMain.sections({{0, 6}}), wMain.no_tools();
    wMain.end();
    AuWriter wPce;    // a program configuration element
    wPce.put(5, 3), wPce.put(0, 29), wPce.end();
    AuWriter wRich;
    wRich.put(0, 3), wRich.put(0, 4), rich_stream(wRich, true), wRich.end();
    const std::vector<uint8_t> vRich = wRich.bytes();
    for (const auto &[pcName, vAu] : std::vector<std::pair<const char *, std::vector<uint8_t>>>{
             {"main prediction", wMain.bytes()},
             {"PCE", wPce.bytes()},
             {"cut", std::vector<uint8_t>(vRich.begin(), vRich.end() - 2)},
             {"no end", std::vector<uint8_t>(vRich.begin(), vRich.begin() + 10)},
             {"bytes after the end", [&] {
                  std::vector<uint8_t> v = vRich;
                  v.push_back(0);
                  return v;
              }()}}) {
        EXPECT_EQ(iAacAdtsCrc(kHeader, vAu.data(), static_cast<int>(vAu.size()), kFreq48k, 2, &usCrc), -1) << pcName;
    }
    EXPECT_EQ(iAacAdtsCrc(kHeader, vRich.data(), static_cast<int>(vRich.size()), 12, 2, &usCrc), -1);
    EXPECT_EQ(iAacAdtsCrc(kHeader, vRich.data(), static_cast<int>(vRich.size()), kFreq48k, 1, &usCrc), -1);
}

// Every frame of the wrapper (mono and stereo, tone and silence) walks to its end element and
// carries the CRC of its spans. (libavcodec opens its LTP profile only as experimental, which
// the wrapper does not ask for: LTP is covered by the built units above.)
TEST(AdtsCrc, EveryEncodedFrameCarriesIt)
{
    for (int iObjectType : {2}) {
        for (int iCh : {1, 2}) {
            for (bool bSilence : {false, true}) {
                SCOPED_TRACE(testing::Message() << "object type " << iObjectType << " channels " << iCh
                                                << (bSilence ? " silence" : " tone"));
                AudioEnParams st{};
                st.lBitRate = 64000 * iCh;
                st.lSampleRate = 48000;
                st.lChannels = iCh;
                st.lObjectType = iObjectType;
                st.lStereoMode = iCh == 2 ? 3 : 0;
                std::unique_ptr<Encoder_Audio> p(pCreateAudioEncoder(AUDIO_ENC_AAC));
                ASSERT_EQ(p->Init(&st), 0);
                std::vector<int16_t> vPcm = audiotest::tone(48000, iCh, 1024 * 8);
                if (bSilence) {
                    std::fill(vPcm.begin(), vPcm.end(), 0);
                }
                std::vector<uint8_t> vOut(1 << 16);
                const int iLen = p->Encode(vPcm.data(), static_cast<int>(vPcm.size() * 2), vOut.data(),
                                           static_cast<int>(vOut.size()), nullptr);
                ASSERT_GT(iLen, 0);
                ASSERT_EQ(p->GetFrameCount(), 7);   // the encoder holds its first frame back
                int iPos = 0;
                for (int f = 0; f < p->GetFrameCount(); ++f) {
                    const uint8_t *h = vOut.data() + iPos;
                    uint16_t usCrc = 0;
                    ASSERT_EQ(iAacAdtsCrc(h, h + 9, p->GetFrameSize(f) - 9, kFreq48k, iObjectType, &usCrc), 0) << f;
                    EXPECT_EQ((h[7] << 8) | h[8], usCrc) << f;
                    iPos += p->GetFrameSize(f);
                }
            }
        }
    }
}

}  // namespace
