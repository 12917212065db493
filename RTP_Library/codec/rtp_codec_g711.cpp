// G.711 mu-law (PCMU, static payload type 0) and A-law (PCMA, 8) over the generic audio
// operations: 8000 Hz, no payload header, one packet per block of samples.
#include "rtp_codec_audio.h"
#include "rtp_rbuf.h"

static const _func_tbl g711_func_tbl = {
    .send = rtp_audio_send,
    .send_rtpext = rtp_audio_send_rtpext,
    .check_frame = rtp_audio_check_frame,
    .get_frame = rtp_audio_get_frame,
    .get_frame_rtpext = rtp_audio_get_frame_rtpext,
    .delete_frame = rtp_common_delete_frame,
    .get_codec_header = nullptr,
    .set_codec_header = nullptr,
    .free_codec_header = nullptr,
    .create_codec_property = nullptr,
    .destroy_codec_property = nullptr,
};

_codec_tbl ulaw_codec_tbl = {
    .pstFunc = &g711_func_tbl, .iPayloadType = 0, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = nullptr};
_codec_tbl alaw_codec_tbl = {
    .pstFunc = &g711_func_tbl, .iPayloadType = 8, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = nullptr};
