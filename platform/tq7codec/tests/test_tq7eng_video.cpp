// Video engines of the codec stand-in against real decoders: x264 access units (NAL layout,
// forced IDR, new sequence after a change, user data, ROI) and libjpeg pictures (RFC 2435 tables
// for Q, standard Huffman tables, restart interval).
#include <gtest/gtest.h>

#include "avcheck.h"
#include "eng_h264.h"
#include "eng_jpeg.h"
#include "scene.h"

using namespace tq7;

namespace {

// Draws one I420 picture: iW * iH luma bytes, then two chroma planes of a quarter of that each. At
// 320x240 the planes start at 0, 76800 and 96000 in a buffer of 115200 bytes.
std::vector<uint8_t> picture(int iW, int iH, uint32_t ulTs, uint32_t ulNo)
{
    std::vector<uint8_t> v(static_cast<size_t>(iW) * iH * 3 / 2);
    scene_draw_i420(v.data(), v.data() + iW * iH, v.data() + iW * iH * 5 / 4, iW, iH, ulTs, ulNo);
    return v;
}

// The NAL words must name exactly the units the bytes hold: 4-byte start codes, same types.
void expect_words_match(const H264Au& stAu)
{
    // The units are found again from the bytes alone, so the words are checked against an
    // independent scan. A start code left unescaped inside a payload would show up here as one
    // unit too many.
    const auto vUnits = avcheck::units(stAu.vData.data(), stAu.vData.size());
    ASSERT_EQ(static_cast<int>(vUnits.size()), stAu.iNalCount);
    ASSERT_LE(stAu.iNalCount, 5);
    for (int i = 0; i < stAu.iNalCount; ++i) {
        EXPECT_EQ(vUnits[i].iCodeLen, 4);
        // A word holds the unit type in its top byte and the offset of the start code in the low
        // 24 bits: 0x05000012 is an IDR slice at offset 18.
        EXPECT_EQ(stAu.aulNal[i] & 0xFFFFFF, vUnits[i].ulStart);
        EXPECT_EQ(static_cast<int>(stAu.aulNal[i] >> 24), vUnits[i].iType);
        EXPECT_NE(vUnits[i].iType, 9) << "no access unit delimiter";
    }
}

// Unit types in stream order, taken from the words and not from the bytes; expect_words_match is
// what ties the two together.
std::vector<int> types(const H264Au& stAu)
{
    std::vector<int> v;
    for (int i = 0; i < stAu.iNalCount; ++i) {
        v.push_back(static_cast<int>(stAu.aulNal[i] >> 24));
    }
    return v;
}

}  // namespace

// Follows one encoder through a first picture, ordinary pictures and a forced IDR, decoding as it
// goes. The header is read before the first picture, so it must be available without any encoding.
TEST(H264Engine, StreamDecodesAndUnitsAreDescribed)
{
    H264Settings stSet;
    stSet.iWidth = 320;
    stSet.iHeight = 240;
    stSet.iFps = 30;
    stSet.ulBitrate = 500000;
    H264Eng* p = h264_eng_open(stSet);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> vHdr;
    ASSERT_EQ(h264_eng_header(p, &vHdr), 0);
    const auto vHdrUnits = avcheck::units(vHdr.data(), vHdr.size());
    ASSERT_EQ(vHdrUnits.size(), 2u);
    EXPECT_EQ(vHdrUnits[0].iType, 7);
    EXPECT_EQ(vHdrUnits[1].iType, 8);
    EXPECT_EQ(vHdrUnits[0].iCodeLen, 4);
    EXPECT_EQ(vHdrUnits[1].iCodeLen, 4);

    avcheck::Decoder dec(AV_CODEC_ID_H264);
    ASSERT_TRUE(dec.ok());
    int iDecoded = 0;
    for (int i = 0; i < 12; ++i) {
        if (i == 7) {
            h264_eng_force_idr(p, false);
        }
        H264Au stAu;
        // 3000 ticks of the 90 kHz clock are one frame at 30 fps, so the scene moves on at the
        // encoder's own rate.
        const auto vPic = picture(320, 240, static_cast<uint32_t>(i * 3000), static_cast<uint32_t>(i));
        ASSERT_EQ(h264_eng_encode(p, vPic.data(), i, &stAu), 0);
        expect_words_match(stAu);
        if (i == 0) {
            EXPECT_EQ(types(stAu), (std::vector<int>{7, 8, 5})) << "first picture: SPS, PPS, IDR, no SEI";
        } else if (i == 7) {
            EXPECT_EQ(types(stAu), (std::vector<int>{5})) << "forced IDR without the sets when not asked";
        } else {
            EXPECT_EQ(types(stAu), (std::vector<int>{1}));
        }
        // The decoder was opened without extradata, so it depends on the SPS and PPS in the first
        // access unit. They also serve the forced IDR at picture 7, which comes without sets.
        const int n = dec.feed(stAu.vData.data(), stAu.vData.size());
        ASSERT_GE(n, 0);
        iDecoded += n;
        if (n > 0 && (i == 0 || i == 7)) {
            EXPECT_TRUE(dec.last_key());
        }
    }
    EXPECT_EQ(iDecoded, 12) << "no lookahead: one picture out per picture in";
    EXPECT_EQ(dec.width(), 320);
    h264_eng_close(p);
}

