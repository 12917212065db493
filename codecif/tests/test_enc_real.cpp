// Encoder families over the real codec back end: a joining H.264 session's first picture is an
// IDR picture a decoder accepts, access units keep at most five described NAL units, JPEG
// pictures carry the tables of the Q they report, audio carries the tone, and every stream is
// paced in real time in its own clock.
#include <chrono>
#include <future>

#include "avcheck.h"
#include "enc_fixture.h"

namespace {

class EncReal : public EncTest {
protected:
    EncReal() : EncTest("real") {}
};

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void expect_nal_words(const uint8_t* pData, uint32_t ulLen, const venc_frame_info& stInfo)
{
    const auto vUnits = avcheck::units(pData, ulLen);
    ASSERT_LE(vUnits.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        if (i < vUnits.size()) {
            EXPECT_EQ(stInfo.aucNalType[i], vUnits[i].iType);
            EXPECT_EQ(stInfo.aulNalOffset[i], vUnits[i].ulStart);
            EXPECT_EQ(vUnits[i].iCodeLen, 4);
        } else {
            EXPECT_EQ(stInfo.aucNalType[i], 0);
        }
    }
}

}  // namespace

TEST_F(EncReal, JoiningSessionGetsDecodableIdrAndStreamIsPaced)
{
    const std::string sFile = h264_file("h.par", 320, 240, 30);
    H264Para stA, stB;
    const int iA = jt_enc_h264_open(sFile.c_str(), &stA.st);
    const int iB = jt_enc_h264_open(sFile.c_str(), &stB.st);
    ASSERT_GE(iA, 0);
    ASSERT_GE(iB, 0);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_open_h264"), 1u);
    ASSERT_EQ(jt_enc_h264_start(iA), 0);
    avcheck::Decoder dec(AV_CODEC_ID_H264);
    ASSERT_TRUE(dec.ok());
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0, ulFirstTs = 0, ulLastTs = 0;
    venc_frame_info stInfo{};
    const auto t0 = Clock::now();
    constexpr int kFrames = 10;
    int iExact = 0;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(jt_enc_h264_get_frame_and_info(iA, &pData, &ulLen, &ulTs, &stInfo), 0);
        expect_nal_words(pData, ulLen, stInfo);
        EXPECT_EQ(dec.feed(pData, ulLen), 1);
        if (i == 0) {
            ulFirstTs = ulTs;
            EXPECT_TRUE(dec.last_key());
        } else {
            // 30 pictures per second on the 90 kHz clock; a loaded machine may drop a tick.
            EXPECT_EQ((ulTs - ulLastTs) % 3000u, 0u);
            EXPECT_GE(ulTs - ulLastTs, 3000u);
            iExact += ulTs - ulLastTs == 3000u;
            EXPECT_FALSE(dec.last_key());
        }
        ulLastTs = ulTs;
        EXPECT_EQ(stInfo.aulInfo[4], 4096u) << "zoom ratio 1.0";
        EXPECT_EQ(stInfo.aulExtra[2], 1280u);
        ASSERT_EQ(jt_enc_h264_rel_frame(iA), 0);
    }
    const double dElapsed = seconds_since(t0);
    EXPECT_GT(dElapsed, (kFrames - 2) / 30.0) << "paced by the clock, not as fast as possible";
    EXPECT_LT(dElapsed, 2.0);
#ifdef QC_EMULATOR
    // Under the emulator each picture's decode takes a good part of an interval, and a busy
    // machine adds its own delays: most steps may span two.
    EXPECT_GE(iExact, 1);
#else
    EXPECT_GE(iExact, kFrames / 2);
#endif
    (void)ulFirstTs;

    // The second session joins: one I picture request, and the next access unit is an IDR
    // picture with SPS and PPS that the decoder takes as a key frame.
    ASSERT_EQ(jt_enc_h264_start(iB), 0);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_insert_ipicture"), 1u);
    auto futB = std::async(std::launch::async, [iB] {
        uint8_t* p = nullptr;
        uint32_t l = 0, t = 0;
        const int iGet = jt_enc_h264_get_frame(iB, &p, &l, &t);
        return std::make_pair(iGet, jt_enc_h264_rel_frame(iB));
    });
    ASSERT_EQ(jt_enc_h264_get_frame_and_info(iA, &pData, &ulLen, &ulTs, &stInfo), 0);
    expect_nal_words(pData, ulLen, stInfo);
    EXPECT_EQ(stInfo.aucNalType[0], 7);
    EXPECT_EQ(stInfo.aucNalType[1], 8);
    EXPECT_EQ(dec.feed(pData, ulLen), 1);
    EXPECT_TRUE(dec.last_key());
    EXPECT_EQ((ulTs - ulLastTs) % 3000u, 0u);
    const std::vector<uint8_t> vStreamSps(pData + stInfo.aulNalOffset[0] + 4, pData + stInfo.aulNalOffset[1]);
    ASSERT_EQ(jt_enc_h264_rel_frame(iA), 0);
    ASSERT_EQ(futB.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(futB.get(), std::make_pair(0, 0));
    H264Para stNow;
    ASSERT_EQ(jt_enc_h264_get_codec_para(sFile.c_str(), &stNow.st), 0);
    EXPECT_EQ(std::vector<uint8_t>(stNow.aucSps, stNow.aucSps + stNow.st.ulSpsLen), vStreamSps);
    EXPECT_EQ(jt_enc_h264_close(iA), 0);
    EXPECT_EQ(jt_enc_h264_close(iB), 0);
}

