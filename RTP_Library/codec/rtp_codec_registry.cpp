// The registry of every payload format of the library, looked up by encoding name
// (rtp_codec_find). Each format adds its descriptor here; process-wide, read-only.
#include "rtp_codec.h"
#include "rtp_codec_amr.h"
#include "rtp_codec_g726.h"
#include "rtp_codec_h264.h"
#include "rtp_codec_jpeg_onvif_ex.h"
#include "rtp_codec_mpa.h"
#include "rtp_codec_mpv.h"

const rtp_codec_entry rtp_codec_registry[] = {
    {"PCMU", &ulaw_codec_tbl},
    {"PCMA", &alaw_codec_tbl},
    {"GENERAL-ACODEC", &audio_codec_tbl},
    {"G729", &g729_codec_tbl},
    {"MP2T", &mp2t_codec_tbl},
    {"MPA", &mpa_codec_tbl},
    {"MPV", &mpv_codec_tbl},
    {"GENERAL-VCODEC", &video_codec_tbl},
    {"X-JPEG", &video_codec_tbl},
    {"X-META-FD", &video_codec_tbl},
    {"X-META-OD", &video_codec_tbl},
    {"X-META-TA", &video_codec_tbl},
    {"mpeg4-generic", &aac_codec_tbl},
    {"H264", &h264_codec_tbl},
    {"JPEG", &jpeg_onvif_ex_codec_tbl},
    {"AMR", &amr_codec_tbl},
    {"G726-16", &g726_codec_tbl},
    {"G726-24", &g726_codec_tbl},
    {"G726-32", &g726_codec_tbl},
    {"G726-40", &g726_codec_tbl},
    {nullptr, nullptr},
};
