// The audio server's stream description (what the request URL asks for), the AAC configuration
// the SDP and the AAC loop share, and the choice of send loop for a SETUP's encoding. No state.
#pragma once
#include <cstdint>
#include "wrapper_sys.h"

// Codec ids of the codec words (those of the camera server's audio encoders).
enum {
    AUDIO_CODEC_ULAW = 129,
    AUDIO_CODEC_ALAW = 130,
    AUDIO_CODEC_AMR = 131,
    AUDIO_CODEC_G726_40 = 132,
    AUDIO_CODEC_G726_32 = 133,
    AUDIO_CODEC_G726_24 = 134,
    AUDIO_CODEC_G726_16 = 135,
    AUDIO_CODEC_AAC = 136,
};

// Five signed 32-bit words, in this order.
struct AudioStreamDesc {
    int32_t lCodecId;
    int32_t lBitRate;      // bit/s
    int32_t lFrames;       // frames per RTP packet
    int32_t lSampleRate;   // Hz
    int32_t lChannels;
};

// The AAC configuration of the SDP's fmtp line.
struct AudioAacConfig {
    uint32_t ulStreamType;       // 5: audio
    uint32_t ulObjectType;       // 2: AAC LC
    uint32_t ulProfileLevelId;   // 41 above 24000 Hz, else 40
    uint8_t aucConfig[2];        // AudioSpecificConfig
    int iConfigLen;              // 2
};

// Fills *pstConfig for AAC LC at the rate and channel count. 0; -1 for a rate outside the
// standard's frequency table or a null output.
int iGetAacConfig(int32_t lSampleRate, int32_t lChannels, AudioAacConfig *pstConfig);

// The send loop for a SETUP's encoding: payload type 0 the mu-law loop, 8 the A-law loop; a
// dynamic type (96 and up) by name: "AMR", "G726-16/24/32/40", "mpeg4-generic". *piFound
// (optional) 1 when a loop was chosen; otherwise 0 and null.
os_task_ptr_func pvAudioServerGetSendFunc(const char *pcEncoding, int iPayloadType, int *piFound);
