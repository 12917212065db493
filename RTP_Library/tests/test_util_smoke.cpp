// Quick pass over every OS-layer and utility module: each links and does its basic job.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base64.h"
#include "hash.h"
#include "hash2.h"
#include "jt_pcc_reg.h"
#include "md5.h"
#include "net_common.h"
#include "queue.h"
#include "timestamp.h"
#include "token.h"
#include "uuid.h"
#include "wrapper_sys.h"

// Calls the utility and OS-layer modules one after another with small known inputs, as a first
// sign that they link and work. Setup calls are asserted, so a failure there ends the test before
// later steps depend on it.
TEST(UtilSmoke, EveryModuleDoesItsBasicJob)
{
    char acText[] = "a,b";
    char *apcFields[4];
    int iCount = 4;
    // iCount goes in as the room in apcFields and comes out as the number of fields; the length 4
    // includes the NUL, which ends "b".
    split_field(apcFields, &iCount, ',', acText, 4);
    ASSERT_EQ(iCount, 2);
    EXPECT_STREQ(apcFields[1], "b");

    char acB64[16];
    EXPECT_EQ(base64_enc(reinterpret_cast<const unsigned char *>("foo"), 3, acB64), 4);
    EXPECT_STREQ(acB64, "Zm9v");

    char acMd5[33];
    MD5Hash(acMd5, "abc", 3);
    EXPECT_STREQ(acMd5, "900150983cd24fb0d6963f7d28e17f72");

    hash_tbl stTbl{};
    ASSERT_EQ(hash_init(7, &stTbl), 1);
    ASSERT_EQ(hash_insert(3, os_malloc(4), &stTbl), 1);
    EXPECT_NE(hash_find(3, &stTbl), nullptr);
    // The table owns the inserted block; without a callback it is released with os_free.
    hash_destroy(nullptr, &stTbl);

    hash2_tbl stTbl2{};
    ASSERT_EQ(hash2_init(3, 5, &stTbl2), 1);
    ASSERT_EQ(hash2_insert(1, 2, os_malloc(4), &stTbl2), 1);
    EXPECT_NE(hash2_find(1, 2, &stTbl2), nullptr);
    hash2_destroy(nullptr, &stTbl2);

    ASSERT_EQ(os_cre_disp(), 0);
    char acUuid[UUID_TEXT_LEN + 1];
    create_uuid(acUuid);
    EXPECT_EQ(std::strlen(acUuid), static_cast<size_t>(UUID_TEXT_LEN));
    (void)create_rand32();
    ASSERT_EQ(os_del_disp(), 0);

    os_timeval stTv{};
    // 5.0 minus 3.5: the raw 2 s and -500000 us differ in sign, so they are corrected to 1 s and
    // 500000 us, reported by the result 1.
    EXPECT_EQ(tv_sub(5, 0, 3, 500000, &stTv), 1);
    EXPECT_EQ(stTv.tv_sec, 1);
    EXPECT_EQ(stTv.tv_usec, 500000);

    // The fraction is dropped and 4294967297 wraps modulo 2^32 to 1.
    EXPECT_EQ(os_cast32(4294967297.9), 1u);
    (void)pcc_counter_90k();
    EXPECT_EQ(net_get_iph_len(nullptr), 0);

    const int iMbx = os_acre_mbx();
    ASSERT_GE(iMbx, 0);
    EXPECT_EQ(os_snd_mbx(iMbx, "hi", 2), 2);
    char acBuf[8] = {};
    EXPECT_EQ(os_rcv_mbx(iMbx, acBuf, sizeof(acBuf)), 2);
    EXPECT_EQ(os_del_mbx(iMbx), 0);
}
