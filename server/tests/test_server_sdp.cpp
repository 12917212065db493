// SDP builder: golden texts byte for byte, the encoder opening rule, room limits, the AAC rate
// rule, and the SDP id/version manager with a fixed clock.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "jt_server.h"
#include "jt_server_enc_id.h"
#include "sdp.h"
#include "sdp_golden.h"

namespace {

// Drives the SDP builder with fake encoders, then the id/version manager with a clock the tests
// set by hand. Golden cases flow from a case record through golden::build to a stored text, and
// the result goes back through the parser. The SdpBuild tests reuse the same case records but call
// the builder directly, so they can vary buffer size, port state and encoder failures and then
// compare the encoder ids opened and closed. The manager tests depend on call order: install the
// clock, create, set and release, destroy. Encoder counters are global, so the tests compare
// differences, not totals.
class GoldenSdp : public ::testing::TestWithParam<golden::Case> {};

TEST_P(GoldenSdp, MatchesFixtureByteForByte)
{
    const golden::Case &c = GetParam();
    const std::string sSdp = golden::build(c);
    // Stops before the write below, so a failed build cannot replace a good fixture with an empty
    // file.
    ASSERT_FALSE(sSdp.empty());
    const std::string sPath = golden::fixture_path(c.pcName);
    // With this variable set, the fixture is rewritten from the current output and the comparison
    // below reads back that same text. Binary mode keeps the \r\n line ends as they are. The
    // unnamed stream is destroyed at the end of its statement, which flushes and closes the file
    // before read_file opens it.
    if (std::getenv("QC_WRITE_GOLDEN") != nullptr) {
        std::ofstream(sPath, std::ios::binary) << sSdp;
    }
    EXPECT_EQ(sSdp, golden::read_file(sPath)) << sPath;

    // Our own parser reads back every section with its track and payload type.
    sdp_analyze *pst = sdp_analyze_create("rtsp://cam/unicast/x", static_cast<int>(sSdp.size()), sSdp.c_str());
    ASSERT_NE(pst, nullptr);
    int iMedia = 0;
    // Passing nullptr asks for the first section, and passing a section asks for the one after it.
    // The walk ends at nullptr.
    for (sdp_media *pm = sdp_get_media(pst, nullptr); pm != nullptr; pm = sdp_get_media(pst, pm)) {
        ++iMedia;
        // rfind with start position 0 can match only at the front, so this is a prefix test: the
        // control URL has to be the base URL plus a track id.
        EXPECT_EQ(std::string(pm->acUrl).rfind("rtsp://cam/unicast/x/trackID=", 0), 0u) << pm->acUrl;
    }
    int iExpected = 0;
    // Only codec values above 0 count as streams; the other slots are empty and must give no media
    // section.
    for (int iCodec : c.aiCodec) {
        iExpected += iCodec > 0 ? 1 : 0;
    }
    EXPECT_EQ(iMedia, iExpected);
    sdp_analyze_destroy(pst);
}

// The case name serves both as the test's name suffix and as the key to its fixture path, so it
// has to be unique and made of characters gtest accepts in names.
INSTANTIATE_TEST_SUITE_P(Cases, GoldenSdp, ::testing::ValuesIn(golden::kCases),
                         [](const auto &info) { return std::string(info.param.pcName); });

// Gives each test its own fake encoders and configuration table. gtest builds a new fixture object
// per test, so ids and counters in m_enc start over each time.
class SdpBuild : public ::testing::Test {
protected:
    void SetUp() override
    {
        golden::add_encoders(m_enc);
        m_pstConf = golden::make_conf();
        ASSERT_NE(m_pstConf, nullptr);
    }
    void TearDown() override { jt_vCommonDestroyHash(m_pstConf); }

    // Refills the session and the stream records from the case on every call, so ids left by an
    // earlier build are overwritten and must be read before the next one. pstStreams needs room
    // for five records. In these tests iPortKnown is -1 for unicast, 0 for the first multicast
    // viewer of a URL and 1 for a later one. The builder's result is passed on: the text length,
    // or -1 on failure.
    int build(const golden::Case &c, ServerSdpStream *pstStreams, char *pcBuf, int iSize, int iPortKnown)
    {
        ServerSdpSession stSession = golden::session_of(c);
        golden::streams_of(c, pstStreams);
        return jt_iServerSdpCreate(&stSession, pstStreams, pcBuf, iSize, m_pstConf, iPortKnown);
    }

