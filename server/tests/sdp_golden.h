// Golden SDP cases shared by the byte-exact test and the peer-parse tests: the session values,
// the configuration and the encoders each case describes, and the fixture it must equal.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "fake_encoders.h"
#include "jt_common_param.h"
#include "jt_server_sdp.h"

namespace golden {

// A real x264 baseline SPS/PPS pair for 320x240 (profile 42, constraints C0, level 11).
inline const std::vector<uint8_t> kSps = {0x67, 0x42, 0xc0, 0x0b, 0xd9, 0x01, 0x41, 0xfb, 0x01, 0x10, 0x00, 0x00,
                                          0x03, 0x00, 0x10, 0x00, 0x00, 0x03, 0x00, 0xa0, 0xf1, 0x42, 0xa4, 0x80};
inline const std::vector<uint8_t> kPps = {0x68, 0xcb, 0x83, 0xcb, 0x20};

struct Case {
    const char *pcName;        // fixture server/tests/fixtures/sdp/<name>.sdp
    const char *pcLocal;       // address the viewer connected to
    const char *pcGroup;       // multicast group of that family
    uint8_t ucMulticast;
    int aiCodec[5];            // video, audio, FD, OD, TA (0 = absent)
    uint16_t ausPort[5];
};

inline const Case kCases[] = {
    {"ipv4_unicast_all", "127.0.0.1", "239.1.2.3", 0, {3, 1016, 257, 258, 259}, {0, 0, 0, 0, 0}},
    {"ipv4_multicast", "127.0.0.1", "239.1.2.3", 1, {1, 129, 0, 0, 0}, {5002, 5004, 0, 0, 0}},
    {"ipv6_unicast", "::1", "ff15::1234", 0, {2, 130, 0, 0, 0}, {0, 0, 0, 0, 0}},
    {"ipv6_multicast", "::1", "ff15::1234", 1, {3, 131, 0, 258, 0}, {5002, 5004, 0, 5006, 0}},
    {"audio_ulaw", "127.0.0.1", "", 0, {0, 129, 0, 0, 0}, {}},
    {"audio_alaw", "127.0.0.1", "", 0, {0, 130, 0, 0, 0}, {}},
    {"audio_amr", "127.0.0.1", "", 0, {0, 131, 0, 0, 0}, {}},
    {"audio_g726_40", "127.0.0.1", "", 0, {0, 132, 0, 0, 0}, {}},
    {"audio_g726_32", "127.0.0.1", "", 0, {0, 133, 0, 0, 0}, {}},
    {"audio_g726_24", "127.0.0.1", "", 0, {0, 134, 0, 0, 0}, {}},
    {"audio_g726_16", "127.0.0.1", "", 0, {0, 135, 0, 0, 0}, {}},
    {"audio_aac_8000", "127.0.0.1", "", 0, {0, 1008, 0, 0, 0}, {}},
    {"audio_aac_16000", "127.0.0.1", "", 0, {0, 1016, 0, 0, 0}, {}},
    {"audio_aac_48000", "127.0.0.1", "", 0, {0, 1048, 0, 0, 0}, {}},
};

inline void PrintTo(const Case &c, std::ostream *pOs)
{
    *pOs << c.pcName;
}

// Codec number 10xx in a case stands for AAC at xx kHz (its own parameter file).
inline int real_codec(int iCodec)
{
    return iCodec > 1000 ? 136 : iCodec;
}

inline std::string config_of(int iCodec)
{
    return "enc" + std::to_string(iCodec) + ".conf";
}

// Parameter files of every case: H.264 320x240, JPEG 640x480, AAC configs (AAC-LC mono at
// 8 and 16 kHz, stereo at 48 kHz), detectors at 320x240 with an OD crop.
inline void add_encoders(FakeEncoders &enc)
{
    enc.add(config_of(3), FakeEncoders::h264(320, 240, kSps, kPps, 3000));
    enc.add(config_of(1), FakeEncoders::size(640, 480, 3000));
    enc.add(config_of(2), FakeEncoders::size(640, 480, 3000));
    for (int iCodec = 129; iCodec <= 135; ++iCodec) {
        enc.add(config_of(iCodec), FakeEncoders::size(0, 0, 8000));
    }
    enc.add(config_of(1008), FakeEncoders::aac({0x15, 0x88}, 8000));
    enc.add(config_of(1016), FakeEncoders::aac({0x14, 0x08}, 16000));
    enc.add(config_of(1048), FakeEncoders::aac({0x11, 0x90}, 48000));
    enc.add(config_of(257), FakeEncoders::size(320, 240));
    ServerEncoderPara stOd = FakeEncoders::size(320, 240);
    stOd.ulCropLeft = 8;
    stOd.ulCropTop = 4;
    stOd.ulCropWidth = 304;
    stOd.ulCropHeight = 232;
    enc.add(config_of(258), stOd);
    enc.add(config_of(259), FakeEncoders::size(160, 120));
}

// The configuration keys the builder reads.
inline conf_hash_tbl *make_conf(const std::string &sExtra = "")
{
    char caPath[] = "/tmp/sdp_conf_XXXXXX";
    const int iFd = mkstemp(caPath);
    EXPECT_GE(iFd, 0);
    const std::string sText = "SESSION_NAME=QuarelLive\nUSER_NAME=camera\nEMAIL_ADDR=admin@example.com\n"
                              "PHONE_NUMBER=+81-3-0000-0000\nTTL=16\n" +
                              sExtra;
    EXPECT_EQ(write(iFd, sText.data(), sText.size()), static_cast<ssize_t>(sText.size()));
    close(iFd);
    conf_hash_tbl *pst = jt_pvCommonCreateHash(caPath, 30);
    unlink(caPath);
    return pst;
}

inline ServerSdpSession session_of(const Case &c)
{
    ServerSdpSession st{};
    st.lSessionId = 1700000000;
    st.lVersion = 123456;
    st.ucMulticast = c.ucMulticast;
    std::snprintf(st.caLocalAddr, sizeof(st.caLocalAddr), "%s", c.pcLocal);
    std::snprintf(st.caMcAddr, sizeof(st.caMcAddr), "%s", c.pcGroup);
    return st;
}

inline void streams_of(const Case &c, ServerSdpStream *pst)
{
    for (int i = 0; i < 5; ++i) {
        pst[i] = ServerSdpStream{};
        pst[i].iCodec = c.aiCodec[i] > 0 ? real_codec(c.aiCodec[i]) : 0;
        pst[i].usPort = c.ausPort[i];
        pst[i].iEncoderId = -1;
        std::snprintf(pst[i].caConfig, sizeof(pst[i].caConfig), "%s", config_of(c.aiCodec[i]).c_str());
    }
}

inline std::string fixture_path(const char *pcName)
{
    return std::string(QC_SOURCE_DIR) + "/server/tests/fixtures/sdp/" + pcName + ".sdp";
}

inline std::string read_file(const std::string &sPath)
{
    std::ifstream in(sPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds the case's SDP with a fresh fake encoder access; "" on failure.
inline std::string build(const Case &c)
{
    FakeEncoders enc;
    add_encoders(enc);
    conf_hash_tbl *pstConf = make_conf();
    ServerSdpSession stSession = session_of(c);
    ServerSdpStream astStreams[5];
    streams_of(c, astStreams);
    char caBuf[JT_SERVER_SDP_MAX];
    const int iLen = jt_iServerSdpCreate(&stSession, astStreams, caBuf, sizeof(caBuf), pstConf,
                                         c.ucMulticast != 0 ? 0 : -1);
    jt_vCommonDestroyHash(pstConf);
    return iLen < 0 ? std::string() : std::string(caBuf, static_cast<size_t>(iLen));
}

}  // namespace golden
