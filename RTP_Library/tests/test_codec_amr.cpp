// AMR payload format (RFC 4867 octet-aligned): payload header and table of contents, speech-byte
// consistency, room and buffer boundaries, CRC and interleaving variants, frames after a loss.
#include "payload_test_helpers.h"
#include "rtp_codec_amr.h"

using namespace paytest;

namespace {

constexpr int kMaxPacket = 1440;

// Builds a table of contents with one entry per frame type; the caller destroys it. 0x80 says
// another entry follows, the type sits in bits 3 to 6 and 0x04 is the quality bit, so {7, 8}
// becomes 0xBC, 0x44. The CRC bytes 0xC0, 0xC1 and so on make each entry recognisable when a
// header is written.
rtp_amr_priv *amr_list(const std::vector<int> &vecFt, int iCmr = 15)
{
    rtp_amr_priv *p = rtp_amr_create_priv();
    p->ucCmr = (uint8_t)iCmr;
    for (size_t i = 0; i < vecFt.size(); ++i) {
        rtp_amr_toc t{(uint8_t)((i + 1 < vecFt.size() ? 0x80 : 0) | vecFt[i] << 3 | 0x04), (uint8_t)(0xC0 + i)};
        rtp_amr_set_priv_detail(nullptr, p, &t);
    }
    return p;
}

// Speech bytes the listed types stand for, without TOC bytes: three FT 7 frames of 31 bytes give
// 93, and NO_DATA adds none.
int speech_bytes(const std::vector<int> &vecFt)
{
    int n = 0;
    for (int ft : vecFt) n += payload_len_tbl[ft];
    return n;
}

TEST(Amr, SendReceiveRoundTripAndRoom)
{
    struct amr_case {
        const char *pcName;
        std::vector<int> vecFt;
        int iExtra;        // bytes added to the speech bytes of the list
        int iSend;         // expected send result (0: the length)
        int iCheck;
    };
    // Each FT 7 frame costs 32 bytes here, one for the TOC and 31 of speech. If 1399 bytes were
    // left, 43 frames would take 1376 and iExtra would add the other 23. Those extra bytes fill
    // the packet but match no entry, so the send passes and the check does not.
    const int iRoomFrames = room_for(kMaxPacket) - 1;   // CMR byte
    const std::vector<amr_case> vecCases = {
        {"three FT 7", {7, 7, 7}, 0, 0, 0},
        {"SID and NO_DATA", {8, 15, 0}, 0, 0, 0},
        {"fills the room", std::vector<int>(iRoomFrames / 32, 7), iRoomFrames - (iRoomFrames / 32) * 32, 0,
         RTPLIB_EPAYLOAD},
        {"one byte over the room", std::vector<int>(iRoomFrames / 32, 7), iRoomFrames - (iRoomFrames / 32) * 32 + 1,
         RTPLIB_EINVAL, 0},
        {"one byte short", {7, 7, 7}, -1, 0, RTPLIB_EPAYLOAD},
        {"one byte more", {7, 7, 7}, 1, 0, RTPLIB_EPAYLOAD},
    };
    for (const amr_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        loop l(&amr_codec_tbl, kMaxPacket);
        rtp_amr_priv *pstList = amr_list(c.vecFt);
        int iLen = speech_bytes(c.vecFt) + c.iExtra;
        std::vector<uint8_t> v = pattern((size_t)iLen, 3);
        int iSent = rtp_send(l.pstTx, v.data(), iLen, 1, 160, pstList);
        rtp_amr_destroy_priv(nullptr, pstList);
        EXPECT_EQ(iSent, c.iSend ? c.iSend : iLen);
        auto vecPkts = l.capture(c.iSend ? 0 : 1);
        if (c.iSend) {
            EXPECT_TRUE(vecPkts.empty());
            continue;
        }
        ASSERT_EQ(vecPkts.size(), 1u);
        auto p = payload_of(vecPkts[0]);
        EXPECT_EQ(p[0], 0xF0);
        // CMR byte, one TOC byte per entry, then the speech bytes as given: the sender does not
        // hold the length against the list.
        EXPECT_EQ(p.size(), 1 + c.vecFt.size() + (size_t)iLen);
        l.feed(vecPkts);
        uint32_t ulTs = 0;
        rtp_session_lock(l.pstRx);
        // The mismatch shows up here, on the receiving side, and rtp_get_frame below still hands
        // out the bytes.
        EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulTs), c.iCheck);
        rtp_amr_priv *pstOut = amr_list({1, 1});   // emptied by get_frame
        std::vector<uint8_t> vecBuf((size_t)iLen + 8);
        int iMarker = 0;
        // The order matters: the short buffer and the missing list are refused with the frame left
        // in place, and the third call takes it out.
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecBuf.data(), iLen - 1, &iMarker, &ulTs, pstOut),
                  iLen > 0 ? RTPLIB_ESHORTBUF : 0);
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecBuf.data(), iLen, &iMarker, &ulTs, nullptr), RTPLIB_EINVAL);
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecBuf.data(), iLen, &iMarker, &ulTs, pstOut), iLen);
        rtp_session_unlock(l.pstRx);
        vecBuf.resize((size_t)iLen);
        EXPECT_EQ(vecBuf, v);
        EXPECT_EQ(pstOut->ucCmr, 15);
        size_t i = 0;
        for (auto *t = rtp_amr_get_priv_detail(nullptr, pstOut, nullptr); t; t = rtp_amr_get_priv_detail(nullptr, pstOut, t), ++i) {
            ASSERT_LT(i, c.vecFt.size());
            EXPECT_EQ((t->ucToc >> 3) & 0x0F, c.vecFt[i]);
            EXPECT_EQ((t->ucToc & 0x80) != 0, i + 1 < c.vecFt.size());
        }
        EXPECT_EQ(i, c.vecFt.size());
        rtp_amr_destroy_priv(nullptr, pstOut);
    }
}

