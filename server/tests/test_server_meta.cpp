// Metadata payloads and the e-zoom extension: sizes at and beyond each limit, byte layouts read
// back little-endian, and the eight extension words from a picture's frame information.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "jt_server_meta.h"

namespace {

// Builds the value byte by byte, so the result is the same on a host of either byte order. The top
// byte is cast before the shift because p[3] promotes to int, where 0x80 or more shifted by 24
// would not fit.
uint32_t le32(const uint8_t *p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Byte i holds i * 7 + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, the sequence repeats after
// 256 bytes and no sooner, so a copy that starts one byte off shows in the memcmp of the tests.
std::vector<uint8_t> pattern(size_t ulLen)
{
    std::vector<uint8_t> v(ulLen);
    for (size_t i = 0; i < ulLen; ++i) {
        v[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    return v;
}

TEST(MetaFd, SizesAtAndBeyondTheLimit)
{
    // A payload is 12 header bytes plus 28 per face: 12 + 28 = 40 for one and 12 + 32 * 28 = 908
    // for the largest accepted count.
    const struct {
        uint32_t ulFaces;
        int iExpect;
    } kCases[] = {{0, 12}, {1, 40}, {32, 908}, {33, -1}};
    for (const auto &c : kCases) {
        const std::vector<uint8_t> vData = pattern(c.ulFaces * JT_META_FD_FACE);
        // 33 faces would take 936 bytes and still fit into 2048, so the refusal comes from the
        // face limit and not from lack of room. The 0xEE fill marks the bytes that were not
        // written.
        std::vector<uint8_t> vOut(2048, 0xEE);
        const IntelliFdFrame st{5, 0x3FF, c.ulFaces, vData.empty() ? nullptr : vData.data(),
                                static_cast<uint32_t>(vData.size())};
        EXPECT_EQ(jt_iServerMetaFdWrite(&st, vOut.data(), static_cast<int>(vOut.size())), c.iExpect) << c.ulFaces;
        if (c.iExpect < 0) {
            EXPECT_EQ(vOut[0], 0xEE) << "nothing written when refused";
            continue;
        }
        EXPECT_EQ(le32(&vOut[0]), 5u);
        EXPECT_EQ(le32(&vOut[4]), 0x3FFu);
        EXPECT_EQ(le32(&vOut[8]), c.ulFaces);
        EXPECT_TRUE(vData.empty() || std::memcmp(&vOut[12], vData.data(), vData.size()) == 0);
        EXPECT_EQ(vOut[static_cast<size_t>(c.iExpect)], 0xEE) << "nothing past the payload";
    }
}

TEST(MetaFd, NoFacesIsAnEmptyRecordSoViewersClearTheirBoxes)
{
    uint8_t aucOut[12];
    const IntelliFdFrame st{5, 0, 0, nullptr, 0};
    ASSERT_EQ(jt_iServerMetaFdWrite(&st, aucOut, sizeof(aucOut)), 12);
    EXPECT_EQ(le32(aucOut), 5u);
    EXPECT_EQ(le32(aucOut + 8), 0u);
}

TEST(MetaFd, RefusesInconsistentOrUnfittingRecords)
{
    const std::vector<uint8_t> vData = pattern(56);
    uint8_t aucOut[100];
    // Three faces need 84 bytes and the payload of 96 would fit into the 100, so the mismatch
    // between the count and the 56 data bytes is the reason left to refuse it.
    const IntelliFdFrame stCountTooHigh{5, 0, 3, vData.data(), 56};
    EXPECT_EQ(jt_iServerMetaFdWrite(&stCountTooHigh, aucOut, sizeof(aucOut)), -1);
    const IntelliFdFrame stNoData{5, 0, 2, nullptr, 56};
    EXPECT_EQ(jt_iServerMetaFdWrite(&stNoData, aucOut, sizeof(aucOut)), -1);
    const IntelliFdFrame stOk{5, 0, 2, vData.data(), 56};
    // Two faces make 12 + 56 = 68 bytes. The same record is offered one byte less and then exactly
    // that room.
    EXPECT_EQ(jt_iServerMetaFdWrite(&stOk, aucOut, 67), -1) << "68 bytes do not fit 67";
    EXPECT_EQ(jt_iServerMetaFdWrite(&stOk, aucOut, 68), 68);
    EXPECT_EQ(jt_iServerMetaFdWrite(nullptr, aucOut, 68), -1);
}

TEST(MetaOd, ObjectListLimits)
{
    // Words 3..9: mask, count, kind, (6 unused), list count, header 1, header 2.
    const struct {
        // The accepted payload is the data plus 16 header bytes, 6944 + 16 = 6960. The 144 objects
        // of 40 bytes take 5760 of the data and leave 1184 for the lists. The refused rows after
        // it raise one of the three values by one.
        uint32_t ulLen;
        uint32_t ulCount;
        uint32_t ulLists;
        int iExpect;
    } kCases[] = {
        {0, 0, 0, 16},
        {6944, 144, 4, 6960},   // 144 objects and four lists of 72 ids
        {6945, 144, 4, -1},
        {6944, 145, 4, -1},
        {6944, 144, 5, -1},
        {39, 1, 0, -1},         // one object needs 40 bytes
    };
    for (const auto &c : kCases) {
        const std::vector<uint8_t> vData = pattern(c.ulLen);
        // The room exceeds JT_META_PAYLOAD_MAX by 64 bytes, so a row that is one byte too long is
        // refused for its length and not for the size of the buffer.
        std::vector<uint8_t> vOut(JT_META_PAYLOAD_MAX + 64, 0xEE);
        // The payload has another order than these words: the kind comes first, then mask, count
        // and list count. 0xDEAD sits in the unused word, where it must have no effect.
        const uint32_t aulWords[7] = {0x16, c.ulCount, 3, 0xDEAD, c.ulLists, 0, 0};
        const int iRet = jt_iServerMetaOdFromResult(vData.data(), c.ulLen, aulWords, 0, 0, vOut.data(),
                                                    static_cast<int>(vOut.size()));
        EXPECT_EQ(iRet, c.iExpect) << c.ulLen << "/" << c.ulCount << "/" << c.ulLists;
        if (iRet < 0) {
            continue;
        }
        EXPECT_EQ(le32(&vOut[0]), 3u);
        EXPECT_EQ(le32(&vOut[4]), 0x16u);
        EXPECT_EQ(le32(&vOut[8]), c.ulCount);
        EXPECT_EQ(le32(&vOut[12]), c.ulLists);
        EXPECT_TRUE(vData.empty() || std::memcmp(&vOut[16], vData.data(), vData.size()) == 0);
    }
}

TEST(MetaOd, MaskLimitsAndLayout)
{
    // 100 x 16 cells: two planes of 16 rows of 4 words = 512 bytes.
    const struct {
        // Here the header takes 20 bytes, so the data limit is 6940 for the same total of 6960. A
        // row of 100 cells needs 4 words of 32 bits, which gives 2 * 16 * 4 * 4 = 512 bytes. Data
        // longer than the planes is accepted, shorter data is not.
        uint32_t ulLen;
        uint16_t usW;
        uint16_t usH;
        int iExpect;
    } kCases[] = {
        {6940, 100, 16, 6960},
        {6941, 100, 16, -1},
        {512, 100, 16, 532},
        {511, 100, 16, -1},    // planes larger than the data
        {0, 0, 0, 20},         // empty mask
    };
    for (const auto &c : kCases) {
        const std::vector<uint8_t> vData = pattern(c.ulLen);
        std::vector<uint8_t> vOut(JT_META_PAYLOAD_MAX + 64, 0xEE);
        // The kind selects the mask layout. The two header words then take the places that count
        // and list count had in the object layout, after the kind.
        const uint32_t aulWords[7] = {0x16, 7, JT_META_OD_MASK_KIND, 0xDEAD, 2, 0x11111111, 0x22222222};
        const int iRet = jt_iServerMetaOdFromResult(c.ulLen ? vData.data() : nullptr, c.ulLen, aulWords, c.usW, c.usH,
                                                    vOut.data(), static_cast<int>(vOut.size()));
        EXPECT_EQ(iRet, c.iExpect) << c.ulLen;
        if (iRet < 0) {
            continue;
        }
        EXPECT_EQ(le32(&vOut[0]), 19u);
        EXPECT_EQ(le32(&vOut[4]), 0x11111111u);
        EXPECT_EQ(le32(&vOut[8]), 0x22222222u);
        EXPECT_EQ(le16(&vOut[12]), c.usW);
        EXPECT_EQ(le16(&vOut[14]), c.usH);
        EXPECT_EQ(le32(&vOut[16]), c.ulLen);
        EXPECT_TRUE(vData.empty() || std::memcmp(&vOut[20], vData.data(), vData.size()) == 0);
    }
}

TEST(MetaTa, AlwaysTwelveBytes)
{
    uint8_t aucOut[16];
    std::memset(aucOut, 0xEE, sizeof(aucOut));
    // The second value has four different bytes, so a swapped order cannot go unnoticed. Byte 4 of
    // the output must be 0x04, the lowest one.
    const IntelliTaFrame st{4, 0x01020304, 0};
    ASSERT_EQ(jt_iServerMetaTaWrite(&st, aucOut, sizeof(aucOut)), 12);
    EXPECT_EQ(le32(aucOut), 4u);
    EXPECT_EQ(aucOut[4], 0x04);
    EXPECT_EQ(le32(aucOut + 4), 0x01020304u);
    EXPECT_EQ(le32(aucOut + 8), 0u);
    EXPECT_EQ(aucOut[12], 0xEE);
    EXPECT_EQ(jt_iServerMetaTaWrite(&st, aucOut, 11), -1);
}

TEST(Ezoom, WordsFromTheFrameInformation)
{
    const struct {
        uint32_t ulRatio;
        uint32_t aulExtra[7];
        // The expected order is extra words 4 and 5 (the position), the ratio, extra words 0 to 3,
        // then extra word 6 (the flags). In the second row -4096 is -1.0 in Q12 and 65536 / 4096
        // gives the 16x.
        uint32_t aulExpect[8];
    } kCases[] = {
        // ratio 1.0, position 0, 0, no flags: 0, 0, 4096, the four values, 0
        {4096, {10, 20, 1920, 1080, 0, 0, 0}, {0, 0, 4096, 10, 20, 1920, 1080, 0}},
        // negative position (Q12), 16x, mirror + rotation
        {65536, {1, 2, 3, 4, static_cast<uint32_t>(-4096), 8192, 0x11}, {static_cast<uint32_t>(-4096), 8192, 65536, 1, 2, 3, 4, 0x11}},
    };
    for (const auto &c : kCases) {
        venc_frame_info stInfo{};
        for (int i = 0; i < 5; ++i) {
            // Each information word gets its own value, so reading the ratio from a wrong index
            // shows up as 0xA0 to 0xA3. Index 4 is replaced by the real ratio just below.
            stInfo.aulInfo[i] = 0xA0 + static_cast<uint32_t>(i);
        }
        stInfo.aulInfo[4] = c.ulRatio;
        std::memcpy(stInfo.aulExtra, c.aulExtra, sizeof(c.aulExtra));
        EzoomExtension stExt{};
        jt_vServerEzoomExtensionSet(&stInfo, &stExt);
        EXPECT_EQ(stExt.stExt.usProfile, 0xABCD);
        EXPECT_EQ(stExt.stExt.usLength, 8);
        // The data pointer must refer to the array inside the same object. A plain copy of the
        // structure would therefore still point into the original. The assertion is fatal because
        // the loop below reads through this pointer.
        ASSERT_EQ(stExt.stExt.pulData, stExt.aulWord);
        // The words go on the wire as they lie in memory: read them back as little-endian bytes.
        const uint8_t *pucWire = reinterpret_cast<const uint8_t *>(stExt.stExt.pulData);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(le32(pucWire + 4 * i), c.aulExpect[i]) << "word " << i;
        }
    }
}

}  // namespace
