// G.711 and the generic audio format: one packet per frame, the shared receive checks and
// hand-out, and the descriptor registry.
#include "rtp_codec_audio.h"
#include "rtp_test_helpers.h"

using namespace rtptest;

namespace {

// Both descriptors run the same sequence: five frames are sent, the receiver waits for their
// arrival, then checks and takes them in sending order.
TEST(CodecG711, PcmuAndPcmaFramesRoundTrip)
{
    for (_codec_tbl *pstCodec : {&ulaw_codec_tbl, &alaw_codec_tbl}) {
        session_pair sp(pstCodec);
        ASSERT_NE(sp.pstTx, nullptr);
        std::vector<std::vector<uint8_t>> vecSent;
        for (int i = 0; i < 5; ++i) {
            std::vector<uint8_t> v(160);
            // The start value moves by 7 per frame: frame 0 begins with 0 and frame 1 with 7, so a
            // swapped or repeated frame fails the byte comparison below.
            for (int k = 0; k < 160; ++k) v[k] = (uint8_t)(i * 7 + k);
            ASSERT_EQ(rtp_send(sp.pstTx, v.data(), 160, i == 0, 1000u + 160u * i, nullptr), 160);
            vecSent.push_back(v);
        }
        ASSERT_TRUE(sp.wait_frames(5));
        // rtp_check_frame() judges the frame that rtp_get_frame() takes next, so one lock spans
        // both calls.
        rtp_session_lock(sp.pstRx);
        for (int i = 0; i < 5; ++i) {
            uint32_t ulTs = 0;
            ASSERT_EQ(rtp_check_frame(sp.pstRx, sp.ssrc(), &ulTs), 0);
            uint8_t auc[400];
            // The expected marker is 1 for frame 0 and 0 afterwards; starting from -1, a marker
            // that was never written fails in both cases.
            int iMarker = -1;
            ASSERT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), auc, sizeof(auc), &iMarker, &ulTs, nullptr), 160);
            EXPECT_EQ(ulTs, 1000u + 160u * i);
            EXPECT_EQ(iMarker, i == 0);
            EXPECT_EQ(std::vector<uint8_t>(auc, auc + 160), vecSent[i]);
        }
        rtp_session_unlock(sp.pstRx);
        // Handing out a frame also releases it, so nothing stays counted as buffered after the
        // fifth one.
        EXPECT_EQ(sp.pstRx->lBuffered, 0);
        EXPECT_EQ(sp.pstTx->ucPayloadType, pstCodec == &ulaw_codec_tbl ? 0 : 8);
    }
}

TEST(CodecG711, EmptyFrameAndFrameLargerThanRoom)
{
    session_pair sp(&ulaw_codec_tbl, 300);
    ASSERT_NE(sp.pstTx, nullptr);
    // The limit is asked from the library, so the test follows the header overhead: iRoom must
    // pass and iRoom + 1 must fail.
    int iRoom = rtp_get_payload_length_max(sp.pstTx, nullptr, 0, nullptr, nullptr);
    std::vector<uint8_t> v(iRoom + 1, 1);
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), iRoom + 1, 0, 0, nullptr), RTPLIB_EINVAL);
    // An oversized frame is refused as a whole, not cut into pieces: the packet counter has not
    // moved.
    EXPECT_EQ(sp.pstTx->ulPacketsSent.load(), 0u);
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), -1, 0, 0, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_send(sp.pstTx, nullptr, 0, 0, 0, nullptr), 0);   // empty payload packet
    EXPECT_EQ(rtp_send(sp.pstTx, v.data(), iRoom, 0, 160, nullptr), iRoom);
    ASSERT_TRUE(sp.wait_frames(2));
    uint8_t auc[300];
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(sp.pstRx);
    // Here 0 is the length of the empty frame, which a caller must tell apart from
    // RTPLIB_ENOFRAME.
    EXPECT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), auc, sizeof(auc), &iMarker, &ulTs, nullptr), 0);
    // The short buffer, the null buffer and the unknown SSRC each fail without consuming the
    // frame, so the call after them still gets all iRoom bytes.
    EXPECT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), auc, iRoom - 1, &iMarker, &ulTs, nullptr), RTPLIB_ESHORTBUF);
    EXPECT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), nullptr, iRoom, &iMarker, &ulTs, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_get_frame(sp.pstRx, 12345, auc, iRoom, &iMarker, &ulTs, nullptr), RTPLIB_ENOSSRC);
    EXPECT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), auc, sizeof(auc), &iMarker, &ulTs, nullptr), iRoom);
    EXPECT_EQ(rtp_get_frame(sp.pstRx, sp.ssrc(), auc, sizeof(auc), &iMarker, &ulTs, nullptr), RTPLIB_ENOFRAME);
    rtp_session_unlock(sp.pstRx);
}

