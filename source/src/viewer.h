// The viewer interface that the stream-source filter drives (live stream or recording), its
// media configuration records, the per-picture overlay description, the seams through which
// the portable core reaches the platform (clock, sleep, local time, socket start-up and timer
// resolution, the filter's pin stop callback), the hooks that the tests and tools attach to, and
// the factory.
//
// Threads: the filter's thread creates, starts, asks for the media configuration and stops a
// viewer; the video pin's thread calls iGetVideoFrame and the audio pin's thread
// iGetAudioFrame, concurrently. Seams are called from the viewer's own threads and must be
// callable from any of them.
#pragma once

#include <cstdint>

#include "overlay_info.h"
#include "viewer_common.h"
#include "viewer_param.h"

#define VIEWER_E_FAIL (static_cast<int>(0x80004005u))   // the COM failure code

#define VIEWER_KIND_STREAM 1
#define VIEWER_KIND_FILE 2

struct VideoConf {
    int iActive;
    int iWidth;
    int iHeight;
};

struct AudioConf {
    int iActive;
    int iHz;
    int iCh;
};

// Where a viewer's pictures and audio go, for the test harness and the benchmark: each shown
// picture with its RTP timestamp, due time and hand-out time (seconds on the viewer's clock),
// and each decoded audio frame that is kept. Called on the pin threads; NULL slots are skipped.
struct ViewerPlayoutObserver {
    void (*pfPicture)(void *pvUser, uint32_t ulTimestamp, double dDue, double dNow, int iBytes);
    void (*pfAudio)(void *pvUser, const uint8_t *pucPcm, int iBytes, uint32_t ulTimestamp, double dDue, double dNow);
    void *pvUser;
};

// What the test harness and tools see of the metadata tracks (FD, OD, TA): the viewers compose
// the overlay themselves; these hooks only watch the payloads or add to the composition.
#define VIEWER_META_FD 0
#define VIEWER_META_OD 1
#define VIEWER_META_TA 2
struct ViewerMediaHooks {
    // One metadata frame of the kind taken for the picture of ulVideoTimestamp; iFirst is 1 for
    // the first frame of the kind in this refresh.
    void (*pfMetadata)(void *pvUser, int iKind, const uint8_t *pucData, int iLen, uint32_t ulTimestamp, int iFirst);
    // Composes the overlay for the shown picture: 1 when the layer changed, else 0.
    int (*pfCompose)(void *pvUser, OverlayInfo *pstOverlay, uint32_t ulVideoTimestamp, double dNow);
    void *pvUser;
};

struct ViewerSeams {
    // Seconds on the RTP library's clock (the play times of received frames are on it).
    double (*pfNow)(void *pvUser);
    void (*pfSleepMs)(void *pvUser, int iMs);
    // The second (0..59) of the local time, for the once-a-second statistics line.
    int (*pfLocalSecond)(void *pvUser);
    // Socket library start-up and the timer resolution raise: 0, or -1 (the session then ends
    // at once); the stop undoes both. NULL: nothing to do (Linux).
    int (*pfPlatformStart)(void *pvUser);
    void (*pfPlatformStop)(void *pvUser);
    void *pvUser;
    // Tells the filter's pins to end their streams; called at most once per viewer.
    void (*pfPinStop)(void *pvFilter);
    ViewerDebugSink stSink;
    ViewerPlayoutObserver stObserver;
    ViewerMediaHooks stHooks;
};

// The platform's defaults: the library clock, os_delay, the local time, no start-up, the
// printing debug sink, no pin stop, no observer and no hooks.
ViewerSeams stViewerDefaultSeams();

class QuarelViewer {
public:
    virtual ~QuarelViewer() = default;
    // 0, or -1 when the session thread cannot be started.
    virtual int iStartViewer() = 0;
    // Lets the session go on past the SDP stage. 0.
    virtual int iStartReceive() = 0;
    // Bytes of RGB32 picture written (> 0), or -1 when the session ended.
    virtual int iGetVideoFrame(uint8_t *pucBuffer, int iSize, int iPitch, OverlayInfo *pstOverlay) = 0;
    // Exactly iSize bytes of 16-bit PCM, or -1.
    virtual int iGetAudioFrame(uint8_t *pucBuffer, int iSize) = 0;
    // 0, or VIEWER_E_FAIL. Records the viewer does not fill are left as they are.
    virtual int iGetMediaConf(VideoConf *pstVideo, AudioConf *pstAudio) = 0;
    // Stops the session and waits for its thread. 0.
    virtual int iStopViewer() = 0;
    virtual int iStartRecording() = 0;
    virtual int iTermRecording() = 0;
    // Asks a start that another thread is still waiting in (iGetMediaConf, a request to the
    // camera) to give up: that wait answers E_FAIL within two seconds. Only flags are set here,
    // so any thread may call it while the viewer exists; iStopViewer still follows.
    virtual void vRequestStop() {}
};

// Kind 1: a live stream viewer; kind 2: the recording player; any other kind: NULL. The
// records are copied when given; pvFilter is handed to the pin stop callback. A live viewer's
// RTP sessions and relays use the process's dispatch lock: the program creates it (os_cre_disp)
// once, before the first viewer starts, and deletes it after the last is deleted.
QuarelViewer *pCreateQuarelViewer(int iKind, const ViewerExParam *pstEx, const ViewerCallback *pstCallback,
                                  const ViewerParam *pstParam, void *pvFilter, const ViewerSeams *pstSeams);