TEST(Amr, PayloadHeaderVariants)
{
    // In stProp the first number is 1 for no CRC bytes and 2 for one CRC byte per entry; the
    // second turns interleaving on. iResult is the number of header bytes read, or an error.
    struct hdr_case {
        const char *pcName;
        rtp_amr_prop stProp;
        std::vector<uint8_t> vecPayload;
        int iResult;
        int iEntries;
        int iCrc0;       // CRC byte of the first entry, -1 unchecked
    };
    // The header length is the CMR, the interleaving byte if on, the TOC, then the CRCs: 1 + 1 + 2
    // = 4 for the interleaving case and 1 + 2 + 2 = 5 with CRCs. A TOC ending on an entry with
    // 0x80 set promises another and is refused. The speech bytes are not counted, so two bytes
    // after FT 7 are enough.
    const std::vector<hdr_case> vecCases = {
        {"one FT 7", {1, 0}, {0xF0, 0x3C, 1, 2}, 2, 1, -1},
        {"last TOC with F set", {1, 0}, {0xF0, 0xBC, 0xBC}, RTPLIB_EINVAL, 0, -1},
        {"CMR only", {1, 0}, {0xF0}, RTPLIB_EINVAL, 0, -1},
        {"interleaving, one byte", {1, 1}, {0xF0}, RTPLIB_EINVAL, 0, -1},
        {"interleaving", {1, 1}, {0x30, 0x52, 0xBC, 0x44}, 4, 2, -1},
        {"CRC bytes", {2, 0}, {0xF0, 0xBC, 0x3C, 0xA1, 0xA2}, 5, 2, 0xA1},
        {"CRC bytes missing", {2, 0}, {0xF0, 0xBC, 0x3C, 0xA1}, RTPLIB_EINVAL, 0, -1},
        {"empty", {1, 0}, {}, RTPLIB_EINVAL, 0, -1},
    };
    for (const hdr_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        void *pv = nullptr;
        int r = rtp_amr_get_codec_header((void *)&c.stProp, c.vecPayload.data(), (int)c.vecPayload.size(), &pv);
        EXPECT_EQ(r, c.iResult);
        if (r < 0) {
            EXPECT_EQ(pv, nullptr);
            continue;
        }
        auto *pstHdr = (rtp_amr_priv *)pv;
        EXPECT_EQ(queue_size(&pstHdr->stEntries), c.iEntries);
        if (c.stProp.ucInterleave) {
            EXPECT_EQ(pstHdr->ucIll, 5);
            EXPECT_EQ(pstHdr->ucIlp, 2);
        }
        if (c.iCrc0 >= 0) {
            EXPECT_EQ(rtp_amr_get_priv_detail(nullptr, pstHdr, nullptr)->ucCrc, c.iCrc0);
        }
        rtp_amr_free_codec_header(nullptr, pv);
    }
    // Writing: CMR in the high nibble, interleaving byte, TOC bytes, then the CRC bytes.
    rtp_amr_prop stProp{2, 1};
    rtp_amr_priv *pstList = amr_list({7, 8}, 3);
    pstList->ucIll = 4;
    // Just the low four bits may reach the packet: 4 << 4 | 0xF = 0x4F. Unmasked, 0x1F would turn
    // the high nibble into 5.
    pstList->ucIlp = 0x1F;
    uint8_t aucOut[8];
    EXPECT_EQ(rtp_amr_set_codec_header(&stProp, aucOut, 5, pstList), RTPLIB_ESHORTBUF);
    ASSERT_EQ(rtp_amr_set_codec_header(&stProp, aucOut, 6, pstList), 6);
    EXPECT_EQ(std::vector<uint8_t>(aucOut, aucOut + 6), (std::vector<uint8_t>{0x30, 0x4F, 0xBC, 0x44, 0xC0, 0xC1}));
    rtp_amr_prop stBad{3, 0};
    EXPECT_EQ(rtp_amr_set_codec_header(&stBad, aucOut, 8, pstList), RTPLIB_EINCOMPLETE);
    EXPECT_EQ(rtp_amr_set_codec_header(&stProp, aucOut, 8, nullptr), RTPLIB_EINVAL);
    void *pvProp = nullptr;
    EXPECT_EQ(rtp_amr_create_codec_property(&stBad, &pvProp), RTPLIB_EINCOMPLETE);
    rtp_amr_destroy_priv(nullptr, pstList);
}

