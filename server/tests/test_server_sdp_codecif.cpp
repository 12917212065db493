// The SDP builder and the id tables over the real codec interface and the codec stand-in's real
// back end at a small picture size: the SDP carries the encoder's own picture size, parameter
// sets and AAC configuration; a second multicast viewer opens nothing; releasing a session's
// ids closes every library instance; the e-zoom words come from a real picture's information.
#include <cstring>
#include <string>

#include "enc_fixture.h"
#include "jt_server_enc_id.h"
#include "jt_server_meta.h"
#include "jt_server_sdp.h"
#include "sdp.h"
#include "sdp_golden.h"

namespace {

// Runs the SDP builder, the encoder id tables and the e-zoom extension against encoders opened
// from parameter files. In the SDP tests, streams() fills the records, build() opens encoders and
// returns the text, and the test then registers each new id under a connection name. That
// registration is what later lets a release by connection name find and close the encoders, so it
// has to follow each build that opened something. The e-zoom test opens, starts and closes its
// encoder directly, without the tables.
class SdpCodecif : public EncTest {
protected:
    SdpCodecif() : EncTest("real") {}
    void SetUp() override
    {
        EncTest::SetUp();
        jt_vServerEncoderIDInit();
        m_pstConf = golden::make_conf();
        ASSERT_NE(m_pstConf, nullptr);
    }
    // A test that stops at a failed ASSERT can leave ids registered, so both connections are
    // released here. This must come before the base TearDown, which checks for instances still
    // open.
    void TearDown() override
    {
        jt_iServerEncoderIdRelease("CONN1", true, nullptr);
        jt_iServerEncoderIdRelease("CONN2", true, nullptr);
        jt_vCommonDestroyHash(m_pstConf);
        EncTest::TearDown();
    }

    // Session id, version and addresses are constants, so two builds of the same streams can be
    // compared as whole strings. psSdp is written only when the length is positive; after a
    // failure it keeps its old content.
    int build(ServerSdpStream *pst, uint8_t ucMulticast, int iPortKnown, std::string *psSdp)
    {
        ServerSdpSession st{};
        st.lSessionId = 1;
        st.lVersion = 2;
        st.ucMulticast = ucMulticast;
        std::snprintf(st.caLocalAddr, sizeof(st.caLocalAddr), "127.0.0.1");
        std::snprintf(st.caMcAddr, sizeof(st.caMcAddr), "239.1.2.3");
        char caBuf[JT_SERVER_SDP_MAX];
        const int iLen = jt_iServerSdpCreate(&st, pst, caBuf, sizeof(caBuf), m_pstConf, iPortKnown);
        if (iLen > 0) {
            psSdp->assign(caBuf, static_cast<size_t>(iLen));
        }
        return iLen;
    }

    // Clears all five slots, then puts video in slot 0 and audio in slot 1. The id is set to -1 by
    // hand because value initialisation would leave 0, which is a valid encoder id.
    static void streams(ServerSdpStream *pst, const std::string &sVideo, const std::string &sAudio)
    {
        for (int i = 0; i < 5; ++i) {
            pst[i] = ServerSdpStream{};
            pst[i].iEncoderId = -1;
        }
        pst[0].iCodec = JT_CODEC_H264;
        std::snprintf(pst[0].caConfig, sizeof(pst[0].caConfig), "%s", sVideo.c_str());
        pst[1].iCodec = JT_CODEC_AAC;
        std::snprintf(pst[1].caConfig, sizeof(pst[1].caConfig), "%s", sAudio.c_str());
    }

    conf_hash_tbl *m_pstConf = nullptr;
};

TEST_F(SdpCodecif, SdpCarriesTheEncodersOwnParameters)
{
    const std::string sVideo = h264_file("v.par", 160, 120, 30);
    const std::string sAudio = aac_file("a.par", 48000);
    ServerSdpStream ast[5];
    std::string sSdp;
    streams(ast, sVideo, sAudio);
    ASSERT_GT(build(ast, 0, -1, &sSdp), 0);
    ASSERT_GE(ast[0].iEncoderId, 0);
    ASSERT_GE(ast[1].iEncoderId, 0);
    // The builder opens encoders but leaves them to the caller. Once they are registered under
    // CONN1, TearDown can close them; the port is 0 because unicast shares none.
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN1", ast[0].iEncoderId, JT_CODEC_H264, 0, ast[0].iTimestamp), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN1", ast[1].iEncoderId, JT_CODEC_AAC, 0, ast[1].iTimestamp), 0);
    // Payload types 96 and 97 belong to the first and second stream, and 160-120 has to come from
    // the parameter file written above.
    EXPECT_NE(sSdp.find("a=framesize:96 160-120\r\n"), std::string::npos) << sSdp;
    EXPECT_NE(sSdp.find("a=rtpmap:97 mpeg4-generic/48000/1\r\n"), std::string::npos) << sSdp;
    EXPECT_NE(sSdp.find("profile-level-id=41;"), std::string::npos) << sSdp;

    // The parameter sets in the SDP describe the encoder's picture.
    sdp_analyze *pst = sdp_analyze_create("rtsp://cam/unicast/x", static_cast<int>(sSdp.size()), sSdp.c_str());
    ASSERT_NE(pst, nullptr);
    sdp_media *pm = sdp_get_media(pst, nullptr);
    ASSERT_NE(pm, nullptr);
    // pvCodec is untyped, so the kind has to be checked before the cast to the video structure
    // below.
    ASSERT_EQ(pm->iCodecKind, SDP_CODEC_VIDEO);
    const sdp_video_fmtp *pv = static_cast<const sdp_video_fmtp *>(pm->pvCodec);
    // pv belongs to the parse result, so it is read before sdp_analyze_destroy.
    EXPECT_EQ(pv->usWidth, 160);
    EXPECT_EQ(pv->usHeight, 120);
    sdp_analyze_destroy(pst);
}

