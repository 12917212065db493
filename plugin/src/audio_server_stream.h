// The audio server's stream description (what the request URL asks for), the URL grammar with
// its codec options, the SDP of the DESCRIBE reply, the AAC configuration the SDP and the AAC
// loop share, and the choice of send loop for a SETUP's encoding. No state: any thread.
//
// URL: rtsp://host/unicast|multicast/CODEC[:OPTIONS] (or http://), CODEC one of ulaw, alaw,
// amr, g726-40, g726-32, g726-24, g726-16, aac; OPTIONS up to four of NNNbps, NNNfr, NNNhz,
// NNNch joined by '_'. Out-of-range options fall back to the codec's defaults.
#pragma once
#include <cstdint>
#include "wrapper_sys.h"

struct ServerParam;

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

#define AUDIO_URL_MAX 255          // characters of a URL that are looked at
#define AUDIO_SDP_MAX 4096         // the SDP text with its terminator
#define AUDIO_SDP_PT 97            // payload type of the dynamic formats
#define AUDIO_SDP_ADDR_SIZE 65

// Parses the URL for address family iFamily (4 or 6: the AMR frame limits differ). 0 with
// *pucMulticast and *pstDesc filled; -1 when the URL does not follow the grammar.
int iAudioServerUrlAnalyze(const char *pcUrl, int iFamily, uint8_t *pucMulticast, AudioStreamDesc *pstDesc);
// Applies the option text (may be empty) and the codec's defaults and limits to *pstDesc, whose
// codec id is set. Digits are read without overflow (a huge value is out of range). 0; -1 for
// an unknown codec id or null argument.
int iAudioServerCodecOption(const char *pcOptions, int iFamily, AudioStreamDesc *pstDesc);

// The session part's values of an SDP.
struct AudioSdpHeader {
    long lSessionId;
    long lVersion;
    uint8_t ucMulticast;
    const char *pcLocalAddr;   // the connection's local address text
    const char *pcMcAddr;      // the multicast group of that family
};
// One audio track: the description plus its port (the multicast port, 0 for unicast).
struct AudioSdpMedia {
    AudioStreamDesc stDesc;
    int iPort;
};
// Writes the SDP into pcBuf (iSize bytes, at most AUDIO_SDP_MAX used) from the header, the
// track and the params (names, e-mail, phone, TTL). Its length; -1 when the local address does
// not resolve, the text does not fit or an argument is null. A codec id of 0 or below writes
// the session part alone.
int iAudioServerSdpCreate(const AudioSdpHeader *pstHeader, const AudioSdpMedia *pstMedia, char *pcBuf, int iSize,
                          const ServerParam *pstParam);
// The media section for the track's codec id into pcBuf with iRoom bytes: its length; -1 when
// it does not fit or the codec is unknown.
int iCreateAudioMediaDesc(const AudioSdpMedia *pstMedia, char *pcBuf, int iRoom);
// The AAC section (mpeg4-generic, AAC-hbr): its length, -1.
int iCreateAudioAacDesc(const AudioSdpMedia *pstMedia, char *pcBuf, int iRoom);
