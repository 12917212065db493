// The detector sections over the real codec interface's analytics families (fake analytics
// back end): each section carries its detector's geometry, the OD crop with raw sizes 0, and
// releasing the session's ids closes every detector again.
#include <string>

#include "jt_server_enc_id.h"
#include "jt_server_sdp.h"
#include "sdp_golden.h"
#include "vuza_fixture.h"

namespace {

// Builds an SDP with just the three detector sections and compares its lines with the geometry the
// codec interface reports for the same parameter files. Creating the SDP opens the detectors and
// leaves their ids in the stream array. The test records these ids under the name "CONN", and the
// release by that name closes them. The fake back end's instance count confirms both steps.
class SdpVuza : public VuzaTest {
protected:
    SdpVuza() : VuzaTest("fake") {}
    void SetUp() override
    {
        VuzaTest::SetUp();
        jt_vServerEncoderIDInit();
    }
    void TearDown() override
    {
        // Runs before the base teardown and closes detectors that a failed assertion left recorded
        // under this name.
        jt_iServerEncoderIdRelease("CONN", true, nullptr);
        VuzaTest::TearDown();
    }
};

TEST_F(SdpVuza, DetectorSectionsCarryTheirGeometry)
{
    const std::string sFd = fd_file("fd.par");
    const std::string sOd = od_file("od.par");
    const std::string sTa = ta_file("ta.par");
    ServerSdpStream ast[5];
    golden::streams_of(golden::kCases[0], ast);
    ast[0].iCodec = 0;   // detectors only: the builder does not need the video section
    ast[1].iCodec = 0;
    // Entries 2, 3 and 4 are FD, OD and TA, which appear below as payload types 98, 99 and 100.
    std::snprintf(ast[2].caConfig, sizeof(ast[2].caConfig), "%s", sFd.c_str());
    std::snprintf(ast[3].caConfig, sizeof(ast[3].caConfig), "%s", sOd.c_str());
    std::snprintf(ast[4].caConfig, sizeof(ast[4].caConfig), "%s", sTa.c_str());
    ServerSdpSession stSession = golden::session_of(golden::kCases[0]);
    conf_hash_tbl *pstConf = golden::make_conf();
    ASSERT_NE(pstConf, nullptr);
    char caBuf[JT_SERVER_SDP_MAX];
    const int iLen = jt_iServerSdpCreate(&stSession, ast, caBuf, sizeof(caBuf), pstConf, -1);
    // Freed before the length is asserted, so a failure there does not leak the table.
    jt_vCommonDestroyHash(pstConf);
    ASSERT_GT(iLen, 0);
    const std::string sSdp(caBuf, static_cast<size_t>(iLen));

    vuza_codec_para stFd{}, stTa{};
    od_codec_para stOd{};
    ASSERT_EQ(jt_enc_fd_get_codec_para(sFd.c_str(), &stFd), 0);
    ASSERT_EQ(jt_enc_od_get_codec_para(sOd.c_str(), &stOd), 0);
    ASSERT_EQ(jt_enc_ta_get_codec_para(sTa.c_str(), &stTa), 0);
    // The closing CR LF makes the whole end of the line count: an expected height of 24 would not
    // match 240.
    const std::string sFdLine = "a=fmtp:98 width=" + std::to_string(stFd.ulWidth) + "; height=" + std::to_string(stFd.ulHeight) + "\r\n";
    const std::string sOdLine = "a=fmtp:99 width=" + std::to_string(stOd.ulWidth) + "; height=" + std::to_string(stOd.ulHeight) +
                                "; raw_width=0; raw_height=0; crop_left=" + std::to_string(stOd.ulCropLeft) +
                                "; crop_top=" + std::to_string(stOd.ulCropTop) + "; crop_width=" + std::to_string(stOd.ulCropWidth) +
                                "; crop_height=" + std::to_string(stOd.ulCropHeight) + "\r\n";
    const std::string sTaLine = "a=fmtp:100 width=" + std::to_string(stTa.ulWidth) + "; height=" + std::to_string(stTa.ulHeight) + "\r\n";
    // If both sides reported a width of 0 the line comparison would still pass; this rules that
    // out for FD.
    EXPECT_GT(stFd.ulWidth, 0u);
    EXPECT_NE(sSdp.find(sFdLine), std::string::npos) << sSdp;
    EXPECT_NE(sSdp.find(sOdLine), std::string::npos) << sSdp;
    EXPECT_NE(sSdp.find(sTaLine), std::string::npos) << sSdp;

    for (int i = 2; i < 5; ++i) {
        ASSERT_GE(ast[i].iEncoderId, 0) << i;
        EXPECT_EQ(ast[i].iTimestamp, 0) << i;
        // The release below finds detectors by this name, so an id that is not recorded here would
        // stay open.
        ASSERT_EQ(jt_iServerEncoderIdSet("CONN", ast[i].iEncoderId, ast[i].iCodec, 0, 0), 0);
    }
    EXPECT_EQ(tq7vuza_fake_open_instances(), 3);
    EXPECT_EQ(jt_iServerEncoderIdRelease("CONN", true, nullptr), 3);
    EXPECT_EQ(tq7vuza_fake_open_instances(), 0);
}

}  // namespace
