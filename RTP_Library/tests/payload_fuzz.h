// Entry points shared by the payload fuzzers (fuzz_payload_*.cpp, libFuzzer) and the replay test
// of the default build: each takes arbitrary bytes and must neither crash, hang nor leak.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>
#include "rtp_codec_amr.h"
#include "rtp_codec_h264.h"
#include "rtp_codec_jpeg_onvif_ex.h"

namespace payfuzz {

// H.264 payload header; a parsed STAP-A must describe exactly the payload.
inline void h264_header(const uint8_t *p, size_t n)
{
    void *pv = nullptr;
    int r = rtp_h264_get_codec_header(nullptr, p, (int)n, &pv);
    if (r > (int)n) __builtin_trap();
    if (pv != nullptr) {
        auto *h = (rtp_h264_priv *)pv;
        long lSum = 0;
        for (auto *e = rtp_h264_get_priv_detail(nullptr, h, nullptr); e; e = rtp_h264_get_priv_detail(nullptr, h, e)) {
            lSum += 2 + e->iSize;
        }
        if ((*h->pucNalHeader & 0x1F) == 24 && !h->ucBroken && lSum != (long)n - 1) __builtin_trap();
        rtp_h264_free_codec_header(nullptr, pv);
    }
}

// AMR payload header under the four property variants chosen by the first byte.
inline void amr_header(const uint8_t *p, size_t n)
{
    if (n < 1) return;
    rtp_amr_prop stProp{(uint8_t)(1 + (p[0] & 1)), (uint8_t)((p[0] >> 1) & 1)};
    void *pv = nullptr;
    int r = rtp_amr_get_codec_header(&stProp, p + 1, (int)n - 1, &pv);
    if (r > (int)n - 1) __builtin_trap();
    rtp_amr_free_codec_header(&stProp, pv);
}

// JPEG payload headers: a run of packets separated by their first byte's length, through one
// session property, so that the in-band table cache fills and is used.
inline void jpeg_header(const uint8_t *p, size_t n)
{
    void *pvProp = nullptr;
    if (rtp_jpeg_onvif_ex_create_codec_property(&jpeg_onvif_ex_property, &pvProp) != 0) return;
    size_t i = 0;
    while (i < n) {
        size_t l = p[i++];
        l = l > n - i ? n - i : l;
        void *pv = nullptr;
        int r = rtp_jpeg_onvif_ex_get_codec_header(pvProp, p + i, (int)l, &pv);
        if (r > (int)l) __builtin_trap();
        if (pv != nullptr) {
            uint8_t aucOut[2048];
            make_jpeg_file_header(&((jpeg_onvif_ex_prop *)pvProp)->stCache, &((jpeg_header_block *)pv)->stRec, aucOut,
                                  sizeof(aucOut));
        }
        rtp_jpeg_free_codec_header(pvProp, pv);
        i += l;
    }
    rtp_jpeg_onvif_ex_destroy_codec_property(pvProp);
}

// JPEG header rebuild from arbitrary extension bytes: 8 bytes of RFC 2435 fields, then the
// header bytes. Rebuilt twice, so that the kept segments of the first rebuild are used.
inline void jpeg_rebuild(const uint8_t *p, size_t n)
{
    if (n < 8) return;
    void *pvProp = nullptr;
    if (rtp_jpeg_onvif_ex_create_codec_property(&jpeg_onvif_ex_property, &pvProp) != 0) return;
    auto *pstProp = (jpeg_onvif_ex_prop *)pvProp;
    jpeg_main_header m{0, 0, p[0], p[1], p[2], p[3]};
    jpeg_restart_header rh{(uint16_t)(p[4] << 8 | p[5]), 1, 1, 0x3FFF};
    uint8_t aucTables[256];
    memset(aucTables, p[6] | 1, sizeof(aucTables));
    jpeg_qt_header q{0, (uint8_t)(p[7] & 3), (uint16_t)((p[7] >> 2) * 8), aucTables};
    jpeg_headers h{&m, (p[7] & 0x80) ? &rh : nullptr, (p[7] & 0x40) ? &q : nullptr};
    std::vector<uint8_t> vecOut(n + 4096);
    for (int i = 0; i < 2; ++i) {
        int r = make_jpeg_onvif_ex_header_from(pstProp, &h, p + 8, (int)n - 8, vecOut.data(), (int)vecOut.size());
        if (r > (int)vecOut.size()) __builtin_trap();
        if (r > 0) save_jpeg_segment(vecOut.data(), r, pstProp);
    }
    // The same bytes as a whole picture through the analysis with every segment examined.
    jpeg_analysis a;
    jpeg_settings s{p[1], (int)(p[2] << 8 | p[3])};
    analyze_jpeg_onvif_ex_data(p, (int)n, &a, 0x2C0011, &s);
    search_jpeg_segment(p, (int)n, JPEG_ANY_SOF);
    rtp_jpeg_onvif_ex_destroy_codec_property(pvProp);
}

}  // namespace payfuzz
