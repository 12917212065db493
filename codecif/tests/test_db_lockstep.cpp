// The shared-frame protocol: one fetch per frame seen by every started session in lock-step,
// late joiners, unstarted sessions, closes while others wait, one hand-back per frame, and a
// stress run with random joins and closes against a source that stamps sequence numbers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "jt_session_db.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRid = 0x1000;

// A frame source that stamps each frame with the next sequence number (1, 2, ...) and counts
// the hand-backs of every frame.
struct FakeSource {
    std::mutex mutex;
    uint32_t fetched = 0;                  // frames produced
    std::vector<int> handed_back;          // per frame number: hand-backs
    bool order_broken = false;             // a frame fetched before the last one went back
    bool check_order = false;

    static int fetch(void *user, uint32_t rid, session_db_es_info *frame)
    {
        auto *src = static_cast<FakeSource *>(user);
        std::lock_guard<std::mutex> lk(src->mutex);
        if (rid != kRid)
            return -1;
        if (src->check_order && src->fetched > 0 && src->handed_back.at(src->fetched) == 0)
            src->order_broken = true;
        ++src->fetched;
        src->handed_back.resize(src->fetched + 1, 0);
        frame->stVenc.pucData = nullptr;
        frame->stVenc.ulLength = src->fetched;
        frame->stVenc.ulTimestamp = src->fetched * 3000;
        return 0;
    }
    static int hand_back(void *user, uint32_t, const session_db_es_info *frame)
    {
        auto *src = static_cast<FakeSource *>(user);
        std::lock_guard<std::mutex> lk(src->mutex);
        src->handed_back.at(frame->stVenc.ulLength) += 1;
        return 0;
    }
    uint32_t count()
    {
        std::lock_guard<std::mutex> lk(mutex);
        return fetched;
    }
    int hand_backs(uint32_t frame)
    {
        std::lock_guard<std::mutex> lk(mutex);
        return frame < handed_back.size() ? handed_back[frame] : 0;
    }
    // Release and close both hand frames back (the analytics families).
    session_db_frame_ops analytics_ops() { return {fetch, hand_back, hand_back, this}; }
    // Only a completing close hands a frame back (the video families).
    session_db_frame_ops video_ops() { return {fetch, nullptr, hand_back, this}; }
};

class LockStep : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(jt_session_db_init(), 0);
        ASSERT_EQ(jt_session_db_add_rid(kRid, "enc.par"), 0);
    }
    void TearDown() override { jt_session_db_exit(); }

    uint32_t open_sid(bool started)
    {
        uint32_t sid = (uint32_t)jt_session_db_getsid();
        EXPECT_EQ(jt_session_db_add_sid(sid, kRid), 0);
        if (started) {
            EXPECT_EQ(jt_session_db_set_status_from_sid(sid, JT_SESSION_DB_STARTED), 0);
        }
        return sid;
    }
    static uint32_t get(uint32_t sid, const session_db_frame_ops &ops)
    {
        session_db_es_info frame{};
        EXPECT_EQ(jt_session_db_get_frame(sid, &ops, &frame), 0);
        return frame.stVenc.ulLength;
    }
    // A sender of its own: takes and releases (waiting) ulFrames frames of sid; the frames seen.
    static std::vector<uint32_t> read_frames(uint32_t sid, const session_db_frame_ops &ops, uint32_t ulFrames)
    {
        std::vector<uint32_t> seen;
        for (uint32_t i = 0; i < ulFrames; ++i) {
            seen.push_back(get(sid, ops));
            EXPECT_EQ(jt_session_db_rel_frame(sid, &ops), 0);
        }
        return seen;
    }
    // Frames 1 to ulFrames, the order every sender of the lock-step sees.
    static std::vector<uint32_t> frames_up_to(uint32_t ulFrames)
    {
        std::vector<uint32_t> expected;
        for (uint32_t i = 1; i <= ulFrames; ++i)
            expected.push_back(i);
        return expected;
    }
    // Waits (bounded) until some started sid of the resource has status 3: a release has
    // marked its frame and is waiting or about to.
    static bool wait_for_released_mark()
    {
        for (int i = 0; i < 200000; ++i) {
            if (jt_session_db_chk_status_from_rid(kRid, JT_SESSION_DB_TAKEN) == 1)
                return true;
            std::this_thread::yield();
        }
        return false;
    }
};

