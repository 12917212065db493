// The live stream viewer: one RTSP client session against the camera on a thread of its own
// (connection checks, DESCRIBE, decoders and RTP sessions per track, SETUP, PLAY, the wait for
// the first sources, the SET_PARAMETER keep-alive, and the clean-up in reverse order), and the
// playout that the pins' threads run on its receive buffers (due times, decoding straight into
// the pin's buffer, the metadata that belongs to a shown picture, the statistics line).
//
// Threads: the filter's thread (start, media configuration, stop), the session thread, the
// video pin's thread (iGetVideoFrame: decoder, statistics, metadata and overlay state are its
// own) and the audio pin's thread (iGetAudioFrame: audio decoder and decoded-audio buffer).
// The flags between them are atomic. The track sessions, decoders and buffers are made by the
// session thread before it sets the running flag and freed after it cleared it and told the
// pins to stop; the filter stops the pins before it deletes the viewer. Each track's receive
// buffer is read under its session's lock, held around the check and the take of one frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder_audio.h"
#include "decoder_video.h"
#include "recorder.h"
#include "rtp.h"
#include "rtsp_client.h"
#include "sdp.h"
#include "viewer.h"
#include "viewer_codec.h"
#include "viewer_conn.h"
#include "viewer_intelli.h"

#define VIEWER_TRACKS 5
#define VIEWER_TRACK_AUDIO 1
#define VIEWER_TRACK_VIDEO 2
#define VIEWER_TRACK_FD 4
#define VIEWER_TRACK_OD 8
#define VIEWER_TRACK_TA 16

#define VIEWER_FRAME_BUF (2 * 1024 * 1024)
#define VIEWER_PCM_BUF 6019200
#define VIEWER_META_BUF 7168
#define VIEWER_SDP_MAX 4096
#define VIEWER_SSRC_MAX 32
#define VIEWER_PLAYINFO_SIZE 128

// Track kinds, in the order of the kind sessions.
enum { VIEWER_KIND_VIDEO, VIEWER_KIND_AUDIO, VIEWER_KIND_FD, VIEWER_KIND_OD, VIEWER_KIND_TA, VIEWER_KIND_COUNT };

// Formats the statistics line: frames shown, all frames, bits shown, bits received (each
// scaled to k or M), receive and decode errors. The text's length.
int iFormatPlayInfo(char *pcOut, size_t ulSize, uint32_t ulShown, uint32_t ulAll, uint32_t ulBytesShown,
                    uint32_t ulBytesRecv, uint32_t ulRecvErr, uint32_t ulDecErr);

// Rewrites the NAL units lying back to back in pucBuf (*piLength bytes, sizes from the list)
// as an Annex-B stream in place. 0 with *piLength the new length; -1 when the units do not
// fill the input exactly or the output would not fit iCapacity (pucBuf then unchanged).
int jt_iCommonCodecH264GetByteStream(rtp_session *pstSession, void *pvList, uint8_t *pucBuf, int *piLength,
                                     int iCapacity);

class QuarelStreamViewer : public QuarelViewer, public ViewerCommon {
public:
    QuarelStreamViewer(const ViewerExParam *pstEx, const ViewerCallback *pstCallback, const ViewerParam *pstParam,
                       void *pvFilter, const ViewerSeams &stSeams);
    ~QuarelStreamViewer() override;

    int iStartViewer() override;
    int iStartReceive() override;
    int iGetVideoFrame(uint8_t *pucBuffer, int iSize, int iPitch, OverlayInfo *pstOverlay) override;
    int iGetAudioFrame(uint8_t *pucBuffer, int iSize) override;
    int iGetMediaConf(VideoConf *pstVideo, AudioConf *pstAudio) override;
    int iStopViewer() override;
    void vRequestStop() override;
    // Starts recording the session's tracks into caRecordPath: 0, -1 (see recorder.h).
    int iStartRecording() override;
    // Ends the recording once the pins let go: 0, -1 when not recording.
    int iTermRecording() override;

    // Renews the statistics line once per second of local time: 1 when renewed, else 0.
    int iUpdateVideoPlayInfo();
    const char *pcPlayInfo() const { return m_caPlayInfo; }
    bool bFailed() const { return m_bFailed.load(); }
    bool bRunning() const { return m_bSessionRunning.load(); }

    // Playout without RTSP, for tests: the track's decoder, session and source as the session
    // would have made them, RTP-Info clock base (ulBaseTs at dBase), then running. The viewer
    // owns the decoders from then on, not the sessions.
    int iAttachTrackForTest(int iKind, rtp_session *pstSession, uint32_t ulSsrc, uint32_t ulBaseTs, double dBase,
                            const ViewerVideoParam *pstVideo, const ViewerAudioParam *pstAudio);
    void vRunForTest(int iPlayMode, int iProtocol);

private:
    struct Track {
        rtp_session *pstSession = nullptr;
        uint32_t aulSsrc[VIEWER_SSRC_MAX] = {};
        uint32_t ulBaseTs = 0;
        double dBaseTime = 0;
        double dBaseNpt = 0;
        uint32_t ulClock = 0;
        char acControl[SDP_URL_MAX] = {};
    };
    struct Due {
        bool bDue = false;
        bool bFrame = false;       // a frame's time is known (dTime valid)
        double dTime = 0;          // t: frame time + margin + fixed delay
        double dNow = 0;           // now' of the rule used
    };

