// Fuzz target: the SDP parser over a DESCRIBE body, and its codec readers (MPEG-4 config, metadata
// fmtp, the H.264 SPS walk) over the raw input.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdp.h"
#include "wrapper_sys.h"

// Runs four independent passes over the same bytes: the whole parser, two fmtp readers, the SPS
// size reader and the hex decoder. Results outside their stated limits trap, so a wrong value
// stops the run just as a crash does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pucData, size_t ulSize)
{
    if (ulSize > 65536) {
        return 0;
    }
    const char *pcText = reinterpret_cast<const char *>(pucData);
    sdp_analyze *pstSdp = sdp_analyze_create("rtsp://192.0.2.1:554/stream/", static_cast<int>(ulSize), pcText);
    for (sdp_media *pstMedia = sdp_get_media(pstSdp, nullptr); pstMedia != nullptr;
         pstMedia = sdp_get_media(pstSdp, pstMedia)) {
        // pvCodec is cast to the video type only after the kind says video.
        if (pstMedia->iCodecKind == SDP_CODEC_VIDEO) {
            auto *pstVideo = static_cast<sdp_video_fmtp *>(pstMedia->pvCodec);
            if (pstVideo->iLength < 0 || pstVideo->iLength > SDP_PARAM_BYTES) {
                __builtin_trap();
            }
        }
    }
    sdp_analyze_destroy(pstSdp);

    sdp_video_fmtp *pstVideo = nullptr;
    if (sdp_analyze_fmtp_mpeg4(pcText, static_cast<int>(ulSize), &pstVideo) == 0) {
        os_free(pstVideo);
    }
    sdp_intelli_fmtp *pstIntelli = nullptr;
    if (sdp_analyze_fmtp_intelli(pcText, static_cast<int>(ulSize), &pstIntelli) == 0) {
        os_free(pstIntelli);
    }
    uint16_t usWidth = 0;
    uint16_t usHeight = 0;
    // Sizes are judged only when the reader reports success; each must then lie in 1 to
    // SDP_MAX_DIMENSION.
    if (sdp_h264_sps_size(pucData, static_cast<int>(ulSize), &usWidth, &usHeight) == 0 &&
        (usWidth == 0 || usHeight == 0 || usWidth > SDP_MAX_DIMENSION || usHeight > SDP_MAX_DIMENSION)) {
        __builtin_trap();
    }
    // sdp_hex_decode takes no length and the fuzz input has no terminator, hence the copy with a
    // NUL added.
    std::vector<char> vText(pcText, pcText + ulSize);
    vText.push_back('\0');
    std::vector<unsigned char> vOut(SDP_PARAM_BYTES);
    sdp_hex_decode(vText.data(), vOut.data());
    return 0;
}
