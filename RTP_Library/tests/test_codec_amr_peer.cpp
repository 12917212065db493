// AMR payload format against real peers on loopback: synthetic storage-format files ("#!AMR\n"
// and frames of every type, SID and NO_DATA included) sent by FFmpeg (-c copy) and rtpamrpay into
// our receiver, and our sender into FFmpeg (-f amr) and rtpamrdepay; the frames must come back
// byte-identical.
#include "payload_test_helpers.h"
#include "rtp_codec_amr.h"

using namespace paytest;

namespace {

using frames = std::vector<std::vector<uint8_t>>;   // storage form: header byte, speech bytes

// Builds iCount frames by cycling through twelve types, so 60 frames run through the list five
// times. The seed i + 1 varies the bytes from frame to frame, which lets a comparison notice lost
// or swapped frames; byte 0 is then replaced by the storage header. Without bNoData, type 15 turns
// into 7 and the count stays the same.
frames make_frames(int iCount, bool bNoData = true)
{
    static const int aiTypes[] = {7, 7, 0, 5, 8, 15, 7, 2, 6, 1, 3, 4};
    frames vec;
    for (int i = 0; i < iCount; ++i) {
        int iFt = aiTypes[i % 12];
        iFt = iFt == 15 && !bNoData ? 7 : iFt;
        std::vector<uint8_t> f = pattern(1 + payload_len_tbl[iFt], (uint32_t)i + 1);
        f[0] = (uint8_t)(iFt << 3 | 0x04);
        vec.push_back(f);
    }
    return vec;
}

std::vector<uint8_t> storage_file(const frames &vec)
{
    std::vector<uint8_t> v = {'#', '!', 'A', 'M', 'R', '\n'};
    for (const auto &f : vec) v.insert(v.end(), f.begin(), f.end());
    return v;
}

// Cuts a byte stream into frames by the length that each header byte implies. ulStart skips the
// six magic bytes of a real file and is 0 for bare frames. A cut-off last frame is dropped, so it
// shows up as a missing frame.
frames parse_storage(const std::vector<uint8_t> &v, size_t ulStart)
{
    frames vec;
    for (size_t i = ulStart; i < v.size();) {
        size_t n = 1 + payload_len_tbl[(v[i] >> 3) & 0x0F];
        if (i + n > v.size()) break;
        vec.emplace_back(v.begin() + (long)i, v.begin() + (long)(i + n));
        i += n;
    }
    return vec;
}

// Frame-by-frame comparison that names the first difference instead of printing every frame.
void expect_same_frames(const frames &vecGot, const frames &vecWant)
{
    EXPECT_EQ(vecGot.size(), vecWant.size());
    for (size_t i = 0; i < std::min(vecGot.size(), vecWant.size()); ++i) {
        if (vecGot[i] != vecWant[i]) {
            ADD_FAILURE() << "frame " << i << " differs (type " << (vecWant[i][0] >> 3) << ")";
            return;
        }
    }
}

// Both directions start from vecSrc: receive() and send_frames() take their frame count from it,
// and the comparisons use it as the reference. A test that wants other frames must replace vecSrc
// and write in.amr again, because SetUp() has already written the file.
class AmrPeer : public ::testing::Test {
protected:
    scratch d;
    frames vecSrc = make_frames(60);
    void SetUp() override
    {
        rtptest::init_dispatch();
        write_file(d / "in.amr", storage_file(vecSrc));
    }
    rtp_session *open_rx(uint16_t *pusPort) { return open_receiver(&amr_codec_tbl, 1 << 20, pusPort); }
    // Turns received packets back into storage frames until as many as vecSrc holds are in or
    // drain() gives up. One list serves the whole run, since rtp_get_frame empties it before
    // filling it.
    frames receive(rtp_session *s, int iMs)
    {
        frames vec;
        std::vector<uint8_t> vecBuf(8192);
        rtp_amr_priv *pstList = rtp_amr_create_priv();
        drain(s, iMs, [&](uint32_t ul) {
            if (vec.size() >= vecSrc.size()) return -1;
            uint32_t ulTs = 0;
            int iMarker = 0;
            int iCheck = rtp_check_frame(s, ul, &ulTs);
            // Normal while nothing has arrived yet or the queue is empty.
            if (iCheck == RTPLIB_ENOFRAME || iCheck == RTPLIB_ENOSSRC) return 0;
            EXPECT_EQ(iCheck, 0);
            int n = rtp_get_frame(s, ul, vecBuf.data(), (int)vecBuf.size(), &iMarker, &ulTs, pstList);
            if (n < 0) return 0;
            int iOff = 0;
            for (auto *t = rtp_amr_get_priv_detail(nullptr, pstList, nullptr); t;
                 t = rtp_amr_get_priv_detail(nullptr, pstList, t)) {
                int iLen = payload_len_tbl[(t->ucToc >> 3) & 0x0F];
                // 0x7C keeps the type and quality bit and clears the more-follows bit, which a
                // storage header lacks: 0xBC becomes 0x3C.
                std::vector<uint8_t> f = {(uint8_t)(t->ucToc & 0x7C)};
                f.insert(f.end(), vecBuf.begin() + iOff, vecBuf.begin() + iOff + iLen);
                vec.push_back(f);
                iOff += iLen;
            }
            EXPECT_EQ(iOff, n);
            return 1;
        });
        rtp_amr_destroy_priv(nullptr, pstList);
        return vec;
    }
    // Our sender: five frames per packet, as the camera's default frames-per-packet file says.
    void send_frames(rtp_session *s)
    {
        uint32_t ulTs = 0;
        for (size_t i = 0; i < vecSrc.size(); i += 5) {
            rtp_amr_priv *pstList = rtp_amr_create_priv();
            pstList->ucCmr = 15;
            std::vector<uint8_t> vecData;
            size_t ulEnd = std::min(vecSrc.size(), i + 5);
            for (size_t k = i; k < ulEnd; ++k) {
                // The last entry of the group gets no 0x80, even in a short last group, because
                // ulEnd is clamped to the list.
                rtp_amr_toc t{(uint8_t)((vecSrc[k][0] & 0x7C) | (k + 1 < ulEnd ? 0x80 : 0)), 0};
                rtp_amr_set_priv_detail(s, pstList, &t);
                vecData.insert(vecData.end(), vecSrc[k].begin() + 1, vecSrc[k].end());
            }
            EXPECT_EQ(rtp_send(s, vecData.data(), (int)vecData.size(), 1, ulTs, pstList), (int)vecData.size());
            rtp_amr_destroy_priv(s, pstList);
            // A frame is 20 ms, 160 ticks of the 8000 Hz clock, so a packet of five advances the
            // timestamp by 800.
            ulTs += 160 * 5;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));   // pacing
        }
    }
};

