// Platform sources of the identifiers, camera (Linux) build: the 100-ns UUID clock and the
// random information hashed for the node identifier. The Windows build has its own file with
// that platform's sources. No state; called under the dispatch lock by the UUID generator.
#include <sys/time.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "md5.h"
#include "uuid.h"
#include "wrapper_sys.h"

namespace {

constexpr uint64_t kGregorianOffset = 0x01B21DD213814000ULL;   // 1582-10-15 to 1970-01-01 in 100 ns

// The record hashed for random information. Besides rand values, the time of day and the
// system name it carries bytes from the OS entropy source, so that identifiers made on machines
// with the same name at the same moment still differ.
struct seed_record {
    int iRandA;
    struct timeval stTv;
    int iRandC;
    struct utsname stName;
    int iRandB;
    int iTime;
    unsigned char aucEntropy[32];
};

}  // namespace

void get_system_time(uint64_t *pullTime)
{
    if (pullTime == nullptr)
        return;
    os_timeval stTv{};
    os_gettimeofday(&stTv);
    *pullTime = static_cast<uint64_t>(stTv.tv_sec) * 10000000ULL + static_cast<uint64_t>(stTv.tv_usec) * 10ULL +
                kGregorianOffset;
}

void get_random_info(unsigned char aucSeed[16])
{
    seed_record stRec;
    std::memset(&stRec, 0, sizeof(stRec));   // padding too: the whole record is hashed
    const time_t tNow = time(nullptr);
    srand(static_cast<unsigned int>(tNow ^ 4));
    stRec.iRandB = rand();
    (void)rand();
    stRec.iRandA = rand();
    srand(static_cast<unsigned int>(tNow | 8));
    stRec.iRandC = rand();
    gettimeofday(&stRec.stTv, nullptr);
    uname(&stRec.stName);
    stRec.iTime = static_cast<int>(tNow);
    os_get_entropy(stRec.aucEntropy, sizeof(stRec.aucEntropy));

    MD5_CTX stCtx;
    MD5Init(&stCtx);
    MD5Update(&stCtx, reinterpret_cast<const unsigned char *>(&stRec), sizeof(stRec));
    MD5Final(aucSeed, &stCtx);
}
