// Session database: the result code of every call, ownership of the parameter copies, and
// the SPS/PPS and record copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "jt_session_db.h"

namespace {

// Gives each test a database of its own: init runs before the test body and exit after it. The
// calls take no handle, so all tests work on one shared database, and entries or a sid counter
// left by one test would change the result codes of the next. ASSERT_EQ in SetUp makes a failed
// init skip the body instead of running it on an unusable database.
class SessionDb : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(jt_session_db_init(), 0); }
    void TearDown() override { EXPECT_EQ(jt_session_db_exit(), 0); }
};

TEST_F(SessionDb, ResourceResultCodes)
{
    EXPECT_EQ(jt_session_db_add_rid(10, "a.par"), 0);
    EXPECT_EQ(jt_session_db_add_rid(11, "a.par"), -1);   // pname present, whatever the rid
    EXPECT_EQ(jt_session_db_add_rid(10, "a.par"), -1);   // the pname is checked first
    // Rid 10 is taken but the name is new, so this gets past the name check and reaches the rid
    // check, which has its own code, -2.
    EXPECT_EQ(jt_session_db_add_rid(10, "b.par"), -2);
    // 1023 characters is the longest name accepted; one more is refused with -1 on the next line,
    // not shortened. Rid 12 is still unused there, so only the name can be the cause.
    EXPECT_EQ(jt_session_db_add_rid(JT_SESSION_DB_RID_OD, std::string(1023, 'p').c_str()), 0);
    EXPECT_EQ(jt_session_db_add_rid(12, std::string(1024, 'q').c_str()), -1);
    EXPECT_EQ(jt_session_db_add_rid(12, nullptr), -1);

    uint32_t rid = 0;
    EXPECT_EQ(jt_session_db_search_rid_from_pname(&rid, "a.par"), 0);
    EXPECT_EQ(rid, 10u);
    EXPECT_EQ(jt_session_db_search_rid_from_pname(&rid, "A.par"), -1);   // exact match only
    // The lookup is given no buffer size, so the caller must have room for the longest name, 1023
    // characters, and its terminator.
    char pname[JT_SESSION_DB_PNAME_MAX + 1];
    EXPECT_EQ(jt_session_db_search_pname_from_rid(pname, JT_SESSION_DB_RID_OD), 0);
    EXPECT_EQ(std::string(pname), std::string(1023, 'p'));
    EXPECT_EQ(jt_session_db_search_pname_from_rid(pname, 99), -1);

    // Deleting returns 0 whether or not the rid exists, so the result can't be used to learn if a
    // resource was there.
    EXPECT_EQ(jt_session_db_del_rid(99), 0);   // unknown: nothing changes
    EXPECT_EQ(jt_session_db_del_rid(10), 0);
    EXPECT_EQ(jt_session_db_search_rid_from_pname(&rid, "a.par"), -1);
    EXPECT_EQ(jt_session_db_add_rid(11, "a.par"), 0);   // the name is free again
}

