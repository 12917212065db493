// Analytics families over the fake analytics back end: every library failure of every open,
// start, get, release and close reported with its exact line and -1 with the detector closed
// again; one instance per kind; results shared in lock-step and handed back exactly once per
// frame; data files and control keys reaching the library; defaults of the TA set; results
// where the synthetic picture's object is; a misbehaving library's sizes refused.
#include <functional>
#include <future>
#include <thread>

#include "scene.h"
#include "vuza_fixture.h"

namespace {

// Runs the jt_enc fd, od and ta calls against a scriptable library: a test writes parameter and
// data files, arms a failure, area size or result length in the fake, then compares return values
// and captured output lines with exact text. The fake's call counters, open-instance count and
// outstanding-result count show what reached the library beneath the session layer. Those counters
// are shared state, so a test that counts calls from a certain point resets the fake first. The
// small get wrappers gather each kind's out-parameters into one struct, which lets shared helpers
// handle the kinds alike.
class VuzaFake : public VuzaTest {
protected:
    VuzaFake() : VuzaTest("fake") {}
};

// Injected as the library's return code in the failure table; fail_line() prints it as eight hex
// digits, so the expected text ends in 0x0000005A.
constexpr int kErr = 0x5A;

// Builds the complete line including its newline, so a search for it also proves that nothing
// follows the code on that line. snprintf keeps the text within the buffer and terminated.
std::string fail_line(const char* pcFunc, const char* pcCall)
{
    char ac[256];
    snprintf(ac, sizeof(ac), "ERR:#libcodecif:[%s]:%s() is failed : 0x%08X\n", pcFunc, pcCall, kErr);
    return ac;
}

// A resource counts as open when the session database still finds a parameter file name for its
// id. The name itself is dropped; only the result of the lookup matters.
bool rid_open(uint32_t ulRid)
{
    char ac[JT_SESSION_DB_PNAME_MAX + 1];
    return jt_session_db_search_pname_from_rid(ac, ulRid) == 0;
}

// Puts the value together byte by byte, so the payload pointer needs no alignment and the host
// byte order plays no part. Bytes 0x90 0x01 give 400; the cast turns 0xFF 0xFF into -1.
int16_t le16(const uint8_t* p)
{
    return static_cast<int16_t>(p[0] | p[1] << 8);
}

// One get and release of each kind, the outputs that matter kept.
struct FdOut {
    // Set by the get to a result buffer that the caller does not own; the tests read it before
    // they release the frame.
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0, ulTs = 0, aulW[3] = {};
};
// Passes the call's result through unchanged, so a failure case sees the -1 itself. The words land
// in aulW in the order of the out-parameters.
int fd_get(int iSid, FdOut* p)
{
    return jt_enc_fd_get_frame(iSid, &p->pData, &p->ulLen, &p->ulTs, &p->aulW[0], &p->aulW[1], &p->aulW[2]);
}
struct OdOut {
    uint8_t* pData = nullptr;
    // The tests rely on three of these words: index 1 is 1 in a result that is not a mask, index 2
    // tells the kind of result and so how pData must be read, and index 6 is the number of set
    // bits in a mask.
    uint32_t ulLen = 0, ulTs = 0, aulW[7] = {};
    // Grid width and height, checked only for mask results.
    uint16_t ausV[2] = {};
};
int od_get(int iSid, OdOut* p)
{
    return jt_enc_od_get_frame(iSid, &p->pData, &p->ulLen, &p->ulTs, &p->aulW[0], &p->aulW[1], &p->aulW[2], &p->aulW[3],
                               &p->aulW[4], &p->aulW[5], &p->aulW[6], &p->ausV[0], &p->ausV[1]);
}
struct TaOut {
    // This kind has no payload pointer and no separate time stamp: index 0 is the time stamp and
    // index 1 the alarm state.
    uint32_t aulW[4] = {};
};
int ta_get(int iSid, TaOut* p)
{
    return jt_enc_ta_get_frame(iSid, &p->aulW[0], &p->aulW[1], &p->aulW[2], &p->aulW[3]);
}

}  // namespace