TEST_F(EncReal, JpegCarriesTheTablesOfItsQ)
{
    for (int iQ : {20, 50, 85}) {
        SCOPED_TRACE(iQ);
        const std::string sFile = jpeg_file("j" + std::to_string(iQ) + ".par", 160, 120, iQ);
        jpeg_codec_para stJ{};
        const int iSid = jt_enc_jpeg_open(sFile.c_str(), &stJ);
        ASSERT_GE(iSid, 0);
        EXPECT_EQ(stJ.usWidth, 160);
        ASSERT_EQ(jt_enc_jpeg_start(iSid), 0);
        uint8_t* pData = nullptr;
        uint32_t ulLen = 0, ulTs = 0;
        venc_frame_info stInfo{};
        ASSERT_EQ(jt_enc_jpeg_get_frame_and_info(iSid, &pData, &ulLen, &ulTs, &stInfo), 0);
        EXPECT_EQ(stInfo.aulInfo[1] & 0xFF, static_cast<uint32_t>(iQ));
        ASSERT_GT(ulLen, 4u);
        EXPECT_EQ(pData[ulLen - 2], 0xFF);
        EXPECT_EQ(pData[ulLen - 1], 0xD9);
        // RFC 2435 MakeTables, first luma and first chroma entries (16 and 17 scaled for Q).
        const int iScale = iQ < 50 ? 5000 / iQ : 200 - 2 * iQ;
        std::vector<uint8_t> vDqt;
        for (uint32_t i = 2; i + 4 < ulLen; ) {
            const uint32_t ulSeg = static_cast<uint32_t>(pData[i + 2]) << 8 | pData[i + 3];
            if (pData[i + 1] == 0xDB) {
                vDqt.insert(vDqt.end(), pData + i + 4, pData + i + 2 + ulSeg);
            }
            if (pData[i + 1] == 0xDA) {
                break;
            }
            i += 2 + ulSeg;
        }
        ASSERT_EQ(vDqt.size(), 130u);
        EXPECT_EQ(vDqt[1], std::max(1, (16 * iScale + 50) / 100));
        EXPECT_EQ(vDqt[66], std::max(1, (17 * iScale + 50) / 100));
        avcheck::Decoder dec(AV_CODEC_ID_MJPEG);
        EXPECT_EQ(dec.feed(pData, ulLen), 1);
        ASSERT_EQ(jt_enc_jpeg_rel_frame(iSid), 0);
        EXPECT_EQ(jt_enc_jpeg_close(iSid), 0);
    }
}

TEST_F(EncReal, G711CarriesTheTonePacedInItsOwnClock)
{
    const std::string sFile = g711_file("u.par", 0);
    uint32_t ulBw = 0, ulTs0 = 0;
    const int iSid = jt_enc_ulaw_open(sFile.c_str(), &ulBw, &ulTs0);
    ASSERT_GE(iSid, 0);
    ASSERT_EQ(jt_enc_ulaw_start(iSid), 0);
    avcheck::Decoder dec(AV_CODEC_ID_PCM_MULAW, {}, 8000, 1);
    uint32_t ulFirst = 0, ulPrev = 0;
    const auto t0 = Clock::now();
    constexpr int kGets = 16;  // 16 x 5 x 10 ms
    for (int i = 0; i < kGets; ++i) {
        uint8_t* pData = nullptr;
        uint32_t ulLen = 0, ulTs = 0, ulN = 5;
        ASSERT_EQ(jt_enc_ulaw_get_frame(iSid, &pData, &ulLen, &ulTs, &ulN), 0);
        EXPECT_EQ(ulN, 5u);
        ASSERT_EQ(ulLen, 400u);
        if (i == 0) {
            ulFirst = ulTs;
        } else {
            EXPECT_EQ(ulTs - ulPrev, 400u) << "continuous in the 8 kHz clock";
        }
        ulPrev = ulTs;
        dec.feed(pData, ulLen);
        ASSERT_EQ(jt_enc_ulaw_rel_frame(iSid), 0);
    }
    const double dElapsed = seconds_since(t0);
    EXPECT_GT(dElapsed, (kGets - 2) * 0.05) << "paced in real time";
    EXPECT_LT(dElapsed, 3.0);
    EXPECT_EQ(ulPrev - ulFirst, static_cast<uint32_t>((kGets - 1) * 400));
    EXPECT_TRUE(avcheck::has_tone(dec.pcm(), 8000));
    EXPECT_EQ(jt_enc_ulaw_close(iSid), 0);
}

