// Encoder families over the fake codec back end: every library failure reported with its exact
// line and -1 with opens and closes balanced, the shared H.264 encoder (one open, an I picture
// for a joining session, SPS/PPS refreshed from the stream), the sequence-header scan over
// libx264's real header bytes, codec checks at get and open.
#include <future>
#include <thread>

#include "enc_fixture.h"
#include "eng_h264.h"
#include "jt_venc_seq.h"

namespace {

class EncFake : public EncTest {
protected:
    EncFake() : EncTest("fake") {}
};

// A nonzero code handed to the fake back end as the result of a failing call. It comes back in the
// error text as 0x0000005A because fail_line() prints it with eight hex digits, so a match also
// proves that the library's own code reached the log.
constexpr int kErr = 0x5A;

// Builds the error line a failed library call must leave on stderr, closing newline included.
// Callers look for it with find(), so other lines may stand before or after it, but the function
// name, the call name and the code must match to the letter.
std::string fail_line(const char* pcFunc, const char* pcCall)
{
    char ac[256];
    snprintf(ac, sizeof(ac), "ERR:#libcodecif:[%s]:%s() is failed : 0x%08X\n", pcFunc, pcCall, kErr);
    return ac;
}

// Asks the session database for the resource id that belongs to a parameter file's path. Tests
// need it to call the tq7_cl_* functions directly on the instance behind a session. A failed
// lookup is only recorded by EXPECT, and the caller then goes on with 0 unless the database wrote
// something else.
uint32_t rid_of(const std::string& sFile)
{
    uint32_t ulRid = 0;
    EXPECT_EQ(jt_session_db_search_rid_from_pname(&ulRid, sFile.c_str()), 0);
    return ulRid;
}

}  // namespace