TEST_F(SessionDb, SessionResultCodes)
{
    // The counter starts at 0 and goes up by one per call. It only hands out numbers: a sid
    // belongs to a resource only after add_sid, which also takes a sid that was never handed out,
    // such as 3 further down.
    EXPECT_EQ(jt_session_db_getsid(), 0);
    EXPECT_EQ(jt_session_db_getsid(), 1);
    EXPECT_EQ(jt_session_db_getsid(), 2);
    ASSERT_EQ(jt_session_db_add_rid(10, "a.par"), 0);
    ASSERT_EQ(jt_session_db_add_rid(20, "b.par"), 0);
    EXPECT_EQ(jt_session_db_add_sid(1, 10), 0);
    EXPECT_EQ(jt_session_db_add_sid(1, 20), -1);   // already in another resource's list
    EXPECT_EQ(jt_session_db_add_sid(2, 99), -1);   // unknown rid
    EXPECT_EQ(jt_session_db_add_sid(2, 10), 0);

    uint32_t rid = 0;
    EXPECT_EQ(jt_session_db_search_rid_from_sid(&rid, 2), 1);   // 1, not 0, when found
    EXPECT_EQ(rid, 10u);
    EXPECT_EQ(jt_session_db_search_rid_from_sid(&rid, 7), -1);
    // The codec is read from the resource's parameter record, so the record has to be set first.
    // Here sid 2 leads to resource 10, whose codec word holds 3.
    session_db_para_info info{};
    info.aulWord[JT_SESSION_DB_WORD_CODEC] = 3;
    ASSERT_EQ(jt_session_db_set_para_info_from_rid(10, &info), 0);
    uint32_t codec = 0;
    rid = 0;
    EXPECT_EQ(jt_session_db_search_codec_from_sid(&rid, &codec, 2), 1);
    EXPECT_EQ(rid, 10u);
    EXPECT_EQ(codec, 3u);
    // 77 is neither the rid nor the codec stored above, so a write to either output on the failing
    // path would show.
    rid = codec = 77;
    EXPECT_EQ(jt_session_db_search_codec_from_sid(&rid, &codec, 7), -1);
    EXPECT_EQ(rid, 77u);   // untouched when unknown
    EXPECT_EQ(codec, 77u);

    EXPECT_EQ(jt_session_db_set_status_from_sid(1, JT_SESSION_DB_TAKEN), 0);
    EXPECT_EQ(jt_session_db_set_status_from_sid(7, JT_SESSION_DB_TAKEN), -1);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(99, 1), -1);
    // 0 also comes back for a resource without sids, so it means that no sid differs from the
    // checked status, not that some sid has reached it.
    EXPECT_EQ(jt_session_db_chk_status_from_rid(20, 1), 0);   // no sids

    // The start flag belongs to the resource: setting it on 10 leaves 20 at 0. The getter returns
    // the flag itself, so -1 for an unknown rid must be told apart from a set flag, and a plain
    // non-zero test would mix them up.
    EXPECT_EQ(jt_session_db_set_start_flag_from_rid(10, 1), 0);
    EXPECT_EQ(jt_session_db_get_start_flag_from_rid(10), 1);
    EXPECT_EQ(jt_session_db_get_start_flag_from_rid(20), 0);
    EXPECT_EQ(jt_session_db_set_start_flag_from_rid(99, 1), -1);
    EXPECT_EQ(jt_session_db_get_start_flag_from_rid(99), -1);

    // The result tells the caller whether the resource still has sids: 0 when others remain, 1
    // when the list has just become empty.
    EXPECT_EQ(jt_session_db_del_sid(1), 0);    // one of two
    EXPECT_EQ(jt_session_db_del_sid(2), 1);    // the last
    EXPECT_EQ(jt_session_db_del_sid(2), -1);   // unknown
    EXPECT_EQ(jt_session_db_add_sid(3, 20), 0);
    EXPECT_EQ(jt_session_db_del_rid(20), 0);   // takes its sids with it
    EXPECT_EQ(jt_session_db_search_rid_from_sid(&rid, 3), -1);
}

