// The client program fed by FFmpeg: a scripted RTSP peer answers DESCRIBE with the SDP that
// FFmpeg writes for its RTP output (-sdp_file) and starts "ffmpeg -re ... -f rtp" towards the
// client's port at PLAY. PCMU (FFmpeg's 1024-byte packets) must equal FFmpeg's own decode
// sample for sample; G.726-32 (g726le) and AAC with several access units per packet play the
// tone whole, no access unit lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "client_process.h"
#include "scripted_peer.h"

using client_test::ClientTree;
using client_test::ScriptedPeer;

namespace {

struct Codec {
    const char *pcName;
    std::string strEncode;   // ffmpeg output options before "-f rtp"
    int iRate;
    const char *pcDecFile;
    std::vector<std::string> vExtra;   // client options
};

std::string sine(int iRate, double dSec)
{
    return "-f lavfi -i sine=frequency=1000:sample_rate=" + std::to_string(iRate) + ":duration=" + std::to_string(dSec);
}

int sh(const std::string &cmd) { return std::system(("timeout 60 " + cmd + " </dev/null >/dev/null 2>&1").c_str()); }

// FFmpeg's SDP for the codec's RTP output towards iPort (a short run writes it).
std::string ffmpeg_sdp(const ClientTree &tree, const Codec &c, int iPort)
{
    const std::string strSdp = tree.root() + "/ff.sdp";
    sh("ffmpeg -y " + sine(c.iRate, 0.2) + " " + c.strEncode + " -f rtp -sdp_file " + strSdp +
       " 'rtp://127.0.0.1:" + std::to_string(iPort) + "'");
    return client_test::slurp(strSdp);
}

// Serves DESCRIBE, SETUP, PLAY (starting FFmpeg), SET_PARAMETER and TEARDOWN on one connection;
// FFmpeg sends from iServerPort and the next port, which the SETUP reply names.
void serve(ScriptedPeer &peer, const std::string &strSdp, const std::string &strFfmpeg, int iServerPort, int iMs)
{
    const int iConn = peer.accept_conn(iMs);
    if (iConn < 0) {
        return;
    }
    std::thread thFf;
    const int64_t llEnd = client_test::now_ms() + iMs;
    while (client_test::now_ms() < llEnd) {
        const std::string strReq = peer.read_message(iConn, static_cast<int>(llEnd - client_test::now_ms()));
        if (strReq.empty()) {
            break;
        }
        const std::string strMethod = strReq.substr(0, strReq.find(' '));
        std::string strReply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";
        if (strMethod == "DESCRIBE") {
            strReply += "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(strSdp.size()) + "\r\n\r\n" + strSdp;
        } else if (strMethod == "SETUP") {
            const size_t ul = strReq.find("client_port=");
            const int iPort = ul != std::string::npos ? atoi(strReq.c_str() + ul + 12) : 0;
            strReply += "Session: 42;timeout=60\r\nTransport: RTP/AVP;unicast;client_port=" + std::to_string(iPort) + "-" +
                        std::to_string(iPort + 1) + ";server_port=" + std::to_string(iServerPort) + "-" +
                        std::to_string(iServerPort + 1) + "\r\n\r\n";
        } else {
            strReply += "Session: 42\r\n\r\n";
        }
        peer.send(iConn, strReply);
        if (strMethod == "PLAY") {
            thFf = std::thread([strFfmpeg] { sh(strFfmpeg); });
        }
        if (strMethod == "TEARDOWN") {
            break;
        }
    }
    if (thFf.joinable()) {
        thFf.join();
    }
}

// Runs the client against FFmpeg sending dSec seconds (with the paths' delay and threshold); the
// client's exit status.
int play(const ClientTree &tree, const Codec &c, double dSec, std::string *pstrOut)
{
    ScriptedPeer peer;
    const std::string strSdp = ffmpeg_sdp(tree, c, tree.rtp_port());
    EXPECT_NE(strSdp.find("m=audio"), std::string::npos) << strSdp;
    const int iServerPort = client_test::free_rtp_port();
    const std::string strFfmpeg = "ffmpeg -re " + sine(c.iRate, dSec) + " " + c.strEncode + " -f rtp 'rtp://127.0.0.1:" +
                                  std::to_string(tree.rtp_port()) + "?rtcpport=" + std::to_string(tree.rtp_port() + 1) +
                                  "&localrtpport=" + std::to_string(iServerPort) +
                                  "&localrtcpport=" + std::to_string(iServerPort + 1) + "'";
    ServerProcess proc;
    std::vector<std::string> vArgs = {"-df", c.pcDecFile, "-ip", "127.0.0.1", "-url",
                                      "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/ff", "-sp", "1", "-dl", client_test::kPathDelayMs};
    vArgs.insert(vArgs.end(), c.vExtra.begin(), c.vExtra.end());
    vArgs.insert(vArgs.end(), {"-th", client_test::kPathThreshold});
    EXPECT_TRUE(client_test::start_client(proc, tree, vArgs));
    std::thread th([&] { serve(peer, strSdp, strFfmpeg, iServerPort, static_cast<int>(dSec * 1000) + 20000); });
    // FFmpeg's end: the file stops growing; then the client is stopped.
    EXPECT_TRUE(proc.waitFor("|   Audio play", 15000)) << proc.output();
    size_t ulLast = 0;
    int iSame = 0;
    const int64_t llEnd = client_test::now_ms() + static_cast<int64_t>(dSec * 1000) + 15000;
    while (iSame < 10 && client_test::now_ms() < llEnd) {
        proc.waitFor(std::string(1, '\x01'), 100);
        int iRate = 0;
        const size_t ul = client_test::read_wav(tree.wav(), &iRate).size();
        iSame = ul > 0 && ul == ulLast ? iSame + 1 : 0;
        ulLast = ul;
    }
    proc.signal(SIGTERM);
    const int iRet = proc.waitExit(5000);
    th.join();
    *pstrOut = proc.output();
    return iRet;
}

TEST(ClientFfmpeg, PcmuEqualsFfmpegsOwnDecode)
{
    ClientTree tree;
    const Codec c{"pcmu", "-c:a pcm_mulaw", 8000, "ulawd.par", {"-th", "10"}};   // 128 ms packets, see below
    std::string strOut;
    ASSERT_EQ(play(tree, c, 3.0, &strOut), 0) << strOut;
    int iRate = 0;
    std::vector<int16_t> v = client_test::read_wav(tree.wav(), &iRate);
    ASSERT_GT(v.size(), 8000u);
    // FFmpeg's decode of the same encoding.
    const std::string strRef = tree.root() + "/ref.raw";
    const std::string strUlaw = tree.root() + "/ref.ul";
    ASSERT_EQ(sh("ffmpeg -y " + sine(8000, 3.0) + " -c:a pcm_mulaw -f mulaw " + strUlaw), 0);
    ASSERT_EQ(sh("ffmpeg -y -f mulaw -ar 8000 -ac 1 -i " + strUlaw + " -f s16le " + strRef), 0);
    const std::string strBytes = client_test::slurp(strRef);
    std::vector<int16_t> vRef(strBytes.size() / 2);
    memcpy(vRef.data(), strBytes.data(), vRef.size() * 2);
    // What the client played is FFmpeg's decode from the first packet it played on, whole.
    auto it = std::search(vRef.begin(), vRef.end(), v.begin(), v.begin() + 160);
    ASSERT_NE(it, vRef.end());
    const size_t ulOff = static_cast<size_t>(it - vRef.begin());
    ASSERT_LE(ulOff + v.size(), vRef.size());
    EXPECT_TRUE(std::equal(v.begin(), v.end(), vRef.begin() + static_cast<long>(ulOff)));
    EXPECT_GT(static_cast<double>(v.size()), 0.9 * static_cast<double>(vRef.size() - ulOff));
    for (const auto &st : client_test::read_adec_log(tree.adec_log())) {
        EXPECT_EQ(st.uValue, 0u);
    }
}

TEST(ClientFfmpeg, G726AndMultiUnitAac)
{
    // FFmpeg packs 128 ms of G.726 and about 150 ms of AAC into a packet; its first sender
    // report then moves the play times by that much, beyond the default late threshold of 3
    // frames (60 and 64 ms): -th 10.
    const Codec kCodecs[] = {{"g726", "-c:a g726le -b:a 32k", 8000, "g726_32d.par", {"-th", "10"}},
                             {"aac", "-c:a aac -b:a 64k -ac 1", 48000, "aacd.par", {"-th", "10"}}};
    for (const Codec &c : kCodecs) {
        SCOPED_TRACE(c.pcName);
        ClientTree tree;
        std::string strOut;
        ASSERT_EQ(play(tree, c, 3.0, &strOut), 0) << strOut;
        int iRate = 0;
        std::vector<int16_t> v = client_test::read_wav(tree.wav(), &iRate);
        ASSERT_EQ(iRate, c.iRate);
        std::vector<int16_t> vBody(v.begin() + std::min<size_t>(v.size(), static_cast<size_t>(iRate / 10)), v.end());
        EXPECT_GT(client_test::tone_share(vBody, iRate, 1000.0), 0.9);
        std::vector<client_test::AdecLine> vLog = client_test::read_adec_log(tree.adec_log());
        for (const auto &st : vLog) {
            EXPECT_EQ(st.uValue, 0u);
        }
        // Everything FFmpeg sent after the first unit played came out: 3 s less the start.
        EXPECT_GT(static_cast<double>(v.size()) / iRate, 2.5) << vLog.size() << " units";
        if (c.iRate == 48000) {
            size_t ulMulti = 0;
            for (const auto &st : vLog) {
                ulMulti += st.uLen > 400;   // more than one 64 kbit/s access unit
            }
            EXPECT_GT(ulMulti, vLog.size() / 2) << "FFmpeg sent one access unit per packet";
        }
    }
}

}  // namespace