TEST_F(VuzaFake, EveryLibraryFailureIsReportedAndUndone)
{
    const std::string sFd = fd_file("fd.par"), sOd = od_file("od.par"), sTa = ta_file("ta.par");
    vuza_codec_para stSize{};
    od_codec_para stOd{};
    auto fd_open = [&] { return jt_enc_fd_open(sFd.c_str(), &stSize); };
    auto od_open = [&] { return jt_enc_od_open(sOd.c_str(), &stOd); };
    auto ta_open = [&] { return jt_enc_ta_open(sTa.c_str(), &stSize); };
    // Open, start and one get of a kind; the step's result is returned, the sid closed.
    auto started = [](std::function<int()> fnOpen, std::function<int(int)> fnStart, std::function<int(int)> fnClose,
                      std::function<int(int)> fnThen) {
        const int iSid = fnOpen();
        // EXPECT rather than ASSERT, because a fatal googletest assertion may only be used in a
        // function returning void and this lambda returns int.
        EXPECT_GE(iSid, 0);
        EXPECT_EQ(fnStart(iSid), 0);
        const int iRet = fnThen(iSid);
        // The result of the close is ignored here; the step under test has already given its
        // value, and the close is only needed so that the instance count can come back to zero.
        fnClose(iSid);
        return iRet;
    };
    // Open and one step on the sid (the step's result returned, the sid closed).
    auto opened = [](std::function<int()> fnOpen, std::function<int(int)> fnStep, std::function<int(int)> fnClose) {
        const int iSid = fnOpen();
        EXPECT_GE(iSid, 0);
        const int iRet = fnStep(iSid);
        fnClose(iSid);
        return iRet;
    };
    FdOut stF;
    OdOut stO;
    TaOut stT;
    auto fd_then = [&](std::function<int(int)> fn) { return started(fd_open, jt_enc_fd_start, jt_enc_fd_close, fn); };
    auto od_then = [&](std::function<int(int)> fn) { return started(od_open, jt_enc_od_start, jt_enc_od_close, fn); };
    auto ta_then = [&](std::function<int(int)> fn) { return started(ta_open, jt_enc_ta_start, jt_enc_ta_close, fn); };
    struct Case {
        const char* pcCall;
        // Which call since the reset is to fail. The OD open calls tq7_val_od_get_ctrl more than
        // once, so that function has a row for call 1 and one for call 2, each reaching a
        // different error path.
        unsigned uNth;
        // The function named in the error line, which is the public call and not the library
        // function that failed.
        const char* pcFunc;
        std::function<int()> fn;
        bool bCodec;  // a call of the codec library
    };
    // The release rows return -2 when the get before them fails, so a broken get cannot pass for
    // the expected -1 of the release. The close rows return the close's own result instead of
    // using opened(), which drops it. The fd stop row starts its session first, while the od and
    // ta stop rows reach the stop from a close right after the open.
    const Case aCases[] = {
        {"tq7_val_fd_open", 1, "jt_enc_fd_open", fd_open, false},
        {"tq7_val_fd_get_area_data_mem", 1, "jt_enc_fd_open", fd_open, false},
        {"tq7_val_fd_set_ctrl", 1, "jt_enc_fd_open", fd_open, false},
        {"tq7_cl_post_get_status", 1, "jt_enc_fd_open", fd_open, true},
        {"tq7_val_od_open_ex", 1, "jt_enc_od_open", od_open, false},
        {"tq7_val_od_get_area_data_mem", 1, "jt_enc_od_open", od_open, false},
        {"tq7_val_od_get_ctrl", 1, "jt_enc_od_open", od_open, false},
        {"tq7_val_od_set_ctrl_ex", 1, "jt_enc_od_open", od_open, false},
        {"tq7_cl_post_get_status", 1, "jt_enc_od_open", od_open, true},
        {"tq7_val_od_get_ctrl", 2, "jt_enc_od_open", od_open, false},
        {"tq7_val_ta_open", 1, "jt_enc_ta_open", ta_open, false},
        {"tq7_val_ta_set_ctrl_ex", 1, "jt_enc_ta_open", ta_open, false},
        {"tq7_cl_post_get_status", 1, "jt_enc_ta_open", ta_open, true},
        {"tq7_val_fd_start", 1, "jt_enc_fd_start", [&] { return opened(fd_open, jt_enc_fd_start, jt_enc_fd_close); }, false},
        {"tq7_val_od_start", 1, "jt_enc_od_start", [&] { return opened(od_open, jt_enc_od_start, jt_enc_od_close); }, false},
        {"tq7_val_ta_start", 1, "jt_enc_ta_start", [&] { return opened(ta_open, jt_enc_ta_start, jt_enc_ta_close); }, false},
        {"tq7_val_fd_get_data", 1, "jt_enc_fd_get_frame", [&] { return fd_then([&](int s) { return fd_get(s, &stF); }); }, false},
        {"tq7_val_od_get_data", 1, "jt_enc_od_get_frame", [&] { return od_then([&](int s) { return od_get(s, &stO); }); }, false},
        {"tq7_val_ta_get_data", 1, "jt_enc_ta_get_frame", [&] { return ta_then([&](int s) { return ta_get(s, &stT); }); }, false},
        {"tq7_val_fd_release_data", 1, "jt_enc_fd_rel_frame",
         [&] { return fd_then([&](int s) { return fd_get(s, &stF) == 0 ? jt_enc_fd_rel_frame(s) : -2; }); }, false},
        {"tq7_val_od_release_data", 1, "jt_enc_od_rel_frame",
         [&] { return od_then([&](int s) { return od_get(s, &stO) == 0 ? jt_enc_od_rel_frame(s) : -2; }); }, false},
        {"tq7_val_ta_release_data", 1, "jt_enc_ta_rel_frame",
         [&] { return ta_then([&](int s) { return ta_get(s, &stT) == 0 ? jt_enc_ta_rel_frame(s) : -2; }); }, false},
        {"tq7_val_fd_stop", 1, "jt_enc_fd_close", [&] { const int s = fd_open(); jt_enc_fd_start(s); return jt_enc_fd_close(s); }, false},
        {"tq7_val_fd_close", 1, "jt_enc_fd_close", [&] { return jt_enc_fd_close(fd_open()); }, false},
        {"tq7_val_od_stop", 1, "jt_enc_od_close", [&] { return jt_enc_od_close(od_open()); }, false},
        {"tq7_val_od_close", 1, "jt_enc_od_close", [&] { return jt_enc_od_close(od_open()); }, false},
        {"tq7_val_ta_stop", 1, "jt_enc_ta_close", [&] { return jt_enc_ta_close(ta_open()); }, false},
        {"tq7_val_ta_close", 1, "jt_enc_ta_close", [&] { return jt_enc_ta_close(ta_open()); }, false},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pcCall) + " #" + std::to_string(c.uNth) + " in " + c.pcFunc);
        // Sets the call counts back to zero, so that uNth and the open and close counts below
        // refer to this row alone.
        tq7vuza_fake_reset();
        tq7codec_fake_reset();
        (c.bCodec ? tq7codec_fake_fail : tq7vuza_fake_fail)(c.pcCall, c.uNth, kErr);
        testing::internal::CaptureStderr();
        const int iRet = c.fn();
        const std::string sErr = testing::internal::GetCapturedStderr();
        EXPECT_EQ(iRet, -1);
        // A search rather than a comparison, since the clean-up after the failure may add lines of
        // its own.
        EXPECT_NE(sErr.find(fail_line(c.pcFunc, c.pcCall)), std::string::npos) << sErr;
        // Every successful library open has had its close call (a failed open has nothing to
        // close; a failed close leaves the instance behind, closed here by hand).
        for (const char* pcKind : {"fd", "od", "ta"}) {
            // The OD kind is opened through the _ex entry point, so its name has to be built
            // differently for the counter lookup.
            const std::string sOpen = std::string("tq7_val_") + pcKind + (strcmp(pcKind, "od") == 0 ? "_open_ex" : "_open");
            const std::string sClose = std::string("tq7_val_") + pcKind + "_close";
            // The fake counts a call even when it fails, so the failed open is taken off. With
            // tq7_val_fd_open armed the count is 1, less 1 gives 0, and no close is expected.
            // Kinds the row never opened compare 0 with 0.
            const unsigned uOpened = tq7vuza_fake_calls(sOpen.c_str()) - (sOpen == c.pcCall ? 1 : 0);
            const bool bFailedClose = sClose == c.pcCall;
            // Must be compared before the manual close below, which would raise the count by one.
            EXPECT_EQ(tq7vuza_fake_calls(sClose.c_str()), uOpened) << pcKind;
            if (bFailedClose) {
                EXPECT_EQ(tq7vuza_fake_open_instances(), 1);
                // Goes to the library directly, as the session is already gone. Only the first
                // close was armed to fail, so this second one succeeds; the first letter of the
                // kind picks the function.
                EXPECT_EQ(pcKind[0] == 'f' ? tq7_val_fd_close() : pcKind[0] == 'o' ? tq7_val_od_close() : tq7_val_ta_close(), 0);
            }
        }
        EXPECT_EQ(tq7vuza_fake_open_instances(), 0);
        // Holds for the failed closes too: the session database entry must go even when the
        // library refuses to close.
        for (uint32_t ulRid : {JT_SESSION_DB_RID_FD, JT_SESSION_DB_RID_OD, JT_SESSION_DB_RID_TA}) {
            EXPECT_FALSE(rid_open(ulRid));
        }
    }
}