TEST_F(AmrPeer, FfmpegSendsToUs)
{
    // FFmpeg sends a packet of aggregated frames only when the next frame arrives, so the file
    // carries one packet's worth of frames more than the test expects.
    frames vecFile = vecSrc;
    // With 65 frames the file makes 13 packets; the last group pushes out the twelfth, which ends
    // at frame 60.
    frames vecTail = make_frames(5);
    vecFile.insert(vecFile.end(), vecTail.begin(), vecTail.end());
    write_file(d / "in.amr", storage_file(vecFile));
    uint16_t usPort = 0;
    // The receiver is open before the child starts, since datagrams to a closed port would be
    // lost.
    rtp_session *s = open_rx(&usPort);
    ASSERT_NE(s, nullptr);
    // -max_delay 0.1 s: five frames per packet.
    child c("ffmpeg -nostdin -v error -i '" + (d / "in.amr") + "' -c copy -max_delay 100000 -f rtp rtp://127.0.0.1:" +
            std::to_string(usPort) + " >/dev/null");
    frames vecGot = receive(s, 10000);
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    expect_same_frames(vecGot, vecSrc);
}

// rtpamrpay refuses NO_DATA frames (no speech bytes), so this file has none.
TEST_F(AmrPeer, GstreamerSendsToUs)
{
    vecSrc = make_frames(60, false);
    write_file(d / "in.amr", storage_file(vecSrc));
    uint16_t usPort = 0;
    rtp_session *s = open_rx(&usPort);
    ASSERT_NE(s, nullptr);
    child c("gst-launch-1.0 -q filesrc location='" + (d / "in.amr") + "' ! amrparse ! rtpamrpay pt=97 ! "
            "udpsink host=127.0.0.1 port=" + std::to_string(usPort));
    frames vecGot = receive(s, 10000);
    EXPECT_EQ(c.wait(10000), 0);
    rtp_session_close(s);
    expect_same_frames(vecGot, vecSrc);
}

