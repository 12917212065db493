// Encoder id tables: recording, look-up, multicast sharing, release of one RTSP session's ids
// and the closes they lead to (through a fake encoder access).
#include <gtest/gtest.h>

#include <string>

#include "fake_encoders.h"
#include "jt_server.h"
#include "jt_server_enc_id.h"

namespace {

// Exercises the per-kind encoder id tables, which are process-wide state, and the encoder closes
// that follow from them. An entry is recorded with a key, an id and a codec, and the codec picks
// the table; look-ups go by kind plus either key or id. Release frees what one key holds in all
// tables and can close those encoders as well, while closing everything leaves the entries in
// place. The fake in the fixture collects closes as pairs of codec and id, which the tests read
// back.
class EncIdTest : public ::testing::Test {
protected:
    // The tables outlive a test, so they are reset before it and again after it; otherwise a key
    // left behind would make a later Set fail as a duplicate.
    void SetUp() override { jt_vServerEncoderIDInit(); }
    void TearDown() override { jt_vServerEncoderIDInit(); }
    FakeEncoders m_enc;
};

TEST_F(EncIdTest, SetRoutesByCodecAndGetFindsByKey)
{
    // One key is recorded three times without a clash, because each of these codecs belongs to
    // another table.
    ASSERT_EQ(jt_iServerEncoderIdSet("S1", 7, JT_CODEC_H264, 0, 1000), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("S1", 8, JT_CODEC_AAC, 0, 2000), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("S1", 9, JT_CODEC_OD, 0, 1000), 0);
    int iId = -1, iCodec = -1, iTs = -1;
    ASSERT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_VIDEO, "S1", &iId, &iCodec, &iTs), 0);
    EXPECT_EQ(iId, 7);
    EXPECT_EQ(iCodec, JT_CODEC_H264);
    EXPECT_EQ(iTs, 1000);
    ASSERT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_AUDIO, "S1", &iId, &iCodec, &iTs), 0);
    EXPECT_EQ(iId, 8);
    EXPECT_EQ(iTs, 2000);
    ASSERT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_OD, "S1", &iId, nullptr, nullptr), 0);
    EXPECT_EQ(iId, 9);
    EXPECT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_FD, "S1", &iId, nullptr, nullptr), -1);
    EXPECT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_VIDEO, "S2", &iId, nullptr, nullptr), -1);
    EXPECT_EQ(jt_iServerEncoderIdGet(5, "S1", &iId, nullptr, nullptr), -1);
    EXPECT_EQ(jt_iServerEncoderIdIndexGet(JT_ENC_KIND_AUDIO, 8), 0);
    // Id 7 is in use, but in the video table; an id is searched only within the given kind.
    EXPECT_EQ(jt_iServerEncoderIdIndexGet(JT_ENC_KIND_AUDIO, 7), -1);
    EXPECT_EQ(jt_iServerEncoderIdIndexGet(-1, 8), -1);
}

TEST_F(EncIdTest, SetRefusesBadArgumentsAndWritesNothing)
{
    // A key of exactly the buffer size leaves no room for the terminating null.
    const std::string sLongKey(JT_SERVER_ENC_KEY_SIZE, 'k');
    const struct {
        const char *pcKey;
        int iId;
        int iCodec;
    } kBad[] = {{nullptr, 1, 3}, {"S", -1, 3}, {"S", 1, -1}, {"S", 1, 0}, {"S", 1, 137}, {"S", 1, 260},
                {sLongKey.c_str(), 1, 3}};
    for (const auto &b : kBad) {
        EXPECT_EQ(jt_iServerEncoderIdSet(b.pcKey, b.iId, b.iCodec, 0, 0), -1);
    }
    // A first entry would go to index 0, so a free index 0 in each table shows that nothing was
    // written.
    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        EXPECT_EQ(jt_pstServerEncoderIdTable(iKind)[0].iId, -1) << iKind;
    }
    // 31 characters is the longest key.
    EXPECT_EQ(jt_iServerEncoderIdSet(std::string(31, 'k').c_str(), 1, 3, 0, 0), 0);
}

