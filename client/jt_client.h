// The camera's audio client: main program (command line, configuration, addresses, the client
// engine of the chosen kind, DESCRIBE, SDP, RTP session, SETUP, PLAY, keep-alives, the wait for
// the first sender, the end of a run) and the playout loop that times each buffered frame, cuts
// it to whole codec units and hands it to the audio decoders.
//
// Threads: the main thread runs everything here; the RTP session's receive thread fills the
// frames (taken under rtp_session_lock) and kinds 2 and 3 have their relay thread. The stop flag
// iServerEndFlg is set by the signal handler only.
// Clock: every time here (playout "now", the timestamp anchor, the keep-alive schedule) comes
// from the RTP library's monotonic clock (rtp_now_us, rtp_session_time), so that a step of the
// wall clock neither drops nor holds frames nor bunches keep-alives.
#pragma once

#include <cstdint>
#include <string>

#include "rtp.h"
#include "rtsp_client.h"

// Codec numbers of the first media.
#define JT_CLIENT_CODEC_ULAW 129
#define JT_CLIENT_CODEC_ALAW 130
#define JT_CLIENT_CODEC_AMR 131
#define JT_CLIENT_CODEC_G726_40 132
#define JT_CLIENT_CODEC_G726_32 133
#define JT_CLIENT_CODEC_G726_24 134
#define JT_CLIENT_CODEC_G726_16 135
#define JT_CLIENT_CODEC_AAC 136

#define JT_CLIENT_FRAME_BUF (1024 * 1024)   // each of the two frame buffers
#define JT_CLIENT_CARRY_MAX 160             // room for bytes carried to the next frame (< one unit)

// The whole program: -1 for a failure up to the SDP, else the run result (0 stopped, 1
// keep-alive failure / no buffers / no RTP-Info for the timestamp mode / no decoder (the codec
// library did not start or the -df file opens no decoder of the stream's codec), -2 session,
// SETUP, attach or PLAY failure).
int jt_iClientMain(int iArgc, char **ppcArgv);

// Codec number from the first media's payload type and encoding name (matched without regard
// to case); -1 for an unknown codec. pcFmtp: the media's fmtp parameters (NULL when none); AMR
// is known only in the octet-aligned form (octet-align=1).
int jt_iGetCodecNumber(int iPayloadType, const char *pcEncoding, const char *pcFmtp = nullptr);

// The fmtp parameters of the SDP text's first media for the payload type (the text after
// "a=fmtp:<pt> " up to its line end), or "" when that media has none.
std::string jt_strClientFirstMediaFmtp(const char *pcSdp, int iPayloadType);

// The RTP event callback (the event mask stays 0, so it is not called).
void vCallBack(rtp_session *pstSession, rtp_event *pstEvent, void *pvArg);

// ---- playout ------------------------------------------------------------------------------
struct jt_client_play {
    // given by the caller
    rtp_session *pstSession;
    uint32_t ulSsrc;
    int iCodec;                 // 129..136
    bool bTsMode;               // timestamp mode (else sender-report mode)
    double dDelay;              // seconds
    double dThreshold;          // seconds
    int iSid;                   // decoder
    uint8_t *pucFrame;          // JT_CLIENT_FRAME_BUF bytes
    uint8_t *pucAmr;            // JT_CLIENT_FRAME_BUF bytes
    rtsp_client *pstClient;     // keep-alive target (NULL: none)
    const char *pcSessionUrl;
    int64_t llKeepUs;           // keep-alive interval (0: none)
    int64_t llKeepDueUs;        // monotonic
    // timestamp mode: play time = (ts - ulBaseTs) / rate + dBaseNpt + dShift,
    // now = (mono - llOriginUs) s
    uint32_t ulBaseTs;
    double dBaseNpt;
    int64_t llOriginUs;
    double dShift;              // how far the time line trails the anchor for a late sender (>= 0)
    double dShiftFrom;          // start (now) of the window that decides whether the shift may shrink
    double dShiftNeed;          // largest shift a frame of that window needed (< 0: none seen yet)
    // state
    uint16_t usFlag;            // discontinuity: 1 after a unit was dropped or cut
    uint8_t aucCarry[JT_CLIENT_CARRY_MAX];
    int iCarry;                 // bytes of aucCarry waiting for the next frame
    uint32_t ulCarryTs;         // the timestamp that frame must have
    double dLastDue;            // due time of the last frame taken (0: none yet)
    double dLastSpan;           // its duration, seconds
    // counters
    uint64_t ullPlayed, ullDropped, ullLost;   // units handed over, frames dropped, bytes lost
};

// Opens the decoder for the codec (AAC: dAacRate Hz and iAacChannels): the sid, or -1.
int jt_iClientDecoderOpen(int iCodec, const char *pcFile, int iAacRate, int iAacChannels);
void jt_vClientDecoderClose(int iCodec, int iSid);
// The timestamp mode: play mode 2, or play mode 0 with the interleaved or tunnelled kind.
bool jt_bClientTsMode(int iPlayMode, int iProtocol);
// Late threshold in seconds for -th frames.
double jt_dClientThreshold(int iCodec, int iFrames, int iAacRate);
// Starts the time line of the timestamp mode at the RTP-Info rtptime.
void jt_vClientPlayAnchor(jt_client_play *pstPlay, uint32_t ulRtpTime);
// One iteration of the loop without its wait: 0 go on, 1 a keep-alive failed. *pllWaitUs: how
// long the caller may sleep before the next iteration (until the head frame is due, at most
// 100 ms so that the stop flag is seen).
int jt_iClientPlayStep(jt_client_play *pstPlay, int64_t *pllWaitUs);
// The loop: steps and waits until the stop flag is set or a keep-alive fails (1).
int jt_iClientPlayLoop(jt_client_play *pstPlay);

// Rebuilds AMR storage frames (header byte FT|Q, then the speech bytes of the frame type) from
// the speech bytes of one packet and its table-of-contents bytes, never reading past iLen bytes
// of pucSpeech nor writing past iOutSize bytes of pucOut; stops at the first frame that does not
// fit. The bytes written.
int jt_iClientAmrStorage(const uint8_t *pucSpeech, int iLen, const uint8_t *pucToc, int iEntries, uint8_t *pucOut,
                         int iOutSize);
