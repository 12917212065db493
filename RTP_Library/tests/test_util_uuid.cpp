// Version-1 UUIDs and random values: layout bits, text form, the per-tick counter, the node
// identifier, and uniqueness across threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "md5.h"
#include "uuid.h"
#include "wrapper_sys.h"

namespace {

uint64_t uuid_time(const uuid_t_rec &u)
{
    return static_cast<uint64_t>(u.time_low) | (static_cast<uint64_t>(u.time_mid) << 32) |
           (static_cast<uint64_t>(u.time_hi_and_version & 0x0FFF) << 48);
}

uint16_t uuid_clock_seq(const uuid_t_rec &u)
{
    return static_cast<uint16_t>(((u.clock_seq_hi_and_reserved & 0x3F) << 8) | u.clock_seq_low);
}

class Uuid : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(os_cre_disp(), 0); }
    static void TearDownTestSuite() { os_del_disp(); }
};

TEST_F(Uuid, VersionVariantAndNode)
{
    uint8_t aucNode[6];
    get_ieee_node_identifier(aucNode);
    EXPECT_EQ(aucNode[0] & 0x01, 1) << "random node has the multicast bit";
    for (int i = 0; i < 100; ++i) {
        uuid_t_rec u;
        create_uuid_param(&u);
        EXPECT_EQ(u.time_hi_and_version >> 12, 1) << "version 1";
        EXPECT_EQ(u.clock_seq_hi_and_reserved & 0xC0, 0x80) << "variant 10";
        EXPECT_EQ(std::memcmp(u.node, aucNode, 6), 0);
    }
    uint8_t aucAgain[6];
    get_ieee_node_identifier(aucAgain);
    EXPECT_EQ(std::memcmp(aucNode, aucAgain, 6), 0) << "made once for the process";
}

TEST_F(Uuid, TimestampIsTheClock)
{
    uint64_t ullBefore, ullAfter;
    get_system_time(&ullBefore);
    uuid_t_rec u;
    create_uuid_param(&u);
    get_system_time(&ullAfter);
    EXPECT_GE(uuid_time(u), ullBefore);
    EXPECT_LE(uuid_time(u), ullAfter + 1024);

    os_timeval now{};
    ASSERT_EQ(os_gettimeofday(&now), 0);
    uint64_t ullSys;
    get_system_time(&ullSys);
    const uint64_t ullExpect = static_cast<uint64_t>(now.tv_sec) * 10000000ULL + now.tv_usec * 10ULL + 0x01B21DD213814000ULL;
    EXPECT_LT(ullSys - ullExpect, 10000000ULL) << "100-ns ticks since 1582-10-15";
}

TEST_F(Uuid, SameClockValueDiffersByOne)
{
    // Consecutive UUIDs of one clock sequence never repeat a timestamp, and two made within one
    // clock value (one microsecond here) are one tick apart. The UUIDs' clock is read after each
    // one, so a pair lies within one value when the read before the first equals the read after
    // the second. That takes UUIDs made in well under a microsecond: keep making them, for at
    // most a second, until ten such pairs are seen.
    uint64_t ullBeforePrev;
    get_system_time(&ullBeforePrev);
    uuid_t_rec prev;
    create_uuid_param(&prev);
    uint64_t ullAfterPrev;
    get_system_time(&ullAfterPrev);
    int iWithin = 0;
    const int64_t llDeadline = os_monotonic_us() + 1000000;
    for (int i = 0; i < 200000 && iWithin < 10 && os_monotonic_us() < llDeadline; ++i) {
        uuid_t_rec u;
        create_uuid_param(&u);
        uint64_t ullAfter;
        get_system_time(&ullAfter);
        if (uuid_clock_seq(u) == uuid_clock_seq(prev)) {
            ASSERT_GT(uuid_time(u), uuid_time(prev));
            if (ullAfter == ullBeforePrev) {
                EXPECT_EQ(uuid_time(u) - uuid_time(prev), 1u);
                ++iWithin;
            }
        }
        prev = u;
        ullBeforePrev = ullAfterPrev;
        ullAfterPrev = ullAfter;
    }
#if defined(__SANITIZE_THREAD__) || defined(_WIN32) || defined(__arm__)
    // Too slow under ThreadSanitizer and under qemu-user (the ARM tests), too fine a clock on
    // Windows (100 ns); elsewhere such pairs come within the second.
    if (iWithin == 0)
        GTEST_SKIP() << "no two UUIDs were made within one clock value here";
#endif
    EXPECT_GT(iWithin, 0);
}

TEST_F(Uuid, TextForm)
{
    char acText[UUID_TEXT_LEN + 8];
    std::memset(acText, 'X', sizeof(acText));
    create_uuid(acText);
    EXPECT_EQ(std::strlen(acText), static_cast<size_t>(UUID_TEXT_LEN));
    const std::regex re("^uuid:[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(acText, re)) << acText;
    create_uuid(nullptr);   // ignored
}

TEST_F(Uuid, RandomInfoDiffers)
{
    unsigned char aucA[16], aucB[16];
    get_random_info(aucA);
    get_random_info(aucB);
    EXPECT_NE(std::memcmp(aucA, aucB, 16), 0) << "OS entropy makes every seed differ";
}

TEST_F(Uuid, UniqueAcrossEightThreads)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 2000;
    std::vector<std::vector<std::string>> aResults(kThreads);
    std::vector<std::vector<uint32_t>> aRand(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &aResults, &aRand] {
            char acText[UUID_TEXT_LEN + 1];
            for (int i = 0; i < kEach; ++i) {
                create_uuid(acText);
                aResults[t].push_back(acText);
            }
            for (int i = 0; i < 50; ++i)
                aRand[t].push_back(create_rand32());
        });
    }
    for (std::thread &th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto &v : aResults)
        all.insert(v.begin(), v.end());
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
    std::set<uint32_t> rands;
    for (const auto &v : aRand)
        rands.insert(v.begin(), v.end());
    EXPECT_GT(rands.size(), static_cast<size_t>(kThreads * 50 - 2)) << "32-bit values rarely collide";
}

TEST_F(Uuid, Rand32SpreadsOverAllBits)
{
    // Different calls give different values, spread over all 32 bits.
    uint32_t ulOr = 0, ulAnd = 0xFFFFFFFFu;
    for (int i = 0; i < 64; ++i) {
        const uint32_t v = create_rand32();
        ulOr |= v;
        ulAnd &= v;
    }
    EXPECT_EQ(ulOr, 0xFFFFFFFFu);
    EXPECT_EQ(ulAnd, 0u);
}

}  // namespace
