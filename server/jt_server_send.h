// Sender threads of the streaming server: one thread per track that SETUP made, waiting on the
// track's mailbox for "play" (or "stop"), then starting its encoder session and looping: take
// the next frame from the codec interface, cut or gather it into the payload its RTP payload
// format expects, send it into the track's RTP session, release it, until the slot's end flag
// is set. One sender per stream kind, chosen at SETUP by encoding name or static payload type.
//
// Threads: jt_pvServerGetSendFunc, jt_iServerSendBandwidth and jt_iServerSendReady run on the
// engine's task; each sender runs on its own thread and shares its slot's end flag and mailbox
// (jt_server_session) and the atomic counters of its encoder id entry. The UDP video senders
// of one encoder share one sending loop: one of them takes and sends every frame for all.
#pragma once

#include <cstdint>

#include "wrapper_sys.h"

struct rtp_ext;
struct venc_frame_info;

// Stream kinds handed back by jt_pvServerGetSendFunc (0: none).
enum jt_server_send_kind {
    JT_SEND_KIND_NONE = 0,
    JT_SEND_KIND_VIDEO = 1,
    JT_SEND_KIND_AUDIO = 2,
    JT_SEND_KIND_FD = 3,
    JT_SEND_KIND_OD = 4,
    JT_SEND_KIND_TA = 5,
};

#define JT_SERVER_SEND_BUF 8192          // STAP-A, AMR and AAC packet buffers
#define JT_SERVER_GET_BACKOFF_MS 10      // pause after a failed get, so a failing encoder is not spun on

// The sender for a track: static payload types (below 96) by type alone, dynamic ones by
// encoding name. *piKind gets the kind (0 with a null result). pcName may be null for a static
// type.
os_task_ptr_func jt_pvServerGetSendFunc(const char *pcName, uint8_t ucPayloadType, int *piKind);
// Session bandwidth of the track's encoder (bit/s) from its parameter file, counted in the
// parameter-query counters. 0; -1 for a track without a sender or a failed query.
int jt_iServerSendBandwidth(const char *pcName, uint8_t ucPayloadType, const char *pcConfig, uint32_t *pulBandwidth);
// 0 when the track can start: audio tracks need their frames-per-packet file in the working
// directory. -1 with an [ERR] line naming the file otherwise.
int jt_iServerSendReady(const char *pcName, uint8_t ucPayloadType);

// Frames per packet from a file: its first 4 characters as a decimal number, 1 for 0 or less,
// -1 for a missing or empty file.
int iGetAudioFrameNum(const char *pcFile);

// H.264 access unit cut into the packets the sender hands to the payload format. Exposed so
// that the cutting is tested apart from the codec library: pfSend is called once per packet
// with the payload, its length, the marker and whether the e-zoom extension goes with it.
// The number of packets sent; -1 when nothing could be taken (no data, a first unit without
// start code, offsets outside the access unit).
typedef int (*jt_server_h264_emit)(void *pvCtx, const uint8_t *pucPayload, int iLen, int iMarker, bool bExt);
int iCreateH264RtpData(const uint8_t *pucData, uint32_t ulLength, const venc_frame_info *pstInfo, int iRoom,
                       jt_server_h264_emit pfSend, void *pvCtx);

// The senders (thread functions, argument: a ServerSendStart the thread frees).
void vSendLoopH264(void *pvArg);
void vSendLoopMjpeg(void *pvArg);
void iSendLoopXjpeg(void *pvArg);
void iSendLoopUlaw(void *pvArg);
void iSendLoopAlaw(void *pvArg);
void iSendLoopG726_40(void *pvArg);
void iSendLoopG726_32(void *pvArg);
void iSendLoopG726_24(void *pvArg);
void iSendLoopG726_16(void *pvArg);
void iSendLoopAmr(void *pvArg);
void iSendLoopAac(void *pvArg);
void iSendLoopFd(void *pvArg);
void iSendLoopOd(void *pvArg);
void iSendLoopTa(void *pvArg);