TEST_F(EncFake, EveryLibraryFailureIsReportedAndUndone)
{
    const std::string sH264 = h264_file("h.par", 64, 48, 30, "h264PrmControl=1\n");
    const std::string sJpeg = m_tree.write("j.par", "codec=mjpeg\nthreadNum=1\nwidth=64\nheight=48\nframeRate=30\noption=0\n"
                                                    "qScale=50\ntrackingRate=0\ntrackingUnderLimit=0\ndriNum=0\nbufferFrameNum=2\n"
                                                    "changeQTable=0\nchangeQScale=40\nyQTable=00\ncQTable=00\n"
                                                    "targetBitrate=1000\nuserDataId=0\nuserDataSize=0\n");
    const std::string sAac = aac_file("a.par", 16000), sAmr = amr_file("m.par"), sG711 = g711_file("u.par", 0),
                      sG726 = g726_file("g.par", 32000);
    // From here to ulN the variables are output space shared by the lambdas below, which capture
    // them by reference. Their contents are not checked in this test; only the return value, the
    // log text and the instance count matter.
    H264Para stH;
    jpeg_codec_para stJ{};
    uint8_t aucCfg[TQ7_CL_AAC_CONFIG_MAX];
    // The second member points at aucCfg, so that buffer has to outlive the AAC opens made through
    // stA.
    aac_codec_para stA{0, aucCfg, 0, 0};
    uint32_t ulBw = 0, ulTs = 0;
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulN = 0;

    // Each case: the call that fails, the function named in the line, and the steps that reach
    // it (returning the result of the step that must fail).
    struct Case {
        const char* pcCall;
        const char* pcFunc;
        std::function<int()> fn;
    };
    // Returns the new sid, or the -1 of a failed open. It therefore serves both as a whole case,
    // where the open itself must fail, and as the first step of longer ones.
    auto open_h264 = [&] { return jt_enc_h264_open(sH264.c_str(), &stH.st); };
    // Opens a session, runs fnThen on it and closes it again. Despite the name it does not start
    // the encoder; fnThen does that where needed. The close comes after fnThen whatever it
    // returned, so that the instance count can be back at zero when the loop checks it.
    auto h264_started = [&](auto fnThen) {
        const int iSid = open_h264();
        EXPECT_GE(iSid, 0);
        const int iRet = fnThen(iSid);
        jt_enc_h264_close(iSid);
        return iRet;
    };
    // One library call can stand in several rows with different functions:
    // tq7_cl_venc_set_user_data is reached from both the H.264 and the JPEG open, and
    // tq7_cl_aenc_start from both the AAC and the shared audio start. The function name in the
    // expected line tells them apart.
    const Case aCases[] = {
        {"tq7_cl_venc_open_h264", "jt_enc_h264_open", open_h264},
        {"tq7_cl_venc_set_user_data", "jt_enc_h264_open", open_h264},
        {"tq7_cl_venc_change_h264_param", "jt_enc_h264_open", open_h264},
        {"tq7_cl_venc_get_seq_header", "jt_enc_h264_open", open_h264},
        {"tq7_cl_venc_set_h264_roi", "jt_enc_h264_open", open_h264},
        {"tq7_cl_venc_start", "jt_venc_start_h264", [&] { return h264_started([](int s) { return jt_enc_h264_start(s); }); }},
        {"tq7_cl_venc_insert_ipicture", "jt_venc_start_h264",
         [&] {
             return h264_started([&](int s) {
                 EXPECT_EQ(jt_enc_h264_start(s), 0);
                 const int s2 = open_h264();
                 const int iRet = jt_enc_h264_start(s2);
                 jt_enc_h264_close(s2);
                 return iRet;
             });
         }},
        {"tq7_cl_venc_get_stream_data", "jt_venc_get_frame",
         [&] {
             // The start has to succeed first so that the fetch is the failing step. No release
             // follows, as a failed get gives the session no frame to hand back.
             return h264_started([&](int s) {
                 EXPECT_EQ(jt_enc_h264_start(s), 0);
                 return jt_enc_h264_get_frame(s, &pData, &ulLen, &ulTs);
             });
         }},
        {"tq7_cl_venc_open_jpeg", "enc_jpeg_open", [&] { return jt_enc_jpeg_open(sJpeg.c_str(), &stJ); }},
        {"tq7_cl_venc_change_jpeg_qp", "enc_jpeg_open", [&] { return jt_enc_jpeg_open(sJpeg.c_str(), &stJ); }},
        {"tq7_cl_venc_set_user_data", "enc_jpeg_open", [&] { return jt_enc_jpeg_open(sJpeg.c_str(), &stJ); }},
        {"tq7_cl_aenc_open_aac", "jt_enc_aac_open", [&] { return jt_enc_aac_open(sAac.c_str(), &stA, &ulTs); }},
        {"tq7_cl_aenc_start", "jt_enc_aac_start",
         [&] {
             // AAC reports under its own function names, while AMR, G.711 and G.726 report under
             // jt_aenc_*. This is why start and copy_frame are tested once here and again further
             // down.
             const int s = jt_enc_aac_open(sAac.c_str(), &stA, &ulTs);
             const int iRet = jt_enc_aac_start(s);
             jt_enc_aac_close(s);
             return iRet;
         }},
        {"tq7_cl_aenc_copy_frame", "jt_enc_aac_get_frame",
         [&] {
             const int s = jt_enc_aac_open(sAac.c_str(), &stA, &ulTs);
             EXPECT_EQ(jt_enc_aac_start(s), 0);
             const int iRet = jt_enc_aac_get_frame(s, &pData, &ulLen, &ulTs, &ulN);
             jt_enc_aac_close(s);
             return iRet;
         }},
        {"tq7_cl_aenc_open_amr", "jt_aenc_open", [&] { return jt_enc_amr_open(sAmr.c_str(), &ulBw, &ulTs); }},
        {"tq7_cl_aenc_open_g711", "jt_aenc_open", [&] { return jt_enc_ulaw_open(sG711.c_str(), &ulBw, &ulTs); }},
        {"tq7_cl_aenc_open_g726", "jt_aenc_open", [&] { return jt_enc_g726_32_open(sG726.c_str(), &ulBw, &ulTs); }},
        {"tq7_cl_aenc_start", "jt_aenc_start",
         [&] {
             // The u-law names stand for the shared jt_aenc_start() here, and the G.726 names for
             // jt_aenc_get_frame() in the next case.
             const int s = jt_enc_ulaw_open(sG711.c_str(), &ulBw, &ulTs);
             const int iRet = jt_enc_ulaw_start(s);
             jt_enc_ulaw_close(s);
             return iRet;
         }},
        {"tq7_cl_aenc_copy_frame", "jt_aenc_get_frame",
         [&] {
             const int s = jt_enc_g726_32_open(sG726.c_str(), &ulBw, &ulTs);
             EXPECT_EQ(jt_enc_g726_32_start(s), 0);
             const int iRet = jt_enc_g726_32_get_frame(s, &pData, &ulLen, &ulTs, &ulN);
             jt_enc_g726_32_close(s);
             return iRet;
         }},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pcCall) + " in " + c.pcFunc);
        tq7codec_fake_reset();
        // The failure hits the first call of that name and is then used up;
        // CloseFailuresAreReported relies on this when it closes the same instance a second time
        // and expects 0.
        tq7codec_fake_fail(c.pcCall, 1, kErr);
        // GoogleTest allows one stderr capture at a time, so it must be ended before the next
        // round begins. Nothing between here and GetCapturedStderr() may leave the loop, which is
        // why the lambdas use EXPECT and not ASSERT.
        testing::internal::CaptureStderr();
        const int iRet = c.fn();
        const std::string sErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(iRet, -1);
        EXPECT_NE(sErr.find(fail_line(c.pcFunc, c.pcCall)), std::string::npos) << sErr;
        // Zero proves the undo path. When tq7_cl_venc_set_h264_roi fails, for example, the
        // instance was already opened and jt_enc_h264_open() must have closed it itself, since the
        // caller got -1 and has no sid to close.
        EXPECT_EQ(tq7codec_fake_open_instances(), 0);
    }
}