TEST_F(VuzaFake, OneInstancePerKindSharedBySessionsOfItsFile)
{
    const std::string sA = od_file("a.par"), sB = od_file("b.par");
    od_codec_para stA{}, stB{};
    const int iA = jt_enc_od_open(sA.c_str(), &stA);
    ASSERT_GE(iA, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_od_open(sB.c_str(), &stB), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR:#libcodecif:[jt_enc_od_open]:video analytics is already started\n");
    // Names the file already in use, so it joins the running instance and gets a session id of its
    // own.
    const int iA2 = jt_enc_od_open(sA.c_str(), &stB);
    ASSERT_GE(iA2, 0);
    EXPECT_NE(iA2, iA);
    // Three opens, one library call: the open with the other file was refused before it reached
    // the library and the third one joined.
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_od_open_ex"), 1u);
    // Both structs start out zeroed, so bytes that no open fills compare equal as well.
    EXPECT_EQ(memcmp(&stA, &stB, sizeof(stA)), 0) << "the joining session gets the same geometry";
    EXPECT_EQ(stA.ulWidth, static_cast<uint32_t>(tq7::kSourceWidth));
    EXPECT_EQ(stA.ulHeight, static_cast<uint32_t>(tq7::kSourceHeight));
    EXPECT_EQ(stA.ulGeometry0, TQ7VUZA_OD_GRID_W);
    EXPECT_EQ(stA.ulGeometry1, TQ7VUZA_OD_GRID_H);
    EXPECT_EQ(stA.ulCropWidth, static_cast<uint32_t>(tq7::kSourceWidth));
    EXPECT_EQ(stA.ulCropHeight, static_cast<uint32_t>(tq7::kSourceHeight));

    // Parameter queries: another file only earns a notice; bandwidth from the open resource.
    od_codec_para stQ{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(jt_enc_od_get_codec_para(sB.c_str(), &stQ), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#libcodecif:[jt_enc_od_get_codec_para]:invalid parameter file\n");
    EXPECT_EQ(memcmp(&stA, &stQ, sizeof(stA)), 0);
    uint32_t ulBw = 0;
    EXPECT_EQ(jt_enc_od_get_bandwidth(sA.c_str(), &ulBw), 0);
    EXPECT_EQ(ulBw, 100000u);
    vuza_codec_para stSize{};
    EXPECT_EQ(jt_enc_fd_get_codec_para(sA.c_str(), &stSize), -1) << "FD is not open";

    // The kinds do not mix.
    testing::internal::CaptureStderr();
    // iA is a valid session, but of the OD kind, so these calls must fail on the kind and not for
    // want of a session.
    EXPECT_EQ(jt_enc_fd_start(iA), -1);
    EXPECT_EQ(jt_enc_ta_close(iA), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR:#libcodecif:[jt_enc_fd_start]:fd is not opened\nERR:#libcodecif:[jt_enc_ta_close]:invalid codec\n");
    EXPECT_EQ(jt_enc_od_close(iA), 0);
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_od_close"), 0u) << "one session still uses it";
    EXPECT_EQ(jt_enc_od_close(iA2), 0);
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_od_close"), 1u);
    EXPECT_EQ(jt_enc_od_close(iA2), 0) << "an unknown sid closes successfully";
    // Not open: the bandwidth comes from the file itself.
    EXPECT_EQ(jt_enc_fd_get_bandwidth(fd_file("fd.par").c_str(), &ulBw), 0);
    EXPECT_EQ(ulBw, 50000u);
}

// Two started sessions of a kind take every result together; each result is fetched once and
// handed back once, after both released it.
template <typename Out>
void lock_step(int iA, int iB, int (*pfGet)(int, Out*), int (*pfRel)(int), const char* pcGetData, const char* pcRelData,
               std::function<uint32_t(const Out&)> fnTs)
{
    constexpr int kFrames = 6;
    // Takes and releases kFrames results for one session and stops at the first failure. Only the
    // time stamps are kept, since the result must not be read after its release.
    auto run = [&](int iSid, std::vector<uint32_t>* pv) {
        for (int i = 0; i < kFrames; ++i) {
            Out st;
            if (pfGet(iSid, &st) != 0 || pfRel(iSid) != 0) {
                return false;
            }
            pv->push_back(fnTs(st));
        }
        return true;
    };
    std::vector<uint32_t> vA, vB;
    // The sessions have to run at the same time: a release waits for the other holder, so running
    // one to its end before the other starts could block for good.
    auto fut = std::async(std::launch::async, run, iB, &vB);
    EXPECT_TRUE(run(iA, &vA));
    // A fatal failure here leaves only this helper; the calling test goes on and still closes its
    // sessions.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    EXPECT_EQ(vA, vB);
    for (int i = 0; i < kFrames && i < static_cast<int>(vA.size()); ++i) {
        // Consecutive time stamps prove that no result was skipped or seen twice: the sixth must
        // be the first plus five periods.
        EXPECT_EQ(vA[i], TQ7VUZA_FAKE_FIRST_TS + static_cast<uint32_t>(i) * TQ7VUZA_RESULT_PERIOD);
    }
    // Twelve gets by the two sessions must make six library calls. The counter is compared as a
    // total, so the kind must not have fetched anything before this helper runs.
    EXPECT_EQ(tq7vuza_fake_calls(pcGetData), static_cast<unsigned>(kFrames));
    EXPECT_EQ(tq7vuza_fake_calls(pcRelData), static_cast<unsigned>(kFrames));
}

TEST_F(VuzaFake, ResultsAreSharedAndHandedBackOncePerFrame)
{
    const std::string sFd = fd_file("fd.par"), sOd = od_file("od.par"), sTa = ta_file("ta.par");
    vuza_codec_para stSize{};
    od_codec_para stOd{};
    {
        const int iA = jt_enc_fd_open(sFd.c_str(), &stSize), iB = jt_enc_fd_open(sFd.c_str(), &stSize);
        ASSERT_EQ(jt_enc_fd_start(iA), 0);
        ASSERT_EQ(jt_enc_fd_start(iB), 0);
        // The second start joins the running detector and does not start the library again.
        EXPECT_EQ(tq7vuza_fake_calls("tq7_val_fd_start"), 1u);
        // Out has to be named explicitly, because it cannot be deduced from a lambda passed for a
        // std::function parameter.
        lock_step<FdOut>(iA, iB, fd_get, jt_enc_fd_rel_frame, "tq7_val_fd_get_data", "tq7_val_fd_release_data",
                         [](const FdOut& s) { return s.ulTs; });
        EXPECT_EQ(jt_enc_fd_close(iA), 0);
        EXPECT_EQ(jt_enc_fd_close(iB), 0);
    }
    {
        const int iA = jt_enc_od_open(sOd.c_str(), &stOd), iB = jt_enc_od_open(sOd.c_str(), &stOd);
        ASSERT_EQ(jt_enc_od_start(iA), 0);
        ASSERT_EQ(jt_enc_od_start(iB), 0);
        lock_step<OdOut>(iA, iB, od_get, jt_enc_od_rel_frame, "tq7_val_od_get_data", "tq7_val_od_release_data",
                         [](const OdOut& s) { return s.ulTs; });
        EXPECT_EQ(jt_enc_od_close(iA), 0);
        EXPECT_EQ(jt_enc_od_close(iB), 0);
    }
    {
        const int iA = jt_enc_ta_open(sTa.c_str(), &stSize), iB = jt_enc_ta_open(sTa.c_str(), &stSize);
        ASSERT_EQ(jt_enc_ta_start(iA), 0);
        ASSERT_EQ(jt_enc_ta_start(iB), 0);
        lock_step<TaOut>(iA, iB, ta_get, jt_enc_ta_rel_frame, "tq7_val_ta_get_data", "tq7_val_ta_release_data",
                         [](const TaOut& s) { return s.aulW[0]; });
        EXPECT_EQ(jt_enc_ta_close(iA), 0);
        EXPECT_EQ(jt_enc_ta_close(iB), 0);
    }
}

TEST_F(VuzaFake, ClosingTheLastHolderHandsTheResultBackOnce)
{
    const std::string sFd = fd_file("fd.par");
    vuza_codec_para stSize{};
    const int iA = jt_enc_fd_open(sFd.c_str(), &stSize), iB = jt_enc_fd_open(sFd.c_str(), &stSize);
    ASSERT_EQ(jt_enc_fd_start(iA), 0);
    ASSERT_EQ(jt_enc_fd_start(iB), 0);
    FdOut stA, stB;
    ASSERT_EQ(fd_get(iA, &stA), 0);
    ASSERT_EQ(fd_get(iB, &stB), 0);
    // Both sessions look at one shared buffer; there is no copy per session.
    EXPECT_EQ(stA.pData, stB.pData);
    // Runs on a thread of its own because the release does not return while B still holds the same
    // result.
    auto fut = std::async(std::launch::async, [&] { return jt_enc_fd_rel_frame(iA); });
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout) << "A waits for B";
    // Closing a session that holds a result counts as its release and must wake the waiting A.
    EXPECT_EQ(jt_enc_fd_close(iB), 0);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(fut.get(), 0);
    // A's release and B's close both let go of the result, yet the library gets it back a single
    // time.
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_fd_release_data"), 1u);
    EXPECT_EQ(tq7vuza_fake_outstanding(TQ7VUZA_FD), 0);
    ASSERT_EQ(fd_get(iA, &stA), 0);
    EXPECT_EQ(stA.ulTs, TQ7VUZA_FAKE_FIRST_TS + TQ7VUZA_RESULT_PERIOD) << "A goes on alone with the next result";
    EXPECT_EQ(jt_enc_fd_rel_frame(iA), 0);
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_fd_release_data"), 2u);
    EXPECT_EQ(jt_enc_fd_close(iA), 0);
}

TEST_F(VuzaFake, ResultsReportThePicturesObject)
{
    vuza_codec_para stSize{};
    od_codec_para stOd{};
    const int iFd = jt_enc_fd_open(fd_file("fd.par").c_str(), &stSize);
    const int iOd = jt_enc_od_open(od_file("od.par").c_str(), &stOd);
    const int iTa = jt_enc_ta_open(ta_file("ta.par").c_str(), &stSize);
    ASSERT_EQ(jt_enc_fd_start(iFd), 0);
    ASSERT_EQ(jt_enc_od_start(iOd), 0);
    ASSERT_EQ(jt_enc_ta_start(iTa), 0);
    // stSize was passed to both the FD and the TA open, so this checks what it holds after the
    // later one.
    EXPECT_EQ(stSize.ulWidth, static_cast<uint32_t>(tq7::kSourceWidth));
    EXPECT_EQ(stSize.ulHeight, static_cast<uint32_t>(tq7::kSourceHeight));
    // Noted in the loop so that the alarm check cannot pass with the object staying on one side
    // all the time.
    bool bLeft = false, bRight = false;
    for (int i = 0; i < 40; ++i) {  // 4 s of scene time: the object crosses the middle
        SCOPED_TRACE(i);
        FdOut stF;
        ASSERT_EQ(fd_get(iFd, &stF), 0);
        // The expected box comes from the result's own time stamp and not from the loop index, so
        // picture and result are compared for the same moment.
        const tq7::Box b = tq7::scene_object(stF.ulTs, tq7::kSourceWidth, tq7::kSourceHeight);
        // Fatal, because the reads below go up to byte 15 of the payload.
        ASSERT_EQ(stF.ulLen, 28u);
        EXPECT_EQ(stF.aulW[2], 5u);
        EXPECT_EQ(stF.aulW[1], 1u);
        EXPECT_EQ(le16(stF.pData + 8), b.iLeft);
        EXPECT_EQ(le16(stF.pData + 10), b.iTop);
        // The right and bottom edges are inclusive: a box at 100 that is 50 wide ends at 149.
        EXPECT_EQ(le16(stF.pData + 12), b.iLeft + b.iWidth - 1);
        EXPECT_EQ(le16(stF.pData + 14), b.iTop + b.iHeight - 1);
        ASSERT_EQ(jt_enc_fd_rel_frame(iFd), 0);

        OdOut stO;
        ASSERT_EQ(od_get(iOd, &stO), 0);
        // The kinds run in step, which is why the box worked out from the FD time stamp also
        // serves the OD and TA checks of this round.
        EXPECT_EQ(stO.ulTs, stF.ulTs);
        // The first result is a mask, then one in every TQ7VUZA_OD_MASK_EVERY; the others carry an
        // object record.
        if (i % TQ7VUZA_OD_MASK_EVERY == 0) {
            ASSERT_EQ(stO.aulW[2], static_cast<uint32_t>(TQ7_VAL_OD_KIND_MASK));
            EXPECT_EQ(stO.ausV[0], TQ7VUZA_OD_GRID_W);
            EXPECT_EQ(stO.ausV[1], TQ7VUZA_OD_GRID_H);
            // 32-bit words per grid row, rounded up: 32 columns need one word, 33 need two.
            constexpr int kWords = (TQ7VUZA_OD_GRID_W + 31) / 32;
            // The payload is twice the size of one grid. cell() looks only at the first half,
            // while the bit count further down covers both.
            ASSERT_EQ(stO.ulLen, 2u * TQ7VUZA_OD_GRID_H * kWords * 4);
            // Rows are whole words and the lowest bit is the leftmost column. With two words per
            // row, column 37 of row 2 is in word 5, so byte 20, bit 5.
            auto cell = [&](int c, int r) { return (stO.pData[(r * kWords + c / 32) * 4 + (c % 32) / 8] >> (c % 8)) & 1; };
            // iCx stays in pixels because the next check shifts it by half a picture; iCy is
            // already a row of 16-pixel cells.
            const int iCx = b.iLeft + b.iWidth / 2, iCy = (b.iTop + b.iHeight / 2) / 16;
            EXPECT_EQ(cell(iCx / 16, iCy), 1);
            // The modulo wraps the shifted column back into the picture before the division into
            // cells. In a picture 640 wide, 500 becomes 820, wraps to 180 and gives column 11.
            EXPECT_EQ(cell((iCx + tq7::kSourceWidth / 2) % tq7::kSourceWidth / 16, iCy), 0) << "half a picture away";
            uint32_t ulSet = 0;
            for (uint32_t k = 0; k < stO.ulLen; ++k) {
                ulSet += static_cast<uint32_t>(__builtin_popcount(stO.pData[k]));
            }
            EXPECT_EQ(ulSet, stO.aulW[6]) << "header word 2 counts the object's cells";
        } else {
            ASSERT_EQ(stO.aulW[2], 3u);
            ASSERT_EQ(stO.ulLen, 40u);
            EXPECT_EQ(stO.aulW[1], 1u);
            // Object records give positions in grid cells, rounded down: a left edge at pixel 100
            // is column 6.
            EXPECT_EQ(le16(stO.pData + 8), b.iLeft / 16);
            EXPECT_EQ(le16(stO.pData + 10), b.iTop / 16);
        }
        ASSERT_EQ(jt_enc_od_rel_frame(iOd), 0);

        TaOut stT;
        ASSERT_EQ(ta_get(iTa, &stT), 0);
        EXPECT_EQ(stT.aulW[0], stF.ulTs);
        EXPECT_EQ(stT.aulW[3], 4u);
        // Decided by the middle of the object, not by its edges: an object reaching over the
        // centre line counts for the side its middle is on.
        const bool bInLeft = b.iLeft + b.iWidth / 2 < tq7::kSourceWidth / 2;
        EXPECT_EQ(stT.aulW[1], bInLeft ? 1u : 0u);
        (bInLeft ? bLeft : bRight) = true;
        ASSERT_EQ(jt_enc_ta_rel_frame(iTa), 0);
    }
    EXPECT_TRUE(bLeft && bRight) << "the alarm follows the object across the picture";
    EXPECT_EQ(jt_enc_fd_close(iFd), 0);
    EXPECT_EQ(jt_enc_od_close(iOd), 0);
    EXPECT_EQ(jt_enc_ta_close(iTa), 0);
}

TEST_F(VuzaFake, DataFilesAndControlKeysReachTheLibrary)
{
    vuza_codec_para stSize{};
    const int iFd = jt_enc_fd_open(fd_file("fd.par").c_str(), &stSize);
    ASSERT_GE(iFd, 0);
    TQ7_VAL_FD_CTRL stCtrl{};
    uint8_t aucDeadBand[TQ7VUZA_DEAD_BAND_SIZE], aucWind[TQ7_VAL_FD_WIND_AREA_SIZE];
    // Asks the fake what it was really given, so the checks cover the whole way from the files
    // through the open to the library.
    ASSERT_EQ(tq7vuza_fake_fd_applied(&stCtrl, aucDeadBand, sizeof(aucDeadBand), aucWind), 0);
    const std::vector<uint8_t> vDed = ramp(100), vWind = ramp(84, 7);
    EXPECT_EQ(memcmp(aucDeadBand, vDed.data(), vDed.size()), 0);
    EXPECT_EQ(aucDeadBand[100], 0) << "only the payload was written";
    // ramp() counts up from its second argument, so the record starts with the bytes 7, 8, 9, 10,
    // which read as a little-endian word give 0x0A090807.
    EXPECT_EQ(stCtrl.ulWind, 0x0A090807u) << "the wind record's first word";
    // The 84-byte record is split: 4 bytes go to the control word above and the other 80 to the
    // wind area.
    EXPECT_EQ(memcmp(aucWind, vWind.data() + 4, 80), 0);
    EXPECT_EQ(stCtrl.ucFaceTotal, 12);
    EXPECT_EQ(stCtrl.usMaxSize, 400);
    EXPECT_EQ(jt_enc_fd_close(iFd), 0);

    od_codec_para stOd{};
    const int iOd = jt_enc_od_open(od_file("od.par").c_str(), &stOd);
    ASSERT_GE(iOd, 0);
    TQ7_VAL_OD_CTRL stCur{};
    // Reads the control set back from the library; its area pointers are followed while the
    // detector is still open.
    ASSERT_EQ(tq7_val_od_get_ctrl(&stCur), 0);
    // The three payloads differ from one another, so a file written to the wrong area would show.
    const std::vector<uint8_t> vVmf = ramp(TQ7_VAL_OD_VMF_SIZE, 3), vMask = mask_payload(), vDet = mask_payload(1, 2);
    EXPECT_EQ(memcmp(stCur.pstVmf, vVmf.data(), vVmf.size()), 0);
    EXPECT_EQ(memcmp(stCur.pstMask, vMask.data(), vMask.size()), 0);
    EXPECT_EQ(memcmp(stCur.pstDetArea, vDet.data(), vDet.size()), 0);
    EXPECT_EQ(stCur.usFlags, 0x8001);
    EXPECT_EQ(stCur.pstDo->ulMaxObjNum, 16u);
    EXPECT_EQ(stCur.pstDoTh->ulSubTh, 7u);
    EXPECT_EQ(stCur.pstDoTh->usMinSizeY, 6);
    EXPECT_EQ(stCur.pstSoTh->ulThTime, 30u);
    EXPECT_EQ(stCur.pstSoTh->usMaxSizeX, 160);
    EXPECT_EQ(jt_enc_od_close(iOd), 0);
}

TEST_F(VuzaFake, TaKeysWithDefaultsMayBeLeftOut)
{
    vuza_codec_para stSize{};
    const int iTa = jt_enc_ta_open(
        ta_file("ta.par", "gcRegionSens,gcAreaRate,gcWaitTime,gcAlarmShape,dfThresh,dfPixelRate,dfAreaRate,dfRepeatTh,dfAlarmShape")
            .c_str(),
        &stSize);
    ASSERT_GE(iTa, 0);
    TQ7_VAL_TA_PARAM st{};
    ASSERT_EQ(tq7vuza_fake_ta_applied(&st), 0);
    // This value and the next two belong to keys that were not left out, so they come from the
    // file; the other settings checked below, apart from the reserved one, are the defaults.
    EXPECT_EQ(st.usNotifyDetectNum, 2);
    EXPECT_EQ(st.stCtrl.usDfAlarmMtd, 3);
    EXPECT_EQ(st.stCtrl.usDfAlarmTime, 15);
    EXPECT_EQ(st.stCtrl.ucGcRegionSens, 50);
    EXPECT_EQ(st.stCtrl.ucGcAreaRate, 30);
    EXPECT_EQ(st.stCtrl.usGcWaitTime, 10);
    EXPECT_EQ(st.stCtrl.usGcAlarmShape, 10);
    EXPECT_EQ(st.stCtrl.usReserved18, 0);
    EXPECT_EQ(st.stCtrl.usDfThresh, 40);
    EXPECT_EQ(st.stCtrl.ucDfPixelRate, 5);
    EXPECT_EQ(st.stCtrl.ucDfAreaRate, 50);
    EXPECT_EQ(st.stCtrl.usDfRepeatTh, 5);
    EXPECT_EQ(st.stCtrl.usDfAlarmShape, 100);
    EXPECT_EQ(jt_enc_ta_close(iTa), 0);

    // The same keys given in full. The values differ from the defaults, 60 against 50, 12 against
    // 10 and 120 against 100, so a default overriding the file would be noticed.
    const int iGiven = jt_enc_ta_open(ta_file("ta2.par").c_str(), &stSize);
    ASSERT_GE(iGiven, 0);
    ASSERT_EQ(tq7vuza_fake_ta_applied(&st), 0);
    EXPECT_EQ(st.stCtrl.ucGcRegionSens, 60);
    EXPECT_EQ(st.stCtrl.usGcWaitTime, 12);
    EXPECT_EQ(st.stCtrl.usDfAlarmShape, 120);
    EXPECT_EQ(jt_enc_ta_close(iGiven), 0);
}

TEST_F(VuzaFake, DataFileProblemsDuringTheOpen)
{
    od_codec_para stOd{};
    // A vmf payload larger than its area is cut and reported; the open goes on.
    write_dat("big.vmf", dat_bytes("VVMF", ramp(700, 9)));
    testing::internal::CaptureStdout();
    const int iOd = jt_enc_od_open(od_file("od.par", "", "big.vmf").c_str(), &stOd);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#libcodecif:[jt_enc_vuza_set_dat]:dat-file is too long\n");
    ASSERT_GE(iOd, 0);
    TQ7_VAL_OD_CTRL stCur{};
    ASSERT_EQ(tq7_val_od_get_ctrl(&stCur), 0);
    // What remains must be the start of the 700-byte payload, cut at the size of the area.
    EXPECT_EQ(memcmp(stCur.pstVmf, ramp(TQ7_VAL_OD_VMF_SIZE, 9).data(), TQ7_VAL_OD_VMF_SIZE), 0);
    EXPECT_EQ(jt_enc_od_close(iOd), 0);

    // A mask file given as vmf file: the type line names both kinds; the open fails.
    tq7vuza_fake_reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_od_open(od_file("od.par", "", "od_mask.dat").c_str(), &stOd), -1);
    // Two lines in this order: the helper reports the mismatch, then the open reports that the
    // helper failed.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERR:#libcodecif:[jt_enc_vuza_set_dat]:dat-file type failed type:[VVMF] fourCC[VMSK]\n"
              "ERR:#libcodecif:[jt_enc_od_open]:jt_enc_vuza_set_dat() is failed\n");
    // The data files are written after the library open, so a bad one must lead to a library
    // close.
    EXPECT_EQ(tq7vuza_fake_calls("tq7_val_od_close"), 1u);

    // A mask naming more areas than a mask has is refused by the library, not read past.
    const std::string sHostile = od_file("h.par");
    write_dat("od_mask.dat", dat_bytes("VMSK", mask_payload(99)));
    testing::internal::CaptureStderr();
    EXPECT_EQ(jt_enc_od_open(sHostile.c_str(), &stOd), -1);
    char acLine[128];
    // This code is the fake's own refusal and not an injected one. With EINVAL being 22, the line
    // ends in 0x00000016.
    snprintf(acLine, sizeof(acLine), "ERR:#libcodecif:[jt_enc_od_open]:tq7_val_od_set_ctrl_ex() is failed : 0x%08X\n", EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), acLine);
    EXPECT_FALSE(rid_open(JT_SESSION_DB_RID_OD));
}