TEST_F(LockStep, TwoSessionsShareEveryFrame)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t a = open_sid(true), b = open_sid(true);
    constexpr uint32_t kFrames = 50;
    auto fa = std::async(std::launch::async, [&] { return read_frames(a, ops, kFrames); });
    auto fb = std::async(std::launch::async, [&] { return read_frames(b, ops, kFrames); });
    ASSERT_EQ(fa.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fa.get(), frames_up_to(kFrames));
    EXPECT_EQ(fb.get(), frames_up_to(kFrames));
    EXPECT_EQ(src.count(), kFrames);
    for (uint32_t f = 1; f <= kFrames; ++f)
        EXPECT_EQ(src.hand_backs(f), 1) << "frame " << f;
}

TEST_F(LockStep, LateStarterGetsTheHeldFrameThenJoins)
{
    FakeSource src;
    session_db_frame_ops ops = src.video_ops();
    uint32_t a = open_sid(true), b = open_sid(true), c = open_sid(false);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(get(b, ops), 1u);
    ASSERT_EQ(jt_session_db_set_status_from_sid(c, JT_SESSION_DB_STARTED), 0);   // starts now
    EXPECT_EQ(get(c, ops), 1u);   // the frame the others hold
    auto ra = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(a, &ops); });
    auto rb = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(b, &ops); });
    EXPECT_EQ(ra.wait_for(50ms), std::future_status::timeout);   // c still holds frame 1
    EXPECT_EQ(jt_session_db_rel_frame(c, &ops), 0);               // completes it
    ASSERT_EQ(ra.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(rb.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ra.get(), 0);
    EXPECT_EQ(rb.get(), 0);
    EXPECT_EQ(get(c, ops), 2u);   // the next frame, for all three
    EXPECT_EQ(get(a, ops), 2u);
    EXPECT_EQ(get(b, ops), 2u);
    EXPECT_EQ(src.count(), 2u);
    EXPECT_EQ(src.hand_backs(1), 0);   // the video release hands nothing back
}

// One thread serving several sids: it gets and releases the others' frames on their behalf
// without waiting, and its own waiting release ends the frame for all of them; a sid served
// this way alongside an independent sender keeps the lock-step with it.
TEST_F(LockStep, ReleasesMadeOnBehalfOfOthersDoNotWait)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t leader = open_sid(true), m1 = open_sid(true), m2 = open_sid(true), other = open_sid(true);
    constexpr uint32_t kFrames = 40;
    auto independent = std::async(std::launch::async, [&] { return read_frames(other, ops, kFrames); });
    auto serving = std::async(std::launch::async, [&] {
        std::vector<uint32_t> seen;
        for (uint32_t i = 0; i < kFrames; ++i) {
            uint32_t f = get(leader, ops);
            EXPECT_EQ(get(m1, ops), f);
            EXPECT_EQ(get(m2, ops), f);
            EXPECT_EQ(jt_session_db_rel_frame_nowait(m1, &ops), 0);
            EXPECT_EQ(jt_session_db_rel_frame_nowait(m2, &ops), 0);
            EXPECT_EQ(jt_session_db_rel_frame(leader, &ops), 0);
            seen.push_back(f);
        }
        return seen;
    });
    ASSERT_EQ(serving.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(independent.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(serving.get(), frames_up_to(kFrames));
    EXPECT_EQ(independent.get(), frames_up_to(kFrames));
    for (uint32_t f = 1; f <= kFrames; ++f)
        EXPECT_EQ(src.hand_backs(f), 1) << "frame " << f;

    // The last holder's release completes the frame even when it does not wait: the waiting
    // release of the other holder ends.
    uint32_t f = get(leader, ops);
    EXPECT_EQ(get(m1, ops), f);
    EXPECT_EQ(get(m2, ops), f);
    EXPECT_EQ(get(other, ops), f);
    auto waiting = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(leader, &ops); });
    EXPECT_EQ(jt_session_db_rel_frame_nowait(m1, &ops), 0);
    EXPECT_EQ(jt_session_db_rel_frame_nowait(other, &ops), 0);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);   // m2 still holds it
    EXPECT_EQ(jt_session_db_rel_frame_nowait(m2, &ops), 0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(src.hand_backs(f), 1);
    EXPECT_EQ(get(m2, ops), f + 1);
}

