// H.264 payload format: FU-A cutting at the room boundaries, reassembly of single NAL, STAP-A and
// FU-A packets with the NAL list, lost fragments, buffer and extension room, hostile headers.
#include "payload_test_helpers.h"
#include "rtp_codec_h264.h"

using namespace paytest;

namespace {

constexpr int kMaxPacket = 1440;   // room R0 = 1400 bytes, R2 = 1398 bytes
// Has to follow kMaxPacket: 1440 less 28 bytes of IPv4 and UDP header and 12 of RTP header. A
// fragment loses two more bytes to the FU indicator and FU header.
constexpr int kRoom = 1400;

// Builds a NAL unit of iLen bytes, header byte included. The default 0x65 is an IDR slice;
// different seeds keep several units in one test distinguishable.
std::vector<uint8_t> nal(int iLen, uint8_t ucHeader = 0x65, uint32_t ulSeed = 7)
{
    std::vector<uint8_t> v = pattern((size_t)iLen, ulSeed);
    if (iLen > 0) v[0] = ucHeader;
    return v;
}

// What take() brings back. The data stays empty when iRet is a code or 0, and a marker still at -1
// was not written.
struct frame_out {
    int iRet = 0;
    std::vector<uint8_t> vecData;
    std::vector<int> vecSizes;
    int iMarker = -1;
    uint32_t ulTs = 0;
};

// Check and take the oldest frame of the sender, with a buffer of iSize bytes (-1: ample).
frame_out take(loop &l, int iSize = -1, int *piCheck = nullptr, rtp_ext *pstExt = nullptr)
{
    frame_out o;
    rtp_h264_priv *pstList = rtp_h264_create_priv();
    // The spare byte keeps data() usable for iSize 0; the library is told the smaller size.
    std::vector<uint8_t> vecBuf(iSize < 0 ? 1 << 20 : (size_t)iSize + 1);
    rtp_session_lock(l.pstRx);
    uint32_t ulTs = 0;
    // The check result is only passed on. The frame is requested even after a failed check, so a
    // caller sees both codes.
    int iCheck = rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulTs);
    if (piCheck) *piCheck = iCheck;
    o.iRet = rtp_get_frame_rtpext(l.pstRx, l.tx_ssrc(), vecBuf.data(), iSize < 0 ? (int)vecBuf.size() - 1 : iSize,
                                  &o.iMarker, &o.ulTs, pstList, pstExt);
    rtp_session_unlock(l.pstRx);
    if (o.iRet > 0) o.vecData.assign(vecBuf.begin(), vecBuf.begin() + o.iRet);
    // A null position yields the first entry and an entry yields the one after it, until null ends
    // the walk. The sizes are copied out because the entries go away with the list.
    for (rtp_h264_nal *p = rtp_h264_get_priv_detail(nullptr, pstList, nullptr); p;
         p = rtp_h264_get_priv_detail(nullptr, pstList, p))
        o.vecSizes.push_back(p->iSize);
    rtp_h264_destroy_priv(nullptr, pstList);
    return o;
}

// One NAL unit to send through a session with the given packet size, with the outcome expected on
// the wire.
struct send_case {
    const char *pcName;
    int iLen;
    uint8_t ucHeader;
    int iMaxPacket;
    int iResult;                    // expected send result (the length, or a code)
    std::vector<int> vecFragments;  // NAL payload bytes per packet (FU-A), empty: one whole packet
};

