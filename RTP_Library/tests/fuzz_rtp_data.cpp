// Fuzz target for the RTP receive path: each input is one datagram as rtp_data_recv reads it
// from the socket (rtp_data_input is the same path after the read), filed into sessions of the
// generic video, AAC and G.711 formats; the reader side then checks, takes or deletes frames.
#include <cstddef>
#include <cstdint>
#include <vector>
#include "rtp.h"
#include "rtp_codec_aac.h"
#include "rtp_rbuf.h"

namespace {

struct fuzz_sessions {
    rtp_session *apst[3] = {};
    rtp_aac_priv *pstAus = nullptr;
    fuzz_sessions()
    {
        os_cre_disp();
        _codec_tbl *apstCodec[3] = {&video_codec_tbl, &aac_codec_tbl, &ulaw_codec_tbl};
        for (int i = 0; i < 3; ++i)
            apst[i] = rtp_session_open("127.0.0.1", 0, "127.0.0.1", 0, 0, 64000, 256 * 1024, nullptr, apstCodec[i]);
        pstAus = rtp_aac_create_priv();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    static fuzz_sessions stS;
    if (ulSize < 1 || ulSize > 8193) {
        return 0;
    }
    rtp_session *s = stS.apst[pucData[0] % 3];
    if (s == nullptr) {
        return 0;
    }
    std::vector<uint8_t> vec(pucData + 1, pucData + ulSize);   // exact size, so overreads are caught
    rtp_data_input(s, vec.data(), (int)vec.size());
    if (vec.size() < 12) {
        return 0;
    }
    uint32_t ulSsrc = (uint32_t)vec[8] << 24 | (uint32_t)vec[9] << 16 | (uint32_t)vec[10] << 8 | vec[11];
    static uint8_t aucFrame[256 * 1024];
    static uint32_t aulExt[64];
    rtp_ext stExt{0, 64, aulExt};
    int iMarker = 0;
    uint32_t ulTs = 0;
    rtp_session_lock(s);
    int iCheck = rtp_check_frame(s, ulSsrc, &ulTs);
    if (iCheck == 0 || (pucData[0] & 0x80)) {
        rtp_get_frame_rtpext(s, ulSsrc, aucFrame, sizeof(aucFrame), &iMarker, &ulTs, stS.pstAus, &stExt);
    } else if (pucData[0] & 0x40) {
        rtp_delete_frame(s, ulSsrc);
    }
    double dPlay = 0, dMargin = 0;
    rtp_ready_frame(s, ulSsrc, &dPlay, &dMargin);
    rtp_session_unlock(s);
    return 0;
}
