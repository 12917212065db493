// The audio server's send loops: one thread per session captures PCM from the session's capture
// device, encodes it through an Encoder_Audio and sends the frames over the session's RTP
// session. The eight loop entries (one per codec and rate) run one loop over a table of codec
// settings.
//
// Threads: the loop thread owns its device, encoder and buffers. It shares with the RTSP side
// only the entry: the mailbox (the send callback posts "play"), the stop flag (atomic, set by
// vAudioSendStop from any thread) and the RTP session, whose sending the RTP library guards.
// The entry must outlive the thread: the stopper joins the thread before freeing it.
#pragma once
#include <atomic>
#include <cstdint>

#include "audio_capture.h"
#include "rtp.h"

#define AUDIO_CAPTURE_BLOCKS 20      // blocks in the capture buffer
#define AUDIO_WAIT_SLICE_US 10000    // longest wait for a block before the stop flag is looked at

// The session-table entry's part that the loop reads.
struct AudioSendEntry {
    rtp_session *pstSession;                      // the session's RTP session
    int iMbx;                                     // mailbox (jt_iCommonMbxCreate): "play" starts the loop
    std::atomic<bool> bStop;                      // set once: the loop ends
    AudioCapture *(*pfCreateCapture)(void *pvUser);   // a new capture device for this loop; deleted by it
    void *pvCaptureUser;
    AudioClock *pstClock;                         // null: the steady clock
    void (*pfReport)(const char *pcText);         // null: none; says why a loop ends before it sends
};

// The thread argument: allocated with os_malloc by the starter, freed by the thread at once.
struct AudioSendArg {
    AudioSendEntry *pstEntry;
    int32_t lBitRate;
    int32_t lFrames;       // frames (blocks) per packet
    int32_t lSampleRate;
    int32_t lChannels;
};

// Thread functions (os_task_create_ptr) taking an AudioSendArg. They end on any failure; from
// then on the RTP session simply carries no more packets. A capture device that cannot be
// opened (no microphone) is reported through pfReport, as the session would otherwise stay
// silent with nothing said.
void vServerSendLoopUlaw(void *pvArg);
void vServerSendLoopAlaw(void *pvArg);
void vServerSendLoopG726To40(void *pvArg);
void vServerSendLoopG726To32(void *pvArg);
void vServerSendLoopG726To24(void *pvArg);
void vServerSendLoopG726To16(void *pvArg);
void vServerSendLoopAmr(void *pvArg);
void vServerSendLoopAac(void *pvArg);

// Gives a new RTP session its first timestamp, at random (RFC 3550 5.1), before its loop starts:
// the loop's first packet carries it, and the PLAY reply's RTP-Info reads it from the session
// before any packet has gone out.
void vAudioSendTsBase(rtp_session *pstSession);

// Sets the entry's stop flag and wakes a loop that still waits for "play". The caller then joins
// the thread; the loop leaves a block wait within AUDIO_WAIT_SLICE_US.
void vAudioSendStop(AudioSendEntry *pstEntry);

// Appends an AU entry {index 0, iSize} to the AU list: rtp_aac_set_priv_detail's result.
int iAddAacAuEntry(rtp_session *pstSession, void *pvList, int iSize);
// Appends a table-of-contents entry (F 0, the header's FT and Q) and sets F on the entry before
// it. 0; -1 for an FT above 8 or when the entry cannot be added.
int iAddAmrTocEntry(rtp_session *pstSession, void *pvList, uint8_t ucHeader);