// The check returns 1 as soon as one sid has a status that is neither 0 nor the checked one, and
// otherwise 0. For example, {1, 2, 0} checked against 1 gives 1 because of the 2, while {3, 3, 0}
// checked against 3 gives 0 because the unstarted sid doesn't count.
TEST_F(SessionDb, StatusCheckAndReset)
{
    ASSERT_EQ(jt_session_db_add_rid(10, "a.par"), 0);
    for (uint32_t sid = 1; sid <= 3; ++sid)
        ASSERT_EQ(jt_session_db_add_sid(sid, 10), 0);
    // {statuses of sids 1..3}, checked status, expected result
    const struct {
        int st[3];
        int check;
        int expected;
    } cases[] = {
        {{0, 0, 0}, 1, 0}, {{0, 0, 0}, 3, 0},   // unstarted sids are ignored
        {{1, 1, 0}, 1, 0}, {{1, 2, 0}, 1, 1},
        {{3, 3, 0}, 3, 0}, {{3, 2, 0}, 3, 1}, {{3, 1, 0}, 3, 1},
        {{2, 3, 0}, 1, 1},
    };
    for (const auto &c : cases) {
        // All three statuses are written for each case, so nothing carries over from the case
        // before.
        for (uint32_t sid = 1; sid <= 3; ++sid)
            ASSERT_EQ(jt_session_db_set_status_from_sid(sid, c.st[sid - 1]), 0);
        // The streamed values name the failing row: {1, 2, 0} checked against 1 prints "120 check
        // 1".
        EXPECT_EQ(jt_session_db_chk_status_from_rid(10, c.check), c.expected)
            << c.st[0] << c.st[1] << c.st[2] << " check " << c.check;
    }
    ASSERT_EQ(jt_session_db_set_status_from_sid(1, 3), 0);
    ASSERT_EQ(jt_session_db_set_status_from_sid(2, 2), 0);
    ASSERT_EQ(jt_session_db_set_status_from_sid(3, 3), 0);
    // Reset turns 3 into 1 and leaves other statuses alone, so 3, 2, 3 becomes 1, 2, 1. The two
    // checks that follow prove it together: had the 3s become 0, the check against 2 would give 0,
    // and had they stayed 3, the later check against 1 would give 1.
    EXPECT_EQ(jt_session_db_reset_status_from_rid(10), 0);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 2), 1);   // 1 and 1 remain besides the 2
    ASSERT_EQ(jt_session_db_set_status_from_sid(2, 1), 0);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 1), 0);   // all 1 now
    EXPECT_EQ(jt_session_db_reset_status_from_rid(99), -1);

    // A sid still holding the frame (any status but 0 and 3) stops counting once it is gone,
    // and a sid added later counts only once it has a status of its own.
    ASSERT_EQ(jt_session_db_set_status_from_sid(1, 5), 0);
    ASSERT_EQ(jt_session_db_set_status_from_sid(2, 3), 0);
    ASSERT_EQ(jt_session_db_set_status_from_sid(3, 2), 0);
    // The statuses are now 5, 3, 2, so two sids differ from 3. Removing sid 1 still leaves the 2,
    // and only after sid 3 is removed as well does the result drop to 0.
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 3), 1);
    EXPECT_EQ(jt_session_db_del_sid(1), 0);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 3), 1);
    EXPECT_EQ(jt_session_db_del_sid(3), 0);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 3), 0);
    ASSERT_EQ(jt_session_db_add_sid(4, 10), 0);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 3), 0);
    ASSERT_EQ(jt_session_db_set_status_from_sid(4, 1), 0);
    EXPECT_EQ(jt_session_db_chk_status_from_rid(10, 3), 1);
}