TEST_F(VuzaFake, MissingKeysFailTheOpen)
{
    struct Case {
        const char* pcKind;
        const char* pcSkip;
        // Two forms of line: a key read by the open itself is named with ret=0, whereas a key
        // missing from the control part is reported under the name of the reader, with ret=-1.
        const char* pcLine;
    };
    const Case aCases[] = {
        {"fd", "deadbandFile", "ERR:#libcodecif:[jt_enc_fd_open]:parameter error (deadbandFile) ret=0\n"},
        {"fd", "windFile", "ERR:#libcodecif:[jt_enc_fd_open]:parameter error (windFile) ret=0\n"},
        {"fd", "targetBitrate", "ERR:#libcodecif:[jt_enc_fd_open]:parameter error (targetBitrate) ret=0\n"},
        {"fd", "maxSize", "ERR:#libcodecif:[jt_enc_fd_open]:parameter error (jt_para_read_vuza) ret=-1\n"},
        {"od", "vmfDataFile", "ERR:#libcodecif:[jt_enc_od_open]:parameter error (vmfDataFile) ret=0\n"},
        {"od", "maskDataFile", "ERR:#libcodecif:[jt_enc_od_open]:parameter error (maskDataFile) ret=0\n"},
        {"od", "detDataFile", "ERR:#libcodecif:[jt_enc_od_open]:parameter error (detDataFile) ret=0\n"},
        {"od", "soMinSizeY", "ERR:#libcodecif:[jt_enc_od_open]:parameter error (jt_para_read_vuza) ret=-1\n"},
        {"ta", "dfAlarmTime", "ERR:#libcodecif:[jt_enc_ta_open]:parameter error (jt_para_read_vuza) ret=-1\n"},
        {"ta", "targetBitrate", "ERR:#libcodecif:[jt_enc_ta_open]:parameter error (targetBitrate) ret=0\n"},
    };
    for (const Case& c : aCases) {
        SCOPED_TRACE(std::string(c.pcKind) + " without " + c.pcSkip);
        // Needed for the close count at the end of the loop, which must cover this row only.
        tq7vuza_fake_reset();
        vuza_codec_para stSize{};
        od_codec_para stOd{};
        testing::internal::CaptureStdout();  // the parameter reader's own line
        testing::internal::CaptureStderr();
        int iRet;
        if (strcmp(c.pcKind, "fd") == 0) {
            iRet = jt_enc_fd_open(fd_file("x.par", c.pcSkip).c_str(), &stSize);
        } else if (strcmp(c.pcKind, "od") == 0) {
            iRet = jt_enc_od_open(od_file("x.par", c.pcSkip).c_str(), &stOd);
        } else {
            iRet = jt_enc_ta_open(ta_file("x.par", c.pcSkip).c_str(), &stSize);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.pcLine);
        // The text is not compared, but the capture must be ended: googletest aborts if a second
        // one starts while the first is active.
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(iRet, -1);
        EXPECT_EQ(tq7vuza_fake_open_instances(), 0);
        // OD reads its control part and names after the library open: that open is undone.
        const bool bAfterOpen = strcmp(c.pcKind, "od") == 0;
        EXPECT_EQ(tq7vuza_fake_calls("tq7_val_od_close"), bAfterOpen ? 1u : 0u);
    }
}

