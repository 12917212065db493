// The stream-source filter's behaviour without COM: the start and stop order of its viewer,
// the HRESULT each control call answers, the two output pins' media types, buffer sizes and
// FillBuffer rules, and the pin stop that ends their streams. The Windows shell (ZuSource.dll)
// wraps these objects in DirectShow's filter and pin interfaces and only translates; the Linux
// tests drive them with fake viewers.
//
// Threads and locks: every control call, GetMediaType and DecideBufferSize run under the
// filter lock (the shell's filter state lock, reached through SourceLockSeam). FillBuffer runs
// on the pin's streaming thread under the pin's own lock, never under the filter lock, so
// decoding and overlay drawing stay on the pin threads. The pin stop comes from the viewer's
// session thread or from iStopViewer (under the filter lock); it takes each pin's lock in turn,
// which waits out a FillBuffer in progress. Lock order: filter lock, then a pin lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "viewer.h"

// The HRESULTs the filter answers (the COM values; the core has no windows.h).
#define SOURCE_S_OK 0
#define SOURCE_S_FALSE 1
#define SOURCE_VFW_S_CANT_CUE 0x00040268                       // paused, but a live source cannot cue
#define SOURCE_E_POINTER (static_cast<int32_t>(0x80004003u))     // a null pointer argument
#define SOURCE_E_INVALIDARG (static_cast<int32_t>(0x80070057u))  // a null record, a refused type
#define SOURCE_E_OUTOFMEMORY (static_cast<int32_t>(0x8007000Eu)) // a viewer or pin not allocated
#define SOURCE_E_FAIL (static_cast<int32_t>(0x80004005u))        // anything else

#define SOURCE_VIDEO_DEFAULT_WIDTH 640
#define SOURCE_VIDEO_DEFAULT_HEIGHT 480
#define SOURCE_AUDIO_DEFAULT_HZ 8000
#define SOURCE_AUDIO_DEFAULT_CH 1
#define SOURCE_AUDIO_FRAMES_PER_BUFFER 1024
#define SOURCE_AUDIO_BUFFERS 4
#define SOURCE_PIN_STOP_WAIT_MS 10

// Which viewer a start creates: the recording player whenever caRecordFile has any state but
// absent (too long included: the player then reports the bad name), else the live viewer.
int iSourceViewerKind(const ViewerParam &stParam);

// A media type as the pins judge it, translated from the DirectShow record by the shell.
enum class SourceMajor { Other, Video, Audio };
enum class SourceSubtype { Other, Rgb32, Pcm };
struct SourceMediaType {
    SourceMajor eMajor;
    SourceSubtype eSubtype;
    bool bFixedSize;
    bool bHasFormat;
    uint32_t ulSubtypeData1;   // for the traces only
    uint32_t ulFormatData1;
    int32_t iHeight;           // biHeight of a video format, 0 otherwise
};

// The BITMAPINFOHEADER the video pin offers (VIDEOINFO otherwise all zero).
struct SourceVideoFormat {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;   // 0 = BI_RGB
    uint32_t biSizeImage;
};

// The WAVEFORMATEX the audio pin offers.
struct SourceAudioFormat {
    uint16_t wFormatTag;   // 1 = PCM
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
};

// One media sample as FillBuffer sees it: the buffer, and the row pitch in pixels when the
// renderer attached a new type to this sample (0 otherwise). FillBuffer sets iActual.
struct SourceSample {
    uint8_t *pucData;
    int iSize;
    int iPitch;
    int iActual;
};

// The filter lock: the shell's filter state lock. Null functions: the core's own lock.
struct SourceLockSeam {
    void (*pfLock)(void *pvUser);
    void (*pfUnlock)(void *pvUser);
    void *pvUser;
};

// The video pin's overlay layer (the overlay module draws it; the control shows it through
// callback type 1). iCreate: 0, or -1 when the layer cannot be made (the pin still works).
// pvDraw: draws the described overlay and returns the record handed to the control, or NULL
// when there is nothing to hand over.
class SourceOverlayLayer {
public:
    virtual ~SourceOverlayLayer() = default;
    virtual int iCreate(int iWidth, int iHeight) = 0;
    virtual void *pvDraw(const OverlayInfo &stOverlay) = 0;
};

// What the pins share: the stop flag, the pin lock and the viewer they pull from.
class SourcePinCore {
public:
    SourcePinCore(QuarelViewer *pViewer, int iDebugLevel, ViewerDebugSink stSink, const SourceLockSeam &stFilterLock);
    virtual ~SourcePinCore() = default;
    SourcePinCore(const SourcePinCore &) = delete;
    SourcePinCore &operator=(const SourcePinCore &) = delete;