TEST_F(SessionDb, H264ParameterInformationOwnsSpsAndPps)
{
    ASSERT_EQ(jt_session_db_add_rid(10, "h.par"), 0);
    uint8_t sps[300], pps[300];
    // The two patterns run in opposite directions and never hold the same byte at the same index,
    // so swapped sets would be noticed. Both casts wrap modulo 256.
    for (int i = 0; i < 300; ++i) {
        sps[i] = (uint8_t)i;
        pps[i] = (uint8_t)(255 - i);
    }
    session_db_para_info info{};
    info.aulWord[0] = 1;
    info.aulWord[1] = 4000000;
    info.aulWord[9] = 1234;
    info.pucSps = sps;
    info.aulWord[JT_SESSION_DB_WORD_SPS_LEN] = 257;   // longer than the owned buffer
    info.pucPps = pps;
    info.aulWord[JT_SESSION_DB_WORD_PPS_LEN] = 4;
    EXPECT_EQ(jt_session_db_set_para_info_from_rid(10, &info), -1);
    // With a length that fits, the next failure can only come from the unknown rid.
    info.aulWord[JT_SESSION_DB_WORD_SPS_LEN] = 10;
    EXPECT_EQ(jt_session_db_set_para_info_from_rid(99, &info), -1);
    ASSERT_EQ(jt_session_db_set_para_info_from_rid(10, &info), 0);
    sps[0] = 0xEE;   // the stored copy is the entry's own

    session_db_para_info got;
    ASSERT_EQ(jt_session_db_get_para_info_from_rid(10, &got), 0);
    EXPECT_EQ(got.aulWord[0], 1u);
    EXPECT_EQ(got.aulWord[9], 1234u);
    EXPECT_EQ(got.pucSps, nullptr);   // read through jt_session_db_get_spspps_info_from_rid
    EXPECT_EQ(got.pucPps, nullptr);
    EXPECT_EQ(jt_session_db_get_para_info_from_rid(99, &got), -1);

    // The getter takes no capacity, so each output needs 256 bytes, the longest set that can be
    // stored.
    uint8_t out_sps[256], out_pps[256];
    uint32_t sps_len = 0, pps_len = 0;
    // This call reports success as 1, unlike the parameter record getter, which returns 0.
    ASSERT_EQ(jt_session_db_get_spspps_info_from_rid(out_sps, &sps_len, out_pps, &pps_len, 10), 1);
    EXPECT_EQ(sps_len, 10u);
    EXPECT_EQ(pps_len, 4u);
    // Still the 0 stored at first, not the 0xEE written to the caller's array after the set call.
    EXPECT_EQ(out_sps[0], 0);
    EXPECT_EQ(std::memcmp(out_pps, pps, 4), 0);

    // A new pair from the stream replaces the copies; a longer set is refused, not cut.
    uint8_t new_sps[256] = {0x67, 1, 2}, new_pps[2] = {0x68, 9};
    // 256 bytes is exactly the limit and is accepted; 257 gives -2, as does a null pointer with a
    // length of 3.
    EXPECT_EQ(jt_session_db_set_spspps_info_from_rid(new_sps, 256, new_pps, 2, 10), 1);
    EXPECT_EQ(jt_session_db_set_spspps_info_from_rid(sps, 257, new_pps, 2, 10), -2);
    EXPECT_EQ(jt_session_db_set_spspps_info_from_rid(nullptr, 3, new_pps, 2, 10), -2);
    EXPECT_EQ(jt_session_db_set_spspps_info_from_rid(new_sps, 3, new_pps, 2, 99), -1);
    // The refused calls must leave the stored pair whole, so the lengths are still 256 and 2 from
    // the one call that succeeded.
    ASSERT_EQ(jt_session_db_get_spspps_info_from_rid(out_sps, &sps_len, out_pps, &pps_len, 10), 1);
    EXPECT_EQ(sps_len, 256u);
    EXPECT_EQ(pps_len, 2u);
    EXPECT_EQ(std::memcmp(out_sps, new_sps, 256), 0);
    EXPECT_EQ(std::memcmp(out_pps, new_pps, 2), 0);
    EXPECT_EQ(jt_session_db_get_spspps_info_from_rid(nullptr, &sps_len, out_pps, &pps_len, 10), -2);
    EXPECT_EQ(jt_session_db_get_spspps_info_from_rid(out_sps, &sps_len, out_pps, &pps_len, 99), -1);

    // Words that describe the owned buffers are not writable one by one; others are.
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, JT_SESSION_DB_WORD_SPS_LEN, 300), -1);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, JT_SESSION_DB_WORD_PPS, 1), -1);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, 0, 2), -1);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, 11, 2), -1);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, 9, 5678), 0);
    ASSERT_EQ(jt_session_db_get_para_info_from_rid(10, &got), 0);
    EXPECT_EQ(got.aulWord[9], 5678u);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(99, 9, 1), -1);

    // Replacing the record frees the old copies (checked by the address sanitizer build).
    ASSERT_EQ(jt_session_db_set_para_info_from_rid(10, &info), 0);
}