    static void vThreadEntry(void *pvThis);
    static bool bStopRequested(void *pvThis);
    void vSession();
    int iCheckAndAllocate();
    int iDescribe();
    int iSetupTracks();
    int iSetupMedia(sdp_media *pstMedia, int iSlot);
    int iWaitSources();
    int iBaseClocks();
    void vKeepAlive(int64_t *pllDue, int iInterval);
    void vPinStop();
    void vCleanup(int iStage);
    void vWaitPinsOut();
    bool bEnded() const { return m_bStop.load() || m_bFailed.load() || m_bEnding.load(); }

    double dNow() const { return m_stSeams.pfNow(m_stSeams.pvUser); }
    void vSleep(int iMs) const { m_stSeams.pfSleepMs(m_stSeams.pvUser, iMs); }
    bool bRtpInfoClock() const;
    Due stFrameDue(int iKind, double dLead = 0);
    int iPollMs(const Due &stDue, double dLead) const;
    double dDecodeLead() const;
    void vRebase(int iKind, uint32_t ulTimestamp);
    int iTakeVideo(int *piLen, uint32_t *pulTs, rtp_ext *pstExt, void *pvList, const Due &stDue);
    void vRefreshMetadata(uint32_t ulVideoTs) override;
    void vRecordVideo(int iLen, double dTime, uint32_t ulTs, const rtp_ext &stExt);
    int iComposeOverlay(OverlayInfo *pstOverlay) override;
    int iDecodeAudio(const Due &stDue);
    double stFrameDueNow(int iKind);

    ViewerSeams m_stSeams;
    void *m_pvFilter;
    std::atomic<bool> m_bPinStopArmed{true};

    // Session thread (until the running flag; then read-only for the pins).
    ViewerConnection m_stConn{};
    rtsp_client *m_pstClient = nullptr;
    rtp_session *m_apstSlot[VIEWER_TRACKS] = {};
    Track m_astTrack[VIEWER_KIND_COUNT];
    sdp_analyze *m_pstSdp = nullptr;
    char m_acSessionUrl[SDP_URL_MAX] = {};
    int m_iTrackBits = 0;
    int m_iPlayMode = 0;
    double m_dFrameDeleteTime = 2.0;
    int m_iTimeout = 0;
    Decoder_Video *m_pDecoderVideo = nullptr;
    Decoder_Audio *m_pDecoderAudio = nullptr;
    ViewerVideoParam m_stVideo{};
    ViewerAudioParam m_stAudio{};
    ViewerIntelliParam m_astIntelli[3] = {};
    int m_aiMetaClock[3] = {};
    uint8_t *m_pucVideoBuf = nullptr;
    uint8_t *m_pucAudioBuf = nullptr;
    uint8_t *m_pucPcmBuf = nullptr;
    uint8_t *m_pucWorkBuf = nullptr;
    uint8_t *m_pucMetaBuf = nullptr;
    Recorder m_stRecorder;   // its own atomics order the pins' writes before the session's close

    // Video pin thread.
    int m_iFirstCall = 0;
    int m_iPitch = 0;
    double m_dBrokenDeadline = 0;
    double m_dRecordTime = 0;   // due time of the shown picture, for its metadata's records
    // Take-to-decoded times of the last pictures (seconds), for decoding ahead of the due time.
    static constexpr int kDecodeRing = 32;
    double m_adDecodeTime[kDecodeRing] = {};
    int m_iDecodeNext = 0;
    uint32_t m_ulSkipped = 0, m_ulShown = 0, m_ulBytesShown = 0, m_ulBytesRecv = 0;
    uint32_t m_ulRecvErr = 0, m_ulDecErr = 0;
    std::atomic<uint32_t> m_ulAudioRecvErr{0};   // audio frames larger than their buffer
    int m_iPlayInfoSecond = -1;
    char m_caPlayInfo[VIEWER_PLAYINFO_SIZE] = {};
    ViewerIntelli m_stIntelli;   // metadata states, e-zoom information, last overlay lists
    // Audio pin thread.
    int m_iPcmLevel = 0;

    // Flags.
    os_task_t m_task{};
    std::atomic<bool> m_bThreadRunning{false};
    std::atomic<bool> m_bSdpReady{false};
    std::atomic<bool> m_bSessionRunning{false};
    std::atomic<bool> m_bFailed{false};
    std::atomic<bool> m_bReceiveAllowed{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bStartAbandoned{false};   // vRequestStop: the start's waits give up
    std::atomic<bool> m_bEnding{false};      // clean-up has begun: pins leave
    std::atomic<int> m_iPinsInside{0};       // pin calls between their entry and return
    std::atomic<int64_t> m_llStopAt{0};      // steady ms of the first stop or stop request
    int64_t m_llKeepAliveDue = 0;            // steady ms
    int m_iTestProtocol = VIEWER_PROTOCOL_UDP;
};