TEST(H264Send, CutsAtTheRoomAndReassembles)
{
    // FU-A drops the NAL header byte and spreads the rest: 3000 bytes leave 2999 = 1398 + 1398 +
    // 203. With a room of 3, each packet carries a single byte behind its two FU bytes; with a
    // room of 2, none would fit. Types 24 (0x18) and 28 (0x7C) are already packet formats and
    // cannot be fragmented again.
    const std::vector<send_case> vecCases = {
        {"exactly the room", kRoom, 0x65, kMaxPacket, kRoom, {}},
        {"room + 1", kRoom + 1, 0x65, kMaxPacket, kRoom + 1, {1398, 2}},
        {"3000 bytes", 3000, 0x41, kMaxPacket, 3000, {1398, 1398, 203}},
        {"large NAL unit", 60000, 0x65, kMaxPacket, 60000, {}},
        {"tiny NAL", 1, 0x09, kMaxPacket, 1, {}},
        {"STAP-A too large", kRoom + 1, 0x18, kMaxPacket, RTPLIB_EINVAL, {}},
        {"FU-A never refragmented", kRoom + 1, 0x7C, kMaxPacket, RTPLIB_EINVAL, {}},
        {"room of 2 refused", 3, 0x65, 28 + 12 + 2, RTPLIB_EINVAL, {}},
        {"room of 3 accepted", 4, 0x65, 28 + 12 + 3, 4, {1, 1, 1}},
    };
    for (const send_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        loop l(&h264_codec_tbl, c.iMaxPacket);
        ASSERT_NE(l.pstTx, nullptr);
        std::vector<uint8_t> v = nal(c.iLen, c.ucHeader);
        EXPECT_EQ(rtp_send(l.pstTx, v.data(), c.iLen, 1, 9000, nullptr), c.iResult);
        // Packets to expect: none after a refusal, one if the unit fits, otherwise the listed
        // fragments or a rounded-up division. For 60000 bytes that is 59998 / 1398 + 1 = 43. The
        // formula uses kRoom, so an oversized case without a fragment list needs kMaxPacket.
        size_t ulN = c.iResult < 0 ? 0
                   : c.iLen <= room_for(c.iMaxPacket) ? 1
                   : !c.vecFragments.empty() ? c.vecFragments.size()
                                             : (size_t)((c.iLen - 1 - (kRoom - 2) + 1397) / 1398 + 1);
        auto vecPkts = l.capture(ulN);
        if (c.iResult < 0) {
            EXPECT_TRUE(vecPkts.empty());
            continue;
        }
        if (c.iLen <= room_for(c.iMaxPacket)) {
            ASSERT_EQ(vecPkts.size(), 1u);
            // A unit that fits travels unchanged, its header byte serving as the payload header.
            EXPECT_EQ(payload_of(vecPkts[0]), v);
            EXPECT_TRUE(marker_of(vecPkts[0]));
        } else {
            ASSERT_EQ(vecPkts.size(), ulN);
            for (size_t i = 0; i < vecPkts.size(); ++i) {
                auto p = payload_of(vecPkts[i]);
                // The next checks read both FU bytes.
                ASSERT_GE(p.size(), 2u);
                // The indicator keeps the top three bits of the NAL header and puts type 28 below
                // them: 0x65 becomes 0x7C. The original type 5 moves into the FU header, giving
                // 0x85 on the first fragment and 0x45 on the last.
                EXPECT_EQ(p[0], (c.ucHeader & 0xE0) | 28);
                EXPECT_EQ(p[1] & 0x1F, c.ucHeader & 0x1F);
                EXPECT_EQ((p[1] & 0x80) != 0, i == 0) << i;          // S on the first only
                EXPECT_EQ((p[1] & 0x40) != 0, i + 1 == ulN) << i;    // E on the last only
                EXPECT_EQ(marker_of(vecPkts[i]), i + 1 == ulN) << i;
                if (!c.vecFragments.empty()) {
                    EXPECT_EQ((int)p.size() - 2, c.vecFragments[i]) << i;
                }
            }
        }
        // The captured packets now go to the receiver, which has to rebuild the unit including the
        // header byte that was split over the two FU bytes.
        l.feed(vecPkts);
        // Starts at a value that is not the expected one, so a result that was never stored is
        // noticed.
        int iCheck = 1;
        frame_out o = take(l, -1, &iCheck);
        EXPECT_EQ(iCheck, 0);
        EXPECT_EQ(o.iRet, c.iLen);
        EXPECT_EQ(o.vecData, v);
        EXPECT_EQ(o.vecSizes, std::vector<int>{c.iLen});
        EXPECT_EQ(o.iMarker, 1);
        EXPECT_EQ(o.ulTs, 9000u);
    }
}