TEST_F(SessionDb, AacParameterInformationOwnsTheConfig)
{
    ASSERT_EQ(jt_session_db_add_rid(10, "aac.par"), 0);
    ASSERT_EQ(jt_session_db_add_rid(20, "g711.par"), 0);
    uint8_t config[2] = {0x11, 0x90};
    session_db_para_info info{};
    info.aulWord[0] = 4;
    info.aulWord[JT_SESSION_DB_WORD_CONFIG_LEN] = 2;
    info.pucConfig = nullptr;
    EXPECT_EQ(jt_session_db_set_para_info_from_rid(10, &info), -1);   // a length without its bytes
    info.pucConfig = config;
    ASSERT_EQ(jt_session_db_set_para_info_from_rid(10, &info), 0);
    // Changing the caller's array after the set call shows whether the entry kept its own bytes:
    // the copy read back must still begin with 0x11.
    config[0] = 0;
    session_db_para_info got;
    ASSERT_EQ(jt_session_db_get_para_info_from_rid(10, &got), 0);
    // Unlike the SPS and PPS pointers, which come back null, the config pointer is filled in. It
    // points at bytes other than the caller's array, and the test reads them without freeing them.
    ASSERT_NE(got.pucConfig, nullptr);
    EXPECT_NE(got.pucConfig, config);
    EXPECT_EQ(got.pucConfig[0], 0x11);
    EXPECT_EQ(got.pucConfig[1], 0x90);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, JT_SESSION_DB_WORD_CONFIG_LEN, 9), -1);
    EXPECT_EQ(jt_session_db_set_para_word_from_rid(10, 5, 77), 0);   // the timestamp word

    // Not H.264: no SPS/PPS buffers.
    session_db_para_info g711{};
    g711.aulWord[0] = 6;
    ASSERT_EQ(jt_session_db_set_para_info_from_rid(20, &g711), 0);
    uint8_t b[256];
    uint32_t l1, l2;
    // The resource exists and the lengths are in range, so -2 here stands for a record without
    // such buffers, as against -1 for an unknown rid.
    EXPECT_EQ(jt_session_db_set_spspps_info_from_rid(b, 1, b, 1, 20), -2);
    EXPECT_EQ(jt_session_db_get_spspps_info_from_rid(b, &l1, b, &l2, 20), -2);
}

TEST_F(SessionDb, RecordCopiesAndSynchronisationObjects)
{
    ASSERT_EQ(jt_session_db_add_rid(10, "a.par"), 0);
    // Zeroing first gives the fields not set below a known value, since the whole record is
    // compared with memcmp afterwards.
    session_db_es_info frame{};
    frame.stVenc.ulLength = 100;
    frame.stVenc.ulTimestamp = 9000;
    frame.stVenc.aulNal[0] = TQ7_CL_NAL_WORD(7, 0);
    ASSERT_EQ(jt_session_db_set_es_info_from_rid(10, &frame), 0);
    session_db_es_info got{};
    ASSERT_EQ(jt_session_db_get_es_info_from_rid(10, &got), 0);
    EXPECT_EQ(std::memcmp(&got, &frame, sizeof(got)), 0);
    EXPECT_EQ(jt_session_db_get_es_info_from_rid(99, &got), -1);
    EXPECT_EQ(jt_session_db_set_es_info_from_rid(99, &frame), -1);

    frame.stMjpeg.ulLength = 55;
    ASSERT_EQ(jt_session_db_set_es_info_mjpeg_from_rid(10, &frame), 0);
    ASSERT_EQ(jt_session_db_get_es_info_mjpeg_from_rid(10, &got), 0);
    EXPECT_EQ(got.stMjpeg.ulLength, 55u);
    EXPECT_EQ(jt_session_db_get_es_info_mjpeg_from_rid(99, &got), -1);

    session_db_para_info_mjpeg mj{};
    mj.aulWord[2] = 64;
    ASSERT_EQ(jt_session_db_set_para_info_mjpeg_from_rid(10, &mj), 0);
    session_db_para_info_mjpeg mj_got{};
    ASSERT_EQ(jt_session_db_get_para_info_mjpeg_from_rid(10, &mj_got), 0);
    EXPECT_EQ(mj_got.aulWord[2], 64u);
    EXPECT_EQ(jt_session_db_get_para_info_mjpeg_from_rid(99, &mj_got), -1);

    // The 76 bytes all differ, so shifted or shortened data would fail the comparison. This block
    // is copied by the size the caller passes, which must not exceed JT_SESSION_DB_EZOOM_SIZE; one
    // byte more is refused by both the setter and the getter.
    uint8_t zoom[76], zoom_got[76];
    for (int i = 0; i < 76; ++i)
        zoom[i] = (uint8_t)i;
    ASSERT_EQ(jt_session_db_set_para_ezoom_from_rid(10, zoom, sizeof(zoom)), 0);
    ASSERT_EQ(jt_session_db_get_para_ezoom_from_rid(10, zoom_got, sizeof(zoom_got)), 0);
    EXPECT_EQ(std::memcmp(zoom, zoom_got, sizeof(zoom)), 0);
    uint8_t big[JT_SESSION_DB_EZOOM_SIZE + 1] = {};
    EXPECT_EQ(jt_session_db_set_para_ezoom_from_rid(10, big, sizeof(big)), -1);
    EXPECT_EQ(jt_session_db_get_para_ezoom_from_rid(10, big, sizeof(big)), -1);
    EXPECT_EQ(jt_session_db_set_para_ezoom_from_rid(99, zoom, sizeof(zoom)), -1);

    // The mutexes and the condition are there as soon as the resource has been added, with no
    // further call. For an unknown rid the getters return null, so a caller has to test the
    // pointer before locking or waiting.
    EXPECT_NE(jt_session_db_get_enc_mutex_from_rid(10), nullptr);
    EXPECT_NE(jt_session_db_get_rel_mutex_from_rid(10), nullptr);
    EXPECT_NE(jt_session_db_get_rel_cond_from_rid(10), nullptr);
    EXPECT_EQ(jt_session_db_get_enc_mutex_from_rid(99), nullptr);
    EXPECT_EQ(jt_session_db_get_rel_mutex_from_rid(99), nullptr);
    EXPECT_EQ(jt_session_db_get_rel_cond_from_rid(99), nullptr);
}