// Receive checks fed directly: follows the last delivered frame, minimum length, gaps.
TEST(CodecG711, ReceiveChecksInOrder)
{
    init_dispatch();
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &g729_codec_tbl);
    ASSERT_NE(s, nullptr);
    // Packets go straight into rtp_data_input() without a socket, so the gaps in the sequence
    // numbers are exactly those written below.
    auto feed = [&](uint16_t usSeq, uint32_t ulTs, size_t ulLen) {
        pkt_spec p;
        p.iPt = 18;
        p.usSeq = usSeq;
        p.ulTs = ulTs;
        p.vecPayload.assign(ulLen, 9);
        auto v = build_pkt(p);
        rtp_data_input(s, v.data(), (int)v.size());
    };
    // feed() sets no SSRC, so this value has to match the default of pkt_spec.
    const uint32_t ulSsrc = 0x11223344;
    uint8_t auc[100];
    int iMarker = 0;
    uint32_t ulTs = 0;
    feed(10, 0, 10);
    feed(12, 160, 10);   // 11 lost
    feed(13, 320, 1);    // shorter than G.729's 2 bytes
    feed(20, 480, 10);
    feed(22, 480, 10);   // same frame, 21 missing
    rtp_session_lock(s);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, nullptr), RTPLIB_EINVAL);
    EXPECT_EQ(rtp_check_frame(s, 1, &ulTs), RTPLIB_ENOSSRC);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), 0);   // the first frame after creation: no predecessor
    EXPECT_EQ(rtp_get_frame(s, ulSsrc, auc, sizeof(auc), &iMarker, &ulTs, nullptr), 10);
    // Packet 10 was delivered and the next one held is 12, so the frame is intact but not the
    // successor. Its timestamp is reported all the same.
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ENOTNEXT);
    EXPECT_EQ(ulTs, 160u);
    EXPECT_GT(rtp_delete_frame(s, ulSsrc), 0);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ETOOSHORT);   // resync after the deletion
    EXPECT_EQ(rtp_delete_frame(s, ulSsrc), 1);
    // With 13 deleted, the jump to 20 no longer counts; what fails is the hole between 20 and 22
    // inside the frame with timestamp 480.
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ESEQGAP);
    EXPECT_GT(rtp_delete_frame(s, ulSsrc), 0);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ENOFRAME);
    EXPECT_EQ(rtp_delete_frame(s, ulSsrc), RTPLIB_ENOFRAME);
    EXPECT_EQ(rtp_delete_frame(s, 1), RTPLIB_ENOSSRC);
    rtp_session_unlock(s);
    rtp_session_close(s);
}

TEST(CodecG711, RegistryFindsDescriptorsByName)
{
    EXPECT_EQ(rtp_codec_find("PCMU"), &ulaw_codec_tbl);
    EXPECT_EQ(rtp_codec_find("pcma"), &alaw_codec_tbl);
    EXPECT_EQ(rtp_codec_find("MPEG4-GENERIC"), &aac_codec_tbl);
    EXPECT_EQ(rtp_codec_find("X-JPEG"), &video_codec_tbl);
    // The beginning of a registered name is not a match.
    EXPECT_EQ(rtp_codec_find("PCM"), nullptr);
    EXPECT_EQ(rtp_codec_find(nullptr), nullptr);
    // The table ends at the entry without a name.
    for (const rtp_codec_entry *p = rtp_codec_registry; p->pcName; ++p) {
        ASSERT_NE(p->pstCodec->pstFunc, nullptr) << p->pcName;
        EXPECT_NE(p->pstCodec->pstFunc->send, nullptr) << p->pcName;
    }
}

}  // namespace