    FakeEncoders m_enc;
    conf_hash_tbl *m_pstConf = nullptr;
};

TEST_F(SdpBuild, OpensEachEncoderAndReportsIdsAndTimestamps)
{
    ServerSdpStream ast[5];
    char caBuf[JT_SERVER_SDP_MAX];
    // These counters outlive a single test, so their starting values are saved and only the growth
    // is checked.
    const uint32_t ulOpen = gulEncOpenEnd, ulQuery = gulEncGetParaEnd;
    ASSERT_GT(build(golden::kCases[0], ast, caBuf, sizeof(caBuf), -1), 0);
    EXPECT_EQ(m_enc.m_iQueries, 5);
    EXPECT_EQ(m_enc.m_iOpens, 5);
    EXPECT_EQ(gulEncOpenEnd - ulOpen, 5u);
    EXPECT_EQ(gulEncGetParaEnd - ulQuery, 5u);
    for (int i = 0; i < 5; ++i) {
        // The fake numbers its encoders from 0 in the order they are opened, so id equal to slot
        // shows that the builder opens the streams in slot order.
        EXPECT_EQ(ast[i].iEncoderId, i) << i;
    }
    EXPECT_EQ(ast[0].iTimestamp, 3000);
    EXPECT_EQ(ast[1].iTimestamp, 16000);
    EXPECT_EQ(ast[3].iTimestamp, 0);
    // Equal start and end counts mean that no open was begun without its end being recorded.
    EXPECT_EQ(gulEncOpenStart, gulEncOpenEnd);
}

TEST_F(SdpBuild, SecondMulticastViewerOfKnownUrlOpensNothing)
{
    ServerSdpStream ast[5];
    char caBuf[JT_SERVER_SDP_MAX];
    const golden::Case &c = golden::kCases[1];   // IPv4 multicast, MJPEG + u-law
    ASSERT_GT(build(c, ast, caBuf, sizeof(caBuf), 0), 0);
    EXPECT_EQ(m_enc.m_iOpens, 2);
    // Copied now because the second build writes into the same caBuf.
    const std::string sFirst = caBuf;
    ASSERT_GT(build(c, ast, caBuf, sizeof(caBuf), 1), 0);
    EXPECT_EQ(m_enc.m_iOpens, 2);
    // With the port already known the builder opens nothing and so has no id to report. The
    // timestamp step is still filled in, and the text has to match what the first viewer received.
    EXPECT_EQ(ast[0].iEncoderId, -1);
    EXPECT_EQ(ast[1].iEncoderId, -1);
    EXPECT_EQ(ast[0].iTimestamp, 3000);
    EXPECT_EQ(std::string(caBuf), sFirst);
    // A unicast viewer of a running encoder attaches one more session.
    ASSERT_GT(build(golden::kCases[4], ast, caBuf, sizeof(caBuf), -1), 0);
    EXPECT_EQ(m_enc.m_iOpens, 3);
    EXPECT_GE(ast[1].iEncoderId, 0);
}

TEST_F(SdpBuild, UnicastAmrOpenIsPrinted)
{
    ServerSdpStream ast[5];
    char caBuf[JT_SERVER_SDP_MAX];
    testing::internal::CaptureStdout();
    ASSERT_GT(build(golden::kCases[6], ast, caBuf, sizeof(caBuf), -1), 0);
    // The whole captured output is compared, so one extra printed line would also fail. The ID is
    // 0 because this is the first encoder opened on a fresh fake.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Server]jt_enc_amr_open call(unicast) ID =0\n");
}

TEST_F(SdpBuild, FailedOpenFailsTheBuild)
{
    m_enc.m_bFailOpen = true;
    ServerSdpStream ast[5];
    char caBuf[JT_SERVER_SDP_MAX];
    EXPECT_EQ(build(golden::kCases[0], ast, caBuf, sizeof(caBuf), -1), -1);
    EXPECT_EQ(ast[0].iEncoderId, -1);
    // The open gave no id, so there is nothing to close; the builder must not hand -1 to a close
    // call.
    EXPECT_TRUE(m_enc.m_vClosed.empty());
}

// Every buffer size from nothing to the full text: the text never passes the buffer's end, a
// failure leaves the sections before it whole, and an encoder opened for a section that does
// not fit is closed again while earlier ones stay open for the caller to close.
TEST_F(SdpBuild, NeverExceedsTheBufferAndClosesWhatDidNotFit)
{
    ServerSdpStream ast[5];
    char caFull[JT_SERVER_SDP_MAX];
    const int iFull = build(golden::kCases[0], ast, caFull, sizeof(caFull), -1);
    ASSERT_GT(iFull, 0);
    int iFailures = 0;
    // Sizes 1 to iFull are all too small, because the text needs iFull characters plus its
    // terminator. Only the last pass, iFull + 1, may succeed, which is why the failure count at
    // the end must equal iFull.
    for (int iSize = 1; iSize <= iFull + 1; ++iSize) {
        FakeEncoders enc;   // fresh ids and counters for each size
        golden::add_encoders(enc);
        // The 16 extra '#' bytes behind the stated size act as a guard zone: a write past the end
        // changes one of them.
        std::vector<char> vBuf(static_cast<size_t>(iSize) + 16, '#');
        const int iLen = build(golden::kCases[0], ast, vBuf.data(), iSize, -1);
        for (size_t i = static_cast<size_t>(iSize); i < vBuf.size(); ++i) {
            ASSERT_EQ(vBuf[i], '#') << "overrun at size " << iSize;
        }
        if (iLen >= 0) {
            EXPECT_EQ(iSize, iFull + 1);
            EXPECT_STREQ(vBuf.data(), caFull);
            continue;
        }
        ++iFailures;
        // Depends on the builder ending the text with a zero even when it fails. At size 1 that
        // leaves room for the terminator alone, so the length must be 0.
        const size_t ulWritten = std::strlen(vBuf.data());
        ASSERT_LT(ulWritten, static_cast<size_t>(iSize));
        EXPECT_EQ(std::string(caFull, ulWritten), std::string(vBuf.data())) << iSize;
        // Ids still in the records are open; every other opened id was closed by the builder.
        std::set<int> sOpen;
        for (const ServerSdpStream &st : ast) {
            if (st.iEncoderId >= 0) {
                sOpen.insert(st.iEncoderId);
            }
        }
        std::set<int> sClosed;
        for (const auto &pr : enc.m_vClosed) {
            sClosed.insert(pr.second);
        }
        for (int iId : enc.m_vOpened) {
            // Comparing the two conditions with "not equal" is an exclusive or: each opened id is
            // either still in a record or closed. An id in neither would be leaked, and one in
            // both would be closed twice once the caller cleans up.
            EXPECT_NE(sOpen.count(iId) == 1, sClosed.count(iId) == 1) << "id " << iId << " at size " << iSize;
        }
        // Building stops at the first section that does not fit, so at most that section's encoder
        // is closed here.
        EXPECT_LE(enc.m_vClosed.size(), 1u);
    }
    EXPECT_EQ(iFailures, iFull);
}

TEST_F(SdpBuild, SectionThatDoesNotFitClosesItsEncoder)
{
    // Base64 makes large parameter sets longer than the least room allows for: a room that
    // passes the least-room check but not the text itself.
    std::vector<uint8_t> vSps(200, 0x5A);
    vSps[0] = 0x67;
    m_enc.add("big.conf", FakeEncoders::h264(1920, 1080, vSps, golden::kPps, 1));
    ServerSdpStream st{};
    st.iCodec = JT_CODEC_H264;
    std::snprintf(st.caConfig, sizeof(st.caConfig), "big.conf");
    char caBuf[1024];
    // The room is counted from the raw sizes of the parameter sets. Base64 turns each 3 bytes into
    // 4 characters, rounded up, so the 200-byte set becomes 268 characters, 68 more than counted.
    // The early check passes and the encoder opens, then the text fails to fit.
    const int iRoom = 188 + static_cast<int>(vSps.size() + golden::kPps.size()) + 6;
    const uint32_t ulClose = gulEncCloseEnd;
    EXPECT_EQ(iCreateMediaDesc(&st, caBuf, iRoom, 0, -1), -1);
    ASSERT_EQ(m_enc.m_vOpened.size(), 1u);
    ASSERT_EQ(m_enc.m_vClosed.size(), 1u);
    // The close is recorded with its codec as well as its id, so closing the right number through
    // another codec's function would fail here.
    EXPECT_EQ(m_enc.m_vClosed[0], std::make_pair(static_cast<int>(JT_CODEC_H264), m_enc.m_vOpened[0]));
    // Resetting the id tells the caller that this record no longer owns an encoder.
    EXPECT_EQ(st.iEncoderId, -1);
    EXPECT_EQ(gulEncCloseEnd - ulClose, 1u);
    // Below the least room nothing is opened at all.
    EXPECT_EQ(iCreateMediaDesc(&st, caBuf, 187, 0, -1), -1);
    EXPECT_EQ(m_enc.m_vOpened.size(), 1u);
    // With room for the text it is written.
    const int iLen = iCreateMediaDesc(&st, caBuf, sizeof(caBuf), 0, -1);
    // A length above iRoom confirms that the first failure came from the text's real size.
    EXPECT_GT(iLen, iRoom);
    EXPECT_EQ(static_cast<size_t>(iLen), std::strlen(caBuf));
}

// Accepted rows also fix the level: 8000 and 16000 Hz expect profile-level-id 40, while 44100 and
// 48000 Hz expect 41. The config value is the raw bytes in hex, so 0x15 0x88 is printed as 1588.
TEST_F(SdpBuild, AacRateRules)
{
    const struct {
        std::vector<uint8_t> vConfig;
        int iRet;
        const char *pcExpect;
    } kRates[] = {
        {{0x15, 0x88}, 0, "mpeg4-generic/8000/1\r\na=fmtp:97 streamtype=5; profile-level-id=40; mode=AAC-hbr; config=1588;"},
        {{0x14, 0x08}, 0, "mpeg4-generic/16000/1\r\na=fmtp:97 streamtype=5; profile-level-id=40;"},
        {{0x11, 0x90}, 0, "mpeg4-generic/48000/2\r\na=fmtp:97 streamtype=5; profile-level-id=41;"},
        {{0x12, 0x08}, 0, "mpeg4-generic/44100/1\r\na=fmtp:97 streamtype=5; profile-level-id=41;"},
        {{0x10, 0x08}, -1, nullptr},                                  // 96 kHz
        {{0x16, 0x88}, -1, nullptr},                                  // reserved rate index 13
        {{0x15}, -1, nullptr},                                        // cut short
        {{}, -1, nullptr},                                            // empty
    };
    for (size_t i = 0; i < std::size(kRates); ++i) {
        // a.conf is registered only on this local fake, so it has to answer the builder in place
        // of m_enc. It also starts the close list empty for each row.
        FakeEncoders enc;
        enc.add("a.conf", FakeEncoders::aac(kRates[i].vConfig, 1));
        ServerSdpStream st{};
        st.iCodec = JT_CODEC_AAC;
        std::snprintf(st.caConfig, sizeof(st.caConfig), "a.conf");
        char caBuf[512];
        testing::internal::CaptureStdout();
        const int iRet = iCreateMediaDesc(&st, caBuf, sizeof(caBuf), 0, -1);
        const std::string sOut = testing::internal::GetCapturedStdout();
        if (kRates[i].iRet < 0) {
            EXPECT_EQ(iRet, -1) << i;
            // The configuration bytes are rejected only after the encoder has been opened, so each
            // failing row must show exactly one close.
            EXPECT_EQ(enc.m_vClosed.size(), 1u) << i << ": the opened encoder is closed";
            // Tied to the table order: row 4 is the 96 kHz entry, and moving rows means changing
            // this index.
            if (i == 4) {
                EXPECT_NE(sOut.find("[HZ=96000]"), std::string::npos) << sOut;
            }
            continue;
        }
        ASSERT_GT(iRet, 0) << i;
        EXPECT_NE(std::string(caBuf).find(kRates[i].pcExpect), std::string::npos) << caBuf;
    }
}

TEST_F(SdpBuild, UnknownCodecAndMissingKeysFail)
{
    ServerSdpStream st{};
    st.iCodec = 4;
    char caBuf[512];
    EXPECT_EQ(iCreateMediaDesc(&st, caBuf, sizeof(caBuf), 0, -1), -1);
    // An unknown codec is refused before any encoder is opened.
    EXPECT_EQ(m_enc.m_iOpens, 0);

    conf_hash_tbl *pstBare = golden::make_conf();
    // The change goes into a separate table, so m_pstConf stays intact and the last check below
    // can fail on the address alone.
    jt_iCommonUpdateHashStr("USER_NAME", "", pstBare);
    ServerSdpStream ast[5];
    golden::streams_of(golden::kCases[4], ast);
    ServerSdpSession stSession = golden::session_of(golden::kCases[4]);
    EXPECT_EQ(jt_iServerSdpCreate(&stSession, ast, caBuf, sizeof(caBuf), pstBare, -1), -1);
    jt_vCommonDestroyHash(pstBare);
    std::snprintf(stSession.caLocalAddr, sizeof(stSession.caLocalAddr), "not an address");
    EXPECT_EQ(jt_iServerSdpCreate(&stSession, ast, caBuf, sizeof(caBuf), m_pstConf, -1), -1);
}

// ---- SDP id/version manager -------------------------------------------------------------

os_timeval g_stClock{};

// Stands in for the system clock: it returns whatever time the test last stored in g_stClock, so
// time moves only when a test moves it.
int fixed_clock(os_timeval *pstTv)
{
    *pstTv = g_stClock;
    return 0;
}

// Installs the fixed clock before creating the manager, and on the way out destroys the manager
// before removing the clock, so later tests do not run on g_stClock.
class SdpIdManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        jt_vServerSdpClockSet(fixed_clock);
        g_stClock = {1700000000, 250000};
        ASSERT_EQ(jt_iServerSdpIdVerMngCreate(), 0);
    }
    void TearDown() override
    {
        jt_vServerSdpIdVerMngDestroy();
        jt_vServerSdpClockSet(nullptr);
    }
};