    // Ends the stream: sets the stop flag, then takes and leaves the pin lock after a short
    // sleep, so that a FillBuffer in progress has returned when this returns. Every later
    // FillBuffer answers S_FALSE at once without touching the viewer.
    void vStopOutput();
    bool bStopped() const { return m_bStop.load(); }
    // The viewer this pin pulls from; NULL (set by the filter before it deletes the viewer)
    // makes FillBuffer answer S_FALSE.
    void vDetachViewer();
    // A start after a stop hands the existing pin the new viewer and lets it stream again.
    void vAttachViewer(QuarelViewer *pViewer);

    virtual int32_t iCheckMediaType(const SourceMediaType *pstType) = 0;
    // The count and size of buffers asked of the allocator. iConnectedImage: the image size of
    // the connected type (video: its biSizeImage, which the video pin asks for), 0 when unknown.
    virtual void vBufferRequest(int iConnectedImage, int *piCount, int *piSize) = 0;
    // After the allocator granted iGranted bytes per buffer where iAsked were asked (or failed
    // with hrAlloc < 0): S_OK, the allocator's failure, or E_FAIL when the buffers are smaller.
    static int32_t iDecideBufferSize(int32_t hrAlloc, int iAsked, int iGranted);
    virtual int32_t iFillBuffer(SourceSample *pstSample) = 0;

protected:
    void vDebug(int iMinLevel, const char *pcFormat, ...) __attribute__((format(printf, 3, 4)));
    void vLockFilter() const;
    void vUnlockFilter() const;

    std::mutex m_mtxPin;                 // held by FillBuffer and by the stop
    std::atomic<bool> m_bStop{false};
    QuarelViewer *m_pViewer;             // guarded by m_mtxPin once streaming
    int m_iDebugLevel;
    ViewerDebugSink m_stSink;
    SourceLockSeam m_stFilterLock;
};

class SourceVideoPinCore : public SourcePinCore {
public:
    // Source size from stConf when active, else 640 x 480; pLayer NULL: no overlay layer (the
    // overlay module is not there), which is no failure.
    // The callback record is copied.
    SourceVideoPinCore(QuarelViewer *pViewer, const VideoConf &stConf, const ViewerCallback &stCallback,
                       std::unique_ptr<SourceOverlayLayer> pLayer, int iDebugLevel, ViewerDebugSink stSink,
                       const SourceLockSeam &stFilterLock);
    // The overlay layer's creation: S_OK, or E_FAIL when the layer failed (the pin's HRESULT).
    int32_t iCreateResult() const { return m_iCreateResult; }
    int iWidth() const { return m_iOutWidth; }
    int iHeight() const { return m_iOutHeight; }

    // Under the filter lock.
    SourceVideoFormat stMediaType();
    int32_t iCheckMediaType(const SourceMediaType *pstType) override;
    void vBufferRequest(int iConnectedImage, int *piCount, int *piSize) override;
    // Pin lock. S_OK with a picture, S_FALSE when stopped or the viewer's session ended.
    int32_t iFillBuffer(SourceSample *pstSample) override;

private:
    int m_iSrcWidth, m_iSrcHeight;
    int m_iOutWidth, m_iOutHeight;
    int m_iBitCount = 32;
    ViewerCallback m_stCallback;
    std::unique_ptr<SourceOverlayLayer> m_pLayer;
    OverlayInfo m_stOverlay{};
    int32_t m_iCreateResult = SOURCE_S_OK;
};

class SourceAudioPinCore : public SourcePinCore {
public:
    // From stConf when active, else 8000 Hz mono, silent.
    SourceAudioPinCore(QuarelViewer *pViewer, const AudioConf &stConf, int iDebugLevel, ViewerDebugSink stSink,
                       const SourceLockSeam &stFilterLock);
    int iChannels() const { return m_iChannels; }
    int iRate() const { return m_iRate; }
    int iBufferSize() const { return m_iBufferSize; }
    bool bActive() const { return m_iActive != 0; }

    SourceAudioFormat stMediaType();
    int32_t iCheckMediaType(const SourceMediaType *pstType) override;
    void vBufferRequest(int iConnectedImage, int *piCount, int *piSize) override;
    // Active: the viewer's PCM; silent: a zeroed sample. S_FALSE when stopped or ended.
    int32_t iFillBuffer(SourceSample *pstSample) override;

private:
    int m_iChannels = SOURCE_AUDIO_DEFAULT_CH;
    int m_iRate = SOURCE_AUDIO_DEFAULT_HZ;
    int m_iBits = 16;
    int m_iActive = 0;
    int m_iBufferSize = 0;
};

// The platform side of the filter: it turns a pin core into a real output pin of the filter
// (DirectShow on Windows, a list in the tests), and it makes the overlay layer.
class SourceShell {
public:
    virtual ~SourceShell() = default;
    // 0, or -1 when the pin could not be allocated (the start then answers E_OUTOFMEMORY).
    // The core keeps ownership of the pin core; the shell's pin lives as long as the filter.
    virtual int iAddPin(SourcePinCore *pPin, bool bVideo) = 0;
    // A new overlay layer for a video pin, or NULL for none.
    virtual std::unique_ptr<SourceOverlayLayer> pMakeOverlayLayer() = 0;
};

