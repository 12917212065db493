// Basic verifications off the engine's task (see jt_server_basic.h). Lock: g_mtx guards the
// variables of this file below it (but g_vWorkers, the main thread's); the workers call the
// ready function and the system's crypt without it.
#include "jt_server_basic.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "jt_common_debug.h"
#include "jt_server_auth.h"
#include "jt_server_passwd.h"
#include "md5.h"
#include "wrapper_sys.h"

namespace {

constexpr int kWorkers = 2;                        // hashes in flight at most
constexpr size_t kBasicCacheMax = 64;              // remembered logins
constexpr int64_t kBasicCacheUs = 300LL * 1000000; // how long one is remembered
constexpr size_t kPeerQueueMax = 8;                // checks one peer may have queued
constexpr size_t kQueueMax = 256;                  // checks queued in all
constexpr int64_t kVerdictKeepUs = 10LL * 1000000; // a verdict nobody came for is dropped then

struct Digest {
    unsigned char auc[16];
    bool operator==(const Digest &o) const { return std::memcmp(auc, o.auc, sizeof(auc)) == 0; }
};

struct CacheEntry {
    Digest stDigest;
    int64_t llExpiresUs;
};

enum class State { Queued, Running, Done };

struct Job {
    Digest stDigest;
    std::string strPeer;
    std::string strUser;
    std::string strPassword;            // wiped once hashed
    State eState = State::Queued;
    int iVerdict = JT_BASIC_REFUSE;
    int64_t llDoneUs = 0;
    uint64_t ulGeneration = 0;          // of the account files when the check was asked
    std::vector<std::string> vWaiters;  // session ids that wait for the verdict
};

// What identifies the contents of an account file.
struct FileMark {
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{}, ctime{};
    bool operator==(const FileMark &o) const
    {
        return ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

std::mutex g_mtx;
std::condition_variable g_cv;
bool g_bStarted = false;
bool g_bStop = false;
jt_basic_ready_func g_pfReady = nullptr;
unsigned char g_aucKey[64];                        // HMAC key, random per process
std::vector<CacheEntry> g_vCache;
std::list<Job> g_lJobs;
std::map<std::string, std::deque<Job *>> g_mapQueues;   // queued jobs per peer
std::deque<std::string> g_dqTurns;                 // peers with queued jobs, in turn order
size_t g_ulQueued = 0;
FileMark g_astMarks[2];
uint64_t g_ulGeneration = 0;                       // counts changes of the account files
std::vector<std::thread> g_vWorkers;             // main thread only (start and stop)

void wipe(std::string *pstr)
{
    if (!pstr->empty()) {
        explicit_bzero(pstr->data(), pstr->size());
    }
    pstr->clear();
}

// HMAC-MD5 (RFC 2104) of user, a NUL and password under the process key.
Digest digest_of(const char *pcUser, const char *pcPassword)
{
    unsigned char aucPad[64];
    MD5_CTX stCtx;
    for (size_t i = 0; i < sizeof(aucPad); ++i) {
        aucPad[i] = g_aucKey[i] ^ 0x36;
    }
    MD5Init(&stCtx);
    MD5Update(&stCtx, aucPad, sizeof(aucPad));
    MD5Update(&stCtx, reinterpret_cast<const unsigned char *>(pcUser), static_cast<unsigned>(std::strlen(pcUser) + 1));
    MD5Update(&stCtx, reinterpret_cast<const unsigned char *>(pcPassword), static_cast<unsigned>(std::strlen(pcPassword)));
    unsigned char aucInner[16];
    MD5Final(aucInner, &stCtx);
    for (size_t i = 0; i < sizeof(aucPad); ++i) {
        aucPad[i] = g_aucKey[i] ^ 0x5C;
    }
    Digest stOut{};
    MD5Init(&stCtx);
    MD5Update(&stCtx, aucPad, sizeof(aucPad));
    MD5Update(&stCtx, aucInner, sizeof(aucInner));
    MD5Final(stOut.auc, &stCtx);
    explicit_bzero(aucPad, sizeof(aucPad));
    explicit_bzero(aucInner, sizeof(aucInner));
    return stOut;
}

FileMark mark_of(const char *pcPath)
{
    FileMark st;
    struct stat stFile {};
    if (stat(pcPath, &stFile) == 0) {
        st.ino = stFile.st_ino;
        st.size = stFile.st_size;
        st.mtime = stFile.st_mtim;
        st.ctime = stFile.st_ctim;
    }
    return st;
}

// Forgets every remembered login when an account file changed since the marks were taken,
// and entries past their time. g_mtx held.
void cache_refresh(int64_t llNow)
{
    const FileMark astNow[2] = {mark_of(JT_PASSWD_FILE), mark_of(JT_SHADOW_FILE)};
    if (!(astNow[0] == g_astMarks[0]) || !(astNow[1] == g_astMarks[1])) {
        g_vCache.clear();
        g_astMarks[0] = astNow[0];
        g_astMarks[1] = astNow[1];
        ++g_ulGeneration;   // verdicts of checks begun before are not used
    }
    for (size_t i = 0; i < g_vCache.size();) {
        if (g_vCache[i].llExpiresUs <= llNow) {
            g_vCache.erase(g_vCache.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
    for (auto it = g_lJobs.begin(); it != g_lJobs.end();) {
        bool bStale = it->ulGeneration != g_ulGeneration || llNow - it->llDoneUs > kVerdictKeepUs;
        if (it->eState == State::Done && bStale) {
            it = g_lJobs.erase(it);
        } else {
            ++it;
        }
    }
}

// Remembers a verified login; the oldest goes when the cache is full. g_mtx held.
void cache_add(const Digest &stDigest, int64_t llNow)
{
    if (g_vCache.size() >= kBasicCacheMax) {
        g_vCache.erase(g_vCache.begin());
    }
    g_vCache.push_back(CacheEntry{stDigest, llNow + kBasicCacheUs});
}

bool cache_has(const Digest &stDigest)
{
    for (const CacheEntry &st : g_vCache) {
        if (st.stDigest == stDigest) {
            return true;
        }
    }
    return false;
}

// The system check itself, with the lines the engine-task check printed.
int check_now(const char *pcUser, const char *pcPassword)
{
    int iRet = jt_iCheckSystemPasswd(pcUser, pcPassword);
    if (iRet == -2) {
        JT_ERR("[user:%s]", jt_strLoggableUser(pcUser).c_str());
    } else if (iRet < 0) {
        JT_ERR("[jt_iCheckSystemPasswd()]");
    }
    return iRet == 0 ? JT_BASIC_PASS : JT_BASIC_REFUSE;
}

// The next queued job, peers taking turns. g_mtx held; NULL when none.
Job *next_job()
{
    while (!g_dqTurns.empty()) {
        std::string strPeer = g_dqTurns.front();
        g_dqTurns.pop_front();
        auto it = g_mapQueues.find(strPeer);
        if (it == g_mapQueues.end() || it->second.empty()) {
            continue;
        }
        Job *pstJob = it->second.front();
        it->second.pop_front();
        if (it->second.empty()) {
            g_mapQueues.erase(it);
        } else {
            g_dqTurns.push_back(strPeer);
        }
        --g_ulQueued;
        return pstJob;
    }
    return nullptr;
}

void worker()
{
    std::unique_lock<std::mutex> lk(g_mtx);
    for (;;) {
        g_cv.wait(lk, [] { return g_bStop || g_ulQueued > 0; });
        if (g_bStop) {
            return;
        }
        Job *pstJob = next_job();
        if (pstJob == nullptr) {
            continue;
        }
        pstJob->eState = State::Running;
        std::string strUser = pstJob->strUser;
        std::string strPassword = pstJob->strPassword;
        wipe(&pstJob->strPassword);
        lk.unlock();
        int iVerdict = check_now(strUser.c_str(), strPassword.c_str());
        wipe(&strPassword);
        lk.lock();
        int64_t llNow = os_monotonic_us();
        pstJob->eState = State::Done;
        pstJob->iVerdict = iVerdict;
        pstJob->llDoneUs = llNow;
        if (iVerdict == JT_BASIC_PASS && pstJob->ulGeneration == g_ulGeneration) {
            cache_add(pstJob->stDigest, llNow);
        }
        std::vector<std::string> vTell = pstJob->vWaiters;
        jt_basic_ready_func pfReady = g_pfReady;
        lk.unlock();
        for (const std::string &strId : vTell) {
            pfReady(strId.c_str());
        }
        lk.lock();
    }
}

void forget_all()
{
    for (Job &st : g_lJobs) {
        wipe(&st.strPassword);
    }
    g_lJobs.clear();
    g_mapQueues.clear();
    g_dqTurns.clear();
    g_ulQueued = 0;
    g_vCache.clear();
    explicit_bzero(g_aucKey, sizeof(g_aucKey));
}

}  // namespace

int jt_iBasicVerifyStart(jt_basic_ready_func pfReady)
{
    if (pfReady == nullptr) {
        return -1;
    }
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        if (g_bStarted) {
            return 0;
        }
        if (os_get_entropy(g_aucKey, sizeof(g_aucKey)) < 0) {
            JT_ERR("[entropy]");
            return -1;
        }
        g_pfReady = pfReady;
        g_bStop = false;
        g_astMarks[0] = mark_of(JT_PASSWD_FILE);
        g_astMarks[1] = mark_of(JT_SHADOW_FILE);
        g_bStarted = true;
    }
    try {
        for (int i = 0; i < kWorkers; ++i) {
            g_vWorkers.emplace_back(worker);
        }
    } catch (...) {
        jt_vBasicVerifyStop();
        JT_ERR("[thread]");
        return -1;
    }
    return 0;
}

void jt_vBasicVerifyStop(void)
{
    std::vector<std::thread> vWorkers;
    {
        std::lock_guard<std::mutex> lk(g_mtx);
        g_bStop = true;
        vWorkers.swap(g_vWorkers);
    }
    g_cv.notify_all();
    for (std::thread &th : vWorkers) {
        th.join();
    }
    std::lock_guard<std::mutex> lk(g_mtx);
    forget_all();
    g_bStarted = false;
    g_pfReady = nullptr;
}

int jt_iBasicVerify(const char *pcSessionId, const char *pcPeer, const char *pcUser, const char *pcPassword)
{
    if (pcSessionId == nullptr || pcPeer == nullptr || pcUser == nullptr || pcPassword == nullptr) {
        return JT_BASIC_REFUSE;
    }
    std::unique_lock<std::mutex> lk(g_mtx);
    if (!g_bStarted) {
        lk.unlock();
        return check_now(pcUser, pcPassword);   // no workers: checked here, as before
    }
    int64_t llNow = os_monotonic_us();
    cache_refresh(llNow);
    const Digest stDigest = digest_of(pcUser, pcPassword);
    if (cache_has(stDigest)) {
        return JT_BASIC_PASS;
    }
    for (auto it = g_lJobs.begin(); it != g_lJobs.end(); ++it) {
        // A check asked before the account files changed may have read the old ones.
        if (!(it->stDigest == stDigest) || it->ulGeneration != g_ulGeneration) {
            continue;
        }
        auto itWaiter = std::find(it->vWaiters.begin(), it->vWaiters.end(), pcSessionId);
        if (it->eState == State::Done) {
            int iVerdict = it->iVerdict;
            if (itWaiter != it->vWaiters.end()) {
                it->vWaiters.erase(itWaiter);
            }
            if (it->vWaiters.empty()) {
                g_lJobs.erase(it);
            }
            return iVerdict;
        }
        if (itWaiter == it->vWaiters.end()) {
            it->vWaiters.push_back(pcSessionId);
        }
        return JT_BASIC_LATER;
    }
    auto itQueue = g_mapQueues.find(pcPeer);
    size_t ulPeerQueued = itQueue == g_mapQueues.end() ? 0 : itQueue->second.size();
    if (ulPeerQueued >= kPeerQueueMax || g_ulQueued >= kQueueMax) {
        return JT_BASIC_REFUSE;   // as a wrong password: the peer has enough checks waiting
    }
    Job &stJob = g_lJobs.emplace_back();
    stJob.stDigest = stDigest;
    stJob.ulGeneration = g_ulGeneration;
    stJob.strPeer = pcPeer;
    stJob.strUser = pcUser;
    stJob.strPassword = pcPassword;
    stJob.vWaiters.push_back(pcSessionId);
    std::deque<Job *> &dqQueue = g_mapQueues[pcPeer];
    if (dqQueue.empty()) {
        g_dqTurns.push_back(pcPeer);
    }
    dqQueue.push_back(&stJob);
    ++g_ulQueued;
    lk.unlock();
    g_cv.notify_one();
    return JT_BASIC_LATER;
}