TEST(H264Send, BadArgumentsAndFirstPacketExtension)
{
    loop l(&h264_codec_tbl, kMaxPacket);
    std::vector<uint8_t> v = nal(3000);
    EXPECT_EQ(rtp_h264_send(nullptr, v.data(), 10, 1, 0, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_h264_send(l.pstTx, nullptr, 10, 1, 0, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_h264_send(l.pstTx, v.data(), -1, 1, 0, nullptr), RTPLIB_EINVAL);
    // Two words are announced but there is no data behind them, so the send is refused.
    rtp_ext stBad{0xABCD, 2, nullptr};
    EXPECT_EQ(rtp_h264_send_rtpext(l.pstTx, v.data(), 10, 1, 0, nullptr, &stBad), RTPLIB_EINVAL);

    // Extension words go on the first fragment only and shrink its room by 4 + 4 x words.
    uint32_t aulWords[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    rtp_ext stExt{0xABCD, 8, aulWords};
    ASSERT_EQ(rtp_send_rtpext(l.pstTx, v.data(), 3000, 1, 180, nullptr, &stExt), 3000);
    auto vecPkts = l.capture(3);
    ASSERT_EQ(vecPkts.size(), 3u);
    EXPECT_TRUE(has_ext(vecPkts[0]));
    EXPECT_FALSE(has_ext(vecPkts[1]));
    // Eight words cost 4 + 32 = 36 bytes. The first payload shrinks to 1364, of which 1362 belong
    // to the NAL unit; the remaining 1637 still fit into two fragments.
    EXPECT_EQ((int)payload_of(vecPkts[0]).size(), kRoom - 36);
    l.feed(vecPkts);

    uint32_t aulOut[8] = {};
    // usLength is the room in words on the way in and the number received on the way out. Seven
    // are too few for eight, and the frame stays queued for the second take().
    rtp_ext stShort{0, 7, aulOut};
    EXPECT_EQ(take(l, -1, nullptr, &stShort).iRet, RTPLIB_EEXTROOM);
    rtp_ext stOut{0, 8, aulOut};
    frame_out o = take(l, -1, nullptr, &stOut);
    EXPECT_EQ(o.vecData, v);
    EXPECT_EQ(stOut.usProfile, 0xABCD);
    EXPECT_EQ(stOut.usLength, 8);
    EXPECT_EQ(memcmp(aulOut, aulWords, sizeof(aulWords)), 0);

    // set_codec_header on its own: no argument, FU-A without FU header, short room.
    uint8_t aucOut[2];
    uint8_t ucInd = 0x7C, ucFu = 0x85, ucStap = 0x18;
    // Without an argument no header is written. Type 28 needs both bytes and a buffer for both; a
    // STAP-A indicator is written alone, even though the FU header pointer is still set.
    rtp_h264_fu_arg stArg{&ucInd, nullptr};
    EXPECT_EQ(rtp_h264_set_codec_header(nullptr, aucOut, 2, nullptr), 0);
    EXPECT_EQ(rtp_h264_set_codec_header(nullptr, aucOut, 2, &stArg), RTPLIB_ERR);
    stArg.pucFuHeader = &ucFu;
    EXPECT_EQ(rtp_h264_set_codec_header(nullptr, aucOut, 1, &stArg), RTPLIB_ESHORTBUF);
    EXPECT_EQ(rtp_h264_set_codec_header(nullptr, aucOut, 2, &stArg), 2);
    stArg.pucIndicator = &ucStap;
    EXPECT_EQ(rtp_h264_set_codec_header(nullptr, aucOut, 1, &stArg), 1);
}

// Three fragments of one NAL unit with one of them lost: the result codes of check and get.
TEST(H264Receive, LostFragments)
{
    // iDrop is the index of the fragment held back, -1 for none.
    struct lost_case {
        const char *pcName;
        int iDrop;
        int iCheck;
    };
    // The code depends on what the receiver can still see. Without the first fragment there is no
    // earlier packet to reveal a gap, but the start bit is missing. A lost middle one leaves a
    // hole in the sequence numbers, and the last one takes the marker with it.
    const lost_case aCases[] = {{"first", 0, RTPLIB_EPAYLOAD}, {"middle", 1, RTPLIB_ESEQGAP},
                                {"last", 2, RTPLIB_ENOMARKER}, {"none", -1, 0}};
    for (const lost_case &c : aCases) {
        SCOPED_TRACE(c.pcName);
        loop l(&h264_codec_tbl, kMaxPacket);
        std::vector<uint8_t> v = nal(3000);
        ASSERT_EQ(rtp_send(l.pstTx, v.data(), 3000, 1, 90, nullptr), 3000);
        auto vecPkts = l.capture(3);
        ASSERT_EQ(vecPkts.size(), 3u);
        for (int i = 0; i < 3; ++i)
            if (i != c.iDrop) l.feed(vecPkts[(size_t)i]);
        uint32_t ulTs = 0;
        rtp_session_lock(l.pstRx);
        EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulTs), c.iCheck);
        // The timestamp is filled in for broken frames too, so a caller knows which frame the code
        // refers to.
        EXPECT_EQ(ulTs, 90u);
        rtp_session_unlock(l.pstRx);
    }
}

TEST(H264Receive, StapAndFuWithNalListAndBufferBoundaries)
{
    loop l(&h264_codec_tbl, kMaxPacket);
    rtptest::pkt_spec s;
    // These packets are built by hand under their own SSRC; the sender of the loop is not used.
    s.ulSsrc = 0x5150;
    s.ulTs = 3000;
    // STAP-A with SPS (5 bytes) and PPS (3 bytes), then one NAL unit in three FU-A fragments.
    s.usSeq = 100;
    // After the indicator, each unit follows its 16-bit size: 0, 5 announces the five bytes from
    // 0x67 on, and 0, 3 the three from 0x68 on.
    s.vecPayload = {0x18, 0, 5, 0x67, 1, 2, 3, 4, 0, 3, 0x68, 9, 9};
    l.feed(rtptest::build_pkt(s));
    // The FU headers are start, middle and end of type 5. Together with the upper bits of 0x7C
    // they give back the NAL header 0x65.
    const uint8_t aucFrag[3][6] = {{0x7C, 0x85, 1, 2, 3, 4}, {0x7C, 0x05, 5, 6, 7, 8}, {0x7C, 0x45, 9, 10, 11, 12}};
    for (int i = 0; i < 3; ++i) {
        s.usSeq = (uint16_t)(101 + i);
        s.bMarker = i == 2;
        s.vecPayload.assign(aucFrag[i], aucFrag[i] + 6);
        l.feed(rtptest::build_pkt(s));
    }
    // 31 payload bytes shrink to 21, because the STAP-A indicator, its size fields and the FU
    // bytes are not handed out and one header byte is rebuilt.
    std::vector<uint8_t> vecWant = {0x67, 1, 2, 3, 4, 0x68, 9, 9, 0x65, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    uint32_t ulTs = 0;
    rtp_session_lock(l.pstRx);
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0x5150, &ulTs), 0);
    std::vector<uint8_t> vecBuf(64);
    int iMarker = 0;
    // One byte short of what the NAL units need, then exactly what they need.
    EXPECT_EQ(rtp_get_frame(l.pstRx, 0x5150, vecBuf.data(), (int)vecWant.size() - 1, &iMarker, &ulTs, nullptr),
              RTPLIB_ESHORTBUF);
    rtp_h264_priv *pstList = rtp_h264_create_priv();
    rtp_h264_nal stStale{42};
    // A leftover entry would show up as an extra size of 42 in the list compared below.
    ASSERT_EQ(rtp_h264_set_priv_detail(nullptr, pstList, &stStale), 0);   // emptied by get_frame
    EXPECT_EQ(rtp_get_frame(l.pstRx, 0x5150, vecBuf.data(), (int)vecWant.size(), &iMarker, &ulTs, pstList),
              (int)vecWant.size());
    rtp_session_unlock(l.pstRx);
    vecBuf.resize(vecWant.size());
    EXPECT_EQ(vecBuf, vecWant);
    std::vector<int> vecSizes;
    for (auto *p = rtp_h264_get_priv_detail(nullptr, pstList, nullptr); p; p = rtp_h264_get_priv_detail(nullptr, pstList, p))
        vecSizes.push_back(p->iSize);
    // The last size is 18 fragment bytes less three times two FU bytes, plus the rebuilt header:
    // 13.
    EXPECT_EQ(vecSizes, (std::vector<int>{5, 3, 18 - 6 + 1}));
    rtp_h264_destroy_priv(nullptr, pstList);
    EXPECT_EQ(iMarker, 1);

    // A broken STAP-A (second size past the end) is kept, fails the check and hands out nothing;
    // a lone fragment with S and E is a whole NAL unit.
    s.ulTs = 6000;
    s.usSeq = 104;
    s.bMarker = false;
    // The first unit of two bytes is well formed; the second claims nine with one byte left. The
    // whole packet is dropped from the output, including its good unit.
    s.vecPayload = {0x18, 0, 2, 0x06, 1, 0, 9, 1};
    l.feed(rtptest::build_pkt(s));
    s.usSeq = 105;
    s.bMarker = true;
    // 0xC1 sets S and E together with type 1, so the rebuilt header is 0x60 | 1 = 0x61.
    s.vecPayload = {0x7C, 0xC1, 7, 7};
    l.feed(rtptest::build_pkt(s));
    rtp_session_lock(l.pstRx);
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0x5150, &ulTs), RTPLIB_EPAYLOAD);
    pstList = rtp_h264_create_priv();
    // Unlike the check, the hand-out succeeds and returns what is usable: the header and two bytes
    // of the second packet.
    EXPECT_EQ(rtp_get_frame(l.pstRx, 0x5150, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, pstList), 3);
    rtp_session_unlock(l.pstRx);
    EXPECT_EQ(std::vector<uint8_t>(vecBuf.begin(), vecBuf.begin() + 3), (std::vector<uint8_t>{0x61, 7, 7}));
    ASSERT_NE(rtp_h264_get_priv_detail(nullptr, pstList, nullptr), nullptr);
    EXPECT_EQ(rtp_h264_get_priv_detail(nullptr, pstList, nullptr)->iSize, 3);
    rtp_h264_destroy_priv(nullptr, pstList);
}