TEST_F(EncIdTest, DuplicateKeyFoundBehindAHole)
{
    ASSERT_EQ(jt_iServerEncoderIdSet("A", 1, JT_CODEC_H264, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("B", 2, JT_CODEC_H264, 0, 0), 0);
    jt_vSeverEncoderIdFree(JT_ENC_KIND_VIDEO, "A");   // hole at index 0, "B" behind it
    // Set has to look through the whole table for the key before it takes a free entry. If it
    // stopped at the hole, "B" would sit at index 0 with id 3 and at index 1 with id 2, and a
    // look-up by key would be ambiguous.
    EXPECT_EQ(jt_iServerEncoderIdSet("B", 3, JT_CODEC_MJPEG, 0, 0), -1);
    EXPECT_EQ(jt_pstServerEncoderIdTable(JT_ENC_KIND_VIDEO)[0].iId, -1);
    // Another key takes the hole.
    ASSERT_EQ(jt_iServerEncoderIdSet("C", 4, JT_CODEC_MJPEG, 0, 0), 0);
    EXPECT_EQ(jt_iServerEncoderIdIndexGet(JT_ENC_KIND_VIDEO, 4), 0);
}

TEST_F(EncIdTest, FullTableIsAnError)
{
    for (int i = 0; i < JT_SERVER_ENC_ID_MAX; ++i) {
        ASSERT_EQ(jt_iServerEncoderIdSet(("K" + std::to_string(i)).c_str(), i, JT_CODEC_TA, 0, 0), 0) << i;
    }
    EXPECT_EQ(jt_iServerEncoderIdSet("one-more", 5000, JT_CODEC_TA, 0, 0), -1);
    EXPECT_EQ(jt_iServerEncoderIdIndexGet(JT_ENC_KIND_TA, 5000), -1);
    // The other tables are separate.
    EXPECT_EQ(jt_iServerEncoderIdSet("one-more", 5000, JT_CODEC_FD, 0, 0), 0);
}

TEST_F(EncIdTest, FreeClearsTheEntryAndPrintsIt)
{
    ASSERT_EQ(jt_iServerEncoderIdSet("S1", 7, JT_CODEC_ULAW, 5002, 10), 0);
    // Set takes no value for this field, so a non-zero one is stored by hand to make the reset
    // visible.
    jt_pstServerEncoderIdTable(JT_ENC_KIND_AUDIO)[0].ulGetFrameBegin = 5;
    testing::internal::CaptureStdout();
    jt_vSeverEncoderIdFree(JT_ENC_KIND_AUDIO, "S1");
    jt_vSeverEncoderIdFree(JT_ENC_KIND_AUDIO, "S1");   // nothing left: no line
    const std::string sOut = testing::internal::GetCapturedStdout();
    // Equality with the whole output, not a search in it, is what proves that the second Free
    // printed nothing.
    EXPECT_EQ(sOut, "[Server]jt_vSeverEncoderIdFree Audio ID Tbl[0]\n");
    const ServerEncoderId &st = jt_pstServerEncoderIdTable(JT_ENC_KIND_AUDIO)[0];
    EXPECT_EQ(st.iId, -1);
    EXPECT_EQ(st.iCodec, -1);
    EXPECT_EQ(st.usPort, 0);
    EXPECT_STREQ(st.caKey, "");
    EXPECT_EQ(st.ulGetFrameBegin.load(), 0u);
}

TEST_F(EncIdTest, MulticastSecondViewerBorrowsTheRunningId)
{
    ASSERT_EQ(jt_iServerEncoderIdSet("FIRST", 11, JT_CODEC_H264, 5002, 900), 0);
    testing::internal::CaptureStdout();
    // The port, not the key, finds the running entry: "FIRST" holds port 5002, so "SECOND" gets an
    // entry of its own with the same id 11.
    ASSERT_EQ(jt_iServerEncoderIdSetMulticast(5002, "SECOND", JT_CODEC_H264, 900), 0);
    const std::string sOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(sOut, "[Server]jt_iServerEncoderIdSetMulticast HIT MulticastPort! Tbl[0] FIRST 5002 11\n");
    int iId = -1;
    ASSERT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_VIDEO, "SECOND", &iId, nullptr, nullptr), 0);
    EXPECT_EQ(iId, 11);
    // No running stream on that port: nothing recorded, still 0.
    EXPECT_EQ(jt_iServerEncoderIdSetMulticast(5004, "THIRD", JT_CODEC_H264, 0), 0);
    // A return of 0 therefore does not tell whether an id was shared; a look-up by key does.
    EXPECT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_VIDEO, "THIRD", &iId, nullptr, nullptr), -1);
}