// Follows the holder count of one URL: two sets make 2, a release leaves 1, a third set makes 2
// again, and two releases reach 0. Only then does the next set take a new id from the clock.
TEST_F(SdpIdManager, MulticastViewersShareIdUntilTheLastLeaves)
{
    const char *pcUrl = "rtsp://cam/multicast/h264:v.conf";
    long lId1 = 0, lVer1 = 0, lId2 = 0, lVer2 = 0, lId3 = 0, lVer3 = 0;
    ASSERT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 1, &lId1, &lVer1), 0);
    // The id is the clock's seconds and the version its microseconds.
    EXPECT_EQ(lId1, 1700000000);
    EXPECT_EQ(lVer1, 250000);
    // Moving the clock lets the next set show that the pair was remembered, not computed again.
    g_stClock = {1700000005, 7};
    ASSERT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 1, &lId2, &lVer2), 0);
    EXPECT_EQ(lId2, lId1);
    EXPECT_EQ(lVer2, lVer1);
    // Another multicast URL gets its own.
    ASSERT_EQ(jt_iServerSdpIdVerMngSet("rtsp://cam/multicast/mjpeg:j.conf", 1, &lId3, &lVer3), 0);
    EXPECT_EQ(lId3, 1700000005);

    jt_vServerSdpIdVeMngRel(pcUrl);
    g_stClock = {1700000009, 9};
    ASSERT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 1, &lId2, &lVer2), 0);
    EXPECT_EQ(lId2, lId1) << "one viewer still holds the id";
    jt_vServerSdpIdVeMngRel(pcUrl);
    jt_vServerSdpIdVeMngRel(pcUrl);
    g_stClock = {1700000010, 11};
    ASSERT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 1, &lId3, &lVer3), 0);
    EXPECT_EQ(lId3, 1700000010);
    EXPECT_EQ(lVer3, 11);
}