TEST_F(VuzaFake, AMisbehavingLibrarysSizesAreRefused)
{
    od_codec_para stOd{};
    const std::string sOd = od_file("od.par");
    // An area smaller than its record is never written.
    for (int iPair = 0; iPair < TQ7_VAL_OD_AREA_NUM; ++iPair) {
        SCOPED_TRACE(iPair);
        // Only the area under test is given a size too small for its record, so each pass aims at
        // the check of another area.
        tq7vuza_fake_set_area_size(TQ7VUZA_OD, iPair, 4);
        testing::internal::CaptureStderr();
        EXPECT_EQ(jt_enc_od_open(sOd.c_str(), &stOd), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR:#libcodecif:[jt_enc_od_open]:invalid area data\n");
        // The size is found out only after the library open, so the refusal has to close the
        // detector again.
        EXPECT_EQ(tq7vuza_fake_open_instances(), 0);
    }
    // A dead-band area smaller than the file: the file is cut to it.
    tq7vuza_fake_set_area_size(TQ7VUZA_FD, 0, 10);
    vuza_codec_para stSize{};
    testing::internal::CaptureStdout();
    const int iFd = jt_enc_fd_open(fd_file("fd.par").c_str(), &stSize);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "#libcodecif:[jt_enc_vuza_set_dat]:dat-file is too long\n");
    ASSERT_GE(iFd, 0);
    // Two bytes longer than the shrunken area, so that the byte just past the copied data can be
    // looked at.
    uint8_t aucDeadBand[12];
    ASSERT_EQ(tq7vuza_fake_fd_applied(nullptr, aucDeadBand, sizeof(aucDeadBand), nullptr), 0);
    EXPECT_EQ(memcmp(aucDeadBand, ramp(10).data(), 10), 0);
    EXPECT_EQ(aucDeadBand[10], 0);

    // A result that claims more data than a payload holds fails the get and goes back at once.
    ASSERT_EQ(jt_enc_fd_start(iFd), 0);
    // One byte over the limit, the smallest length that must be refused.
    tq7vuza_fake_set_result_length(TQ7VUZA_FD, JT_VUZA_FD_DATA_MAX + 1);
    FdOut stF;
    testing::internal::CaptureStderr();
    EXPECT_EQ(fd_get(iFd, &stF), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERR:#libcodecif:[jt_enc_fd_get_frame]:invalid result data\n");
    // No release was called: the failed get has handed the result back itself, since a caller that
    // got -1 has nothing to release.
    EXPECT_EQ(tq7vuza_fake_outstanding(TQ7VUZA_FD), 0);
    // The false length applied to one result only, and the refusal must leave the session able to
    // take the next one.
    ASSERT_EQ(fd_get(iFd, &stF), 0);
    EXPECT_EQ(stF.ulLen, 28u);
    EXPECT_EQ(jt_enc_fd_rel_frame(iFd), 0);
    EXPECT_EQ(jt_enc_fd_close(iFd), 0);
}