TEST_F(EncFake, CloseFailuresAreReported)
{
    const std::string sH264 = h264_file("h.par", 64, 48, 30);
    const std::string sG711 = g711_file("u.par", 0);
    H264Para stH;
    const int iSid = jt_enc_h264_open(sH264.c_str(), &stH.st);
    ASSERT_GE(iSid, 0);
    // Taken while the session is still open, because the id is needed after the close to reach the
    // instance directly.
    const uint32_t ulRid = rid_of(sH264);
    tq7codec_fake_fail("tq7_cl_venc_close", 1, kErr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_h264_close(iSid), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(fail_line("jt_venc_close", "tq7_cl_venc_close")), std::string::npos);
    EXPECT_EQ(tq7_cl_venc_close(ulRid), 0);  // the instance the failed close left behind

    uint32_t ulBw = 0, ulTs = 0;
    const int iAud = jt_enc_ulaw_open(sG711.c_str(), &ulBw, &ulTs);
    ASSERT_GE(iAud, 0);
    const uint32_t ulARid = rid_of(sG711);
    tq7codec_fake_fail("tq7_cl_aenc_close", 1, kErr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_ulaw_close(iAud), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(fail_line("jt_aenc_close", "tq7_cl_aenc_close")), std::string::npos);
    EXPECT_EQ(tq7_cl_aenc_close(ulARid), 0);
    // Compare GetThroughWrongFamilyIsRefusedBeforeFetching: a sid that is not in use closes with
    // 0, but a live sid of another codec family is refused with -1.
    EXPECT_EQ(jt_enc_h264_close(12345), 0) << "an unknown sid closes successfully";
}

TEST_F(EncFake, StartAndEndFailures)
{
    // The fixture has the library running at this point. It is ended first so that each case can
    // begin from the uninitialised state.
    ASSERT_EQ(jt_enc_exit(), 0);
    const struct {
        const char* pcCall;
        // Selects the function under test. With true, jt_cif_init() itself must fail; with false,
        // an undisturbed jt_cif_init() runs first and jt_cif_exit() must fail. The failure is
        // armed after that preparation, so it cannot disturb it.
        bool bInit;
    } aCases[] = {{"tq7_cl_library_init", true}, {"tq7_cl_sys_open_device", true}, {"tq7_cl_sys_close_device", false}, {"tq7_cl_library_exit", false}};
    for (const auto& c : aCases) {
        SCOPED_TRACE(c.pcCall);
        if (!c.bInit) {
            ASSERT_EQ(jt_cif_init(), 0);
        }
        tq7codec_fake_fail(c.pcCall, 1, kErr);
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.bInit ? jt_cif_init() : jt_cif_exit(), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(fail_line(c.bInit ? "jt_cif_init" : "jt_cif_exit", c.pcCall)),
                  std::string::npos);
        // Leave the library ended for the next case, whatever step failed.
        tq7_cl_sys_close_device();
        // The results of these cleanup calls are ignored on purpose: depending on the failed step,
        // the device or the library may never have been opened or may already be closed.
        tq7_cl_library_exit();
        jt_session_db_exit();
    }
    ASSERT_EQ(jt_enc_init(), 0);  // for the fixture's end
}

