// Concurrency stress (meant for the tsan build too): a sender, the receiver's rtp_thread, a
// reader taking frames, an SSRC and RTCP flood, and sessions closed while traffic arrives.
#include "rtp_codec_video.h"
#include "rtp_test_helpers.h"

using namespace rtptest;

namespace {

std::atomic<int> g_iEvents{0};
void on_event(rtp_session *, rtp_event *, void *) { g_iEvents++; }

TEST(RtpStress, SenderReceiverReaderFloodAndCloseDuringTraffic)
{
    for (int iRound = 0; iRound < 3; ++iRound) {
        session_pair sp(&video_codec_tbl, 1500, 1 << 20);
        ASSERT_NE(sp.pstTx, nullptr);
        rtp_event_set(sp.pstRx, RTP_EVT_ADD_SRC | RTP_EVT_DEL_SRC | RTP_EVT_OVR_DAT | RTP_EVT_COL_SRC);
        rtp_set_clock(nullptr);
        std::atomic<bool> bStop{false};
        std::atomic<int> iTaken{0}, iFlooded{0};
        uint16_t usRx = sp.pstRx->pstNet->usLocalPort;
        std::thread stSender([&] {
            std::vector<uint8_t> v(5000, 1);
            for (uint32_t i = 0; !bStop && i < 4000; ++i) {
                rtp_send(sp.pstTx, v.data(), 500 + (int)(i % 4500), 1, i * 3000, nullptr);
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
        std::thread stReader([&] {
            std::vector<uint8_t> v(1 << 16);
            uint32_t ulSsrc = sp.ssrc();
            while (!bStop) {
                rtp_session_lock(sp.pstRx);
                uint32_t ulTs = 0;
                int iMarker = 0;
                int iCheck = rtp_check_frame(sp.pstRx, ulSsrc, &ulTs);
                if (iCheck == 0) {
                    if (rtp_get_frame(sp.pstRx, ulSsrc, v.data(), (int)v.size(), &iMarker, &ulTs, nullptr) > 0) iTaken++;
                } else if (iCheck != RTPLIB_ENOFRAME && iCheck != RTPLIB_ENOSSRC) {
                    rtp_delete_frame(sp.pstRx, ulSsrc);
                }
                double d1, d2;
                rtp_ready_frame(sp.pstRx, ulSsrc, &d1, &d2);
                rtp_session_unlock(sp.pstRx);
                rtp_get_session_participants(sp.pstRx);
            }
        });
        std::thread stFlood([&] {
            udp_sock stTx;
            for (uint32_t i = 0; !bStop && i < 3000; ++i) {
                pkt_spec p;
                p.ulSsrc = 0x10000 + i % 700;
                p.usSeq = (uint16_t)i;
                p.ulTs = i;
                p.vecPayload.assign(40, 3);
                auto v = build_pkt(p);
                stTx.send_to(usRx, v.data(), v.size());
                uint8_t aucRtcp[36] = {0x80, 201, 0, 1, 0, 1, (uint8_t)(i >> 8), (uint8_t)i, 0x81, 203, 0, 1, 0, 1,
                                       (uint8_t)(i >> 8), (uint8_t)(i - 1)};
                stTx.send_to((uint16_t)(usRx + 1), aucRtcp, i % 2 ? 16 : 8);
                iFlooded++;
            }
        });
        wait_until([&] { return iTaken.load() > 200 && iFlooded.load() >= 1500; }, 5000);
        bStop = true;
        stSender.join();
        stReader.join();
        stFlood.join();
        // The receiver is closed by the pair while flood datagrams may still be queued.
        EXPECT_GT(iTaken.load(), 0);
    }
    // Close while datagrams keep arriving from another thread.
    init_dispatch();
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 1 << 20, on_event, &video_codec_tbl);
    ASSERT_NE(s, nullptr);
    uint16_t usPort = s->pstNet->usLocalPort;
    std::atomic<bool> bStop{false};
    std::thread stFlood([&] {
        udp_sock stTx;
        pkt_spec p;
        for (uint16_t i = 0; !bStop && i < 20000; ++i) {
            p.usSeq = i;
            auto v = build_pkt(p);
            stTx.send_to(usPort, v.data(), v.size());
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rtp_session_close(s);
    bStop = true;
    stFlood.join();
}

}  // namespace
