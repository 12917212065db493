// Metadata parsing and merge: the limits of each payload, the merge rules of OD and TA, the
// e-zoom words, the mask cell reader, every shortened payload refused (run under ASan it shows
// no read past the end), and the server's own writers read back field by field.
#include <gtest/gtest.h>

#include <memory>

#include "intelli_fixtures.h"
#include "intelli_meta.h"
#include "jt_server_meta.h"

namespace {

using namespace intellitest;

// Parses into a buffer of exactly the payload's size, so that ASan sees any read past it.
template <class F>
int parse_exact(const Bytes &b, int iLen, F f)
{
    // A length of 0 still allocates one byte. The length must lie between 0 and b.len(), as the
    // copy below reads that many bytes from the payload.
    std::unique_ptr<uint8_t[]> p(new uint8_t[iLen > 0 ? iLen : 1]);
    memcpy(p.get(), b.data(), static_cast<size_t>(iLen));
    return f(p.get(), iLen);
}

// Covers a full payload of 32 faces, then changes one thing at a time: the count, the length, the
// type or a pointer. A good parse returns the number of faces, and each refusal returns -1.
TEST(IntelliFd, FaceCountAndLength)
{
    auto st = std::make_unique<IntelliFdInfo>();
    Bytes b32 = fd_payload(32, 0x3FF);
    ASSERT_EQ(b32.len(), 908);
    EXPECT_EQ(iParseIntelliFd(b32.data(), b32.len(), 1234, st.get()), 32);
    EXPECT_EQ(st->ulTimestamp, 1234u);
    EXPECT_EQ(st->ulMask, 0x3FFu);
    // The last face is the one to look at, because a wrong record size shifts it furthest. Index
    // 31 carries id 32 and left edge 310 in the fixture's numbering.
    EXPECT_EQ(st->astFace[31].ulId, 32u);
    EXPECT_EQ(st->astFace[31].sLeft, 310);
    EXPECT_EQ(st->astFace[31].sBottom, 159);
    EXPECT_EQ(st->astFace[31].ucValue1, 90);
    EXPECT_EQ(st->astFace[31].ucValue2, 7);
    EXPECT_EQ(st->astFace[31].sValue3, 3);

    Bytes b33 = fd_payload(33);
    EXPECT_EQ(iParseIntelliFd(b33.data(), b33.len(), 0, st.get()), -1);
    Bytes bLong = fd_payload(32);
    // One byte too many is refused as well, so the length must match the face count exactly and
    // not merely cover it.
    bLong.zeros(1);
    EXPECT_EQ(iParseIntelliFd(bLong.data(), bLong.len(), 0, st.get()), -1);
    Bytes bType = fd_payload(1);
    // The first byte belongs to the payload type. The rest stays a valid one-face payload, which
    // leaves the type as the reason for the refusal.
    bType.v[0] = 6;
    EXPECT_EQ(iParseIntelliFd(bType.data(), bType.len(), 0, st.get()), -1);
    EXPECT_EQ(iParseIntelliFd(nullptr, 12, 0, st.get()), -1);
    EXPECT_EQ(iParseIntelliFd(b32.data(), b32.len(), 0, nullptr), -1);
}

// Covers how id lists become bits on the objects, then each limit with the largest accepted size
// next to the first refused one. Unlike the face parser, success is 0 and the count is in iCount.
TEST(IntelliOd, ListBitsAndLimits)
{
    auto st = std::make_unique<IntelliOdInfo>();
    // Id 9 belongs to no object; kind 5 gives no bit.
    Bytes b = od_list({7, 8}, {{0, {8}}, {3, {8, 9}}, {5, {7}}}, 0x6);
    ASSERT_EQ(iParseIntelliOd(b.data(), b.len(), 1, 500, st.get()), 0);
    EXPECT_EQ(st->iCount, 2);
    EXPECT_EQ(st->ulMask, 0x6u);
    EXPECT_EQ(st->astObject[0].ucLists, 0);
    // Each list sets the bit of its kind on the objects it names: kinds 0 and 3 both name id 8, so
    // 0x1 | 0x8 = 0x9. Id 7 is named by kind 5 alone and stays 0.
    EXPECT_EQ(st->astObject[1].ucLists, 0x9);
    EXPECT_EQ(st->astObject[1].ulTimestamp, 500u);
    EXPECT_EQ(st->astObject[0].ulCopied, 0xAAAAAAAAu);
    EXPECT_EQ(st->iClear, 0);

    // A list may hold 72 ids. All of them are 7 here, so repeated ids are allowed and each counts
    // towards the limit.
    std::vector<uint32_t> vec72(72, 7), vec73(73, 7);
    Bytes b72 = od_list({7}, {{1, vec72}});
    EXPECT_EQ(iParseIntelliOd(b72.data(), b72.len(), 1, 0, st.get()), 0);
    Bytes b73 = od_list({7}, {{1, vec73}});
    EXPECT_EQ(iParseIntelliOd(b73.data(), b73.len(), 1, 0, st.get()), -1);

    // The object limit is 144, with ids 0 to 143 in the accepted payload and one more in the
    // refused one.
    std::vector<uint32_t> vec144(144), vec145(145);
    for (size_t i = 0; i < vec145.size(); ++i) {
        vec145[i] = static_cast<uint32_t>(i);
        if (i < 144) vec144[i] = static_cast<uint32_t>(i);
    }
    Bytes b144 = od_list(vec144);
    EXPECT_EQ(iParseIntelliOd(b144.data(), b144.len(), 1, 0, st.get()), 0);
    Bytes b145 = od_list(vec145);
    EXPECT_EQ(iParseIntelliOd(b145.data(), b145.len(), 1, 0, st.get()), -1);
    // Five lists are too many even when each is empty and there are no objects, so the number of
    // lists is limited on its own.
    Bytes b5 = od_list({}, {{0, {}}, {0, {}}, {0, {}}, {0, {}}, {0, {}}});
    EXPECT_EQ(iParseIntelliOd(b5.data(), b5.len(), 1, 0, st.get()), -1);
    Bytes bTrail = od_list({7});
    // Four zero bytes after the last list are not taken as padding; the payload must end where its
    // counts say.
    bTrail.zeros(4);
    EXPECT_EQ(iParseIntelliOd(bTrail.data(), bTrail.len(), 1, 0, st.get()), -1);
    Bytes bType = od_list({7});
    bType.v[0] = 4;
    EXPECT_EQ(iParseIntelliOd(bType.data(), bType.len(), 1, 0, st.get()), -1);
    // No objects and no indicator: drawn once, then cleared.
    Bytes bEmpty = od_list({});
    ASSERT_EQ(iParseIntelliOd(bEmpty.data(), bEmpty.len(), 1, 0, st.get()), 0);
    EXPECT_EQ(st->iClear, 1);
}

TEST(IntelliOd, MaskSizes)
{
    auto st = std::make_unique<IntelliOdInfo>();
    // The largest mask: 320 cells take 40 bytes a row, times 480 rows, times two planes, is 38400
    // bytes. The length check after it adds 16 header bytes and 4 for the size.
    Bytes bMax = od_mask(320, 480, std::vector<uint8_t>(38400, 0x5A));
    ASSERT_EQ(bMax.len(), 16 + 4 + 38400);
    ASSERT_EQ(iParseIntelliOd(bMax.data(), bMax.len(), 1, 77, st.get()), 0);
    EXPECT_EQ(st->ulMaskLen, 38400u);
    EXPECT_EQ(st->sMaskWidth, 320);
    EXPECT_EQ(st->sMaskHeight, 480);
    EXPECT_EQ(st->aucMask[38399], 0x5A);
    EXPECT_EQ(st->iMaskEmpty, 0);
    // One byte above the 38400 limit with the same declared size, so the mask length has a bound
    // of its own.
    Bytes bOver = od_mask(320, 480, std::vector<uint8_t>(38401));
    EXPECT_EQ(iParseIntelliOd(bOver.data(), bOver.len(), 1, 0, st.get()), -1);
    Bytes bShort = od_mask(8, 8, std::vector<uint8_t>(64));
    // Dropping the last byte leaves 63 where the payload announces 64, a length that must not be
    // believed.
    bShort.v.pop_back();
    EXPECT_EQ(iParseIntelliOd(bShort.data(), bShort.len(), 1, 0, st.get()), -1);
    // The SDP's own raw size: a 12-byte header, no size in the payload.
    Bytes bNoSize;
    bNoSize.u32(19).u32(0).u32(0).u32(8).zeros(8);
    // The fourth argument's neighbour, passed as 0 here and 1 elsewhere, tells the parser that the
    // payload carries no mask size. The two zero words after the type mark the mask as empty
    // although eight data bytes follow.
    ASSERT_EQ(iParseIntelliOd(bNoSize.data(), bNoSize.len(), 0, 0, st.get()), 0);
    EXPECT_EQ(st->ulMaskLen, 8u);
    EXPECT_EQ(st->iMaskEmpty, 1);
}

TEST(IntelliOd, MaskCellReader)
{
    std::vector<uint8_t> vec;
    // A cell's value has two bits, each in its own plane, and the planes follow one another. A row
    // of 40 cells needs 5 bytes but takes 8, so three rows in two planes give 48 bytes.
    mask_set(vec, 40, 3, 9, 2, 3);
    ASSERT_EQ(vec.size(), 2u * 3 * 8);   // rows of 8 bytes
    EXPECT_EQ(vec[2 * 8 + 1], 0x02);     // byte 1, bit 1 of row 2
    // Value 3 needs the bit in both planes, so reading it back shows that the second plane's
    // offset is right too. The cell beside it must stay 0.
    EXPECT_EQ(iIntelliOdMaskCell(vec.data(), 48, 40, 3, 9, 2), 3);
    EXPECT_EQ(iIntelliOdMaskCell(vec.data(), 48, 40, 3, 8, 2), 0);
    // Columns run from 0 to 39, so 40 is the first one outside. The answer -1 is distinct from 0,
    // which means an unset cell.
    EXPECT_EQ(iIntelliOdMaskCell(vec.data(), 48, 40, 3, 40, 0), -1);
    EXPECT_EQ(iIntelliOdMaskCell(vec.data(), 48, 40, 3, 0, -1), -1);
    EXPECT_EQ(iIntelliOdMaskCell(vec.data(), 47, 40, 3, 9, 2), -1);   // data short of the planes
    EXPECT_EQ(iIntelliOdMaskCell(vec.data(), 48, -40, 3, 9, 2), -1);
}

// Merges object lists of the given ids at the given timestamps into one shown state.
struct Merge {
    // make_unique zeroes both structures, so the shown state starts with no objects and no mask.
    // It builds up over the calls, while the parsed one is reused for each payload.
    std::unique_ptr<IntelliOdInfo> pShown = std::make_unique<IntelliOdInfo>();
    std::unique_ptr<IntelliOdInfo> pParsed = std::make_unique<IntelliOdInfo>();
    int add(const Bytes &b, uint32_t ulTs)
    {
        // A refused payload returns before the merge and leaves the shown state as it was.
        if (iParseIntelliOd(b.data(), b.len(), 1, ulTs, pParsed.get()) != 0) {
            return -1;
        }
        return iMergeIntelliOd(pShown.get(), pParsed.get());
    }
};

// A known id is updated in place: kind 0 gives 0x1, kind 2 gives 0x4, and the merged bits are 0x5.
// The payload masks combine in the same way, the newer timestamp wins, and id 8 is added as the
// second object.
TEST(IntelliOd, MergeKeepsListBitsOfBothPayloads)
{
    Merge m;
    ASSERT_EQ(m.add(od_list({7}, {{0, {7}}}, 0x1), 100), 0);
    ASSERT_EQ(m.add(od_list({7, 8}, {{2, {7}}}, 0x4), 200), 0);
    EXPECT_EQ(m.pShown->iCount, 2);
    EXPECT_EQ(m.pShown->astObject[0].ucLists, 0x5);
    EXPECT_EQ(m.pShown->astObject[0].ulTimestamp, 200u);
    EXPECT_EQ(m.pShown->ulMask, 0x5u);
    EXPECT_EQ(m.pShown->ulTimestamp, 200u);
    EXPECT_EQ(iMergeIntelliOd(nullptr, m.pParsed.get()), -1);
}

TEST(IntelliOd, FullListReplacesTheOldestOrDrops)
{
    Merge m;
    std::vector<uint32_t> vecIds(144);
    for (uint32_t i = 0; i < 144; ++i) {
        vecIds[i] = i;
    }
    ASSERT_EQ(m.add(od_list(vecIds), 1000), 0);
    // Id 50 is already shown, so a full list still takes the update: its time becomes 1900 and the
    // count stays 144.
    ASSERT_EQ(m.add(od_list({50}), 900 + 1000), 0);   // id 50 now newer than the rest
    ASSERT_EQ(m.pShown->iCount, 144);
    // A new id at a later time replaces the first of the oldest (id 0, age 1000).
    ASSERT_EQ(m.add(od_list({500}), 2000), 0);
    EXPECT_EQ(m.pShown->iCount, 144);
    // The new object takes over the slot of the one it replaces, so the others keep their
    // positions.
    EXPECT_EQ(m.pShown->astObject[0].ulId, 500u);
    EXPECT_EQ(m.pShown->astObject[50].ulId, 50u);
    // Every shown object as new as the payload: the new one is dropped.
    Merge n;
    ASSERT_EQ(n.add(od_list(vecIds), 3000), 0);
    // Dropping the object still counts as success. Equal times are not older, so nothing at 3000
    // gives way to another object of 3000.
    ASSERT_EQ(n.add(od_list({600}), 3000), 0);
    EXPECT_EQ(n.pShown->iCount, 144);
    for (int i = 0; i < 144; ++i) {
        ASSERT_NE(n.pShown->astObject[i].ulId, 600u);
    }
}

// Masks of one size add up, so cells from both payloads show together. A mask of another size
// cannot be combined cell by cell and takes the place of the old one, including its width.
TEST(IntelliOd, MaskMergeOrsSameSizeAndReplacesOther)
{
    Merge m;
    std::vector<uint8_t> a, b, c;
    mask_set(a, 40, 3, 1, 0, 1);
    mask_set(b, 40, 3, 2, 1, 2);
    mask_set(c, 64, 2, 5, 1, 1);
    ASSERT_EQ(m.add(od_mask(40, 3, a), 10), 0);
    ASSERT_EQ(m.add(od_mask(40, 3, b), 20), 0);
    // A reference into the shown state, so the checks below see each later merge without fetching
    // it again.
    const IntelliOdInfo &s = *m.pShown;
    EXPECT_EQ(iIntelliOdMaskCell(s.aucMask, s.ulMaskLen, 40, 3, 1, 0), 1);
    EXPECT_EQ(iIntelliOdMaskCell(s.aucMask, s.ulMaskLen, 40, 3, 2, 1), 2);
    ASSERT_EQ(m.add(od_mask(64, 2, c), 30), 0);
    EXPECT_EQ(s.sMaskWidth, 64);
    EXPECT_EQ(iIntelliOdMaskCell(s.aucMask, s.ulMaskLen, 64, 2, 5, 1), 1);
    // Cell (1, 0) was set in the first 40x3 mask; reading 0 shows that none of the old bits remain
    // under the new layout.
    EXPECT_EQ(iIntelliOdMaskCell(s.aucMask, s.ulMaskLen, 64, 2, 1, 0), 0);
    // Both header words 0: an empty mask, flagged to be cleared once drawn.
    ASSERT_EQ(m.add(od_mask(64, 2, c, 0, 0), 40), 0);
    EXPECT_EQ(s.iMaskEmpty, 1);
}

// Merges two payloads that each set a different alarm word. A zero word in the later payload does
// not erase the earlier alarm, so both 1 and 4 remain, with the later timestamp.
TEST(IntelliTa, ParseAndMerge)
{
    IntelliTaInfo stShown{}, stParsed{};
    Bytes b = ta_payload(1, 0);
    ASSERT_EQ(iParseIntelliTa(b.data(), b.len(), 9, &stParsed), 0);
    ASSERT_EQ(iMergeIntelliTa(&stShown, &stParsed), 0);
    Bytes b2 = ta_payload(0, 4);
    ASSERT_EQ(iParseIntelliTa(b2.data(), b2.len(), 10, &stParsed), 0);
    ASSERT_EQ(iMergeIntelliTa(&stShown, &stParsed), 0);
    EXPECT_EQ(stShown.ulAlarm1, 1u);
    EXPECT_EQ(stShown.ulAlarm2, 4u);
    EXPECT_EQ(stShown.ulTimestamp, 10u);
    EXPECT_EQ(stShown.iClear, 0);
    Bytes bNone = ta_payload(0, 0);
    ASSERT_EQ(iParseIntelliTa(bNone.data(), bNone.len(), 11, &stParsed), 0);
    // With both alarm words 0 the payload is valid and sets the clear flag, as an empty object
    // list does.
    EXPECT_EQ(stParsed.iClear, 1);
    Bytes bType = ta_payload(1, 1);
    bType.v[0] = 5;
    EXPECT_EQ(iParseIntelliTa(bType.data(), bType.len(), 0, &stParsed), -1);
    EXPECT_EQ(iParseIntelliTa(bType.data(), 11, 0, &stParsed), -1);
    EXPECT_EQ(iMergeIntelliTa(&stShown, nullptr), -1);
}

// One row of the e-zoom table. The word count times 4 is the byte length given to the parser; -1
// is the result for a bad length and -2 for a value out of range.
struct ZoomCase {
    uint32_t ulRatio;
    uint32_t ulFlags;
    int iWords;
    int iWant;
};

TEST(Ezoom, WordRanges)
{
    // The ratio is fixed point with 4096 as 1.0, and the accepted range is 1.0 to 16.0 (65536 /
    // 4096), both ends included. Flags 0x33 pass and 0x04 does not. Seven words are enough, six
    // are not.
    const ZoomCase aCases[] = {
        {4095, 0, 8, -2}, {4096, 0, 8, 0}, {65536, 0, 8, 0}, {65537, 0, 8, -2},
        {4096, 0x04, 8, -2}, {4096, 0x33, 8, 0}, {4096, 0x33, 7, 0}, {4096, 0, 6, -1},
    };
    for (const ZoomCase &c : aCases) {
        const std::vector<uint32_t> vec = ezoom_words(-4096, 8192, c.ulRatio, 1280, 720, c.ulFlags, c.iWords);
        EzoomInfo st{};
        // 99 lies outside the valid range of ratios, so finding it afterwards proves that a
        // refused value was not stored.
        st.dRatio = 99;
        EXPECT_EQ(iParseEzoomInfo(vec.data(), 4 * c.iWords, &st), c.iWant) << c.ulRatio << " " << c.ulFlags;
        if (c.iWant == -2) {
            EXPECT_EQ(st.dRatio, 99) << "left as it was";
        }
        if (c.iWant == 0) {
            // Exact comparison of doubles is sound here: dividing by 4096, a power of two, loses
            // nothing. The position words use the same scale, so -4096 becomes -1.0 and 8192
            // becomes 2.0.
            EXPECT_EQ(st.dRatio, c.ulRatio / 4096.0);
            EXPECT_EQ(st.dX, -1.0);
            EXPECT_EQ(st.dY, 2.0);
            EXPECT_EQ(st.sSourceWidth, 1280);
            EXPECT_EQ(st.sSourceHeight, 720);
            EXPECT_EQ(st.ulFlags, c.iWords == 7 ? 0u : c.ulFlags);   // 28 bytes: no flags word
        }
    }
    // The width 0x8000 is 32768, one more than a signed 16-bit number can hold. The ratio of 4096
    // is valid, so the width causes the -2.
    std::vector<uint32_t> vec = ezoom_words(0, 0, 4096, 0x8000, 720, 0);
    EzoomInfo st{};
    EXPECT_EQ(iParseEzoomInfo(vec.data(), 32, &st), -2);
    EXPECT_EQ(iParseEzoomInfo(nullptr, 32, &st), -1);
}

// Every payload cut short at every length is refused, with no read past its end (ASan).
TEST(IntelliAll, EveryShortenedPayloadIsRefused)
{
    auto pFd = std::make_unique<IntelliFdInfo>();
    auto pOd = std::make_unique<IntelliOdInfo>();
    IntelliTaInfo stTa{};
    std::vector<uint8_t> vecMask;
    mask_set(vecMask, 40, 3, 9, 2, 3);
    // Both forms of the object payload, a list and a mask, go through the same loop because one
    // parser handles them.
    const Bytes aOd[] = {od_list({7, 8}, {{0, {7, 8}}, {3, {8}}}), od_mask(40, 3, vecMask)};
    const Bytes bFd = fd_payload(3);
    // Runs from 0 to one byte short of the full length, so the cuts fall inside the header,
    // between records and within a field.
    for (int n = 0; n < bFd.len(); ++n) {
        EXPECT_EQ(parse_exact(bFd, n, [&](const uint8_t *p, int l) { return iParseIntelliFd(p, l, 0, pFd.get()); }), -1) << n;
    }
    for (const Bytes &b : aOd) {
        for (int n = 0; n < b.len(); ++n) {
            EXPECT_EQ(parse_exact(b, n, [&](const uint8_t *p, int l) { return iParseIntelliOd(p, l, 1, 0, pOd.get()); }), -1)
                << n;
        }
    }
    const Bytes bTa = ta_payload(1, 2);
    for (int n = 0; n < bTa.len(); ++n) {
        EXPECT_EQ(parse_exact(bTa, n, [&](const uint8_t *p, int l) { return iParseIntelliTa(p, l, 0, &stTa); }), -1) << n;
    }
    const std::vector<uint32_t> vecZoom = ezoom_words(0, 0, 4096, 640, 360, 0);
    Bytes bZoom;
    bZoom.v.assign(reinterpret_cast<const uint8_t *>(vecZoom.data()), reinterpret_cast<const uint8_t *>(vecZoom.data()) + 32);
    // Stops at 27 bytes, since 28 is already a valid length, the form without a flags word.
    for (int n = 0; n < 28; ++n) {
        EzoomInfo st{};
        EXPECT_EQ(parse_exact(bZoom, n, [&](const uint8_t *p, int l) {
                      // The parser takes 32-bit words, so the bytes are copied into an aligned
                      // word array. The count is rounded up with one word to spare: 27 bytes give
                      // 8 words, and 0 bytes still give a non-null pointer.
                      std::vector<uint32_t> w((static_cast<size_t>(l) + 3) / 4 + 1);
                      memcpy(w.data(), p, static_cast<size_t>(l));
                      return iParseEzoomInfo(w.data(), l, &st);
                  }),
                  -1)
            << n;
    }
}

// The server's writers produce what the viewer reads, field by field.
TEST(IntelliAll, ServerWritersReadBack)
{
    uint8_t aucOut[JT_META_PAYLOAD_MAX];
    Bytes bFaces;
    face(bFaces, 42, 100, 50, 199, 149);
    const IntelliFdFrame stFd{5, 0x201, 1, bFaces.data(), static_cast<uint32_t>(bFaces.len())};
    const int iFd = jt_iServerMetaFdWrite(&stFd, aucOut, sizeof(aucOut));
    auto pFd = std::make_unique<IntelliFdInfo>();
    ASSERT_EQ(iParseIntelliFd(aucOut, iFd, 90000, pFd.get()), 1);
    EXPECT_EQ(pFd->ulMask, 0x201u);
    EXPECT_EQ(pFd->astFace[0].ulId, 42u);
    EXPECT_EQ(pFd->astFace[0].sLeft, 100);
    EXPECT_EQ(pFd->astFace[0].sTop, 50);
    // The box has four different edges, so two swapped fields would show up here.
    EXPECT_EQ(pFd->astFace[0].sRight, 199);
    EXPECT_EQ(pFd->astFace[0].sBottom, 149);
    EXPECT_EQ(pFd->astFace[0].sFirst, 1);

    Bytes bObj;
    object(bObj, 7, 3, 11, 12, 13, 14, -1024, 2048, 0x11, 0x22, 5);
    // The list follows the object in the same body: kind 1, one id, then id 7. Kind 1 sets bit 1,
    // which is the 0x2 expected in ucLists below.
    bObj.u32(1).u32(1).u32(7);   // list 1 names id 7
    const IntelliOdFrame stOd{3, 0x8, 1, 1, bObj.data(), static_cast<uint32_t>(bObj.len())};
    const int iOd = jt_iServerMetaOdWrite(&stOd, aucOut, sizeof(aucOut));
    auto pOd = std::make_unique<IntelliOdInfo>();
    ASSERT_EQ(iParseIntelliOd(aucOut, iOd, 1, 5, pOd.get()), 0);
    const IntelliOdObject &o = pOd->astObject[0];
    EXPECT_EQ(pOd->ulMask, 0x8u);
    EXPECT_EQ(o.ulId, 7u);
    EXPECT_EQ(o.sValue, 5);
    EXPECT_EQ(o.sLeft, 11);
    EXPECT_EQ(o.sBottom, 14);
    EXPECT_EQ(o.sMotionX, -1024);
    EXPECT_EQ(o.sMotionY, 2048);
    EXPECT_EQ(o.ulWordA, 0x11u);
    EXPECT_EQ(o.ulWordB, 0x22u);
    EXPECT_EQ(o.ucLists, 0x2);

    std::vector<uint8_t> vecMask;
    // Row 44 is the last of 45, so a wrong row length or plane size would move this cell. Value 2
    // sets a bit in just one of the two planes.
    mask_set(vecMask, 80, 45, 9, 44, 2);
    const IntelliOdMaskFrame stMask{19, 1, 3, 80, 45, vecMask.data(), static_cast<uint32_t>(vecMask.size())};
    const int iMask = jt_iServerMetaOdMaskWrite(&stMask, aucOut, sizeof(aucOut));
    ASSERT_EQ(iParseIntelliOd(aucOut, iMask, 1, 6, pOd.get()), 0);
    EXPECT_EQ(pOd->sMaskWidth, 80);
    EXPECT_EQ(pOd->sMaskHeight, 45);
    EXPECT_EQ(iIntelliOdMaskCell(pOd->aucMask, pOd->ulMaskLen, 80, 45, 9, 44), 2);

    const IntelliTaFrame stTa{4, 1, 0};
    const int iTa = jt_iServerMetaTaWrite(&stTa, aucOut, sizeof(aucOut));
    IntelliTaInfo stTaInfo{};
    ASSERT_EQ(iParseIntelliTa(aucOut, iTa, 7, &stTaInfo), 0);
    EXPECT_EQ(stTaInfo.ulAlarm1, 1u);
    EXPECT_EQ(stTaInfo.ulAlarm2, 0u);

    venc_frame_info stInfo{};
    stInfo.aulInfo[4] = 8192;
    // The position is negative but travels in an unsigned word; reading back -1.0 shows that the
    // parser treats the word as signed.
    stInfo.aulExtra[4] = static_cast<uint32_t>(-4096);
    stInfo.aulExtra[5] = 4096 * 3;
    stInfo.aulExtra[0] = 11;
    stInfo.aulExtra[1] = 12;
    stInfo.aulExtra[2] = 1280;
    stInfo.aulExtra[3] = 720;
    stInfo.aulExtra[6] = 0x21;
    EzoomExtension stExt{};
    jt_vServerEzoomExtensionSet(&stInfo, &stExt);
    EzoomInfo stZoom{};
    // The extension gives its length in 32-bit words and the parser wants bytes, hence the factor
    // 4.
    ASSERT_EQ(iParseEzoomInfo(stExt.stExt.pulData, 4 * stExt.stExt.usLength, &stZoom), 0);
    EXPECT_EQ(stZoom.dRatio, 2.0);
    EXPECT_EQ(stZoom.dX, -1.0);
    EXPECT_EQ(stZoom.dY, 3.0);
    EXPECT_EQ(stZoom.sValue1, 11);
    EXPECT_EQ(stZoom.sValue2, 12);
    EXPECT_EQ(stZoom.sSourceWidth, 1280);
    EXPECT_EQ(stZoom.sSourceHeight, 720);
    EXPECT_EQ(stZoom.ulFlags, 0x21u);
}

}   // namespace
