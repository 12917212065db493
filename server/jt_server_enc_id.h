// Encoder id tables: which encoder session serves which RTSP session, one table per kind
// (video, audio, FD, OD, TA), 1280 entries each, kept for the whole run.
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

extern ServerEncoderId stVideoIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stAudioIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stFdIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stOdIdTbl[JT_SERVER_ENC_ID_MAX];
extern ServerEncoderId stTaIdTbl[JT_SERVER_ENC_ID_MAX];

// The table of a kind (0 video .. 4 TA); NULL for another value.
ServerEncoderId *jt_pstServerEncoderIdTable(int iKind);
// Every entry of the five tables free: key empty, codec -1, id -1, port 0, timestamp 0,
// counters 0.
void jt_vServerEncoderIDInit(void);
// Closes the encoder of every entry in use (jt_vServerEncoderClose); entries stay recorded.
// Used once, at shut-down after the engine has stopped.
void jt_vServerEncoderCloseAll(void);