TEST_F(AmrPeer, WeSendToFfmpeg)
{
    uint16_t usPort = free_port_pair();
    {
        // The inner block closes the stream, so the SDP is on disk before FFmpeg opens it.
        std::ofstream f(d / "s.sdp");
        f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=test\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
          << "m=audio " << usPort << " RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=1\r\n";
    }
    std::string strOut = d / "out.amr";
    child c("ffmpeg -nostdin -v error -analyzeduration 200000 -protocol_whitelist file,udp,rtp -i '" + (d / "s.sdp") +
            "' -c copy -f amr -flush_packets 1 -y '" + strOut + "'");
    // UDP does not resend: packets sent before FFmpeg has bound the port would be missing from the
    // output.
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 64000, 0, nullptr, &amr_codec_tbl);
    ASSERT_NE(s, nullptr);
    send_frames(s);
    // Wait target: the six magic bytes plus the frames. A time-out is not checked here, since the
    // comparison below reports what is missing.
    size_t ulWant = storage_file(vecSrc).size();
    rtptest::wait_until([&] { return read_file(strOut).size() >= ulWant; }, 10000);
    rtp_session_close(s);   // RTCP BYE ends FFmpeg's input
    if (c.wait(4000) < 0) c.stop();
    std::vector<uint8_t> v = read_file(strOut);
    ASSERT_GT(v.size(), 6u);
    EXPECT_EQ(std::string(v.begin(), v.begin() + 6), "#!AMR\n");
    expect_same_frames(parse_storage(v, 6), vecSrc);
}

TEST_F(AmrPeer, WeSendToGstreamer)
{
    uint16_t usPort = free_port_pair();
    std::string strOut = d / "out.raw";
    // buffer-mode=2 writes unbuffered, so the size polled below follows what has arrived.
    child c("gst-launch-1.0 -q -e udpsrc reuse=false port=" + std::to_string(usPort) +
            " caps='application/x-rtp,media=audio,clock-rate=8000,encoding-name=AMR,encoding-params=1,"
            "octet-align=(string)1,payload=97' ! rtpamrdepay ! filesink buffer-mode=2 location='" + strOut + "'");
    ASSERT_TRUE(rtptest::wait_until([&] { return udp_port_bound(usPort); }, 10000));
    rtp_session *s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", usPort, 0, 64000, 0, nullptr, &amr_codec_tbl);
    ASSERT_NE(s, nullptr);
    send_frames(s);
    // rtpamrdepay puts out bare frames without the magic, hence minus 6 and a parse from 0.
    size_t ulWant = storage_file(vecSrc).size() - 6;
    rtptest::wait_until([&] { return read_file(strOut).size() >= ulWant; }, 10000);
    rtp_session_close(s);
    // udpsrc does not end by itself, so the pipeline is stopped before the file is read.
    c.stop();
    expect_same_frames(parse_storage(read_file(strOut), 0), vecSrc);
}

}  // namespace
