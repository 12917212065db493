// Fixture of the encoder-family tests: a temporary camera tree for the parameter files and the
// codec library started with the chosen back end for each test.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "jt_enc.h"
#include "jt_session_db.h"
#include "param_test_tree.h"
#include "tq7codec_fake.h"

// Starts and stops the encoder library around each test and writes the parameter files it reads.
// The constructor keeps the back end's name, SetUp exports it and then starts the library, and
// TearDown checks for opens left behind before it shuts the library down. The file builders write
// a complete key set into the test's own tree and return the plain file name.
class EncTest : public ::testing::Test {
protected:
    explicit EncTest(const char* pcBackend) : m_pcBackend(pcBackend) {}
    void SetUp() override
    {
        // Has to come before jt_enc_init so that the choice is in place when the library starts.
        // The 1 replaces a value left by an earlier test.
        setenv("TQ7_BACKEND", m_pcBackend, 1);
        tq7codec_fake_reset();
        ASSERT_EQ(jt_enc_init(), 0);
    }
    void TearDown() override
    {
        // Counted before the exit and the reset, so it shows what the test itself left open.
        EXPECT_EQ(tq7codec_fake_open_instances(), 0) << "every library open closed again";
        EXPECT_EQ(jt_enc_exit(), 0);
        tq7codec_fake_reset();
    }
    // sExtra takes the place of the closing h264PrmControl=0 line and is not added to it, so a
    // test that needs both must pass both.
    std::string h264_file(const std::string& sName, int iW, int iH, int iFps, const std::string& sExtra = "")
    {
        return m_tree.write(sName, "codec=h264\nthreadNum=1\nwidth=" + std::to_string(iW) + "\nheight=" + std::to_string(iH) +
                                       "\ntargetBitrate=800000\nframeRate=" + std::to_string(iFps) +
                                       "\nprofileAndLevel=0x4d28\nrefreshRate=0\noption=0\nbufferFrameNum=3\ninitialQp=28\n"
                                       "minQp=10\nmaxQp=51\nintraDeltaQp=0\nmbAdjustedQp=0\nroiControl=0\nroiX1=0\nroiY1=0\n"
                                       "roiWidth1=0\nroiHeight1=0\nroiDeltaQp1=0\nroiX2=0\nroiY2=0\nroiWidth2=0\nroiHeight2=0\n"
                                       "roiDeltaQp2=0\nuserDataId=1\nuserDataSize=2\nuserData=abcd\nspsPpsHeader=1\n" +
                                       (sExtra.empty() ? std::string("h264PrmControl=0\n") : sExtra));
    }
    // sCodec can be mjpeg or xjpeg, as both read the same keys. userDataSize=0 makes a userData
    // line unnecessary.
    std::string jpeg_file(const std::string& sName, int iW, int iH, int iQ, const std::string& sCodec = "xjpeg")
    {
        return m_tree.write(sName, "codec=" + sCodec + "\nthreadNum=1\nwidth=" + std::to_string(iW) + "\nheight=" + std::to_string(iH) +
                                       "\nframeRate=30\noption=0\nqScale=" + std::to_string(iQ) +
                                       "\ntrackingRate=1\ntrackingUnderLimit=0\ndriNum=2\nbufferFrameNum=2\nchangeQTable=0\n"
                                       "changeQScale=0\nyQTable=00\ncQTable=00\ntargetBitrate=3000000\nuserDataId=0\nuserDataSize=0\n");
    }
    std::string g711_file(const std::string& sName, int iBitType)
    {
        return m_tree.write(sName, "codec=g711\nbitType=" + std::to_string(iBitType) +
                                       "\noutputFormat=0\ndcCutFilter=0\nbufferFrameNum=2\nbandwidth=64000\n");
    }
    std::string g726_file(const std::string& sName, int iBitrate)
    {
        return m_tree.write(sName, "codec=g726\nbitrate=" + std::to_string(iBitrate) +
                                       "\noutputFormat=0\ndcCutFilter=0\nbufferFrameNum=2\nbandwidth=" + std::to_string(iBitrate) + "\n");
    }
    std::string amr_file(const std::string& sName)
    {
        return m_tree.write(sName, "codec=amr\nbitrate=12200\noutputFormat=0\ndcCutFilter=0\ncomfortNoise=0\nbufferFrameNum=2\nbandwidth=12200\n");
    }
    std::string aac_file(const std::string& sName, int iRate)
    {
        return m_tree.write(sName, "codec=aac\nsamplingRate=" + std::to_string(iRate) +
                                       "\noutputChNum=1\nbitrate=32\noutputFormat=0\ndcCutFilter=0\nbufferFrameNum=2\n"
                                       "inputChNum=1\ntns=0\nstereoPreprocessing=0\nbandWidthMode=0\nbandwidth=32000\n");
    }

    // As a member it outlives TearDown, so the files are still there while the library shuts down.
    ParamTree m_tree;

private:
    const char* m_pcBackend;
};

// One H.264 parameter record with its two caller buffers.
struct H264Para {
    uint8_t aucSps[JT_ENC_SPSPPS_MAX] = {};
    uint8_t aucPps[JT_ENC_SPSPPS_MAX] = {};
    h264_codec_para st{};
    H264Para()
    {
        // The pointers lead into this same object. A copy would still point to the buffers of the
        // original, so pass it by reference.
        st.pucSps = aucSps;
        st.pucPps = aucPps;
    }
};