// The group passes of a sender that serves others: the members take the leader's frame and
// release it in one pass each, in lock-step with a sender outside the group; a group release
// that holds the last holder completes the frame; sids it cannot serve are reported.
TEST_F(LockStep, GroupPassesTakeAndReleaseAsSingleCallsWould)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t leader = open_sid(true), other = open_sid(true);
    uint32_t members[3] = {open_sid(true), open_sid(true), open_sid(true)};
    constexpr uint32_t kFrames = 40;
    auto independent = std::async(std::launch::async, [&] { return read_frames(other, ops, kFrames); });
    auto serving = std::async(std::launch::async, [&] {
        std::vector<uint32_t> seen;
        for (uint32_t i = 0; i < kFrames; ++i) {
            uint32_t f = get(leader, ops);
            int taken[3] = {-1, -1, -1};
            EXPECT_EQ(jt_session_db_take_frame_group(leader, members, 3, taken), 0);
            EXPECT_EQ(taken[0] + taken[1] + taken[2], 3);
            EXPECT_EQ(jt_session_db_rel_frame_group_nowait(members, 3, &ops), 0);
            EXPECT_EQ(src.hand_backs(f), 0);   // the leader still holds it
            EXPECT_EQ(jt_session_db_rel_frame(leader, &ops), 0);
            seen.push_back(f);
        }
        return seen;
    });
    ASSERT_EQ(serving.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(independent.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(serving.get(), frames_up_to(kFrames));
    EXPECT_EQ(independent.get(), frames_up_to(kFrames));
    for (uint32_t f = 1; f <= kFrames; ++f)
        EXPECT_EQ(src.hand_backs(f), 1) << "frame " << f;

    // The last holder in a group release completes the frame: the leader's waiting release ends.
    uint32_t f = get(leader, ops);
    int taken[3] = {};
    ASSERT_EQ(jt_session_db_take_frame_group(leader, members, 3, taken), 0);
    EXPECT_EQ(get(other, ops), f);
    EXPECT_EQ(jt_session_db_rel_frame_nowait(other, &ops), 0);
    auto waiting = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(leader, &ops); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(jt_session_db_rel_frame_group_nowait(members, 3, &ops), 0);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), 0);
    EXPECT_EQ(src.hand_backs(f), 1);

    // A sid of another resource or an unknown one is not served; no frame in progress serves
    // nobody; an unknown sid fails the release, the others are released all the same.
    ASSERT_EQ(jt_session_db_add_rid(kRid + 1, "other.par"), 0);
    uint32_t foreign = (uint32_t)jt_session_db_getsid();
    ASSERT_EQ(jt_session_db_add_sid(foreign, kRid + 1), 0);
    ASSERT_EQ(jt_session_db_set_status_from_sid(foreign, JT_SESSION_DB_STARTED), 0);
    uint32_t mixed[3] = {members[0], foreign, 0xFFFFFF};
    int mixed_taken[3] = {-1, -1, -1};
    EXPECT_EQ(jt_session_db_take_frame_group(leader, mixed, 3, mixed_taken), 0);
    EXPECT_EQ(mixed_taken[0] + mixed_taken[1] + mixed_taken[2], 0);   // nothing in progress
    f = get(leader, ops);
    EXPECT_EQ(jt_session_db_take_frame_group(leader, mixed, 3, mixed_taken), 0);
    EXPECT_EQ(mixed_taken[0], 1);
    EXPECT_EQ(mixed_taken[1], 0);
    EXPECT_EQ(mixed_taken[2], 0);
    EXPECT_EQ(jt_session_db_take_frame_group(0xFFFFFF, mixed, 3, mixed_taken), -1);
    uint32_t rest[3] = {members[1], members[2], 0xFFFFFF};
    int rest_taken[3] = {};
    EXPECT_EQ(jt_session_db_take_frame_group(leader, rest, 2, rest_taken), 0);
    EXPECT_EQ(get(other, ops), f);
    EXPECT_EQ(jt_session_db_rel_frame_nowait(other, &ops), 0);
    EXPECT_EQ(jt_session_db_rel_frame_group_nowait(mixed, 3, &ops), -1);
    EXPECT_EQ(jt_session_db_rel_frame_group_nowait(rest, 2, &ops), 0);
    EXPECT_EQ(jt_session_db_rel_frame(leader, &ops), 0);
    EXPECT_EQ(src.hand_backs(f), 1);
    EXPECT_EQ(get(members[2], ops), f + 1);
}