// The viewer factory the filter creates its viewer with: pCreateQuarelViewer by default, which
// makes the live viewer (kind 1) or the recording player (kind 2); the tests bring their own.
typedef QuarelViewer *(*SourceViewerFactory)(int iKind, const ViewerExParam *pstEx, const ViewerCallback *pstCallback,
                                              const ViewerParam *pstParam, void *pvFilter, const ViewerSeams *pstSeams);

class QuarelStreamSourceCore {
public:
    // stSeams: the platform's viewer seams (clock, sleep, start-up, hooks); the core puts in its
    // own pin stop and debug sink. pfFactory NULL: pCreateQuarelViewer.
    QuarelStreamSourceCore(SourceShell *pShell, const ViewerSeams &stSeams, SourceViewerFactory pfFactory,
                           ViewerDebugSink stSink, const SourceLockSeam &stFilterLock);
    // Stops and destroys a viewer that is still there (its session thread would otherwise call
    // the pin stop on a freed filter), then the pin cores.
    ~QuarelStreamSourceCore();
    // The same stop and destroy, for the shell to call before it deletes its own pins.
    void vShutdown();
    QuarelStreamSourceCore(const QuarelStreamSourceCore &) = delete;
    QuarelStreamSourceCore &operator=(const QuarelStreamSourceCore &) = delete;

    // The control interfaces (HRESULTs as the COM methods answer them). A start while a viewer
    // exists answers E_FAIL and changes nothing; a start after a stop keeps the pins made by
    // the first one (a filter's pins live as long as the filter) and hands them the new viewer.
    int32_t iStartStreamSource(const ViewerParam *pstViewerParam, const ViewerCallback *pstCallback);
    int32_t iStopStreamSource();
    int32_t iStartRecording();
    int32_t iTermRecording();
    int32_t iSetExtraParam(const ViewerExParam *pstViewerExParam);
    int32_t iChangeParam(const ViewerParam *pstViewerParam);

    // The viewer's pin stop callback: -1 for a NULL filter, else the video pin then the audio
    // pin are stopped where they exist; 0.
    static int iPinStopCallBack(void *pvFilter);
    // The same, in the shape of the viewer's pin stop seam.
    static void vPinStopSeam(void *pvFilter);
    // The filter's part of GetState: a successful call that reports paused answers
    // VFW_S_CANT_CUE (a live source cannot cue).
    static int32_t iGetStateResult(int32_t hrBase, bool bPaused);

    SourceVideoPinCore *pVideoPin() const { return m_pVideoPin.load(); }
    SourceAudioPinCore *pAudioPin() const { return m_pAudioPin.load(); }
    QuarelViewer *pViewer() const { return m_pViewer; }
    const VideoConf &stVideoConf() const { return m_stVideoConf; }
    const AudioConf &stAudioConf() const { return m_stAudioConf; }
    int iDebugLevel() const { return m_iDebugLevel; }

    // The filter lock (the shell's, or the core's own when none was given).
    void vLock();
    void vUnlock();
    const SourceLockSeam &stLockSeam() const { return m_stLock; }

private:
    void vDebug(int iMinLevel, const char *pcFormat, ...) __attribute__((format(printf, 3, 4)));
    void vDestroyViewer();
    // Marks pViewer as the start in progress (NULL: none); a stop asked for since the start
    // began (ullStopsAtStart) reaches it at once.
    void vSetStarting(QuarelViewer *pViewer, uint64_t ullStopsAtStart);

    SourceShell *m_pShell;
    ViewerSeams m_stSeams;
    SourceViewerFactory m_pfFactory;
    ViewerDebugSink m_stSink;
    SourceLockSeam m_stLock;
    std::recursive_mutex m_mtxOwn;   // the filter lock when the shell gives none

    // Owned; written under the filter lock, read by the pin stop from the viewer's thread.
    std::atomic<SourceVideoPinCore *> m_pVideoPin{nullptr};
    std::atomic<SourceAudioPinCore *> m_pAudioPin{nullptr};
    // A start waits for the camera's SDP under the filter lock, so a stop from another thread
    // reaches that start's viewer through these instead (guarded by m_mtxStarting): the
    // viewer of the start in progress, and the count of stops asked for so far.
    std::mutex m_mtxStarting;
    QuarelViewer *m_pStarting = nullptr;
    uint64_t m_ullStops = 0;
    // Guarded by the filter lock.
    QuarelViewer *m_pViewer = nullptr;
    VideoConf m_stVideoConf{};
    AudioConf m_stAudioConf{};
    int m_iDebugLevel = 0;
    ViewerExParam m_stExParam{};
};