// Checks that a reconfiguration starts a new sequence without a forced IDR, and that user data set
// once is carried by the IDR pictures before and after the change.
TEST(H264Engine, ChangeGivesNewSequenceAndUserDataRidesOnIdr)
{
    H264Settings stSet;
    stSet.iWidth = 176;
    stSet.iHeight = 144;
    stSet.iFps = 30;
    stSet.ulBitrate = 300000;
    H264Eng* p = h264_eng_open(stSet);
    ASSERT_NE(p, nullptr);
    // The bytes 00 00 01 look like a start code. If they reached the stream unescaped, the scan in
    // expect_words_match would split the SEI and the unit counts would differ.
    const uint8_t aucUser[] = {0xDE, 0xAD, 0x00, 0x00, 0x01, 0xBE};  // needs emulation prevention
    h264_eng_set_user_data(p, 0x11223344, aucUser, sizeof(aucUser));
    const auto vPic = picture(176, 144, 0, 0);
    H264Au stAu;
    ASSERT_EQ(h264_eng_encode(p, vPic.data(), 0, &stAu), 0);
    EXPECT_EQ(types(stAu), (std::vector<int>{7, 8, 6, 5}));
    expect_words_match(stAu);
    const std::string sAu(stAu.vData.begin(), stAu.vData.end());
    EXPECT_NE(sAu.find("tq7-userdata"), std::string::npos);

    std::vector<uint8_t> vOld, vNew;
    ASSERT_EQ(h264_eng_header(p, &vOld), 0);
    stSet.iFps = 15;
    stSet.ulBitrate = 200000;
    ASSERT_EQ(h264_eng_reconfig(p, stSet), 0);
    ASSERT_EQ(h264_eng_header(p, &vNew), 0);
    EXPECT_NE(vOld, vNew) << "the frame rate is in the SPS timing";
    // The same picture goes in again, so the sets and the IDR can only come from the changed
    // settings, not from new content.
    ASSERT_EQ(h264_eng_encode(p, vPic.data(), 1, &stAu), 0);
    EXPECT_EQ(types(stAu), (std::vector<int>{7, 8, 6, 5}));
    // Compares the first vNew.size() bytes: the header from h264_eng_header must be byte for byte
    // the start of the access unit, start codes included.
    EXPECT_TRUE(std::equal(vNew.begin(), vNew.end(), stAu.vData.begin())) << "the access unit carries the new sets";
    h264_eng_close(p);
}

