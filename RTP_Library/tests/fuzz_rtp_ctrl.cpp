// Fuzz target for the RTCP receive path: each input is one compound as rtp_ctrl_recv reads it
// from the socket (rtp_ctrl_input is the same path after the read); the members it makes are
// then aged and reported on, so hostile state flows into the report builder too.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "rtp.h"
#include "rtp_rtcp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static bool bInit = (os_cre_disp(), true);
    static rtp_session *s = nullptr;
    static unsigned uRuns = 0;
    (void)bInit;
    // A fresh session now and then, so that inputs are not all slowed down by thousands of
    // members left by earlier ones (the cap itself is exercised in between).
    if (s == nullptr || ++uRuns % 512 == 0) {
        rtp_session_close(s);
        s = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 64 * 1024, nullptr, &ulaw_codec_tbl);
    }
    if (s == nullptr || ulSize > RTP_PACKET_MAX) {
        return 0;
    }
    std::vector<uint8_t> vec(pucData, pucData + ulSize);
    rtp_ctrl_input(s, vec.data(), (int)vec.size());
    static uint8_t aucOut[RTP_PACKET_MAX];
    rtp_session_lock(s);
    rtp_ctrl_build(s, aucOut, (int)sizeof(aucOut));
    rtp_session_unlock(s);
    if (ulSize > 0 && (pucData[0] & 1)) {
        rtp_member_check(s);
    }
    return 0;
}
