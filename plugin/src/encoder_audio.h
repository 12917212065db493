// Audio encoder wrappers of the audio server: one small interface (Encoder_Audio) over five
// codecs. Encoder_Speech does G.726 (libavcodec adpcm_g726le, RFC 3551 packing), AMR-NB
// (opencore-amrnb, RFC 4867 storage frames) and G.711 A-law and mu-law (by table);
// Encoder_AAC does MPEG-4 AAC (libavcodec) with an ADTS or ADIF header.
//
// A wrapper belongs to one thread (the session's send loop); wrappers share nothing, so
// sessions encode in parallel. Encode allocates nothing of its own: its buffers come from the
// caller or from Init.
#pragma once
#include <cstdint>

// Codec types of the factory.
enum {
    AUDIO_ENC_G726 = 1,
    AUDIO_ENC_AMR = 2,
    AUDIO_ENC_ALAW = 3,
    AUDIO_ENC_ULAW = 4,
    AUDIO_ENC_AAC = 5,
};

// Results of Init, Encode and GetConfig.
enum {
    AUDIO_ENC_ERR_CODEC = -1,     // codec failure, or nothing encoded
    AUDIO_ENC_ERR_ARG = -2,       // bad argument or value
    AUDIO_ENC_ERR_STATE = -3,     // not initialised / closed, or no frame size for the settings
    AUDIO_ENC_ERR_ROOM = -4,      // output room below one frame
    AUDIO_ENC_ERR_NOMEM = -5,
    AUDIO_ENC_ERR_SHORT = -8,     // PCM shorter than one frame
};

#define AUDIO_ENC_MAX_FRAMES 2048   // frames one Encode makes at most
#define AUDIO_ENC_ADTS_HEADER 9     // ADTS header with its CRC (protection_absent 0)

// The caller's encoder parameters; the caller zeroes the record first.
struct AudioEnParams {
    int32_t lReserved0;     // not read
    int32_t lBitRate;       // bit/s (G.726 16000..40000, AMR 4750..12200, AAC > 0; G.711 ignored)
    int32_t lVad;           // speech codecs: voice-activity detection (0 off)
    int32_t lSampleRate;    // AAC: Hz
    int32_t lChannels;      // AAC: 1 or 2
    int32_t lObjectType;    // AAC: 2 AAC LC, 4 AAC LTP
    int32_t lReserved6;     // not read
    int32_t lStereoMode;    // AAC: 0 mono, 1 left/right, 2 mid/side, 3 joint
    int32_t lMode;          // AAC: 0 ADTS frames, 1 one ADIF header before the first frame
};
static_assert(sizeof(AudioEnParams) == 36, "nine 32-bit words");

// The codec settings block each wrapper owns between its creation and Close.
struct AudioEncSettings {
    int32_t lType, lBitRate, lVad, lSampleRate, lChannels, lObjectType, lAuxObjectType, lStereoMode, lMode, lLast;
};

class Encoder_Audio {
public:
    virtual ~Encoder_Audio() = default;
    // 0, or a negative result above; every failure closes the wrapper first.
    virtual int Init(const AudioEnParams *pstParams) = 0;
    // Encodes whole frames of pvPcm into pvOut: the bytes written (> 0), or a negative result.
    // *piConsumed (optional) gets the PCM bytes taken. A codec failure after some frames keeps
    // them (the result counts them).
    virtual int Encode(const void *pvPcm, int iPcmBytes, void *pvOut, int iOutRoom, int *piConsumed) = 0;
    // Releases the codec and the settings block; Init then answers -3. Safe to repeat.
    virtual void Close() = 0;
    // AAC: the 2-byte AudioSpecificConfig of the record into pucBuf; speech: writes nothing. 0, -2.
    virtual int GetConfig(const AudioEnParams *pstParams, uint8_t *pucBuf, int iLen) = 0;

    // What the last Encode made: its frame count and each frame's size in bytes.
    int GetFrameCount() const { return m_iFrames; }
    int GetFrameSize(int i) const { return i >= 0 && i < m_iFrames ? m_alFrameSize[i] : -1; }

protected:
    int m_iFrames = 0;
    int32_t m_alFrameSize[AUDIO_ENC_MAX_FRAMES] = {};
};

// Makes the wrapper of a codec type (1..5) with its settings block zeroed and its type set;
// null for another type or when out of memory. Delete through the base.
Encoder_Audio *pCreateAudioEncoder(int iType);

// Least output room of one encoded speech frame (G.726, AMR, G.711); -3 for another type or
// an unlisted rate.
int iAudioEncoderFrameRoom(int iType, int iBitRate);

// MPEG-4 sampling frequency index of the rate (96000 -> 0 ... 8000 -> 11); -1 when not listed.
int iAudioAacFreqIndex(int iSampleRate);

// Test seam: after iFrames more frames every speech codec call fails (-1 restores).
void vAudioEncoderFailAfter(int iFrames);
