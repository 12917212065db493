// Fuzz target: one AMR packet (octet-aligned payload from the input, any table of contents)
// filed into a real receiving session and taken by the playout step, which rebuilds the
// storage frames from the list the payload format made. The rebuild must stay inside the
// speech bytes taken and inside its buffer whatever the list says.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "jt_client.h"
#include "jt_common_rtp.h"
#include "rtp_rbuf.h"
#include "wrapper_sys.h"

namespace {

// Read by the session's own thread too (its waits run to the next report).
std::atomic<int64_t> g_llNow{1000000000};
int64_t fake_clock() { return g_llNow.load(); }

struct Rig {
    rtp_session *pstSession = nullptr;
    std::vector<uint8_t> vFrame = std::vector<uint8_t>(JT_CLIENT_FRAME_BUF);
    std::vector<uint8_t> vAmr = std::vector<uint8_t>(JT_CLIENT_FRAME_BUF);
    Rig()
    {
        os_cre_disp();
        rtp_set_clock(fake_clock);
        uint16_t usPort = 0;
        pstSession = jt_pstCommonRtpSessionCreate("127.0.0.1", &usPort, "127.0.0.1", 9, 1, 512000, 1 << 20, vCallBack,
                                                  "AMR", 97, 0);
        if (pstSession == nullptr) {
            abort();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static Rig s_rig;
    static uint16_t s_usSeq = 0;
    if (ulSize > 4000) {
        return 0;
    }
    std::vector<uint8_t> v = {0x80, 97, static_cast<uint8_t>(s_usSeq >> 8), static_cast<uint8_t>(s_usSeq), 0, 0, 0, 0,
                              0, 0, 0x5E, 0xED};
    const uint32_t ulTs = static_cast<uint32_t>(s_usSeq) * 160;
    v[4] = static_cast<uint8_t>(ulTs >> 24);
    v[5] = static_cast<uint8_t>(ulTs >> 16);
    v[6] = static_cast<uint8_t>(ulTs >> 8);
    v[7] = static_cast<uint8_t>(ulTs);
    v.insert(v.end(), pucData, pucData + ulSize);
    s_usSeq++;
    rtp_data_input(s_rig.pstSession, v.data(), static_cast<int>(v.size()));
    jt_client_play st{};
    st.pstSession = s_rig.pstSession;
    st.ulSsrc = 0x5EED;
    st.iCodec = JT_CLIENT_CODEC_AMR;
    st.dThreshold = 1e9;   // never late: every frame goes through the rebuild
    st.iSid = -1;          // no decoder: the unit is refused quietly
    st.pucFrame = s_rig.vFrame.data();
    st.pucAmr = s_rig.vAmr.data();
    g_llNow += 1000000;
    int64_t llWait = 0;
    jt_iClientPlayStep(&st, &llWait);
    // Whatever was not taken leaves with a delete, so the next input starts clean.
    rtp_session_lock(s_rig.pstSession);
    while (rtp_delete_frame(s_rig.pstSession, 0x5EED) >= 0) {
    }
    rtp_session_unlock(s_rig.pstSession);
    return 0;
}