// Encodes the same five pictures with one area over the whole frame, once with the quantiser
// lowered by 15 and once raised by 15. A lower quantiser keeps more detail, so the first run must
// be the larger.
TEST(H264Engine, RoiLowersQuantiserWhereAsked)
{
    H264Settings stSet;
    stSet.iWidth = 320;
    stSet.iHeight = 240;
    stSet.ulBitrate = 2000000;
    auto size_with = [&](int iDelta) {
        H264Eng* p = h264_eng_open(stSet);
        H264RoiArea stArea{0, 0, 320, 240, iDelta};
        h264_eng_set_roi(p, &stArea, 1);
        size_t ulTotal = 0;
        for (int i = 0; i < 5; ++i) {
            const auto vPic = picture(320, 240, static_cast<uint32_t>(i * 9000), static_cast<uint32_t>(i));
            H264Au stAu;
            EXPECT_EQ(h264_eng_encode(p, vPic.data(), i, &stAu), 0);
            ulTotal += stAu.vData.size();
        }
        h264_eng_close(p);
        return ulTotal;
    };
    EXPECT_GT(size_with(-15), size_with(15));
}

namespace {

// Zig-zag position to row * 8 + column. Position 2 maps to 8, which is row 1, column 0. JPEG
// stores its quantiser tables in zig-zag order, while kLuma and chroma() are indexed row by row.
const int kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                          41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                          30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
const int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                       14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                       18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                       49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
const int kChromaHead[8] = {17, 18, 24, 47, 18, 21, 26, 66};  // rows 0/1, first four; the rest 99

// Base chrominance quantiser by natural index. Only the top left 4x4 corner differs from 99: index
// 10 is row 1, column 2 and gives k[6] = 26.
int chroma(int iNatural)
{
    const int iRow = iNatural / 8, iCol = iNatural % 8;
    if (iRow < 4 && iCol < 4) {
        static const int k[16] = {17, 18, 24, 47, 18, 21, 26, 66, 24, 26, 56, 99, 47, 66, 99, 99};
        return k[iRow * 4 + iCol];
    }
    return 99;
}

// RFC 2435 appendix A MakeTables: the tables in zig-zag order for Q 1..99.
void rfc2435_tables(int iQ, uint8_t* pLuma, uint8_t* pChroma)
{
    // The clamp to at least 1 keeps the division below from dividing by zero for Q 0.
    const int iFactor = iQ < 1 ? 1 : (iQ > 99 ? 99 : iQ);
    // The scale is a percentage of the base table: Q 10 gives 5000 / 10 = 500, Q 50 gives 100 and
    // Q 75 gives 200 - 150 = 50.
    const int iScale = iQ < 50 ? 5000 / iFactor : 200 - iFactor * 2;
    for (int i = 0; i < 64; ++i) {
        const int l = (kLuma[kNatural[i]] * iScale + 50) / 100;
        const int c = (chroma(kNatural[i]) * iScale + 50) / 100;
        // Entries are kept within one byte and above zero. At Q 99 the scale is 2, so the base
        // value 16 becomes (32 + 50) / 100 = 0 and is raised to 1; at Q 10 a base of 99 becomes
        // 495 and is cut to 255.
        pLuma[i] = static_cast<uint8_t>(l < 1 ? 1 : (l > 255 ? 255 : l));
        pChroma[i] = static_cast<uint8_t>(c < 1 ? 1 : (c > 255 ? 255 : c));
    }
}

// What segments() gathers from a JPEG header. An iDri of -1 means no restart interval segment was
// found, which differs from a segment holding 0.
struct Segments {
    std::vector<std::vector<uint8_t>> vDqt;  // table bytes by id
    int iDri = -1;
    std::vector<uint8_t> vFirstDht;
};

// Walks the marker segments from behind the SOI up to the start of scan, where entropy-coded data
// begins and the marker and length layout ends. It also stops at a byte that is not 0xFF or when
// fewer than four bytes are left.
Segments segments(const std::vector<uint8_t>& v)
{
    Segments st;
    st.vDqt.resize(4);
    size_t i = 2;
    while (i + 4 <= v.size() && v[i] == 0xFF) {
        const uint8_t ucMarker = v[i + 1];
        const size_t ulLen = static_cast<size_t>(v[i + 2]) << 8 | v[i + 3];
        const uint8_t* p = &v[i + 4];
        if (ucMarker == 0xDB) {
            // A segment may hold several tables of 65 bytes, an id byte and 64 entries. The length
            // counts its own two bytes: 67 means one table, 132 means two. The low bits of the id
            // byte choose the slot; entries are read as 8-bit values.
            for (size_t k = 0; k + 65 <= ulLen - 2; k += 65) {
                st.vDqt[p[k] & 3].assign(p + k + 1, p + k + 65);
            }
        } else if (ucMarker == 0xDD) {
            st.iDri = p[0] << 8 | p[1];
        } else if (ucMarker == 0xC4 && st.vFirstDht.empty()) {
            // The class and id byte and the 16 code counts; the symbol values behind them are left
            // out. Later tables are skipped, as only the first one is compared.
            st.vFirstDht.assign(p, p + 17);
        } else if (ucMarker == 0xDA) {
            break;
        }
        // The length field includes itself but not the two marker bytes, hence 2 + ulLen to the
        // next marker.
        i += 2 + ulLen;
    }
    return st;
}

}  // namespace

