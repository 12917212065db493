// FFmpeg (its RTSP muxer, or -rtpflags send_bye) sends its RTCP BYE right behind its last RTP
// packet. The frames that arrived before the BYE stay takeable: a reader that comes only after
// the BYE still takes every one of them.
#include "payload_test_helpers.h"
#include "rtp_codec_audio.h"

using namespace paytest;

TEST(ByePeer, ReaderTakesTheLastFramesAfterFfmpegsBye)
{
    rtptest::init_dispatch();
    _codec_tbl stCodec = ulaw_codec_tbl;
    uint16_t usPort = 0;
    rtp_session *s = open_receiver(&stCodec, 1 << 20, &usPort);
    ASSERT_NE(s, nullptr);
    // Half a second of PCMU: 4000 bytes.
    child c("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=8000:duration=0.5 -ac 1 -c:a pcm_mulaw "
            "-rtpflags send_bye -f rtp rtp://127.0.0.1:" + std::to_string(usPort) + " >/dev/null");
    ASSERT_EQ(c.wait(10000), 0);
    uint32_t ulSsrc = 0;
    os_timeval stTo{5, 0};
    ASSERT_EQ(rtp_get_ssrc(s, &ulSsrc, 1, &stTo), 1);
    auto left = [&] {
        rtp_session_lock(s);
        rtp_source *pstSrc = rtp_member_find(s, ulSsrc);
        bool b = pstSrc != nullptr && pstSrc->ucLeft;
        rtp_session_unlock(s);
        return b;
    };
    ASSERT_TRUE(rtptest::wait_until(left, 5000)) << "no BYE from FFmpeg";
    int iTotal = 0;
    std::vector<uint8_t> vecBuf(8192);
    rtp_session_lock(s);
    for (uint32_t ulTs = 0; rtp_check_frame(s, ulSsrc, &ulTs) == 0;) {
        int iMarker = 0;
        int n = rtp_get_frame(s, ulSsrc, vecBuf.data(), static_cast<int>(vecBuf.size()), &iMarker, &ulTs, nullptr);
        ASSERT_GT(n, 0);
        iTotal += n;
    }
    rtp_session_unlock(s);
    EXPECT_EQ(iTotal, 4000);
    // Once its frames are taken the member goes.
    EXPECT_TRUE(rtptest::wait_until(
        [&] {
            rtp_session_lock(s);
            bool bGone = rtp_member_find(s, ulSsrc) == nullptr;
            rtp_session_unlock(s);
            return bGone;
        },
        2000));
    rtp_session_close(s);
}
