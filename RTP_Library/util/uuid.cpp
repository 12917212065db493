// Version-1 UUIDs (RFC 4122) and 32-bit random values for SSRCs, session cookies and client
// nonces. The generator state below is guarded by the dispatch lock (os_loc_disp), which must
// exist before the first call; the node identifier is made once (std::call_once). The clock
// and the random seed come from the platform file (md5_sysdep_linux.cpp on the camera).
#include "uuid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "md5.h"
#include "wrapper_sys.h"

namespace {

constexpr int kUuidsPerTick = 1024;

// Generator state, guarded by the dispatch lock.
bool g_bTimeInit = false;
uint64_t g_ullLastTime = 0;
int g_iUuidsThisTick = 0;
bool g_bHaveSaved = false;
uint64_t g_ullSavedTime = 0;
uint16_t g_usSavedClockSeq = 0;
uint8_t g_aucSavedNode[6];
bool g_bClockSeeded = false;

std::once_flag g_nodeOnce;
uint8_t g_aucNode[6];

// 100-ns time plus the per-tick counter, so that up to 1024 UUIDs per clock value differ.
uint64_t uuid_time_locked(void)
{
    if (!g_bTimeInit) {
        g_iUuidsThisTick = kUuidsPerTick;
        g_bTimeInit = true;
    }
    uint64_t ullNow;
    for (;;) {
        get_system_time(&ullNow);
        if (ullNow != g_ullLastTime) {
            g_ullLastTime = ullNow;
            g_iUuidsThisTick = 0;
            break;
        }
        if (g_iUuidsThisTick < kUuidsPerTick) {
            g_iUuidsThisTick++;
            break;
        }
    }
    return ullNow + static_cast<uint64_t>(g_iUuidsThisTick);
}

uint16_t random_clock_seq_locked(void)
{
    if (!g_bClockSeeded) {
        uint64_t ullTime;
        get_system_time(&ullTime);
        ullTime >>= 10;
        srand(static_cast<unsigned int>(ullTime) ^ static_cast<unsigned int>(ullTime >> 32));
        g_bClockSeeded = true;
    }
    return static_cast<uint16_t>(rand());
}

}  // namespace

void get_ieee_node_identifier(uint8_t aucNode[6])
{
    std::call_once(g_nodeOnce, [] {
        unsigned char aucSeed[16];
        get_random_info(aucSeed);
        aucSeed[0] |= 0x01;   // the multicast bit marks a random node (RFC 4122 4.5)
        std::memcpy(g_aucNode, aucSeed, sizeof(g_aucNode));
    });
    if (aucNode != nullptr)
        std::memcpy(aucNode, g_aucNode, sizeof(g_aucNode));
}

void create_uuid_param(uuid_t_rec *pstUuid)
{
    if (pstUuid == nullptr)
        return;
    os_loc_disp();
    const uint64_t ullTime = uuid_time_locked();
    uint8_t aucNode[6];
    get_ieee_node_identifier(aucNode);

    uint16_t usClockSeq;
    if (g_bHaveSaved && std::memcmp(aucNode, g_aucSavedNode, sizeof(aucNode)) == 0) {
        usClockSeq = g_usSavedClockSeq;
        // A timestamp that did not move forward gets a new clock sequence. "Not forward" includes
        // equal: the per-tick counter of one microsecond can reach the next microsecond's first
        // timestamp, and without this the two UUIDs would be the same.
        if (ullTime <= g_ullSavedTime)
            usClockSeq++;
    } else {
        usClockSeq = random_clock_seq_locked();
    }
    g_bHaveSaved = true;
    g_ullSavedTime = ullTime;
    g_usSavedClockSeq = usClockSeq;
    std::memcpy(g_aucSavedNode, aucNode, sizeof(aucNode));
    os_unl_disp();

    pstUuid->time_low = static_cast<uint32_t>(ullTime & 0xFFFFFFFFULL);
    pstUuid->time_mid = static_cast<uint16_t>((ullTime >> 32) & 0xFFFF);
    pstUuid->time_hi_and_version = static_cast<uint16_t>(((ullTime >> 48) & 0x0FFF) | 0x1000);
    pstUuid->clock_seq_hi_and_reserved = static_cast<uint8_t>(((usClockSeq >> 8) & 0x3F) | 0x80);
    pstUuid->clock_seq_low = static_cast<uint8_t>(usClockSeq & 0xFF);
    std::memcpy(pstUuid->node, aucNode, sizeof(aucNode));
}

void create_uuid(char *pcOut)
{
    if (pcOut == nullptr)
        return;
    uuid_t_rec stUuid;
    create_uuid_param(&stUuid);
    std::snprintf(pcOut, UUID_TEXT_LEN + 1,
                  "uuid:%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x", stUuid.time_low,
                  stUuid.time_mid, stUuid.time_hi_and_version, stUuid.clock_seq_hi_and_reserved,
                  stUuid.clock_seq_low, stUuid.node[0], stUuid.node[1], stUuid.node[2], stUuid.node[3],
                  stUuid.node[4], stUuid.node[5]);
}

uint32_t create_rand32(void)
{
    uuid_t_rec stUuid;
    create_uuid_param(&stUuid);
    unsigned char aucDigest[16];
    MD5_CTX stCtx;
    MD5Init(&stCtx);
    MD5Update(&stCtx, reinterpret_cast<const unsigned char *>(&stUuid), sizeof(stUuid));
    MD5Final(aucDigest, &stCtx);
    uint32_t ulResult = 0;
    for (int w = 0; w < 3; ++w) {   // the first three digest words, little-endian
        const unsigned char *p = &aucDigest[4 * w];
        ulResult ^= static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                    (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    }
    return ulResult;
}