// Each quality is paired with a different restart interval, so the four pictures cover both
// branches of the Q scale as well as a header with and without a restart segment.
TEST(JpegEngine, TablesFollowQAndRestartInterval)
{
    (void)kChromaHead;
    struct Case {
        int iQ;
        unsigned uRestart;
    } const aCases[] = {{10, 0}, {50, 4}, {75, 1}, {99, 20}};
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.iQ);
        JpegSettings stSet;
        stSet.iWidth = 176;
        stSet.iHeight = 144;
        stSet.iQuality = c.iQ;
        stSet.uRestart = c.uRestart;
        const auto vPic = picture(176, 144, 0, 7);
        std::vector<uint8_t> vJpeg;
        ASSERT_EQ(jpeg_eng_encode(stSet, vPic.data(), &vJpeg), 0);
        ASSERT_GE(vJpeg.size(), 4u);
        EXPECT_EQ(vJpeg[0], 0xFF);
        EXPECT_EQ(vJpeg[1], 0xD8);
        EXPECT_EQ(vJpeg[vJpeg.size() - 2], 0xFF);
        EXPECT_EQ(vJpeg[vJpeg.size() - 1], 0xD9);
        const Segments st = segments(vJpeg);
        uint8_t aucL[64], aucC[64];
        rfc2435_tables(c.iQ, aucL, aucC);
        EXPECT_EQ(st.vDqt[0], std::vector<uint8_t>(aucL, aucL + 64));
        EXPECT_EQ(st.vDqt[1], std::vector<uint8_t>(aucC, aucC + 64));
        EXPECT_EQ(st.iDri, c.uRestart ? static_cast<int>(c.uRestart) : -1);
        // T.81 K.3 table K.3 (luminance DC): code counts 0 1 5 1 1 1 1 1 1 0 ...
        const std::vector<uint8_t> vDcLuma{0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_EQ(st.vFirstDht, vDcLuma);
        avcheck::Decoder dec(AV_CODEC_ID_MJPEG);
        ASSERT_EQ(dec.feed(vJpeg.data(), vJpeg.size()), 1);
        EXPECT_EQ(dec.width(), 176);
        EXPECT_EQ(dec.height(), 144);
    }
}

// Half a second (45000 ticks) must move the object. The loop then follows it for 20 seconds in
// steps of 4500 ticks, 50 ms, and requires the whole box to lie within the picture at each of the
// 400 positions.
TEST(Scene, ObjectMovesAndStaysInside)
{
    const Box a = scene_object(0, 1280, 720), b = scene_object(45000, 1280, 720);
    EXPECT_NE(a.iLeft, b.iLeft);
    for (uint32_t ts = 0; ts < 20 * 90000; ts += 4500) {
        const Box c = scene_object(ts, 1280, 720);
        EXPECT_GE(c.iLeft, 0);
        EXPECT_LE(c.iLeft + c.iWidth, 1280);
        EXPECT_GE(c.iTop, 0);
        EXPECT_LE(c.iTop + c.iHeight, 720);
    }
}