TEST_F(LockStep, CloseWakesTheSessionWaitingInRelease)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t a = open_sid(true), b = open_sid(true);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(get(b, ops), 1u);
    auto ra = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(a, &ops); });
    ASSERT_TRUE(wait_for_released_mark());
    EXPECT_EQ(jt_session_db_close_sid(b, &ops), 0);   // b held frame 1: a is the last holder
    ASSERT_EQ(ra.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(ra.get(), 0);
    EXPECT_EQ(src.hand_backs(1), 1);
    EXPECT_EQ(get(a, ops), 2u);
    EXPECT_EQ(jt_session_db_close_sid(b, &ops), -1);   // unknown now
    EXPECT_EQ(jt_session_db_close_sid(a, &ops), 1);    // the last sid
    EXPECT_EQ(jt_session_db_del_rid(kRid), 0);
}

TEST_F(LockStep, ClosingTheWaitingSessionItselfEndsItsRelease)
{
    FakeSource src;
    session_db_frame_ops ops = src.video_ops();
    uint32_t a = open_sid(true), b = open_sid(true);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(get(b, ops), 1u);
    auto ra = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(a, &ops); });
    ASSERT_TRUE(wait_for_released_mark());
    EXPECT_EQ(jt_session_db_close_sid(a, &ops), 0);   // the RTSP thread closes a's session
    ASSERT_EQ(ra.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(jt_session_db_close_sid(b, &ops), 1);
    EXPECT_EQ(jt_session_db_del_rid(kRid), 0);        // waits for nothing left on the entry
}

TEST_F(LockStep, SpuriousWakeUpDoesNotEndARelease)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t a = open_sid(true), b = open_sid(true);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(get(b, ops), 1u);
    // a releases and then reads its next frame: it must be frame 2, never frame 1 again.
    auto next_of_a = std::async(std::launch::async, [&] {
        EXPECT_EQ(jt_session_db_rel_frame(a, &ops), 0);
        return get(a, ops);
    });
    ASSERT_TRUE(wait_for_released_mark());
    pthread_mutex_t *rel = jt_session_db_get_rel_mutex_from_rid(kRid);
    pthread_cond_t *cond = jt_session_db_get_rel_cond_from_rid(kRid);
    for (int i = 0; i < 20; ++i) {
        pthread_mutex_lock(rel);
        pthread_cond_broadcast(cond);
        pthread_mutex_unlock(rel);
        std::this_thread::yield();
    }
    EXPECT_EQ(next_of_a.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(jt_session_db_rel_frame(b, &ops), 0);
    ASSERT_EQ(next_of_a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next_of_a.get(), 2u);
}

