// The audio decoder layer on the codec stand-in's fake back end: opens by parameter file (twice,
// another codec, the G.711 law from the file), the close of an unknown sid, and the line of each
// failing library call.
#include <gtest/gtest.h>

#include "client_process.h"
#include "jt_enc.h"
#include "tq7_codecif_adec.h"
#include "tq7_param.h"
#include "tq7codec_fake.h"

namespace {

class Adec : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("TQ7_BACKEND", "fake", 1);
        jt_para_set_program_dir((tree.bin_dir() + "/").c_str());
        tq7codec_fake_reset();
        ASSERT_EQ(jt_dec_init(), 0);
    }
    void TearDown() override
    {
        jt_dec_exit();
        jt_para_set_program_dir("");
    }
    client_test::ClientTree tree;
};

TEST_F(Adec, OpensByParameterFile)
{
    const int iSid = jt_dec_ulaw_open("ulawd.par");
    ASSERT_GE(iSid, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_dec_ulaw_open("ulawd.par"), -1);
    EXPECT_EQ(jt_dec_amr_open("g726_32d.par"), -1);
    EXPECT_EQ(jt_dec_g726_32_open("nofile.par"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR:#libcodecif:[jt_adec_open]:already opened\n"
              "ERR:#libcodecif:[jt_adec_open]:parameter error (invalid codec)\n"
              "ERR:#libcodecif:[jt_adec_open]:parameter error (open parameter)\n");
    // Both laws open decoder type 10: an A-law open of a u-law file succeeds.
    const int iAlaw = jt_dec_alaw_open("alawd.par");
    EXPECT_GE(iAlaw, 0);
    EXPECT_EQ(jt_dec_alaw_close(iAlaw), 0);
    const int iCross = jt_dec_alaw_open("g726_16d.par");
    EXPECT_EQ(iCross, -1);
    const uint8_t auc[160] = {};
    EXPECT_EQ(jt_dec_ulaw_decode(iSid, auc, sizeof(auc), 0, sizeof(auc)), 0);
    EXPECT_EQ(jt_dec_ulaw_close(iSid), 0);
    EXPECT_EQ(jt_adec_close(iSid), 0);      // unknown by now: 0, nothing changes
    EXPECT_EQ(jt_adec_close(12345), 0);
    EXPECT_EQ(jt_adec_decode(iSid, auc, sizeof(auc), 0), -1);
    EXPECT_EQ(tq7codec_fake_open_instances(), 0);
    // AAC: the stream's rate and channels replace the file's.
    const int iAac = jt_dec_aac_open("aacd.par", 16, 1);
    EXPECT_GE(iAac, 0);
    EXPECT_EQ(jt_dec_aac_close(iAac), 0);
}

TEST_F(Adec, EachLibraryFailureGivesItsLine)
{
    const struct {
        const char *pcCall;
        const char *pcLine;
    } kCases[] = {
        {"tq7_cl_adec_open_g711", "ERR:#libcodecif:[jt_adec_open]:tq7_cl_adec_open_g711() is failed : 0x00000016\n"},
        {"tq7_cl_adec_start", "ERR:#libcodecif:[jt_adec_open]:tq7_cl_adec_start() is failed : 0x00000016\n"},
        {"tq7_cl_adec_get_buffer", "ERR:#libcodecif:[jt_adec_decode]:tq7_cl_adec_get_buffer() is failed : 0x00000016\n"},
        {"tq7_cl_adec_put_stream_data",
         "ERR:#libcodecif:[jt_adec_decode]:tq7_cl_adec_put_stream_data() is failed : 0x00000016\n"},
        {"tq7_cl_adec_close", "ERR:#libcodecif:[jt_adec_close]:tq7_cl_adec_close() is failed : 0x00000016\n"},
    };
    const uint8_t auc[160] = {};
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.pcCall);
        tq7codec_fake_fail(c.pcCall, 1, 22);
        testing::internal::CaptureStderr();
        const int iSid = jt_dec_ulaw_open("ulawd.par");
        int iDecode = 0, iClose = 0;
        if (iSid >= 0) {
            iDecode = jt_dec_ulaw_decode(iSid, auc, sizeof(auc), 0, sizeof(auc));
            iClose = jt_dec_ulaw_close(iSid);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.pcLine);
        const std::string strCall = c.pcCall;
        EXPECT_EQ(iSid < 0, strCall == "tq7_cl_adec_open_g711" || strCall == "tq7_cl_adec_start");
        EXPECT_EQ(iDecode, strCall.find("buffer") != std::string::npos || strCall.find("stream") != std::string::npos ? -1 : 0);
        EXPECT_EQ(iClose, strCall == "tq7_cl_adec_close" ? -1 : 0);
        // A failed start closes the decoder again; a refused close leaves nothing registered.
        EXPECT_LE(tq7codec_fake_open_instances(), strCall == "tq7_cl_adec_close" ? 1 : 0);
        tq7codec_fake_reset();
        jt_dec_exit();
        ASSERT_EQ(jt_dec_init(), 0);
    }
}

}  // namespace
