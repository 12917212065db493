// Generic video: frames cut at the packet room with the marker on the last packet, extension
// on the first, reassembly and the receive checks of a marker-terminated format.
#include "rtp_codec_video.h"
#include "rtp_test_helpers.h"

using namespace rtptest;

namespace {

// The peer is a plain RTP socket, so every assertion sees the datagram as sent. A frame of exactly
// the room is one packet with the marker, one byte more gives a full packet without it and a
// one-byte packet with it, and an empty frame still sends a bare header with the marker.
TEST(CodecVideo, FrameSplitsAtTheRoom)
{
    port_pair stPeer;
    init_dispatch();
    rtp_session_opt stOpt{};
    stOpt.ulMaxPacket = 500;
    rtp_session *s = rtp_session_open_opt("127.0.0.1", 0, "127.0.0.1", stPeer.usPort, 0, 64000, 0, nullptr,
                                          &video_codec_tbl, &stOpt);
    ASSERT_NE(s, nullptr);
    // The room is asked of the session, so the rows follow any change of header or packet size.
    int iRoom = rtp_get_payload_length_max(s, nullptr, 0, nullptr, nullptr);
    std::vector<uint8_t> v(3 * iRoom, 7);
    struct row {
        int iLen;
        std::vector<std::pair<int, int>> vecPkts;   // (payload bytes, marker)
    } astRows[] = {{iRoom, {{iRoom, 1}}}, {iRoom + 1, {{iRoom, 0}, {1, 1}}}, {0, {{0, 1}}}};
    for (const row &r : astRows) {
        ASSERT_EQ(rtp_send(s, v.data(), r.iLen, 1, 90000, nullptr), r.iLen);
        for (auto [iBytes, iMarker] : r.vecPkts) {
            std::vector<uint8_t> vecIn;
            // 12 is the fixed RTP header, so a one-byte remainder arrives as 13 bytes.
            ASSERT_EQ(stPeer.pstRtp->recv(vecIn), 12 + iBytes);
            EXPECT_EQ(vecIn[1] >> 7, iMarker);
        }
    }
    // With an extension the first packet has less room; later packets carry none.
    uint32_t aul[3] = {1, 2, 3};
    // Three words cost 4 + 3 * 4 = 16 bytes on the wire, the first 4 being the extension's own
    // header.
    rtp_ext stExt{0xABCD, 3, aul};
    int iFirst = rtp_get_payload_length_max(s, &stExt, 0, nullptr, nullptr);
    ASSERT_EQ(rtp_send_rtpext(s, v.data(), iFirst + 5, 0, 1, nullptr, &stExt), iFirst + 5);
    std::vector<uint8_t> vecIn;
    ASSERT_EQ(stPeer.pstRtp->recv(vecIn), 12 + 16 + iFirst);
    // 0x10 in the first byte is the X bit, which announces an extension.
    EXPECT_EQ(vecIn[0] & 0x10, 0x10);
    ASSERT_EQ(stPeer.pstRtp->recv(vecIn), 12 + 5);
    EXPECT_EQ(vecIn[0] & 0x10, 0);
    // A length of two words without data is refused.
    rtp_ext stBad{0xABCD, 2, nullptr};
    EXPECT_EQ(rtp_send_rtpext(s, v.data(), 10, 0, 1, nullptr, &stBad), RTPLIB_EINVAL);
    rtp_session_close(s);
}

TEST(CodecVideo, LargeFrameReassemblesWithItsExtension)
{
    session_pair sp(&video_codec_tbl, 1500);
    ASSERT_NE(sp.pstTx, nullptr);
    std::vector<uint8_t> v(20000);
    // The i >> 8 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0 and
    // offset 256 holds 1, so packets put together in the wrong place are noticed.
    for (size_t i = 0; i < v.size(); ++i) v[i] = (uint8_t)(i * 31 + (i >> 8));
    uint32_t aul[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    rtp_ext stExt{0xABCD, 8, aul};
    ASSERT_EQ(rtp_send_rtpext(sp.pstTx, v.data(), (int)v.size(), 1, 3000, nullptr, &stExt), (int)v.size());
    // A second frame has to be queued for the last check below, which wants a successor to the
    // delivered one.
    ASSERT_EQ(rtp_send(sp.pstTx, v.data(), 100, 1, 6000, nullptr), 100);
    ASSERT_TRUE(sp.wait_frames(2));
    std::vector<uint8_t> vecOut(v.size());
    uint32_t aulOut[8] = {};
    // usLength is the room on input. Seven words cannot take the eight sent, and the refused call
    // must leave the frame queued, because the next call fetches the same one.
    rtp_ext stSmall{0, 7, aulOut};
    rtp_ext stOut{0, 8, aulOut};
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(sp.pstRx);
    ASSERT_EQ(rtp_check_frame(sp.pstRx, sp.ssrc(), &ulTs), 0);
    EXPECT_EQ(rtp_get_frame_rtpext(sp.pstRx, sp.ssrc(), vecOut.data(), (int)vecOut.size(), &iMarker, &ulTs, nullptr,
                                   &stSmall),
              RTPLIB_EEXTROOM);
    ASSERT_EQ(rtp_get_frame_rtpext(sp.pstRx, sp.ssrc(), vecOut.data(), (int)vecOut.size(), &iMarker, &ulTs, nullptr,
                                   &stOut),
              (int)v.size());
    EXPECT_EQ(ulTs, 3000u);
    EXPECT_EQ(iMarker, 1);
    EXPECT_EQ(stOut.usProfile, 0xABCD);
    EXPECT_EQ(stOut.usLength, 8);
    EXPECT_EQ(0, memcmp(aulOut, aul, sizeof(aul)));
    EXPECT_EQ(vecOut, v);
    EXPECT_EQ(rtp_check_frame(sp.pstRx, sp.ssrc(), &ulTs), 0);   // follows the last delivered packet
    rtp_session_unlock(sp.pstRx);
}

TEST(CodecVideo, ChecksOfMarkerTerminatedFrames)
{
    init_dispatch();
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, nullptr, &video_codec_tbl);
    ASSERT_NE(s, nullptr);
    // Packets go straight into the session's input, so loss and order are exactly as written here.
    // The lock is released before each later feed.
    auto feed = [&](uint16_t usSeq, uint32_t ulTs, bool bMarker) {
        pkt_spec p;
        p.usSeq = usSeq;
        p.ulTs = ulTs;
        p.bMarker = bMarker;
        p.vecPayload = {1, 2, 3};
        auto v = build_pkt(p);
        rtp_data_input(s, v.data(), (int)v.size());
    };
    // feed sets no SSRC, so this must equal the one build_pkt uses by default.
    const uint32_t ulSsrc = 0x11223344;
    uint32_t ulTs = 0;
    feed(1, 100, false);
    feed(2, 100, false);   // frame 100 not finished yet
    feed(4, 200, true);
    feed(5, 300, false);
    feed(7, 300, true);    // 6 lost inside frame 300
    rtp_session_lock(s);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ENOMARKER);
    // Drops both packets of frame 100, which would otherwise stay at the head and hide frame 200.
    rtp_delete_frame(s, ulSsrc);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), 0);   // resync: 4 need not follow 2
    uint8_t auc[100];
    int iMarker = 0;
    EXPECT_EQ(rtp_get_frame(s, ulSsrc, auc, sizeof(auc), &iMarker, &ulTs, nullptr), 3);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ESEQGAP);
    rtp_session_unlock(s);
    feed(6, 300, false);   // the late packet completes the frame
    rtp_session_lock(s);
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), 0);
    // Packets 5, 6 and 7 carry 3 bytes each.
    EXPECT_EQ(rtp_get_frame(s, ulSsrc, auc, sizeof(auc), &iMarker, &ulTs, nullptr), 9);
    rtp_session_unlock(s);
    feed(9, 400, true);   // 8 lost between frames
    rtp_session_lock(s);
    // Packet 9 is a whole frame by itself, but 7 was delivered last, so 8 is still expected.
    EXPECT_EQ(rtp_check_frame(s, ulSsrc, &ulTs), RTPLIB_ENOTNEXT);
    rtp_session_unlock(s);
    rtp_session_close(s);
}

}  // namespace