TEST_F(LockStep, ACloseThatLeavesAHolderDoesNotEndARelease)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t a = open_sid(true), b = open_sid(true), c = open_sid(true);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(get(b, ops), 1u);
    EXPECT_EQ(get(c, ops), 1u);
    auto next_of_a = std::async(std::launch::async, [&] {
        EXPECT_EQ(jt_session_db_rel_frame(a, &ops), 0);
        return get(a, ops);
    });
    ASSERT_TRUE(wait_for_released_mark());
    // The close wakes a's release, but c still holds frame 1: a waits on.
    EXPECT_EQ(jt_session_db_close_sid(b, &ops), 0);
    EXPECT_EQ(next_of_a.wait_for(20ms), std::future_status::timeout);
    EXPECT_EQ(src.hand_backs(1), 0);
    EXPECT_EQ(jt_session_db_rel_frame(c, &ops), 0);
    ASSERT_EQ(next_of_a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(next_of_a.get(), 2u);
    EXPECT_EQ(src.hand_backs(1), 1);
}

TEST_F(LockStep, EveryOneOfManyWaitingSessionsIsWokenForEveryFrame)
{
    // More waiters than one waker hands wake-ups to: the others are reached through the
    // woken ones, frame after frame.
    constexpr int kSessions = 24;
    constexpr uint32_t kFrames = 300;
    FakeSource src;
    session_db_frame_ops ops = src.video_ops();
    std::vector<uint32_t> sids;
    for (int i = 0; i < kSessions; ++i)
        sids.push_back(open_sid(true));
    auto reader = [&](uint32_t sid) {
        for (uint32_t n = 1; n <= kFrames; ++n) {
            session_db_es_info frame{};
            if (jt_session_db_get_frame(sid, &ops, &frame) != 0 || frame.stVenc.ulLength != n ||
                jt_session_db_rel_frame(sid, &ops) != 0)
                return false;
        }
        return true;
    };
    std::vector<std::future<bool>> readers;
    for (uint32_t sid : sids)
        readers.push_back(std::async(std::launch::async, reader, sid));
    for (auto &r : readers) {
        if (r.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "a waiting session was never woken: " << src.count() << " frames fetched";
            std::fflush(stdout);
            std::_Exit(1);   // threads are stuck in the barrier: nothing can be joined
        }
        EXPECT_TRUE(r.get());
    }
    EXPECT_EQ(src.count(), kFrames);
}

TEST_F(LockStep, FrameOfAClosedHolderStillReachesTheOthers)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t a = open_sid(true), b = open_sid(true);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(jt_session_db_close_sid(a, &ops), 0);   // closes holding frame 1, b has not seen it
    EXPECT_EQ(src.hand_backs(1), 0);
    EXPECT_EQ(get(b, ops), 1u);
    EXPECT_EQ(jt_session_db_rel_frame(b, &ops), 0);
    EXPECT_EQ(src.hand_backs(1), 1);
    EXPECT_EQ(get(b, ops), 2u);
}

TEST_F(LockStep, UnstartedSessionsStayOutOfTheLockStep)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    uint32_t u = open_sid(false);
    // Only unstarted sessions: a new frame on every get, and a release is nothing.
    EXPECT_EQ(get(u, ops), 1u);
    EXPECT_EQ(get(u, ops), 2u);
    EXPECT_EQ(jt_session_db_rel_frame(u, &ops), 0);
    EXPECT_EQ(get(u, ops), 3u);
    // A started session is not held up by the unstarted one.
    uint32_t a = open_sid(true);
    EXPECT_EQ(get(a, ops), 4u);
    EXPECT_EQ(get(u, ops), 4u);   // reads the frame a holds
    EXPECT_EQ(jt_session_db_rel_frame(a, &ops), 0);   // completes at once
    EXPECT_EQ(get(a, ops), 5u);
}

