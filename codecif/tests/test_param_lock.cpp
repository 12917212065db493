// The marker lock (stale, fresh and future-dated lock files; one winner among many takers) and
// the set lock (exclusion across processes, no symlink followed, no truncation).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "param_test_tree.h"
#include "tq7_param.h"
#include "tq7_param_set.h"

namespace {

using namespace std::chrono_literals;

// Counts the polls of a waiting jt_para_lock, so a test can wait until it is waiting.
std::mutex g_poll_mutex;
std::condition_variable g_poll_cv;
// Guarded by g_poll_mutex. It is shared by the tests in this file, so a test that counts polls
// calls reset_polls() before it starts a taker.
int g_polls = 0;
void count_poll()
{
    std::lock_guard<std::mutex> lk(g_poll_mutex);
    ++g_polls;
    g_poll_cv.notify_all();
}
void reset_polls()
{
    std::lock_guard<std::mutex> lk(g_poll_mutex);
    g_polls = 0;
}
// The predicate is checked before the first sleep, so polls that happened before this call count
// too. Returns false when the limit passes with fewer than n polls.
bool wait_polls(int n, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lk(g_poll_mutex);
    return g_poll_cv.wait_for(lk, limit, [n] { return g_polls >= n; });
}
int polls()
{
    std::lock_guard<std::mutex> lk(g_poll_mutex);
    return g_polls;
}

// A positive age dates the file in the past, a negative one in the future: -100 gives a time 100
// seconds ahead. The ASSERT leaves just this helper, so the calling test runs on after a failure.
void make_lock_file(const ParamTree &tree, const std::string &name, long age_seconds)
{
    std::string path = tree.codec_dir() + name + ".lock";
    tree.write(name + ".lock", "lock\n");
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age_seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(ParamMarkerLock, AbsentLockIsTakenAndUnlockDeletesIt)
{
    ParamTree tree;
    std::string lock = tree.codec_dir() + "h264.par.lock";
    ASSERT_EQ(jt_para_lock("h264.par"), 0);
    EXPECT_EQ(tree.read(lock), "lock\n");
    EXPECT_EQ(jt_para_unlock("h264.par"), 0);
    EXPECT_FALSE(std::filesystem::exists(lock));
    EXPECT_EQ(jt_para_unlock("h264.par"), -1);   // absent: the delete fails
    EXPECT_EQ(jt_para_lock(".bad"), -1);
    EXPECT_EQ(jt_para_lock(nullptr), -1);
}

TEST(ParamMarkerLock, StaleAndFutureLocksAreTakenAtOnce)
{
    // Together with the 3-second lock of the next test, these ages place the limit for a stale
    // lock above 3 and at most 11 seconds.
    for (long age : {11L, 3600L, -100L}) {
        SCOPED_TRACE(age);
        ParamTree tree;
        jt_para_set_lock_poll_hook(count_poll);
        reset_polls();
        make_lock_file(tree, "x.par", age);
        ASSERT_EQ(jt_para_lock("x.par"), 0);
        // No poll at all shows that the lock was taken without waiting, which a time measurement
        // could not prove on a slow machine.
        EXPECT_EQ(polls(), 0);
        struct stat st;
        ASSERT_EQ(stat((tree.codec_dir() + "x.par.lock").c_str(), &st), 0);
        EXPECT_LE(std::abs(time(nullptr) - st.st_mtime), 2);   // dated now: it is ours
        EXPECT_EQ(jt_para_unlock("x.par"), 0);
    }
}

TEST(ParamMarkerLock, FreshLockWaitsUntilDeleted)
{
    ParamTree tree;
    jt_para_set_lock_poll_hook(count_poll);
    reset_polls();
    make_lock_file(tree, "x.par", 3);
    // The future of std::async waits in its destructor. If an assertion ends the test early, the
    // taker still returns before the tree, declared earlier, is destroyed.
    auto taker = std::async(std::launch::async, [] { return jt_para_lock("x.par"); });
    // Three polls prove that the taker is inside its wait loop before the file is deleted.
    // Deleting sooner could let it find no lock and skip the wait.
    ASSERT_TRUE(wait_polls(3, 5s));
    EXPECT_EQ(taker.wait_for(0s), std::future_status::timeout);   // still waiting
    ASSERT_EQ(std::remove((tree.codec_dir() + "x.par.lock").c_str()), 0);
    ASSERT_EQ(taker.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(taker.get(), 0);
    EXPECT_EQ(tree.read(tree.codec_dir() + "x.par.lock"), "lock\n");
    EXPECT_EQ(jt_para_unlock("x.par"), 0);
}

TEST(ParamMarkerLock, OneHolderAtATimeAmongManyTakers)
{
    ParamTree tree;
    make_lock_file(tree, "x.par", 60);   // stale: every taker races for the take-over first
    constexpr int kThreads = 6, kRounds = 20;
    std::atomic<int> holders{0}, max_holders{0}, done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // A failed take ends the thread, so done stays below 6 * 20 = 120 and the check after
            // the joins reports it.
            for (int i = 0; i < kRounds; ++i) {
                if (jt_para_lock("x.par") != 0)
                    break;
                int now = ++holders;
                int seen = max_holders.load();
                // Raises the maximum without a mutex. A failed exchange reloads seen, and the loop
                // ends once seen is at least now, so a larger value from another thread is not
                // overwritten.
                while (now > seen && !max_holders.compare_exchange_weak(seen, now)) {
                }
                // Must come before the unlock. Otherwise the next taker could count itself while
                // this thread is still counted, and the maximum would be 2 without any overlap.
                --holders;
                jt_para_unlock("x.par");
                ++done;
            }
        });
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(done.load(), kThreads * kRounds);
    EXPECT_EQ(max_holders.load(), 1);
}

// Reads one byte from fd within the limit; -1 on time-out or error.
int read_byte(int fd, int limit_ms)
{
    struct pollfd p = {fd, POLLIN, 0};
    // A closed pipe also wakes poll; read then returns 0 and the result is -1. A child that dies
    // is therefore noticed without waiting for the whole limit.
    if (poll(&p, 1, limit_ms) != 1)
        return -1;
    char c;
    return read(fd, &c, 1) == 1 ? c : -1;
}

// Reaps the child; kills it first when it did not report its last step.
int reap_child(pid_t pid, bool finished)
{
    // A child still blocked on the lock would make waitpid hang. After the kill WIFEXITED is
    // false, so the caller gets -1 instead of an exit code.
    if (!finished)
        kill(pid, SIGKILL);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ParamSetLock, ExcludesAnotherProcess)
{
    ParamTree tree;
    int fd = jt_para_set_lock();
    ASSERT_GE(fd, 0);
    int to_parent[2], to_child[2];
    ASSERT_EQ(pipe(to_parent), 0);
    ASSERT_EQ(pipe(to_child), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(to_parent[0]);
        close(to_child[1]);
        // While the parent holds the set lock, a non-blocking try must fail...
        int probe = open(jt_para_set_lock_path(), O_WRONLY);
        // A flock belongs to the open file description. The fd inherited through fork shares the
        // parent's, so the probe needs its own open() to conflict with it.
        char busy = (probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) ? 'B' : 'x';
        if (probe >= 0)
            close(probe);
        if (write(to_parent[1], &busy, 1) != 1)
            _exit(2);
        char go;
        if (read(to_child[0], &go, 1) != 1)
            _exit(3);
        // ...and once it has let go, the blocking take succeeds.
        int mine = jt_para_set_lock();
        char got = mine >= 0 ? 'G' : 'x';
        jt_para_set_unlock(mine);
        if (write(to_parent[1], &got, 1) != 1)
            _exit(4);
        // _exit runs no destructors or exit handlers, so the child neither destroys its copy of
        // tree nor reports test results. Codes 2 to 4 tell which pipe step failed.
        _exit(0);
    }
    // With the parent's copies of the child's ends closed, the exit of the child shows up as end
    // of file in read_byte.
    close(to_parent[1]);
    close(to_child[0]);
    int busy = read_byte(to_parent[0], 5000);
    EXPECT_EQ(busy, 'B');
    // The release comes before the "g" byte, so the child starts its blocking take when the lock
    // is already free.
    jt_para_set_unlock(fd);
    EXPECT_EQ(write(to_child[1], "g", 1), 1);
    int got = read_byte(to_parent[0], 5000);
    EXPECT_EQ(got, 'G');
    EXPECT_EQ(reap_child(pid, got == 'G'), 0);
    close(to_parent[0]);
    close(to_child[1]);
}

TEST(ParamSetLock, FileIsNotTruncatedAndIsPrivate)
{
    ParamTree tree;
    tree.write("../../avset_flock", "keep");   // the lock path itself, pre-existing
    int fd = jt_para_set_lock();
    ASSERT_GE(fd, 0);
    jt_para_set_unlock(fd);
    EXPECT_EQ(tree.read(tree.set_lock()), "keep");
    // With the file gone, the next take has to create it, so the mode checked below is the one
    // given at creation.
    std::filesystem::remove(tree.set_lock());
    fd = jt_para_set_lock();
    ASSERT_GE(fd, 0);
    jt_para_set_unlock(fd);
    struct stat st;
    ASSERT_EQ(stat(tree.set_lock().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ParamSetLock, SymlinkIsRefusedAndTheSetReadFailsBusy)
{
    ParamTree tree;
    std::string victim = tree.root() + "/victim";
    tree.write("../../victim", "precious");
    std::filesystem::create_symlink(victim, tree.set_lock());
    tree.write("h.par", "codec=h264\n");
    EXPECT_EQ(jt_para_set_lock(), -1);
    // Neither 99 nor a codec number may remain: the check for 0 below shows that the output is
    // reset even when the lock cannot be taken.
    int codec = 99;
    jt_para_codec_block block{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(jt_para_read_codec(&codec, &block, "h.par"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERR:#libtq7param:[read] " + tree.set_lock() + " is busy. please try again.\n");
    EXPECT_EQ(codec, 0);
    int expected = JT_PARA_CODEC_TA;
    jt_para_vuza_block vblock{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(jt_para_read_vuza(&expected, &vblock, "h.par", JT_PARA_VUZA_ALL), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ERR:#libtq7vuzaParam:[read] " + tree.set_lock() + " is busy. please try again.\n");
    EXPECT_EQ(tree.read(victim), "precious");
}

}  // namespace
