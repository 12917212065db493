// SDP parser (RFC 4566) for DESCRIBE replies: a session record with its media descriptions,
// each with its control URL made absolute, its rtpmap values and a codec parameter record read
// from its fmtp or framesize attribute (H.264 picture size and parameter sets, MPEG-4 Visual
// size and config, AMR options, AAC mode and config, metadata track geometry).
//
// Threads: a parsed session belongs to its creator (the engine's task, or the client's thread);
// the parser keeps no state between calls and is reentrant. No lock.
#pragma once

#include <cstdint>

#include "queue.h"

#define SDP_URL_MAX 256
#define SDP_CONTROL_MAX 128
#define SDP_ADDR_MAX 65
#define SDP_LINE_MAX 1024          // a line this long or longer fails the parse
#define SDP_PARAM_BYTES 512        // room for parameter sets or a codec config
#define SDP_MAX_DIMENSION 8192     // largest picture width or height taken from an SPS

enum sdp_direction { SDP_DIR_NONE = 0, SDP_DIR_RECVONLY = 1, SDP_DIR_SENDONLY = 2, SDP_DIR_SENDRECV = 3 };
// Which record pvCodec points at; consumers check it before reading the record.
enum sdp_codec_kind { SDP_CODEC_NONE = 0, SDP_CODEC_VIDEO = 1, SDP_CODEC_AMR = 2, SDP_CODEC_AAC = 3, SDP_CODEC_INTELLI = 4 };

struct sdp_video_fmtp {            // H.264, MP4V-ES and framesize
    uint16_t usWidth;
    uint16_t usHeight;
    // H.264: 00 00 01 SPS 00 00 01 PPS; MP4V-ES: the config. One spare byte for the NUL the
    // Base64 decoder writes after its output.
    unsigned char aucBytes[SDP_PARAM_BYTES + 1];
    int iLength;                   // bytes used
};

struct sdp_amr_fmtp {
    uint8_t ucOctetAlign;          // 1 when the fmtp does not say
    uint8_t ucCrc;
    uint8_t ucInterleaving;
};

struct sdp_aac_fmtp {              // mpeg4-generic
    char acMode[16];
    unsigned char aucConfig[SDP_PARAM_BYTES];
    int iConfigLength;
};

struct sdp_intelli_fmtp {          // X-META-FD, X-META-OD, X-META-TA
    int16_t sWidth;
    int16_t sHeight;
    int16_t sRawWidth;
    int16_t sRawHeight;
    int16_t sCropLeft;
    int16_t sCropTop;
    int16_t sCropWidth;
    int16_t sCropHeight;
};

struct sdp_media {
    queue_node stLink;
    char acUrl[SDP_URL_MAX];       // absolute control URL
    char acControl[SDP_CONTROL_MAX];
    char acMedia[16];              // m= media type
    uint16_t usPort;
    char acProtocol[16];
    uint8_t ucPayloadType;
    char acEncoding[32];           // rtpmap encoding name
    int iClockRate;
    int iChannels;                 // rtpmap encoding parameters, else 0
    void *pvCodec;                 // record of kind iCodecKind, owned by the media, or NULL
    int iCodecKind;                // sdp_codec_kind
    int iDirection;                // sdp_direction
    char acOnvifTrack[256];        // a=x-onvif-track
    char acAddress[SDP_ADDR_MAX];  // c= of the media, else the session's at m=
    int iTtl;
};

struct sdp_analyze {
    char acUrl[SDP_URL_MAX];       // absolute session control URL
    char acControl[SDP_CONTROL_MAX];
    char acAddress[SDP_ADDR_MAX];
    int iTtl;
    queue stMedia;                 // of sdp_media
};

struct sdp_bit_stream {
    const unsigned char *pucBuf;
    int iBitPos;
    int iBitCount;
    int iError;
};

// Parses iLen bytes of SDP text (a NUL ends it earlier) with pcBaseUrl (the request URL) as the
// base of relative controls. NULL on no memory, a line of SDP_LINE_MAX characters or more, or a
// resolved URL longer than 255 characters; everything made so far is then freed. Malformed
// attributes are skipped.
sdp_analyze *sdp_analyze_create(const char *pcBaseUrl, int iLen, const char *pcText);
// The first media for NULL, else the one after pstPrev; NULL at the end or for a NULL session.
sdp_media *sdp_get_media(sdp_analyze *pstSdp, sdp_media *pstPrev);
// Frees every media's codec record, the media and the session. NULL ignored.
void sdp_analyze_destroy(sdp_analyze *pstSdp);

// fmtp parameter text of a metadata track: 0 with a new record (os_free it); -1 bad arguments,
// -2 no memory, -3 when width and height were not both found.
int sdp_analyze_fmtp_intelli(const char *pcText, int iLen, sdp_intelli_fmtp **ppstOut);
// fmtp parameter text of MP4V-ES: 0 with a new record; -1, -2 as above, -3 without a config or
// without a readable rectangular video object layer header.
int sdp_analyze_fmtp_mpeg4(const char *pcText, int iLen, sdp_video_fmtp **ppstOut);
// Decodes hexadecimal text (either case) into at most SDP_PARAM_BYTES bytes; an odd last digit
// is dropped. The number of bytes; -1 on a character that is not a hexadecimal digit.
int sdp_hex_decode(const char *pcText, unsigned char *pucOut);

// Bit reader over iBitCount bits of pucBuf.
void sdp_bit_stream_init(sdp_bit_stream *pstBits, const unsigned char *pucBuf, int iBytes);
// The next iCount (0..32) bits, most significant first; 0 and the error flag set when the bits
// run out or the flag is already set.
uint32_t read_bit_stream(int iCount, sdp_bit_stream *pstBits);
// Exp-Golomb ue(v) and se(v): 0; -1 (error flag set) when more than 31 leading zero bits are
// found or the bits run out.
int get_h264_ueCode(uint32_t *pulValue, sdp_bit_stream *pstBits);
int get_h264_seCode(int32_t *plValue, sdp_bit_stream *pstBits);
// Picture size from an H.264 sequence parameter set (NAL header included, emulation prevention
// already removed). 0 with a width and height of 1..SDP_MAX_DIMENSION; -1 otherwise.
int sdp_h264_sps_size(const unsigned char *pucSps, int iLen, uint16_t *pusWidth, uint16_t *pusHeight);
