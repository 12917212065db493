// The recording player: plays a recording made by the recorder (recorder.h) through the same
// frame calls as the live viewer, at the pace at which it was recorded, with its overlays
// composed from the recorded metadata and e-zoom words as the live viewer composes them (and the
// metadata handed to the metadata hooks like the live stream's).
//
// Threads: it has no thread of its own. The filter's thread creates it, asks for the media
// configuration (which reads the recording) and stops it; the video pin's thread runs
// iGetVideoFrame (video decoder, metadata tracks, overlay states, statistics are its own), the audio pin's
// thread iGetAudioFrame (audio decoder, decoded-audio buffer). They share only the settings
// read before playing and the atomic flags. iStopViewer waits for the pins to leave their
// calls before it frees what they use.
#pragma once

#include <atomic>
#include <cstdint>

#include "decoder_audio.h"
#include "decoder_video.h"
#include "recorder.h"
#include "viewer.h"
#include "viewer_intelli.h"

class QuarelFileViewer : public QuarelViewer, public ViewerCommon {
public:
    QuarelFileViewer(const ViewerExParam *pstEx, const ViewerCallback *pstCallback, const ViewerParam *pstParam,
                     void *pvFilter, const ViewerSeams &stSeams);
    ~QuarelFileViewer() override;

    int iStartViewer() override { return 0; }
    // Playing starts 0.1 s from now. 0.
    int iStartReceive() override;
    int iGetVideoFrame(uint8_t *pucBuffer, int iSize, int iPitch, OverlayInfo *pstOverlay) override;
    int iGetAudioFrame(uint8_t *pucBuffer, int iSize) override;
    // Reads the recording: 0 with the played tracks' records filled, or VIEWER_E_FAIL.
    int iGetMediaConf(VideoConf *pstVideo, AudioConf *pstAudio) override;
    int iStopViewer() override;
    int iStartRecording() override { return 0; }
    int iTermRecording() override { return 0; }

    // Reads the description, opens the tracks and makes the decoders: 0, or -1 (message shown;
    // what was opened stays for iStopViewer).
    int iPreparePlayback();
    const char *pcPlayInfo() const { return m_caPlayInfo; }

private:
    struct Pending {
        int iLen = -1;   // -1: none
        uint32_t ulTs = 0;
    };
    double dNow() const { return m_stSeams.pfNow(m_stSeams.pvUser); }
    void vSleep(int iMs) const { m_stSeams.pfSleepMs(m_stSeams.pvUser, iMs); }
    int iOpenTrack(const char *pcDir, int iStream, const char *pcMessage);
    void vRefreshMetadata(uint32_t ulVideoTs) override;
    int iComposeOverlay(OverlayInfo *pstOverlay) override;
    int iUpdateVideoPlayInfo();
    int iNextAudioBlock();
    void vPinStop();

    ViewerSeams m_stSeams;
    void *m_pvFilter;
    std::atomic<bool> m_bPinStopArmed{true};
    bool m_bPlatformStarted = false;

    // Set by iPreparePlayback on the filter's thread, read-only while playing.
    RecordInfo m_stInfo{};
    RecordStream m_astStream[RECORD_STREAMS];
    int m_iVideoCode = 0, m_iAudioCode = 0, m_iAudioBitrate = 0;
    double m_dStart = 0;        // earliest first frame of the played video and audio
    Decoder_Video *m_pDecoderVideo = nullptr;
    Decoder_Audio *m_pDecoderAudio = nullptr;
    uint8_t *m_pucVideoBuf = nullptr;
    uint8_t *m_pucAudioBuf = nullptr;
    uint8_t *m_pucPcmBuf = nullptr;
    uint8_t *m_apucMetaBuf[3] = {};
    bool m_bPrepared = false;

    // Flags.
    std::atomic<int> m_iTrackBits{0};   // tracks still played (the pins clear theirs at the end)
    std::atomic<double> m_dWallStart{0};
    std::atomic<bool> m_bPlaying{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_iPinsInside{0};

    // Video pin thread.
    int m_iFirstCall = 0;
    int m_iPitch = 0;
    Pending m_astPending[3];
    ViewerIntelli m_stIntelli;   // metadata states, e-zoom information, last overlay lists
    uint32_t m_ulSkipped = 0, m_ulShown = 0, m_ulBytesShown = 0, m_ulBytesRecv = 0, m_ulDecErr = 0;
    int m_iPlayInfoSecond = -1;
    char m_caPlayInfo[128] = {};
    // Audio pin thread.
    int m_iPcmLevel = 0;
    int m_iBlock = 0;             // decoded bytes after the level that wait for their time
    double m_dBlockTime = 0;
    uint32_t m_ulBlockTs = 0;
};