TEST_F(EncFake, JoiningSessionSharesOneEncoderAndStartsWithIdr)
{
    const std::string sFile = h264_file("h.par", 64, 48, 30);
    H264Para stA, stB;
    const int iA = jt_enc_h264_open(sFile.c_str(), &stA.st);
    // The second open of the same file yields a session of its own but no second library open. B's
    // parameters, SPS length included, must equal those A received.
    const int iB = jt_enc_h264_open(sFile.c_str(), &stB.st);
    ASSERT_GE(iA, 0);
    ASSERT_GE(iB, 0);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_open_h264"), 1u);
    EXPECT_EQ(stB.st.ulSpsLen, stA.st.ulSpsLen);
    EXPECT_EQ(stB.st.usWidth, 64);
    ASSERT_EQ(jt_enc_h264_start(iA), 0);
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0;
    venc_frame_info stInfo{};
    for (int i = 0; i < 2; ++i) {  // A alone: the first picture, then a P picture
        ASSERT_EQ(jt_enc_h264_get_frame_and_info(iA, &pData, &ulLen, &ulTs, &stInfo), 0);
        ASSERT_EQ(jt_enc_h264_rel_frame(iA), 0);
    }
    // NAL type 1 is a slice of a non-IDR picture. This shows that the opening IDR is over, so an
    // IDR in the next frame can only be the result of B joining.
    EXPECT_EQ(stInfo.aucNalType[0], 1);
    ASSERT_EQ(jt_enc_h264_start(iB), 0);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_insert_ipicture"), 1u);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_start"), 1u);

    // Both take the next frame: one fetch, the same picture, an IDR with SPS and PPS.
    venc_frame_info stInfoB{};
    uint8_t* pDataB = nullptr;
    uint32_t ulLenB = 0, ulTsB = 0;
    ASSERT_EQ(jt_enc_h264_get_frame_and_info(iA, &pData, &ulLen, &ulTs, &stInfo), 0);
    ASSERT_EQ(jt_enc_h264_get_frame_and_info(iB, &pDataB, &ulLenB, &ulTsB, &stInfoB), 0);
    // Two fetches served A alone and one served both sessions, so 2 + 1 = 3. B's get must return
    // the picture A already fetched, which the equal pointers and timestamps confirm.
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_get_stream_data"), 3u);
    EXPECT_EQ(pData, pDataB);
    EXPECT_EQ(ulTs, ulTsB);
    // In H.264, type 7 is an SPS, 8 a PPS and 5 an IDR slice. A decoder starting with this access
    // unit needs them in this order.
    EXPECT_EQ(stInfo.aucNalType[0], 7);
    EXPECT_EQ(stInfo.aucNalType[1], 8);
    EXPECT_EQ(stInfo.aucNalType[2], 5);
    // A's release waits for B's.
    auto fut = std::async(std::launch::async, [iA] { return jt_enc_h264_rel_frame(iA); });
    // The timeout is the wanted result: A's release is still blocked because B holds the same
    // picture. It runs on a second thread since on this one it would wait for a release of B that
    // could never be reached.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(jt_enc_h264_rel_frame(iB), 0);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
    EXPECT_EQ(jt_enc_h264_close(iB), 0);
    EXPECT_EQ(jt_enc_h264_close(iA), 0);
    // B's close leaves the encoder to A; the last session to close is the one that closes the
    // library instance.
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_close"), 1u);
}