TEST(H264Receive, PayloadHeaderParsing)
{
    struct hdr_case {
        const char *pcName;
        std::vector<uint8_t> vecPayload;
        int iResult;
        int iBroken;           // -1: no parsed header expected
        std::vector<int> vecSizes;
    };
    // A result of 0 or more is the length of the payload header: none for a single NAL unit, 1 for
    // STAP-A, 2 for FU-A. A starting fragment counts the header byte to be rebuilt, so three data
    // bytes give 4 where a middle one gives 3. A damaged STAP-A is still accepted here, but is
    // marked broken and lists no units, not even the intact first one.
    const std::vector<hdr_case> vecCases = {
        {"single NAL", {0x65, 1, 2}, 0, -1, {}},
        {"STAP-B refused", {0x19, 0, 1, 0, 1, 5}, RTPLIB_EINVAL, -1, {}},
        {"FU-B refused", {0x1D, 0x85, 0, 1}, RTPLIB_EINVAL, -1, {}},
        {"type 0 refused", {0x00, 1}, RTPLIB_EINVAL, -1, {}},
        {"one-byte FU-A", {0x7C}, RTPLIB_EINVAL, -1, {}},
        {"two-byte STAP-A", {0x18, 0}, RTPLIB_EINVAL, -1, {}},
        {"FU-A start", {0x7C, 0x85, 1, 2, 3}, 2, 0, {4}},
        {"FU-A middle", {0x7C, 0x05, 1, 2, 3}, 2, 0, {3}},
        {"STAP-A exact", {0x18, 0, 1, 0x06, 0, 2, 0x09, 0x10}, 1, 0, {1, 2}},
        {"STAP-A size field cut", {0x18, 0, 1, 0x06, 0}, 1, 1, {}},
        {"STAP-A past the end", {0x18, 0, 1, 0x06, 0, 9, 1}, 1, 1, {}},
        {"STAP-A zero size", {0x18, 0, 1, 0x06, 0, 0, 1}, 1, 1, {}},
    };
    for (const hdr_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        void *pv = nullptr;
        EXPECT_EQ(rtp_h264_get_codec_header(nullptr, c.vecPayload.data(), (int)c.vecPayload.size(), &pv), c.iResult);
        // Refused payloads and single NAL units leave the pointer null, so there is nothing to
        // inspect or free.
        if (c.iBroken < 0) {
            EXPECT_EQ(pv, nullptr);
            continue;
        }
        ASSERT_NE(pv, nullptr);
        // The parsed header has the same type as the caller's NAL list, so the same walk reads its
        // sizes.
        auto *pstHdr = (rtp_h264_priv *)pv;
        EXPECT_EQ(pstHdr->ucBroken, c.iBroken);
        EXPECT_EQ(*pstHdr->pucNalHeader, c.vecPayload[0]);
        std::vector<int> vecSizes;
        for (auto *p = rtp_h264_get_priv_detail(nullptr, pstHdr, nullptr); p; p = rtp_h264_get_priv_detail(nullptr, pstHdr, p))
            vecSizes.push_back(p->iSize);
        EXPECT_EQ(vecSizes, c.vecSizes);
        rtp_h264_free_codec_header(nullptr, pv);
    }
    void *pv = nullptr;
    EXPECT_EQ(rtp_h264_get_codec_header(nullptr, nullptr, 3, &pv), RTPLIB_EINVAL);
    uint8_t uc = 0x65;
    EXPECT_EQ(rtp_h264_get_codec_header(nullptr, &uc, 0, &pv), RTPLIB_EINVAL);
}