TEST_F(SdpCodecif, SecondMulticastViewerSharesTheRunningEncoders)
{
    const std::string sVideo = h264_file("v.par", 160, 120, 30);
    const std::string sAudio = aac_file("a.par", 16000);
    ServerSdpStream ast1[5], ast2[5];
    std::string sFirst, sSecond;
    streams(ast1, sVideo, sAudio);
    ASSERT_GT(build(ast1, 1, 0, &sFirst), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN1", ast1[0].iEncoderId, JT_CODEC_H264, 5002, ast1[0].iTimestamp), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN1", ast1[1].iEncoderId, JT_CODEC_AAC, 5004, ast1[1].iTimestamp), 0);
    streams(ast2, sVideo, sAudio);
    ASSERT_GT(build(ast2, 1, 1, &sSecond), 0);
    // The second build reports no ids, so CONN2 cannot be registered by encoder id. It is attached
    // further down through the multicast ports 5002 and 5004 that CONN1 registered.
    EXPECT_EQ(ast2[0].iEncoderId, -1);
    EXPECT_EQ(ast2[1].iEncoderId, -1);
    EXPECT_EQ(sSecond, sFirst);
    // The count covers both builds: one open for each codec shows that the second viewer started
    // nothing in the library.
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_open_h264"), 1u);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_aenc_open_aac"), 1u);
    ASSERT_EQ(jt_iServerEncoderIdSetMulticast(5002, "CONN2", JT_CODEC_H264, ast2[0].iTimestamp), 0);
    ASSERT_EQ(jt_iServerEncoderIdSetMulticast(5004, "CONN2", JT_CODEC_AAC, ast2[1].iTimestamp), 0);
    // The second viewer leaves first: its entries go, nothing closes.
    EXPECT_EQ(jt_iServerEncoderIdRelease("CONN2", false, nullptr), 2);
    EXPECT_EQ(tq7codec_fake_open_instances(), 2);
    // The last viewer closes both instances (the fixture checks none is left open).
    EXPECT_EQ(jt_iServerEncoderIdRelease("CONN1", true, nullptr), 2);
    EXPECT_EQ(tq7codec_fake_open_instances(), 0);
}

TEST_F(SdpCodecif, EzoomWordsFromARealPicture)
{
    const std::string sVideo = h264_file("v.par", 160, 120, 30);
    H264Para stPara;
    const int iSid = jt_enc_h264_open(sVideo.c_str(), &stPara.st);
    ASSERT_GE(iSid, 0);
    // The encoder has to be started before a picture can be fetched from it.
    ASSERT_EQ(jt_enc_h264_start(iSid), 0);
    uint8_t *pucData = nullptr;
    uint32_t ulLen = 0, ulTs = 0;
    venc_frame_info stInfo{};
    ASSERT_EQ(jt_enc_h264_get_frame_and_info(iSid, &pucData, &ulLen, &ulTs, &stInfo), 0);
    EzoomExtension stExt{};
    jt_vServerEzoomExtensionSet(&stInfo, &stExt);
    // The picture is given back before the encoder is closed.
    EXPECT_EQ(jt_enc_h264_rel_frame(iSid), 0);
    EXPECT_EQ(jt_enc_h264_close(iSid), 0);
    const uint8_t *pucWire = reinterpret_cast<const uint8_t *>(stExt.stExt.pulData);
    // Builds each word from its bytes, lowest first, so the check does not depend on the host's
    // byte order: bytes 00 10 00 00 give 4096. The top byte is made unsigned before the shift,
    // since a value of 128 or more shifted by 24 would not fit a signed int.
    auto word = [&](int i) {
        return pucWire[4 * i] | (pucWire[4 * i + 1] << 8) | (pucWire[4 * i + 2] << 16) |
               (static_cast<uint32_t>(pucWire[4 * i + 3]) << 24);
    };
    // The expected values come from the same picture's information, so the check is about which
    // source field lands in which word, whatever numbers the encoder reports.
    EXPECT_EQ(word(0), stInfo.aulExtra[4]);
    EXPECT_EQ(word(1), stInfo.aulExtra[5]);
    EXPECT_EQ(word(2), stInfo.aulInfo[4]);
    // The ratio is a fixed-point number in which 4096 means 1.0, so 6144 would mean 1.5.
    EXPECT_GE(word(2), 4096u) << "a ratio of at least 1.0";
    EXPECT_EQ(word(5), stInfo.aulExtra[2]);
    EXPECT_EQ(word(6), stInfo.aulExtra[3]);
    EXPECT_GT(word(5), 0u) << "source width";
    EXPECT_EQ(word(7), stInfo.aulExtra[6]);
}

}  // namespace