TEST_F(EncFake, NewParameterSetsInTheStreamReplaceTheStoredOnes)
{
    const std::string sFile = h264_file("h.par", 64, 48, 30);
    H264Para st;
    const int iSid = jt_enc_h264_open(sFile.c_str(), &st.st);
    ASSERT_GE(iSid, 0);
    // Copied before the change as the reference for "old". The open returned the sets the encoder
    // had at that time.
    const std::vector<uint8_t> vOldSps(st.aucSps, st.aucSps + st.st.ulSpsLen);
    ASSERT_EQ(jt_enc_h264_start(iSid), 0);
    TQ7_CL_VENC_H264_CHANGE_PARAM stChange{};
    stChange.usFrameRate = 15;
    // The rate is changed directly in the library, past the jt_enc layer. The stored SPS is then
    // out of date until the next fetched frame brings the new one, and that refresh is what is
    // tested.
    ASSERT_EQ(tq7_cl_venc_change_h264_param(rid_of(sFile), &stChange), 0);
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0;
    ASSERT_EQ(jt_enc_h264_get_frame(iSid, &pData, &ulLen, &ulTs), 0);
    ASSERT_EQ(jt_enc_h264_rel_frame(iSid), 0);
    H264Para stNow;
    ASSERT_EQ(jt_enc_h264_get_codec_para(sFile.c_str(), &stNow.st), 0);
    const std::vector<uint8_t> vNewSps(stNow.aucSps, stNow.aucSps + stNow.st.ulSpsLen);
    EXPECT_NE(vNewSps, vOldSps);
    // The + 4 skips the start code 00 00 00 01, so the SPS must be the first unit of the frame.
    // The comparison covers as many bytes as the stored SPS has.
    EXPECT_EQ(vNewSps, std::vector<uint8_t>(pData + 4, pData + 4 + vNewSps.size())) << "the stream's SPS";
    EXPECT_EQ(stNow.st.ulTimestamp, ulTs) << "the newest frame's timestamp";
    EXPECT_EQ(jt_enc_h264_close(iSid), 0);
}

TEST_F(EncFake, GetThroughWrongFamilyIsRefusedBeforeFetching)
{
    const std::string sJpeg = jpeg_file("j.par", 64, 48, 50);
    jpeg_codec_para stJ{};
    const int iSid = jt_enc_jpeg_open(sJpeg.c_str(), &stJ);
    ASSERT_GE(iSid, 0);
    ASSERT_EQ(jt_enc_jpeg_start(iSid), 0);
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_h264_get_frame(iSid, &pData, &ulLen, &ulTs), -1);
    // The whole captured text is compared, so the refusal must log this one line and nothing else.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR:#libcodecif:[jt_venc_get_frame]:sid another codec\n");
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_venc_get_stream_data"), 0u);
    // The same sid still delivers through its own family, so the refused get did not disturb the
    // session.
    EXPECT_EQ(jt_enc_jpeg_get_frame(iSid, &pData, &ulLen, &ulTs), 0);
    EXPECT_EQ(jt_enc_jpeg_rel_frame(iSid), 0);
    EXPECT_EQ(jt_enc_h264_close(iSid), -1) << "another family's close";
    EXPECT_EQ(jt_enc_jpeg_close(iSid), 0);
}

