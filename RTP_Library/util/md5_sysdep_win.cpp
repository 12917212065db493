// Platform sources of the identifiers, Windows build: the 100-ns UUID clock from the system
// time, and the random information hashed for the node identifier from this platform's sources.
// No state; called under the dispatch lock by the UUID generator.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "md5.h"
#include "uuid.h"
#include "wrapper_sys.h"

namespace {

constexpr uint64_t kFileTimeToUuid = 0x146BF33E42C000ULL;   // 1582-10-15 to 1601-01-01 in 100 ns

// The record hashed for random information: the rand values as on the camera, then what this
// platform offers in place of uname and gettimeofday, and bytes from the OS entropy source.
struct seed_record {
    int iRandA;
    int iRandB;
    int iRandC;
    MEMORYSTATUS stMemory;
    SYSTEM_INFO stSystem;
    FILETIME stFileTime;
    LARGE_INTEGER stPerf;
    DWORD ulTicks;
    char acComputer[MAX_COMPUTERNAME_LENGTH + 1];
    OSVERSIONINFOA stVersion;
    int64_t llTime;
    unsigned char aucEntropy[32];
};

}  // namespace

void get_system_time(uint64_t *pullTime)
{
    if (pullTime == nullptr)
        return;
    FILETIME stNow{};
    GetSystemTimeAsFileTime(&stNow);
    const uint64_t ullFile = (static_cast<uint64_t>(stNow.dwHighDateTime) << 32) | stNow.dwLowDateTime;
    *pullTime = ullFile + kFileTimeToUuid;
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
    stRec.stMemory.dwLength = sizeof(stRec.stMemory);
    GlobalMemoryStatus(&stRec.stMemory);
    GetSystemInfo(&stRec.stSystem);
    GetSystemTimeAsFileTime(&stRec.stFileTime);
    QueryPerformanceCounter(&stRec.stPerf);
    stRec.ulTicks = GetTickCount();
    DWORD ulNameLen = sizeof(stRec.acComputer);
    GetComputerNameA(stRec.acComputer, &ulNameLen);
    stRec.stVersion.dwOSVersionInfoSize = sizeof(stRec.stVersion);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExA(&stRec.stVersion);
#pragma GCC diagnostic pop
    stRec.llTime = static_cast<int64_t>(tNow);
    os_get_entropy(stRec.aucEntropy, sizeof(stRec.aucEntropy));

    MD5_CTX stCtx;
    MD5Init(&stCtx);
    MD5Update(&stCtx, reinterpret_cast<const unsigned char *>(&stRec), sizeof(stRec));
    MD5Final(aucSeed, &stCtx);
}
