// Encoder id tables: which encoder session serves which RTSP session, one table per kind
// (video, audio, FD, OD, TA), 1280 entries each, kept for the whole run; and the encoder
// access by codec number (parameter query, open, close) that the SDP builder, the DESCRIBE
// callback and the id tables use.
//
// Threads: entries are written and freed only by the engine's task (and by main before the
// engine starts and after it stops); sender threads only increment the counters of their own
// entry, and the status report reads them from the main thread, so the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>

#define JT_SERVER_ENC_ID_MAX 1280
#define JT_SERVER_ENC_KEY_SIZE 32

// Codec numbers shared by the URL slots, the id tables and the SDP builder.
enum jt_server_codec {
    JT_CODEC_MJPEG = 1,
    JT_CODEC_XJPEG = 2,
    JT_CODEC_H264 = 3,
    JT_CODEC_ULAW = 129,
    JT_CODEC_ALAW = 130,
    JT_CODEC_AMR = 131,
    JT_CODEC_G726_40 = 132,
    JT_CODEC_G726_32 = 133,
    JT_CODEC_G726_24 = 134,
    JT_CODEC_G726_16 = 135,
    JT_CODEC_AAC = 136,
    JT_CODEC_FD = 257,
    JT_CODEC_OD = 258,
    JT_CODEC_TA = 259,
};

// Table kinds in the order the operations index them.
enum jt_server_enc_kind {
    JT_ENC_KIND_VIDEO = 0,
    JT_ENC_KIND_AUDIO = 1,
    JT_ENC_KIND_FD = 2,
    JT_ENC_KIND_OD = 3,
    JT_ENC_KIND_TA = 4,
    JT_ENC_KIND_COUNT = 5,
};

// One entry; in use exactly when iId >= 0.
struct ServerEncoderId {
    char caKey[JT_SERVER_ENC_KEY_SIZE];   // RTSP session id of the connection
    int iCodec;                           // codec number, -1 when free
    int iId;                              // encoder session id, -1 when free
    uint16_t usPort;                      // multicast RTP port, 0 for unicast
    int iTimestamp;                       // start timestamp reported by the encoder
    // Sender-thread call counters: start, get-frame and release, each begun and returned.
    std::atomic<uint32_t> ulStartBegin;
    std::atomic<uint32_t> ulStartEnd;
    std::atomic<uint32_t> ulGetFrameBegin;
    std::atomic<uint32_t> ulGetFrameEnd;
    std::atomic<uint32_t> ulRelBegin;
    std::atomic<uint32_t> ulRelEnd;
};

// Parameters of one encoder, as a query or an open reports them (fields a codec has not are 0).
#define JT_SERVER_SPSPPS_MAX 256
#define JT_SERVER_AAC_CONFIG_MAX 128
struct ServerEncoderPara {
    uint32_t ulWidth;                              // video picture, or detector geometry
    uint32_t ulHeight;
    uint8_t aucSps[JT_SERVER_SPSPPS_MAX];          // H.264 parameter sets without start codes
    uint32_t ulSpsLen;
    uint8_t aucPps[JT_SERVER_SPSPPS_MAX];
    uint32_t ulPpsLen;
    uint8_t aucConfig[JT_SERVER_AAC_CONFIG_MAX];   // AAC AudioSpecificConfig
    uint32_t ulConfigLen;
    uint32_t ulCropLeft;                           // OD crop rectangle
    uint32_t ulCropTop;
    uint32_t ulCropWidth;
    uint32_t ulCropHeight;
    uint32_t ulTimestamp;                          // start timestamp (0 for FD, OD, TA)
};

// How the server reaches the encoders, by codec number. The default table calls the codec
// interface; tests put their own in place (jt_vServerEncoderOpsSet).
struct ServerEncoderOps {
    // Parameters of the instance already open for the parameter file: 0; -1 when none is open.
    int (*pfGetPara)(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara);
    // Opens (or attaches one more session to) the encoder of the file: encoder id >= 0, -1.
    int (*pfOpen)(int iCodec, const char *pcConfig, ServerEncoderPara *pstPara);
    // Closes one encoder session: 0, -1.
    int (*pfClose)(int iCodec, int iId);
};

extern ServerEncoderId stVideoIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stAudioIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stFdIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stOdIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stTaIdTbl[JT_SERVER_ENC_ID_MAX];

// Kind (0 video .. 4 TA) of a codec number, -1 for a number that is no codec.
int jt_iServerCodecKind(int iCodec);
// The table of a kind (0 video .. 4 TA); NULL for another value.
ServerEncoderId *jt_pstServerEncoderIdTable(int iKind);
// Every entry of the five tables free: key empty, codec -1, id -1, port 0, timestamp 0,
// counters 0.
void jt_vServerEncoderIDInit(void);

// Records (key, encoder id, codec, port, timestamp) in the first free entry of the codec's
// table. 0; -1 with an [ERR] line for a null or over-long key (31 characters at most), a
// negative id, a number that is no codec, a key that already has an entry anywhere in the table
// (one encoder of each kind per RTSP session) or a full table. Nothing is written on failure.
int jt_iServerEncoderIdSet(const char *pcKey, int iId, int iCodec, uint16_t usPort, int iTimestamp);
// For a multicast URL whose encoders already run: the first entry in use of the codec's table
// with this port lends its encoder id to a new entry for the key (jt_iServerEncoderIdSet),
// printing the "HIT MulticastPort!" line. No such entry: nothing recorded, 0. -1 when the
// new entry cannot be recorded.
int jt_iServerEncoderIdSetMulticast(uint16_t usPort, const char *pcKey, int iCodec, int iTimestamp);
// First entry of the kind's table with this key: its id, codec and timestamp (each out pointer
// may be null). 0; -1 when none, on a bad kind or a null key.
int jt_iServerEncoderIdGet(int iKind, const char *pcKey, int *piId, int *piCodec, int *piTimestamp);
// Index of the first entry in use of the kind's table with this encoder id; -1 when none or on
// a bad kind.
int jt_iServerEncoderIdIndexGet(int iKind, int iId);
// Frees the first entry of the kind's table with this key (printing which); nothing when none.
void jt_vSeverEncoderIdFree(int iKind, const char *pcKey);
// Releases everything recorded for an RTSP session id: for each kind, closes the encoder of
// each of its entries when bClose (counted) and frees the entry under the dispatch lock
// (which the caller must not hold); with pcPrintFunc each close is reported as
// "[Server]<func> Close <kind> ...". A second DESCRIBE on one connection and the end of a
// connection release with bClose true, except that viewers of a multicast URL other than the
// last only free (bClose false). The number of entries freed.
int jt_iServerEncoderIdRelease(const char *pcKey, bool bClose, const char *pcPrintFunc);

// Closes one encoder session by codec number, counted in gulEncCloseStart/End; a negative
// codec or id prints an [ERR] line and closes nothing; other codec numbers close nothing.
void jt_vServerEncoderClose(int iCodec, int iId);
// Closes the encoder of every entry in use (jt_vServerEncoderClose); entries stay recorded.
// Used once, at shut-down after the engine has stopped.
void jt_vServerEncoderCloseAll(void);

// The encoder access in use; never null.
const ServerEncoderOps *jt_pstServerEncoderOps(void);
// Puts another encoder access in place (tests); null restores the codec interface. Only while
// no request is being served.
void jt_vServerEncoderOpsSet(const ServerEncoderOps *pstOps);