TEST_F(LockStep, AFrameIsHandedBackOnlyOnce)
{
    FakeSource src;
    session_db_frame_ops ops = src.video_ops();
    uint32_t a = open_sid(true), b = open_sid(true), u = open_sid(false);
    EXPECT_EQ(get(a, ops), 1u);
    EXPECT_EQ(get(b, ops), 1u);
    auto ra = std::async(std::launch::async, [&] { return jt_session_db_rel_frame(a, &ops); });
    ASSERT_TRUE(wait_for_released_mark());
    EXPECT_EQ(jt_session_db_close_sid(b, &ops), 0);   // completes frame 1: handed back
    ASSERT_EQ(ra.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(src.hand_backs(1), 1);
    // Only the unstarted u remains after this close: the frame would complete again, but it
    // has gone back already.
    EXPECT_EQ(jt_session_db_close_sid(a, &ops), 0);
    EXPECT_EQ(src.hand_backs(1), 1);
    EXPECT_EQ(jt_session_db_close_sid(u, &ops), 1);
}

TEST_F(LockStep, UnknownSidsAndFailedFetches)
{
    FakeSource src;
    session_db_frame_ops ops = src.analytics_ops();
    session_db_es_info frame{};
    EXPECT_EQ(jt_session_db_get_frame(77, &ops, &frame), -1);
    EXPECT_EQ(jt_session_db_rel_frame(77, &ops), -1);
    EXPECT_EQ(jt_session_db_close_sid(77, &ops), -1);
    uint32_t a = open_sid(true);
    session_db_frame_ops failing = ops;
    failing.pfFetch = [](void *, uint32_t, session_db_es_info *) { return -1; };
    EXPECT_EQ(jt_session_db_get_frame(a, &failing, &frame), -1);
    EXPECT_EQ(get(a, ops), 1u);   // nothing was stored by the failed fetch
    EXPECT_EQ(jt_session_db_get_frame(a, nullptr, &frame), -1);
    EXPECT_EQ(jt_session_db_get_frame(a, &ops, nullptr), -1);
}

TEST_F(LockStep, GetsArrivingDuringAFetchWaitForItsOutcome)
{
    // The first get's fetch is held at a gate while b and c ask for a frame. What they get
    // must follow from the fetch's outcome and from b's close, however the calls interleave.
    struct Gate {
        FakeSource src;
        std::mutex mutex;
        std::condition_variable cond;
        bool open = false, fail_first = false, first_done = false;
        std::atomic<bool> entered{false};
        static int fetch(void *user, uint32_t rid, session_db_es_info *frame)
        {
            auto *g = static_cast<Gate *>(user);
            bool fail = false;
            {
                std::unique_lock<std::mutex> lk(g->mutex);
                if (!g->first_done) {
                    g->first_done = true;
                    g->entered = true;
                    g->cond.wait_for(lk, 20s, [g] { return g->open; });
                    fail = g->fail_first;
                }
            }
            return fail ? -1 : FakeSource::fetch(&g->src, rid, frame);
        }
    };
    // first fetch fails, b closed while waiting; expected frame (0: -1) of a, b, c
    const struct {
        bool fail;
        bool close_b;
        uint32_t a, b, c;
    } cases[] = {{false, false, 1, 1, 1}, {true, false, 0, 1, 1}, {false, true, 1, 0, 1}, {true, true, 0, 0, 1}};
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << "fail " << k.fail << " close_b " << k.close_b);
        jt_session_db_exit();
        ASSERT_EQ(jt_session_db_init(), 0);
        ASSERT_EQ(jt_session_db_add_rid(kRid, "enc.par"), 0);
        Gate g;
        g.fail_first = k.fail;
        const session_db_frame_ops ops{Gate::fetch, nullptr, nullptr, &g};
        uint32_t a = open_sid(true), b = open_sid(true), c = open_sid(true);
        auto getter = [&](uint32_t sid) {
            session_db_es_info frame{};
            return jt_session_db_get_frame(sid, &ops, &frame) == 0 ? frame.stVenc.ulLength : 0u;
        };
        auto fa = std::async(std::launch::async, getter, a);
        bool entered = false;
        for (int i = 0; i < 2000000 && !entered; ++i) {
            entered = g.entered.load();
            std::this_thread::yield();
        }
        ASSERT_TRUE(entered);
        auto fb = std::async(std::launch::async, getter, b);
        auto fc = std::async(std::launch::async, getter, c);
        if (k.close_b) {
            EXPECT_EQ(jt_session_db_close_sid(b, &ops), 0);
        }
        {
            std::lock_guard<std::mutex> lk(g.mutex);
            g.open = true;
        }
        g.cond.notify_all();
        ASSERT_EQ(fa.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(fb.wait_for(20s), std::future_status::ready);
        ASSERT_EQ(fc.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(fa.get(), k.a);
        EXPECT_EQ(fb.get(), k.b);
        EXPECT_EQ(fc.get(), k.c);
        EXPECT_EQ(g.src.count(), 1u);   // one frame for all of them
    }
}

// --- stress ---------------------------------------------------------------------------

TEST_F(LockStep, RandomJoinsAndClosesKeepEverySessionGapFree)
{
    constexpr uint32_t kFrames = 1500;
    constexpr int kJoiners = 5;
    FakeSource src;
    src.check_order = true;
    // Two opened, never started sessions sit on the resource the whole time.
    open_sid(false);
    open_sid(false);

    // The schedule: a joiner picks a frame number and starts a new session once that many
    // frames exist; the source does not make the next frame until every joiner due by then
    // has started, so joins land where they were drawn however the threads are scheduled.
    // Joining ends with the last frame, so the source runs exactly kFrames times.
    struct Schedule {
        FakeSource *src;
        std::mutex m;
        std::condition_variable cv;
        uint32_t fetched = 0;                                    // m
        bool finished = false;                                   // m
        std::vector<uint32_t> pending = std::vector<uint32_t>(kJoiners, UINT32_MAX);   // m
    } sched;
    sched.src = &src;
    session_db_frame_ops ops{};
    ops.pvUser = &sched;
    ops.pfFetch = [](void *user, uint32_t rid, session_db_es_info *frame) {
        auto *sc = static_cast<Schedule *>(user);
        {
            std::unique_lock<std::mutex> lk(sc->m);
            bool due = sc->cv.wait_for(lk, 10s, [sc] {
                for (uint32_t at : sc->pending)
                    if (at <= sc->fetched)
                        return false;
                return true;
            });
            if (!due)
                return -1;   // a joiner never came: the test fails on the gaps, not a hang
        }
        int rc = FakeSource::fetch(sc->src, rid, frame);
        std::lock_guard<std::mutex> lk(sc->m);
        if (rc == 0) {
            sc->fetched = frame->stVenc.ulLength;
            sc->finished = sc->fetched >= kFrames;
        }
        sc->cv.notify_all();
        return rc;
    };
    ops.pfRelHandBack = ops.pfCloseHandBack = [](void *user, uint32_t rid, const session_db_es_info *f) {
        return FakeSource::hand_back(static_cast<Schedule *>(user)->src, rid, f);
    };

    struct Result {
        size_t sessions = 0;
        size_t frames = 0;
        std::vector<uint32_t> seen;   // the anchor's frames
        bool gap_or_duplicate = false;
    };
    // Reads frames until the last one or its lifetime; returns false when it ended early.
    auto read_frames = [&](uint32_t sid, uint32_t lifetime, std::mt19937 &rng, Result &r, bool keep) {
        uint32_t prev = 0;
        for (uint32_t n = 0; n < lifetime; ++n) {
            session_db_es_info frame{};
            if (jt_session_db_get_frame(sid, &ops, &frame) != 0) {
                r.gap_or_duplicate = true;
                return;
            }
            uint32_t seq = frame.stVenc.ulLength;
            if (n > 0 && seq != prev + 1)
                r.gap_or_duplicate = true;
            prev = seq;
            ++r.frames;
            if (keep)
                r.seen.push_back(seq);
            bool last = seq >= kFrames;
            if (!last && n + 1 == lifetime && rng() % 2 == 0)
                return;   // closes while holding the frame
            jt_session_db_rel_frame(sid, &ops);
            if (last)
                return;
        }
    };
    // The anchor is opened and started before any frame exists and reads to the end.
    uint32_t anchor_sid = open_sid(true);
    auto anchor = [&] {
        Result r;
        std::mt19937 rng(1);
        read_frames(anchor_sid, kFrames + 1, rng, r, true);
        jt_session_db_close_sid(anchor_sid, &ops);
        r.sessions = 1;
        return r;
    };
    auto joiner = [&](int j) {
        Result r;
        std::mt19937 rng(100 + j);
        for (int cycle = 0; cycle < 1000; ++cycle) {
            uint32_t sid = (uint32_t)jt_session_db_getsid();
            if (jt_session_db_add_sid(sid, kRid) != 0)
                break;
            bool started = false;
            {
                std::unique_lock<std::mutex> lk(sched.m);
                // The first join point is drawn before any thread runs, so the source
                // cannot outrun a joiner that has not been scheduled yet.
                uint32_t at = cycle == 0 ? sched.pending[j] : sched.fetched + 1 + rng() % 150;
                sched.pending[j] = at;
                bool woke = sched.cv.wait_for(lk, 10s, [&] { return sched.fetched >= at || sched.finished; });
                if (woke && !sched.finished) {
                    jt_session_db_set_status_from_sid(sid, JT_SESSION_DB_STARTED);
                    started = true;
                }
                sched.pending[j] = UINT32_MAX;
                sched.cv.notify_all();
            }
            if (started) {
                ++r.sessions;
                read_frames(sid, 1 + rng() % 200, rng, r, false);
            }
            jt_session_db_close_sid(sid, &ops);
            std::lock_guard<std::mutex> lk(sched.m);
            if (sched.finished)
                break;
        }
        return r;
    };

    for (int j = 0; j < kJoiners; ++j)
        sched.pending[j] = 1 + (uint32_t)j * 29;
    std::vector<std::future<Result>> sessions;
    sessions.push_back(std::async(std::launch::async, anchor));
    for (int j = 0; j < kJoiners; ++j)
        sessions.push_back(std::async(std::launch::async, joiner, j));
    for (auto &f : sessions) {
        if (f.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "lock-step stalled: " << src.count() << " frames fetched";
            std::fflush(stdout);
            std::_Exit(1);   // threads are stuck in the barrier: nothing can be joined
        }
    }
    std::vector<Result> results;
    for (auto &f : sessions)
        results.push_back(f.get());
    std::vector<uint32_t> all;
    for (uint32_t i = 1; i <= kFrames; ++i)
        all.push_back(i);
    EXPECT_EQ(results[0].seen, all);   // the anchor saw every frame once, in order
    size_t joins = 0, joiner_frames = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_FALSE(results[i].gap_or_duplicate) << "session thread " << i;
        if (i > 0) {
            joins += results[i].sessions;
            joiner_frames += results[i].frames;
        }
    }
    EXPECT_GT(joins, (size_t)kJoiners);
    EXPECT_GT(joiner_frames, (size_t)kFrames);
    EXPECT_EQ(src.count(), kFrames);
    EXPECT_FALSE(src.order_broken);
    for (uint32_t f = 1; f <= kFrames; ++f)
        ASSERT_EQ(src.hand_backs(f), 1) << "frame " << f;
}

}  // namespace
