// The builder's SDP as real peers read it: ffprobe (FFmpeg's SDP demuxer) must report each
// stream's codec, picture size, rate and channels; GStreamer's sdpdemux must make one RTP
// stream per section with the right caps and report no error. Both peers run at once, each
// under a deadline (neither ends on its own while it waits for packets).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "sdp_golden.h"

namespace {

// Runs a table of named SDP cases through two outside programs. A row of kExpect becomes one test,
// and its name picks the golden case whose text golden::build() produces. That text goes into a
// temporary file, two Peer objects start their commands on it, and Finish() collects what they
// printed. The ffprobe texts may stand anywhere in its output, while the GStreamer texts are
// matched by position. The file has to exist before the peers start and until both have ended.
struct PeerExpect {
    const char *pcName;
    std::vector<std::string> vFfprobe;     // texts ffprobe must print
    std::vector<std::string> vGstCaps;     // one text per section, in order, inside its caps line
};

// pcName must equal a name in golden::kCases or the test fails at once. It also becomes part of
// the test's name, so it is limited to letters, digits and underscores. vGstCaps needs a text for
// every section, vFfprobe does not: ipv6_unicast has two caps texts but one ffprobe text.
const PeerExpect kExpect[] = {
    {"ipv4_unicast_all",
     {"Video: h264", "320x240", "Audio: aac, 16000 Hz, mono", "Stream #0:2: Data", "Stream #0:3: Data", "Stream #0:4: Data"},
     {"encoding-name=(string)H264, packetization-mode=(string)1, profile-level-id=(string)42C00B",
      "clock-rate=(int)16000, encoding-name=(string)MPEG4-GENERIC, encoding-params=(string)1",
      "payload=(int)98, clock-rate=(int)90000, encoding-name=(string)X-META-FD, width=(string)320",
      "payload=(int)99, clock-rate=(int)90000, encoding-name=(string)X-META-OD",
      "payload=(int)100, clock-rate=(int)90000, encoding-name=(string)X-META-TA, width=(string)160"}},
    {"ipv4_multicast",
     {"Video: mjpeg", "Audio: pcm_mulaw, 8000 Hz, 1 channels"},
     {"payload=(int)26, clock-rate=(int)90000, a-framesize=(string)640-480", "payload=(int)0, clock-rate=(int)8000"}},
    {"ipv6_unicast",
     {"Audio: pcm_alaw, 8000 Hz, 1 channels"},
     {"encoding-name=(string)X-JPEG, a-framesize=(string)640-480", "payload=(int)8, clock-rate=(int)8000"}},
    {"ipv6_multicast",
     {"Video: h264", "320x240", "Audio: amr_nb, 8000 Hz, mono", "Stream #0:2: Data"},
     {"encoding-name=(string)H264", "encoding-name=(string)AMR, encoding-params=(string)1, octet-align=(string)1",
      "encoding-name=(string)X-META-OD, width=(string)320, height=(string)240"}},
    {"audio_ulaw", {"Audio: pcm_mulaw, 8000 Hz, 1 channels"}, {"payload=(int)0, clock-rate=(int)8000"}},
    {"audio_alaw", {"Audio: pcm_alaw, 8000 Hz, 1 channels"}, {"payload=(int)8, clock-rate=(int)8000"}},
    {"audio_amr", {"Audio: amr_nb, 8000 Hz, mono"}, {"encoding-name=(string)AMR, encoding-params=(string)1, octet-align=(string)1"}},
    {"audio_g726_40", {"Audio: adpcm_g726le, 8000 Hz, mono, s16, 40 kb/s"}, {"clock-rate=(int)8000, encoding-name=(string)G726-40"}},
    {"audio_g726_32", {"Audio: adpcm_g726le, 8000 Hz, mono, s16, 32 kb/s"}, {"clock-rate=(int)8000, encoding-name=(string)G726-32"}},
    {"audio_g726_24", {"Audio: adpcm_g726le, 8000 Hz, mono, s16, 24 kb/s"}, {"clock-rate=(int)8000, encoding-name=(string)G726-24"}},
    {"audio_g726_16", {"Audio: adpcm_g726le, 8000 Hz, mono, s16, 16 kb/s"}, {"clock-rate=(int)8000, encoding-name=(string)G726-16"}},
    {"audio_aac_8000", {"Audio: aac, 8000 Hz, mono"},
     {"clock-rate=(int)8000, encoding-name=(string)MPEG4-GENERIC, encoding-params=(string)1"}},
    {"audio_aac_16000", {"Audio: aac, 16000 Hz, mono"},
     {"clock-rate=(int)16000, encoding-name=(string)MPEG4-GENERIC, encoding-params=(string)1"}},
    {"audio_aac_48000", {"Audio: aac, 48000 Hz, stereo"},
     {"clock-rate=(int)48000, encoding-name=(string)MPEG4-GENERIC, encoding-params=(string)2"}},
};

// GoogleTest finds this by argument-dependent lookup when it shows the parameter; without it the
// struct would be dumped as raw bytes.
void PrintTo(const PeerExpect &e, std::ostream *pOs)
{
    *pOs << e.pcName;
}

bool bHostHasIpv6()
{
    const int iFd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (iFd < 0) {
        return false;
    }
    sockaddr_in6 st{};
    st.sin6_family = AF_INET6;
    st.sin6_addr = in6addr_loopback;
    // Opening the socket can succeed even where IPv6 is disabled on the interfaces, so binding to
    // ::1 decides. The port is 0 from the zeroed struct, so the kernel picks a free one.
    const bool bOk = bind(iFd, reinterpret_cast<sockaddr *>(&st), sizeof(st)) == 0;
    close(iFd);
    return bOk;
}

// A peer command started now; Finish() collects everything it printed.
class Peer {
public:
    // popen() returns while the command runs, which lets two peers overlap. If it fails, the
    // pointer is null and Finish() gives an empty string.
    explicit Peer(const std::string &sCommand) : m_pFile(popen(sCommand.c_str(), "r")) {}
    // A failed assertion may leave the test early; this still drains the pipe and reaps the child.
    ~Peer() { Finish(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;
    std::string Finish()
    {
        if (m_pFile != nullptr) {
            std::array<char, 4096> ac;
            size_t ul = 0;
            while ((ul = fread(ac.data(), 1, ac.size(), m_pFile)) > 0) {
                m_sOut.append(ac.data(), ul);
            }
            // The exit status is dropped because timeout returns non-zero for a peer it had to
            // stop, which is normal here. Clearing the pointer makes a second call return the
            // stored text.
            pclose(m_pFile);
            m_pFile = nullptr;
        }
        return m_sOut;
    }

private:
    FILE *m_pFile;
    std::string m_sOut;
};

class SdpPeers : public ::testing::TestWithParam<PeerExpect> {};

TEST_P(SdpPeers, FfprobeAndSdpdemuxReadEveryStream)
{
    const PeerExpect &e = GetParam();
    const golden::Case *pstCase = nullptr;
    for (const golden::Case &c : golden::kCases) {
        if (std::string(c.pcName) == e.pcName) {
            pstCase = &c;
        }
    }
    ASSERT_NE(pstCase, nullptr);
    // A colon occurs in IPv6 addresses but not in dotted IPv4 ones.
    if (std::string(pstCase->pcLocal).find(':') != std::string::npos && !bHostHasIpv6()) {
        GTEST_SKIP() << "this host has no IPv6";
    }
    const std::string sSdp = golden::build(*pstCase);
    ASSERT_FALSE(sSdp.empty());
    // mkstemp() replaces the X characters in place, so this must be a writable array.
    char caPath[] = "/tmp/sdp_peer_XXXXXX";
    const int iFd = mkstemp(caPath);
    ASSERT_GE(iFd, 0);
    ASSERT_EQ(write(iFd, sSdp.data(), sSdp.size()), static_cast<ssize_t>(sSdp.size()));
    close(iFd);
    const std::string sFile = std::string(caPath) + ".sdp";   // ffprobe picks the demuxer by extension
    ASSERT_EQ(rename(caPath, sFile.c_str()), 0);

    // ffprobe gives up waiting for packets after its listen timeout and prints what it read;
    // sdpdemux waits for packets until the deadline ends it.
    Peer stProbe("timeout -k 2 15 ffprobe -hide_banner -listen_timeout 1 -protocol_whitelist file,udp,rtp -i " + sFile +
                 " 2>&1");
    // The caps lines checked below come from sdpdemux's debug log, hence level 5 and no colour
    // codes.
    Peer stGst("GST_DEBUG_NO_COLOR=1 GST_DEBUG=sdpdemux:5 timeout -k 2 2 gst-launch-1.0 -q filesrc location=" + sFile +
               " ! sdpdemux ! fakesink 2>&1");
    const std::string sProbe = stProbe.Finish();
    const std::string sGst = stGst.Finish();
    // The peers open the file by name themselves, so it goes away after both have ended.
    unlink(sFile.c_str());

    EXPECT_NE(sProbe.find("Input #0, sdp"), std::string::npos) << sProbe;
    EXPECT_NE(sProbe.find("title           : QuarelLive"), std::string::npos) << sProbe;
    for (const std::string &s : e.vFfprobe) {
        EXPECT_NE(sProbe.find(s), std::string::npos) << "ffprobe lacks \"" << s << "\":\n" << sProbe;
    }

    std::vector<std::string> vCaps;
    size_t ulPos = 0;
    while ((ulPos = sGst.find(" caps: application/x-rtp", ulPos)) != std::string::npos) {
        const size_t ulEnd = sGst.find('\n', ulPos);
        vCaps.push_back(sGst.substr(ulPos, ulEnd == std::string::npos ? std::string::npos : ulEnd - ulPos));
        // Steps past this hit; otherwise find() would return the same position forever.
        ulPos += 1;
    }
    // Equal sizes are required before the loop uses one index for both lists.
    ASSERT_EQ(vCaps.size(), e.vGstCaps.size()) << sGst;
    for (size_t i = 0; i < vCaps.size(); ++i) {
        EXPECT_NE(vCaps[i].find(e.vGstCaps[i]), std::string::npos) << "section " << i << ": " << vCaps[i];
    }
    EXPECT_EQ(sGst.find("ERROR"), std::string::npos) << sGst;
}

INSTANTIATE_TEST_SUITE_P(Cases, SdpPeers, ::testing::ValuesIn(kExpect),
                         [](const auto &info) { return std::string(info.param.pcName); });

}  // namespace