// Enough sids of scattered values that the index grows several times and its removals close
// up runs of neighbouring slots: every sid left must still be found with its resource.
TEST_F(SessionDb, SidsStayFoundAcrossGrowthAndRemovals)
{
    // Sids are dealt out to the three resources in turn, by index modulo 3, so a lookup that ends
    // on another sid's entry will often show up as a wrong rid.
    const uint32_t rids[] = {10, 20, 30};
    for (uint32_t r : rids)
        ASSERT_EQ(jt_session_db_add_rid(r, std::to_string(r).c_str()), 0);
    std::vector<uint32_t> sids;
    // The fixed start value gives the same scattered sids on each run, with the unsigned product
    // wrapping modulo 2^32. Duplicates are left out because adding a sid twice would fail with -1.
    for (uint32_t x = 12345; sids.size() < 1500;) {
        x = x * 1103515245u + 12345u;
        if (std::find(sids.begin(), sids.end(), x) == sids.end())
            sids.push_back(x);
    }
    for (size_t i = 0; i < sids.size(); ++i)
        ASSERT_EQ(jt_session_db_add_sid(sids[i], rids[i % 3]), 0);
    // Checks all sids, not just the kept ones: a removed sid must give -1, and a kept one must
    // give 1 along with the rid it was added under.
    auto expect_found = [&](const std::vector<bool> &gone) {
        for (size_t i = 0; i < sids.size(); ++i) {
            uint32_t rid = 0;
            EXPECT_EQ(jt_session_db_search_rid_from_sid(&rid, sids[i]), gone[i] ? -1 : 1) << i;
            if (!gone[i]) {
                EXPECT_EQ(rid, rids[i % 3]) << i;
            }
        }
    };
    std::vector<bool> gone(sids.size(), false);
    for (size_t i = 1; i < sids.size(); i += 2) {
        // Either 0 or 1 means the sid was removed; only -1 is a failure. Removing the odd indices
        // takes 250 of the 500 sids of each resource.
        EXPECT_GE(jt_session_db_del_sid(sids[i]), 0);
        gone[i] = true;
    }
    expect_found(gone);
    // Adding the same sids again succeeds only if their removal was complete, as a sid still
    // listed would be refused. Afterwards all 1500 must be found.
    for (size_t i = 1; i < sids.size(); i += 2) {
        ASSERT_EQ(jt_session_db_add_sid(sids[i], rids[i % 3]), 0);
        gone[i] = false;
    }
    expect_found(gone);
}

TEST_F(SessionDb, InitClearsEverythingAndRestartsTheCounter)
{
    ASSERT_EQ(jt_session_db_add_rid(10, "a.par"), 0);
    // This takes number 0 from the counter, so without a restart the last call of the test would
    // return 1.
    ASSERT_EQ(jt_session_db_add_sid((uint32_t)jt_session_db_getsid(), 10), 0);
    // Init is called on a database in use, with no exit in between; it must succeed and drop the
    // old entries. TearDown still calls exit just once.
    ASSERT_EQ(jt_session_db_init(), 0);
    uint32_t rid;
    EXPECT_EQ(jt_session_db_search_rid_from_pname(&rid, "a.par"), -1);
    EXPECT_EQ(jt_session_db_getsid(), 0);
}

}  // namespace