// Byte-stream variant: an Annex B access unit in, the same units behind 3-byte start codes out.
TEST(H264ByteStream, AccessUnitRoundTrip)
{
    loop l(&h264_ex_codec_tbl, kMaxPacket);
    std::vector<uint8_t> vecSps = nal(10, 0x67, 1), vecPps = nal(4, 0x68, 2), vecIdr = nal(5000, 0x65, 3);
    std::vector<uint8_t> vecIn, vecWant;
    // The input uses 4-byte start codes and the expected output 3-byte ones, so 5028 bytes go in,
    // leading zeros included, and 5023 come out.
    for (const auto *v : {&vecSps, &vecPps, &vecIdr}) {
        vecIn.insert(vecIn.end(), {0, 0, 0, 1});
        vecIn.insert(vecIn.end(), v->begin(), v->end());
        vecWant.insert(vecWant.end(), {0, 0, 1});
        vecWant.insert(vecWant.end(), v->begin(), v->end());
    }
    vecIn.insert(vecIn.begin(), {0, 0});   // leading zero bytes belong to no NAL unit
    uint32_t aulWords[2] = {7, 8};
    rtp_ext stExt{0xABCD, 2, aulWords};
    // The result counts the whole input with its start codes, not the bytes put into packets.
    ASSERT_EQ(rtp_send_rtpext(l.pstTx, vecIn.data(), (int)vecIn.size(), 1, 90, nullptr, &stExt), (int)vecIn.size());
    auto vecPkts = l.capture(6);
    // The IDR unit leaves 4999 bytes after its header, and three fragments of 1398 hold just 4194,
    // so a fourth is needed. The extension goes on the first packet of the access unit and the
    // marker on its last, not on those of each NAL unit.
    ASSERT_EQ(vecPkts.size(), 6u);   // SPS, PPS, four FU-A fragments
    EXPECT_TRUE(has_ext(vecPkts[0]));
    EXPECT_FALSE(has_ext(vecPkts[1]));
    EXPECT_FALSE(marker_of(vecPkts[1]));
    EXPECT_TRUE(marker_of(vecPkts[5]));
    l.feed(vecPkts);
    std::vector<uint8_t> vecBuf(vecWant.size());
    int iMarker = 0;
    uint32_t ulTs = 0, aulOut[2] = {};
    rtp_ext stOut{0, 2, aulOut};
    rtp_session_lock(l.pstRx);
    // The check covers all six packets as one frame, since they share a timestamp. A buffer one
    // byte short then leaves the frame in place for the exact-size call.
    EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulTs), 0);
    EXPECT_EQ(rtp_get_frame_rtpext(l.pstRx, l.tx_ssrc(), vecBuf.data(), (int)vecWant.size() - 1, &iMarker, &ulTs,
                                   nullptr, &stOut),
              RTPLIB_ESHORTBUF);
    EXPECT_EQ(rtp_get_frame_rtpext(l.pstRx, l.tx_ssrc(), vecBuf.data(), (int)vecWant.size(), &iMarker, &ulTs, nullptr,
                                   &stOut),
              (int)vecWant.size());
    rtp_session_unlock(l.pstRx);
    EXPECT_EQ(vecBuf, vecWant);
    EXPECT_EQ(aulOut[1], 8u);
    // 0, 0, 2 is not a start code, and input without one is refused instead of being sent as a
    // bare NAL unit.
    uint8_t aucNoStart[] = {0x65, 1, 2, 0, 0, 2};
    EXPECT_EQ(rtp_send(l.pstTx, aucNoStart, sizeof(aucNoStart), 1, 0, nullptr), RTPLIB_EINVAL);

    // A starting fragment's size does not count the rebuilt header byte here.
    uint8_t aucFu[] = {0x7C, 0x85, 1, 2, 3};
    void *pv = nullptr;
    ASSERT_EQ(rtp_h264_ex_get_codec_header(nullptr, aucFu, 5, &pv), 2);
    // The plain parser reports 4 for the same five bytes, so sizes from the two variants must not
    // be mixed.
    EXPECT_EQ(rtp_h264_get_priv_detail(nullptr, (rtp_h264_priv *)pv, nullptr)->iSize, 3);
    rtp_h264_free_codec_header(nullptr, pv);
}

}  // namespace
