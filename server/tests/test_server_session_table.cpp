// Session table of the streaming server: slots taken in order and freed, lookups by session and
// by URL (first 255 characters), user counts of shared multicast sessions, a full table, and
// slot indexes checked on both sides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jt_server_session.h"

namespace {

// The table only stores and compares the pointers; these never get dereferenced.
rtp_session *fake(int i) { return reinterpret_cast<rtp_session *>(static_cast<uintptr_t>(0x1000 + 16 * i)); }

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override { jt_vServerSessionInit(); }
    void TearDown() override { jt_vServerSessionInit(); }
};

TEST_F(SessionTable, SlotsAreTakenInOrderAndReused)
{
    EXPECT_EQ(jt_iServerSessionSet(fake(0), "rtsp://h/unicast/h264:a/trackID=1"), 0);
    EXPECT_EQ(jt_iServerSessionSet(fake(1), "rtsp://h/unicast/h264:b/trackID=1"), 1);
    EXPECT_EQ(jt_stServerSessionGet(1), fake(1));
    EXPECT_EQ(jt_iServerSessionFind(fake(1)), 1);
    jt_vServerSessionFree(0);
    EXPECT_EQ(jt_stServerSessionGet(0), nullptr);
    EXPECT_EQ(jt_iServerSessionFind(fake(0)), -1);
    EXPECT_EQ(jt_iServerSessionSet(fake(2), "rtsp://h/x"), 0);
    EXPECT_EQ(jt_iServerSessionInUseCount(), 2);
    EXPECT_EQ(jt_iServerSessionSet(nullptr, "rtsp://h/x"), -1);
    EXPECT_EQ(jt_iServerSessionSet(fake(3), nullptr), -1);
}

TEST_F(SessionTable, UrlLookupComparesTheFirst255Characters)
{
    std::string strLong(300, 'u');
    ASSERT_EQ(jt_iServerSessionSet(fake(0), strLong.c_str()), 0);
    std::string strSamePrefix = strLong.substr(0, 255) + "different tail";
    EXPECT_EQ(jt_iServerSessionFindUrl(strSamePrefix.c_str()), 0);
    EXPECT_EQ(jt_iServerSessionFindUrl(strLong.substr(0, 254).c_str()), -1);
    EXPECT_EQ(jt_iServerSessionFindUrl(nullptr), -1);
}

TEST_F(SessionTable, UsersOfASharedSessionAreCounted)
{
    ASSERT_EQ(jt_iServerSessionSet(fake(0), "rtsp://h/multicast/h264:a/trackID=1"), 0);
    jt_vServerSessionCountUp(0);
    jt_vServerSessionCountUp(0);
    EXPECT_EQ(jt_iServerSessionCountDown(0), 2);
    EXPECT_EQ(jt_iServerSessionCountDown(0), 1);
    EXPECT_EQ(jt_iServerSessionCountDown(0), 0);
}

TEST_F(SessionTable, IndexesOutsideTheTableOnEitherSide)
{
    for (int i : {-1, -1280, JT_SERVER_SESSION_MAX, JT_SERVER_SESSION_MAX + 5}) {
        EXPECT_EQ(jt_stServerSessionGet(i), nullptr) << i;
        EXPECT_EQ(jt_iServerSessionCountDown(i), -1) << i;
        jt_vServerSessionCountUp(i);   // ignored, no write outside the table
        jt_vServerSessionFree(i);
    }
    EXPECT_EQ(jt_iServerSessionInUseCount(), 0);
}

TEST_F(SessionTable, FullTableRefusesTheNextSession)
{
    for (int i = 0; i < JT_SERVER_SESSION_MAX; i++) {
        ASSERT_EQ(jt_iServerSessionSet(fake(i), "rtsp://h/x"), i);
    }
    EXPECT_EQ(jt_iServerSessionSet(fake(JT_SERVER_SESSION_MAX), "rtsp://h/x"), -1);
    jt_vServerSessionFree(700);
    EXPECT_EQ(jt_iServerSessionSet(fake(JT_SERVER_SESSION_MAX), "rtsp://h/y"), 700);
}

}  // namespace