TEST(Amr, FrameAfterALostPacketDoesNotFollow)
{
    loop l(&amr_codec_tbl, kMaxPacket);
    rtptest::pkt_spec s;
    s.iPt = 97;
    s.ulSsrc = 0xA3;
    std::vector<uint8_t> vecBuf(64);
    for (int i : {0, 2}) {   // the packet with sequence 1 is lost
        s.usSeq = (uint16_t)i;
        s.ulTs = 160u * (uint32_t)i;
        s.vecPayload = {0xF0, 0x44, 1, 2, 3, 4, 5};
        l.feed(rtptest::build_pkt(s));
    }
    rtp_amr_priv *pstOut = rtp_amr_create_priv();
    uint32_t ulTs = 0;
    int iMarker = 0;
    rtp_session_lock(l.pstRx);
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0xA3, &ulTs), 0);
    EXPECT_EQ(rtp_get_frame(l.pstRx, 0xA3, vecBuf.data(), 64, &iMarker, &ulTs, pstOut), 5);
    // Frame 0 has been taken, so sequence 1 is due and the frame with 2 is reported as not next.
    // It stays queued until rtp_delete_frame drops it, which returns its five speech bytes as the
    // size.
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0xA3, &ulTs), RTPLIB_ENOTNEXT);
    EXPECT_EQ(rtp_delete_frame(l.pstRx, 0xA3), 5);
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0xA3, &ulTs), RTPLIB_ENOFRAME);
    rtp_session_unlock(l.pstRx);
    rtp_amr_destroy_priv(nullptr, pstOut);
}