// With the multicast flag at 0 each call reads the clock afresh, so the same URL gets a new id one
// second later.
TEST_F(SdpIdManager, UnicastKeepsNothing)
{
    const char *pcUrl = "rtsp://cam/unicast/h264:v.conf";
    long lId = 0, lVer = 0;
    ASSERT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 0, &lId, &lVer), 0);
    EXPECT_EQ(lId, 1700000000);
    g_stClock = {1700000001, 1};
    jt_vServerSdpIdVeMngRel(pcUrl);   // unknown: nothing
    ASSERT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 0, &lId, &lVer), 0);
    EXPECT_EQ(lId, 1700000001);
    EXPECT_EQ(lVer, 1);
    // A missing URL or a missing output pointer is refused with -1.
    EXPECT_EQ(jt_iServerSdpIdVerMngSet(nullptr, 0, &lId, &lVer), -1);
    EXPECT_EQ(jt_iServerSdpIdVerMngSet(pcUrl, 0, nullptr, &lVer), -1);
}

// Uses plain TEST, not the fixture, because it has to start without a manager.
TEST(SdpIdManagerLife, SetBeforeCreateFailsAndDestroyIsSafe)
{
    long lId = 0, lVer = 0;
    // Removes a manager that may exist already, and shows that destroying without one is accepted.
    jt_vServerSdpIdVerMngDestroy();
    EXPECT_EQ(jt_iServerSdpIdVerMngSet("rtsp://cam/multicast/h264:v", 1, &lId, &lVer), -1);
    // A release without a manager has to return quietly, as it has no result to report.
    jt_vServerSdpIdVeMngRel("rtsp://cam/multicast/h264:v");
    ASSERT_EQ(jt_iServerSdpIdVerMngCreate(), 0);
    ASSERT_EQ(jt_iServerSdpIdVerMngSet("rtsp://cam/multicast/h264:v", 1, &lId, &lVer), 0);
    jt_vServerSdpIdVerMngDestroy();   // frees the node still held
    jt_vServerSdpIdVerMngDestroy();
}

}  // namespace
