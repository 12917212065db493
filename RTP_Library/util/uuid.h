// Version-1 UUIDs and 32-bit random values (SSRCs, session cookies, nonces). The generator
// state is guarded by the dispatch lock, which must exist before the first call.
#pragma once
#include <cstdint>

struct uuid_t_rec {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
};
static_assert(sizeof(uuid_t_rec) == 16);

#define UUID_TEXT_LEN 41   // "uuid:" + 36, without the NUL

void get_system_time(uint64_t *pullTime);        // 100-ns ticks since 1582-10-15
void get_random_info(unsigned char aucSeed[16]);
void get_ieee_node_identifier(uint8_t aucNode[6]);
void create_uuid_param(uuid_t_rec *pstUuid);
void create_uuid(char *pcOut);                   // UUID_TEXT_LEN + 1 bytes; NULL ignored
uint32_t create_rand32(void);