TEST_F(EncFake, AudioUrlMustMatchTheFilesLawAndRate)
{
    const std::string sAlaw = g711_file("alaw.par", 1), sG726 = g726_file("g32.par", 32000), sAmr = amr_file("amr.par");
    uint32_t ulBw = 0, ulTs = 0;
    // One capture spans three refused opens, each wrong in its own way: an A-law file under the
    // u-law name, a 32000 bit/s file under the 40 kbit/s name, and an AMR file under a G.726 name.
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_ulaw_open(sAlaw.c_str(), &ulBw, &ulTs), -1);
    EXPECT_EQ(jt_enc_g726_40_open(sG726.c_str(), &ulBw, &ulTs), -1);
    EXPECT_EQ(jt_enc_g726_32_open(sAmr.c_str(), &ulBw, &ulTs), -1);
    const std::string sErr = testing::internal::GetCapturedStderr();
    EXPECT_NE(sErr.find("ERR:#libcodecif:[jt_aenc_open]:parameter error (bitType)\n"), std::string::npos);
    EXPECT_NE(sErr.find("ERR:#libcodecif:[jt_aenc_open]:parameter error (bitrate)\n"), std::string::npos);
    EXPECT_NE(sErr.find("ERR:#libcodecif:[jt_aenc_open]:parameter error (invalid codec)\n"), std::string::npos);
    // Counts cannot be negative, so a sum of 0 means neither library open was called: the file is
    // checked against the name before the library is touched.
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_aenc_open_g711") + tq7codec_fake_calls("tq7_cl_aenc_open_g726"), 0u);

    const int iA = jt_enc_alaw_open(sAlaw.c_str(), &ulBw, &ulTs);
    ASSERT_GE(iA, 0);
    // G.711 carries 8000 samples per second at 8 bits each, which makes 64000 bit/s.
    EXPECT_EQ(ulBw, 64000u);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_ulaw_open(sAlaw.c_str(), &ulBw, &ulTs), -1) << "also on the running resource";
    // The text is dropped, but the call is still needed to end the capture.
    testing::internal::GetCapturedStderr();
    const int iA2 = jt_enc_alaw_open(sAlaw.c_str(), &ulBw, &ulTs);
    EXPECT_GE(iA2, 0);
    EXPECT_EQ(tq7codec_fake_calls("tq7_cl_aenc_open_g711"), 1u);
    ASSERT_EQ(jt_enc_alaw_start(iA), 0);
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulN = 0;  // 0 asks for one frame
    ASSERT_EQ(jt_enc_alaw_get_frame(iA, &pData, &ulLen, &ulTs, &ulN), 0);
    EXPECT_EQ(ulN, 1u);
    // 80 bytes are 10 ms of G.711: 8000 samples per second, one byte each.
    EXPECT_EQ(ulLen, 80u);
    EXPECT_EQ(jt_enc_alaw_rel_frame(iA), 0);
    uint32_t ulTsNow = 0;
    ASSERT_EQ(jt_enc_alaw_get_codec_para(sAlaw.c_str(), &ulBw, &ulTsNow), 0);
    EXPECT_EQ(ulTsNow, ulTs) << "a later session learns the newest timestamp";
    EXPECT_EQ(jt_enc_alaw_close(iA2), 0);
    EXPECT_EQ(jt_enc_alaw_close(iA), 0);
}