TEST_F(EncReal, AacCarriesTheToneWithItsConfig)
{
    const std::string sFile = aac_file("a.par", 16000);
    uint8_t aucCfg[TQ7_CL_AAC_CONFIG_MAX] = {};
    aac_codec_para stA{0, aucCfg, 0, 0};
    uint32_t ulTs = 0;
    const int iSid = jt_enc_aac_open(sFile.c_str(), &stA, &ulTs);
    ASSERT_GE(iSid, 0);
    ASSERT_GE(stA.ulConfigLen, 2u);
    EXPECT_EQ(aucCfg[0] >> 3, 2) << "AAC-LC";
    EXPECT_EQ(((aucCfg[0] & 7) << 1) | (aucCfg[1] >> 7), 8) << "16 kHz";
    ASSERT_EQ(jt_enc_aac_start(iSid), 0);
    avcheck::Decoder dec(AV_CODEC_ID_AAC, std::vector<uint8_t>(aucCfg, aucCfg + stA.ulConfigLen));
    ASSERT_TRUE(dec.ok());
    uint32_t ulPrev = 0;
    for (int i = 0; i < 16; ++i) {  // about one second
        uint8_t* pData = nullptr;
        uint32_t ulLen = 0, ulN = 1;
        ASSERT_EQ(jt_enc_aac_get_frame(iSid, &pData, &ulLen, &ulTs, &ulN), 0);
        ASSERT_GT(ulLen, 0u);
        if (i > 1) {
            EXPECT_EQ((ulTs - ulPrev) % 1024u, 0u) << "access units of 1024 samples in the 16 kHz clock";
            EXPECT_GE(ulTs - ulPrev, 1024u);
        }
        ulPrev = ulTs;
        EXPECT_GE(dec.feed(pData, ulLen), 0);
        ASSERT_EQ(jt_enc_aac_rel_frame(iSid), 0);
    }
    std::vector<double> vPcm(dec.pcm().begin() + std::min<size_t>(dec.pcm().size(), 3200), dec.pcm().end());
    EXPECT_TRUE(avcheck::has_tone(vPcm, 16000));
    EXPECT_EQ(jt_enc_aac_close(iSid), 0);
}

// The MJPEG names hand out the scan data after the SOS segment with the picture's 8 header
// bytes: restart markers in the file make type 64, Q is the picture's, the size the file's.
TEST_F(EncReal, MjpegGivesScanDataAndItsHeaderBytes)
{
    const std::string sFile = jpeg_file("m.par", 160, 120, 70, "mjpeg");
    jpeg_codec_para stJ{};
    const int iSid = jt_enc_mjpeg_open(sFile.c_str(), &stJ);
    ASSERT_GE(iSid, 0);
    ASSERT_EQ(jt_enc_mjpeg_start(iSid), 0);
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0;
    uint8_t aucHdr[8] = {};
    venc_frame_info stInfo{};
    ASSERT_EQ(jt_enc_mjpeg_get_frame_and_info(iSid, &pData, &ulLen, &ulTs, aucHdr, &stInfo), 0);
    ASSERT_GT(ulLen, 2u);
    // A three-component SOS segment is 14 bytes, marker included, and ends where the scan starts.
    EXPECT_EQ(pData[-14], 0xFF);
    EXPECT_EQ(pData[-13], 0xDA);
    EXPECT_EQ(pData[-11], 12);
    EXPECT_EQ(pData[ulLen - 2], 0xFF);
    EXPECT_EQ(pData[ulLen - 1], 0xD9);
    uint16_t ausWords[3];
    memcpy(ausWords, aucHdr + 2, sizeof(ausWords));
    EXPECT_EQ(aucHdr[0], 64);
    EXPECT_EQ(aucHdr[1], stInfo.aulInfo[1] & 0xFF);
    EXPECT_EQ(aucHdr[1], 70);
    EXPECT_EQ(ausWords[0], 160);
    EXPECT_EQ(ausWords[1], 120);
    EXPECT_EQ(ausWords[2], 2);
    ASSERT_EQ(jt_enc_mjpeg_rel_frame(iSid), 0);
    EXPECT_EQ(jt_enc_mjpeg_close(iSid), 0);
}
