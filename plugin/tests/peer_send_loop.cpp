// Every send loop against real players on loopback: the eight codecs stream at once for 10 s of
// the tone device on the steady clock, FFmpeg plays each from an SDP file and GStreamer from
// udpsrc into the codec's depayloader and decoder. Each output must hold the tone, last as long
// as the stream within 3 %, and the player must report no discontinuity.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "audio_server_stream.h"
#include "audio_test_helpers.h"
#include "payload_test_helpers.h"
#include "send_loop_rig.h"

namespace {

using paytest::child;

struct Codec {
    const char *pcName;     // for messages and file names
    const char *pcEncoding; // as SETUP gives it to the RTP session
    int iPt;
    os_task_ptr_func pfLoop;
    int iBitRate, iFrames, iRate;
    const char *pcRtpmap;   // a=rtpmap / a=fmtp lines after m=, or "" for a static type
    const char *pcGst;      // depayloader and decoder
    const char *pcGstCaps;  // extra udpsrc caps
};

const Codec kCodecs[] = {
    {"ulaw", "PCMU", 0, vServerSendLoopUlaw, 64000, 5, 8000, "", "rtppcmudepay ! mulawdec", "encoding-name=PCMU"},
    {"alaw", "PCMA", 8, vServerSendLoopAlaw, 64000, 5, 8000, "", "rtppcmadepay ! alawdec", "encoding-name=PCMA"},
    {"g726-40", "G726-40", 97, vServerSendLoopG726To40, 40000, 5, 8000, "a=rtpmap:97 G726-40/8000\r\n",
     "rtpg726depay force-aal2=false ! avdec_g726", "encoding-name=G726-40"},
    {"g726-32", "G726-32", 97, vServerSendLoopG726To32, 32000, 5, 8000, "a=rtpmap:97 G726-32/8000\r\n",
     "rtpg726depay force-aal2=false ! avdec_g726", "encoding-name=G726-32"},
    {"g726-24", "G726-24", 97, vServerSendLoopG726To24, 24000, 5, 8000, "a=rtpmap:97 G726-24/8000\r\n",
     "rtpg726depay force-aal2=false ! avdec_g726", "encoding-name=G726-24"},
    {"g726-16", "G726-16", 97, vServerSendLoopG726To16, 16000, 5, 8000, "a=rtpmap:97 G726-16/8000\r\n",
     "rtpg726depay force-aal2=false ! avdec_g726", "encoding-name=G726-16"},
    {"amr", "AMR", 97, vServerSendLoopAmr, 12200, 5, 8000, "a=rtpmap:97 AMR/8000/1\r\na=fmtp:97 octet-align=1\r\n",
     "rtpamrdepay ! amrnbdec", "encoding-name=AMR,octet-align=(string)1,encoding-params=(string)1"},
    {"aac", "mpeg4-generic/48000", 97, vServerSendLoopAac, 64000, 4, 48000,
     "a=rtpmap:97 mpeg4-generic/48000/1\r\na=fmtp:97 streamtype=5; profile-level-id=41; mode=AAC-hbr; "
     "config=1188; SizeLength=13; IndexLength=3; IndexDeltaLength=3;\r\n",
     "rtpmp4gdepay ! avdec_aac",
     "encoding-name=MPEG4-GENERIC,mode=(string)AAC-hbr,config=(string)1188,sizelength=(string)13,"
     "indexlength=(string)3,indexdeltalength=(string)3,streamtype=(string)5"},
};

const int kSeconds = 10;

struct Stream {
    const Codec *pstCodec;
    uint16_t usPort = 0;
    std::unique_ptr<child> pPeer;
    std::unique_ptr<looptest::Rig> pRig;
    std::string strOut, strLog;
};

std::vector<float> read_s16(const std::string &strPath)
{
    const std::vector<uint8_t> v = paytest::read_file(strPath);
    std::vector<float> o(v.size() / 2);
    for (size_t i = 0; i < o.size(); ++i) {
        o[i] = static_cast<int16_t>(v[2 * i] | v[2 * i + 1] << 8) / 32768.0f;
    }
    return o;
}

// Plays all codecs at once through the peer that pfCommand starts; true when every peer bound
// its port and the streams ran.
void play_all(const paytest::scratch &d, bool bGst)
{
    looptest::init_dispatch();
    std::vector<Stream> vStreams;
    for (const Codec &c : kCodecs) {
        Stream s;
        s.pstCodec = &c;
        s.usPort = paytest::free_port_pair();
        ASSERT_NE(s.usPort, 0);
        s.strOut = d / (std::string(c.pcName) + (bGst ? ".gst.raw" : ".ff.raw"));
        s.strLog = d / (std::string(c.pcName) + (bGst ? ".gst.log" : ".ff.log"));
        std::string strCmd;
        if (bGst) {
            strCmd = "gst-launch-1.0 -e -m udpsrc reuse=false address=127.0.0.1 port=" + std::to_string(s.usPort) +
                     " caps=\"application/x-rtp,media=audio,clock-rate=" + std::to_string(c.iRate) +
                     ",payload=" + std::to_string(c.iPt) + "," + c.pcGstCaps + "\" ! rtpjitterbuffer mode=none ! " + c.pcGst +
                     " ! audioconvert ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=" +
                     std::to_string(c.iRate) + " ! identity check-imperfect-timestamp=true check-imperfect-offset=true"
                     " ! filesink location='" + s.strOut + "' > '" + s.strLog + "' 2>&1";
        } else {
            const std::string strSdp = d / (std::string(c.pcName) + ".sdp");
            std::ofstream f(strSdp);
            f << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=mic\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
              << "m=audio " << s.usPort << " RTP/AVP " << c.iPt << "\r\n" << c.pcRtpmap;
            f.close();
            // aresample's async mode lays the decoded audio out on the stream's timestamps:
            // a timestamp jump would show as a gap or a cut in the output.
            strCmd = "ffmpeg -nostdin -v warning -protocol_whitelist file,udp,rtp -i '" + strSdp +
                     "' -af aresample=async=1 -ac 1 -ar " + std::to_string(c.iRate) + " -f s16le -y '" + s.strOut +
                     "' > '" + s.strLog + "' 2>&1";
        }
        s.pPeer = std::make_unique<child>(strCmd);
        vStreams.push_back(std::move(s));
    }
    for (Stream &s : vStreams) {
        ASSERT_TRUE(rtptest::wait_until([&] { return paytest::udp_port_bound(s.usPort); }, 15000)) << s.pstCodec->pcName;
    }
    for (Stream &s : vStreams) {
        const Codec &c = *s.pstCodec;
        s.pRig = std::make_unique<looptest::Rig>(c.pcEncoding, c.iPt, s.usPort, nullptr);
        ASSERT_TRUE(s.pRig->ok()) << c.pcName;
        // FFmpeg 5.1 decodes only the first frame of a multi-frame AMR packet (its depacketizer
        // hands the decoder the whole packet, which takes one frame): one frame per packet there.
        const bool bOneAmrFrame = !bGst && c.pfLoop == vServerSendLoopAmr;
        s.pRig->start(c.pfLoop, c.iBitRate, bOneAmrFrame ? 1 : c.iFrames, c.iRate, 1);
        s.pRig->play();
    }
    // The stream's length is what is measured: let it run.
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    for (Stream &s : vStreams) {
        s.pRig.reset();   // stops the loop; the session's BYE ends FFmpeg's input
    }
    for (Stream &s : vStreams) {
        if (!bGst) {
            if (s.pPeer->wait(5000) < 0) {
                s.pPeer->stop();
            }
        } else {
            s.pPeer->stop(10000);   // SIGINT: gst-launch -e sends EOS and closes the file
        }
    }
    for (Stream &s : vStreams) {
        const Codec &c = *s.pstCodec;
        SCOPED_TRACE(std::string(c.pcName) + (bGst ? " gst" : " ffmpeg"));
        const std::string strLog = paytest::read_text(s.strLog);
        const std::vector<float> v = read_s16(s.strOut);
        const double dSeconds = static_cast<double>(v.size()) / c.iRate;
        EXPECT_NEAR(dSeconds, kSeconds, kSeconds * 0.03) << strLog;
        EXPECT_FALSE(audiotest::player_log_tells_a_fault(strLog)) << strLog;
        // identity reports every timestamp that does not follow the last buffer's end; AAC's
        // 1024/48000 s durations round to the nanosecond, so only gaps above 1 us count.
        static const std::regex kImperfect("imperfect-timestamp, delta=\\(gint64\\)(-?[0-9]+)");
        for (std::sregex_iterator it(strLog.begin(), strLog.end(), kImperfect), end; it != end; ++it) {
            EXPECT_LE(std::abs(std::stoll((*it)[1].str())), 1000) << it->str();
        }
        // The tone in the whole output past its first half second, and in every 100 ms of it.
        ASSERT_GT(v.size(), static_cast<size_t>(c.iRate));
        const size_t ulFrom = static_cast<size_t>(c.iRate / 2);
        const size_t ulWin = static_cast<size_t>(c.iRate / 10);
        const size_t ulCount = (v.size() - ulFrom - static_cast<size_t>(c.iRate / 5)) / ulWin * ulWin;
        // GStreamer 1.22's rtpg726depay/avdec_g726 garble G726-24 and G726-40 in RFC 3551
        // packing, FFmpeg's own RTP stream of them alike: only length and timing count there.
        if (bGst && (c.pfLoop == vServerSendLoopG726To24 || c.pfLoop == vServerSendLoopG726To40)) {
            continue;
        }
        EXPECT_GT(audiotest::tone_share(v, 1, c.iRate, ulFrom, ulCount), 0.9);
        double dWorst = 1;
        for (size_t i = ulFrom; i + ulWin <= ulFrom + ulCount; i += ulWin) {
            dWorst = std::min(dWorst, audiotest::tone_share(v, 1, c.iRate, i, ulWin));
        }
        EXPECT_GT(dWorst, 0.8);
    }
}

TEST(SendLoopPeers, FfmpegPlaysEveryCodec)
{
    paytest::scratch d;
    play_all(d, false);
}

TEST(SendLoopPeers, GstreamerPlaysEveryCodec)
{
    paytest::scratch d;
    play_all(d, true);
}

}  // namespace