// A second DESCRIBE on one connection first releases what the first recorded: only that
// session's entries go and only its own encoders close, even where another viewer shares the
// encoder id.
TEST_F(EncIdTest, ReleaseOfOneSessionLeavesOthersIntact)
{
    ASSERT_EQ(jt_iServerEncoderIdSet("OTHER", 3, JT_CODEC_H264, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN", 4, JT_CODEC_H264, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN", 5, JT_CODEC_AMR, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("CONN", 6, JT_CODEC_FD, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("OTHER", 6, JT_CODEC_FD, 0, 0), 0);   // same FD encoder
    // The counter runs on across tests, so only its increase is checked.
    const uint32_t ulCloseBefore = gulEncCloseEnd;

    EXPECT_EQ(jt_iServerEncoderIdRelease("CONN", true, nullptr), 3);
    // The closes come in table order: video, audio, FD.
    EXPECT_EQ(m_enc.m_vClosed, (std::vector<std::pair<int, int>>{{JT_CODEC_H264, 4}, {JT_CODEC_AMR, 5}, {JT_CODEC_FD, 6}}));
    EXPECT_EQ(gulEncCloseEnd - ulCloseBefore, 3u);
    int iId = -1;
    for (int iKind = 0; iKind < JT_ENC_KIND_COUNT; ++iKind) {
        EXPECT_EQ(jt_iServerEncoderIdGet(iKind, "CONN", &iId, nullptr, nullptr), -1) << iKind;
    }
    ASSERT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_VIDEO, "OTHER", &iId, nullptr, nullptr), 0);
    EXPECT_EQ(iId, 3);
    // Entries are matched by key, so this one stays although it holds the same id 6 as the
    // released one.
    ASSERT_EQ(jt_iServerEncoderIdGet(JT_ENC_KIND_FD, "OTHER", &iId, nullptr, nullptr), 0);
    EXPECT_EQ(iId, 6);

    // The second DESCRIBE can record again.
    EXPECT_EQ(jt_iServerEncoderIdSet("CONN", 7, JT_CODEC_MJPEG, 0, 0), 0);
    // A shared multicast viewer's release frees without closing.
    m_enc.m_vClosed.clear();
    EXPECT_EQ(jt_iServerEncoderIdRelease("OTHER", false, nullptr), 2);
    EXPECT_TRUE(m_enc.m_vClosed.empty());
    EXPECT_EQ(jt_iServerEncoderIdRelease("NOBODY", true, nullptr), 0);
    EXPECT_EQ(jt_iServerEncoderIdRelease(nullptr, true, nullptr), 0);
}

TEST_F(EncIdTest, CloseCountsAndRefusesNegativeValues)
{
    const uint32_t ulStart = gulEncCloseStart;
    testing::internal::CaptureStdout();
    jt_vServerEncoderClose(-1, 3);
    jt_vServerEncoderClose(3, -1);
    const std::string sOut = testing::internal::GetCapturedStdout();
    // A refused close must not touch the start counter, because a start without an end would look
    // like a close still in progress.
    EXPECT_EQ(gulEncCloseStart, ulStart);
    EXPECT_TRUE(m_enc.m_vClosed.empty());
    EXPECT_NE(sOut.find("[ERR]"), std::string::npos);
    jt_vServerEncoderClose(JT_CODEC_TA, 2);
    EXPECT_EQ(gulEncCloseStart, ulStart + 1);
    EXPECT_EQ(gulEncCloseEnd, gulEncCloseStart);
    EXPECT_EQ(m_enc.m_vClosed.back(), std::make_pair(static_cast<int>(JT_CODEC_TA), 2));
}

TEST_F(EncIdTest, CloseAllClosesEveryEntryInUseAndKeepsThem)
{
    ASSERT_EQ(jt_iServerEncoderIdSet("A", 1, JT_CODEC_H264, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("B", 2, JT_CODEC_XJPEG, 0, 0), 0);
    // Leaves a hole at index 0 with "B" behind it, so CloseAll has to skip free entries rather
    // than stop at the first.
    jt_vSeverEncoderIdFree(JT_ENC_KIND_VIDEO, "A");
    ASSERT_EQ(jt_iServerEncoderIdSet("A", 3, JT_CODEC_AAC, 0, 0), 0);
    ASSERT_EQ(jt_iServerEncoderIdSet("A", 4, JT_CODEC_TA, 0, 0), 0);
    jt_vServerEncoderCloseAll();
    EXPECT_EQ(m_enc.m_vClosed,
              (std::vector<std::pair<int, int>>{{JT_CODEC_XJPEG, 2}, {JT_CODEC_AAC, 3}, {JT_CODEC_TA, 4}}));
    EXPECT_EQ(jt_iServerEncoderIdIndexGet(JT_ENC_KIND_AUDIO, 3), 0);
}

}  // namespace