TEST(SequenceHeader, ScanFindsSetsInRealHeaders)
{
    tq7::H264Settings stSet;
    stSet.iWidth = 320;
    stSet.iHeight = 240;
    tq7::H264Eng* p = tq7::h264_eng_open(stSet);
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> vLong;
    ASSERT_EQ(tq7::h264_eng_header(p, &vLong), 0);
    tq7::h264_eng_close(p);
    // The same header with 3-byte start codes.
    std::vector<uint8_t> vShort;
    size_t ulSpsEnd = 0;
    for (size_t i = 0; i < vLong.size(); ++i) {
        // At each 4-byte start code the first zero is dropped and the rest copied, so 00 00 00 01
        // becomes 00 00 01. A start code beyond offset 0 marks the end of the SPS, recorded in
        // ulSpsEnd. The test i + 3 < size keeps the look-ahead inside the header.
        if (i + 3 < vLong.size() && vLong[i] == 0 && vLong[i + 1] == 0 && vLong[i + 2] == 0 && vLong[i + 3] == 1) {
            if (i > 0) {
                ulSpsEnd = i;
            }
            continue;
        }
        vShort.push_back(vLong[i]);
    }
    // Guards the ranges below: with 4 or less there would be no second start code, or an SPS
    // without bytes, and begin() + 4 could lie past the range's end.
    ASSERT_GT(ulSpsEnd, 4u);
    const std::vector<uint8_t> vSps(vLong.begin() + 4, vLong.begin() + static_cast<long>(ulSpsEnd));
    const std::vector<uint8_t> vPps(vLong.begin() + static_cast<long>(ulSpsEnd) + 4, vLong.end());
    std::vector<uint8_t> vPadded = vLong;
    vPadded.insert(vPadded.end(), {0, 0, 0});  // trailing zeros are not part of the PPS

    struct Case {
        const char* pcName;
        std::vector<uint8_t> vHdr;
        // Kept apart from vHdr because the size may disagree with the data. With 5000 the scan
        // must stop at the record's end; with ulSpsEnd the PPS start code lies just outside it.
        // The vPps case fails at the SPS because those bytes were cut after their start code.
        uint32_t ulSize;
        int iRet;
        const char* pcErr;
    } const aCases[] = {
        {"4-byte start codes", vLong, static_cast<uint32_t>(vLong.size()), 0, ""},
        {"3-byte start codes", vShort, static_cast<uint32_t>(vShort.size()), 0, ""},
        {"trailing zeros", vPadded, static_cast<uint32_t>(vPadded.size()), 0, ""},
        {"size beyond the record", vLong, 5000, 0, ""},
        {"PPS cut off by the size", vLong, static_cast<uint32_t>(ulSpsEnd), -1, "pps not found"},
        {"no SPS", vPps, static_cast<uint32_t>(vPps.size()), -1, "sps not found"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        // Zeroed so that the space behind a short header holds zeros. In the 5000 case these fall
        // within the scan and must not be counted as part of the PPS.
        uint8_t aucHdr[TQ7_CL_H264_SEQ_HEADER_MAX] = {};
        memcpy(aucHdr, c.vHdr.data(), std::min(c.vHdr.size(), sizeof(aucHdr)));
        uint8_t aucSps[JT_ENC_SPSPPS_MAX], aucPps[JT_ENC_SPSPPS_MAX];
        uint32_t ulSps = 0, ulPps = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(jt_enc_h264_parse_pps_sps(aucHdr, c.ulSize, aucSps, &ulSps, aucPps, &ulPps), c.iRet);
        const std::string sErr = testing::internal::GetCapturedStderr();
        if (c.iRet == 0) {
            EXPECT_EQ(std::vector<uint8_t>(aucSps, aucSps + ulSps), vSps);
            EXPECT_EQ(std::vector<uint8_t>(aucPps, aucPps + ulPps), vPps);
        } else {
            // A failure logs two lines in fixed order: first which set is missing, then the
            // general header error.
            EXPECT_EQ(sErr, std::string("ERR:#libcodecif:[jt_enc_h264_parse_pps_sps]:") + c.pcErr +
                                "\nERR:#libcodecif:[jt_enc_h264_parse_pps_sps]:sequence header error\n");
        }
    }
}

// The zoom state takes the parameter file's frame rate: a move at speed 2 across the whole
// picture width takes one second of pictures, so the x word in the frame information reaches
// the target after as many frames as the file's rate.
TEST_F(EncFake, ZoomMoveTakesOneSecondOfPicturesAtTheFilesRate)
{
    for (int iFps : {30, 15}) {
        SCOPED_TRACE(iFps);
        const std::string sFile = h264_file("z" + std::to_string(iFps) + ".par", 64, 48, iFps);
        H264Para stH;
        const int iSid = jt_enc_h264_open(sFile.c_str(), &stH.st);
        ASSERT_GE(iSid, 0);
        ASSERT_EQ(jt_enc_h264_start(iSid), 0);
        // Read first so that the move can pass the present y and ratio back unchanged and shift x
        // alone.
        jt_ezoom_result stPos{};
        ASSERT_EQ(jt_post_ezoom_get_position(iSid, &stPos), 0);
        // Positions count 4096 units per pixel, so the 64-pixel width is 262144. At 30 pictures
        // per second that is about 8738 units per picture, at 15 about 17476.
        const uint32_t ulTarget = 64u * 4096u;
        const jt_ezoom_move stMove{ulTarget, stPos.ulY, stPos.ulRatio, 2, 1, 1};
        ASSERT_EQ(jt_post_ezoom_set_move(iSid, &stMove, nullptr), 0);
        int iFrames = 0;
        venc_frame_info stInfo{};
        // The limit of 100 keeps a zoom that never arrives from looping forever; the count then
        // fails the check below. The expected counts are 31 and 16.
        while (iFrames < 100 && stInfo.aulExtra[4] != ulTarget) {
            uint8_t* pData = nullptr;
            uint32_t ulLen = 0, ulTs = 0;
            ASSERT_EQ(jt_enc_h264_get_frame_and_info(iSid, &pData, &ulLen, &ulTs, &stInfo), 0);
            ASSERT_EQ(jt_enc_h264_rel_frame(iSid), 0);
            ++iFrames;
        }
        // Each fetch steps the zoom for the next picture: the frame after the last step shows it.
        EXPECT_EQ(iFrames, iFps + 1);
        EXPECT_EQ(jt_enc_h264_close(iSid), 0);
    }
}

TEST(MjpegHeaderWalk, ScanDataStartsAfterTheSosSegment)
{
    const std::vector<uint8_t> vSoi = {0xFF, 0xD8};
    // A segment takes 2 marker bytes plus its length field, which counts itself but not the
    // marker: 2 + 4 = 6 bytes here, and 2 + 8 = 10 for the SOS below.
    const std::vector<uint8_t> vDqt = {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x10};
    const std::vector<uint8_t> vSos = {0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 63, 0};
    const std::vector<uint8_t> vScan = {0x12, 0x34, 0xFF, 0xD9};
    auto cat = [](std::initializer_list<std::vector<uint8_t>> l) {
        std::vector<uint8_t> v;
        for (const auto& x : l) {
            v.insert(v.end(), x.begin(), x.end());
        }
        return v;
    };
    struct Case {
        const char* pcName;
        std::vector<uint8_t> v;
        // Offset of the first byte after the SOS segment, or -1. The first case gives 2 + 6 + 10 =
        // 18; the restart marker is a bare 2 bytes, so 2 + 2 + 10 = 14. An offset equal to the
        // data size, as in the third case, still counts as found.
        int iOffset;
    } const aCases[] = {
        {"SOI, DQT, SOS, scan", cat({vSoi, vDqt, vSos, vScan}), 18},
        {"a restart marker before the SOS has no length", cat({vSoi, {0xFF, 0xD3}, vSos, vScan}), 14},
        {"SOS ending at the data's end", cat({vSoi, vSos}), 12},
        {"no SOS", cat({vSoi, vDqt, {0xFF, 0xD9}}), -1},
        {"SOS segment cut short", cat({vSoi, {0xFF, 0xDA, 0x00, 0x08, 1}}), -1},
        {"a byte that is no marker", cat({vSoi, {0x00, 0x01}, vSos}), -1},
        {"length field cut off", {0xFF, 0xD8, 0xFF, 0xDB, 0x00}, -1},
        {"empty", {}, -1},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(c.pcName);
        // For the empty vector data() may be null, so the walk has to check the size before it
        // reads.
        EXPECT_EQ(jt_enc_mjpeg_remove_sos(c.v.data(), static_cast<uint32_t>(c.v.size())), c.iOffset);
    }
}

// MJPEG names keep their own codec: a file open as X-JPEG is not opened again as MJPEG, and a
// picture without an SOS segment (the fake back end's) fails the get with the walk's line.
TEST_F(EncFake, MjpegRefusesAnotherCodecAndAPictureWithoutSos)
{
    const std::string sX = jpeg_file("x.par", 64, 48, 50);
    jpeg_codec_para stJ{};
    const int iX = jt_enc_xjpeg_open(sX.c_str(), &stJ);
    ASSERT_GE(iX, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_mjpeg_open(sX.c_str(), &stJ), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR:#libcodecif:[enc_jpeg_get_codec_para]:already started another codec\n");
    // The refused open must leave the X-JPEG session intact, so its close still succeeds.
    EXPECT_EQ(jt_enc_xjpeg_close(iX), 0);

    const std::string sM = jpeg_file("m.par", 64, 48, 50, "mjpeg");
    const int iM = jt_enc_mjpeg_open(sM.c_str(), &stJ);
    ASSERT_GE(iM, 0);
    EXPECT_EQ(jt_enc_mjpeg_get_codec_para(sM.c_str(), &stJ), 0);
    EXPECT_EQ(stJ.usWidth, 64);
    ASSERT_EQ(jt_enc_mjpeg_start(iM), 0);
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0;
    uint8_t aucHdr[8] = {};
    testing::internal::CaptureStderr();
    // The library fetch itself works here; the get fails afterwards, when the header walk finds no
    // SOS and returns -1.
    EXPECT_EQ(jt_enc_mjpeg_get_frame(iM, &pData, &ulLen, &ulTs, aucHdr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR:#libcodecif:[jt_venc_get_frame]:jt_enc_mjpeg_remove_sos ret=-1\n");
    // No release is called after the failed get, and the close must succeed all the same.
    EXPECT_EQ(jt_enc_mjpeg_close(iM), 0);
}