// Storage-format variant: whole frames packed while they fit, stopping at a frame type above 8;
// frames handed back with their header bytes.
TEST(AmrStorage, PacksWholeFramesAndHandsThemBack)
{
    struct storage_case {
        const char *pcName;
        std::vector<int> vecFt;
        int iMaxPacket;
        int iFramesSent;       // frames that go into the packet
    };
    // 28 + 12 bytes of packet headers, 1 CMR byte and 2 TOC bytes plus 62 speech bytes fit two FT
    // 7 frames exactly. With 30 speech bytes one FT 7 frame lacks a byte, nothing is sent and the
    // send fails. A type above 8 also ends the packet, even if a valid frame follows it.
    const std::vector<storage_case> vecCases = {
        {"SID, stops at NO_DATA", {7, 8, 0, 15, 7}, kMaxPacket, 3},
        {"stops at frame type 9", {7, 7, 9, 7}, kMaxPacket, 2},
        {"room for two FT 7", {7, 7, 7}, 28 + 12 + 1 + 2 + 62, 2},
        {"room for none", {7}, 28 + 12 + 1 + 1 + 30, 0},
    };
    for (const storage_case &c : vecCases) {
        SCOPED_TRACE(c.pcName);
        loop l(&amr_ex_codec_tbl, c.iMaxPacket);
        std::vector<uint8_t> vecIn;
        for (size_t i = 0; i < c.vecFt.size(); ++i) {
            vecIn.push_back((uint8_t)(c.vecFt[i] << 3 | 0x04));
            auto v = pattern(payload_len_tbl[c.vecFt[i]], (uint32_t)i + 2);
            vecIn.insert(vecIn.end(), v.begin(), v.end());
        }
        size_t ulUsed = 0;
        // The send result counts input bytes taken, storage header included: two FT 7 frames are 2
        // * 32 = 64. The caller can tell from it where the unsent frames begin.
        for (int k = 0; k < c.iFramesSent; ++k) ulUsed += 1 + payload_len_tbl[c.vecFt[(size_t)k]];
        EXPECT_EQ(rtp_send(l.pstTx, vecIn.data(), (int)vecIn.size(), 1, 0, nullptr),
                  c.iFramesSent ? (int)ulUsed : RTPLIB_EINVAL);
        auto vecPkts = l.capture(c.iFramesSent ? 1 : 0);
        if (!c.iFramesSent) {
            EXPECT_TRUE(vecPkts.empty());
            continue;
        }
        ASSERT_EQ(vecPkts.size(), 1u);
        EXPECT_EQ(payload_of(vecPkts[0])[0], 0xF0);   // CMR 15
        l.feed(vecPkts);
        std::vector<uint8_t> vecBuf(ulUsed);
        int iMarker = 0;
        uint32_t ulTs = 0;
        rtp_session_lock(l.pstRx);
        EXPECT_EQ(rtp_check_frame(l.pstRx, l.tx_ssrc(), &ulTs), 0);
        // No list is needed here, as each frame's header byte comes back in front of its speech
        // bytes and takes up buffer space.
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecBuf.data(), (int)ulUsed - 1, &iMarker, &ulTs, nullptr),
                  RTPLIB_ESHORTBUF);
        EXPECT_EQ(rtp_get_frame(l.pstRx, l.tx_ssrc(), vecBuf.data(), (int)ulUsed, &iMarker, &ulTs, nullptr),
                  (int)ulUsed);
        rtp_session_unlock(l.pstRx);
        EXPECT_TRUE(std::equal(vecBuf.begin(), vecBuf.end(), vecIn.begin()));
    }
    loop l(&amr_ex_codec_tbl, kMaxPacket);
    uint8_t uc = 0x3C;
    // 0x3C announces FT 7, but its 31 speech bytes are not there.
    EXPECT_EQ(rtp_send(l.pstTx, &uc, 1, 1, 0, nullptr), RTPLIB_EINVAL);
    // A received frame type above 8 is refused and stays in the buffer.
    rtptest::pkt_spec s;
    s.iPt = 97;
    s.ulSsrc = 0xAE;
    s.vecPayload = {0xF0, 0x4C};   // FT 9, no speech bytes
    l.feed(rtptest::build_pkt(s));
    std::vector<uint8_t> vecBuf(16);
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(l.pstRx);
    // rtp_check_frame still returns 0 for this frame, so a caller learns of the bad type from the
    // rtp_get_frame result.
    EXPECT_EQ(rtp_get_frame(l.pstRx, 0xAE, vecBuf.data(), 16, &iMarker, &ulTs, nullptr), RTPLIB_EPAYLOAD);
    EXPECT_EQ(rtp_check_frame(l.pstRx, 0xAE, &ulTs), 0);
    rtp_session_unlock(l.pstRx);
}

}  // namespace
