// G.711 mu-law (PCMU, static payload type 0) and A-law (PCMA, 8) over the generic audio
// operations: 8000 Hz, no payload header, one packet per block of samples.
#include "rtp_codec_audio.h"

_codec_tbl ulaw_codec_tbl = {
    .pstFunc = &audio_func_tbl, .iPayloadType = 0, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = nullptr};
_codec_tbl alaw_codec_tbl = {
    .pstFunc = &audio_func_tbl, .iPayloadType = 8, .iClockRate = 8000, .iMinFrame = 0, .pvProperty = nullptr};
