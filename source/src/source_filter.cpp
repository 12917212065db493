// The stream-source filter's portable core (see source_filter.h).
#include "source_filter.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

namespace {

// Runs a viewer behind a video and an audio output pin and reaches the platform through a shell
// and lock callbacks. iStartStreamSource creates the viewer, waits for its media configuration,
// adds or reattaches the pins and starts reception; each pin's iFillBuffer then pulls frames into
// samples. vDestroyViewer stops the viewer, stops and detaches the pins and deletes the viewer,
// while the pins stay for the next start. The filter lock guards the viewer, a mutex in each pin
// guards its viewer pointer, and a third mutex lets a stop reach a start that still holds the
// filter lock.
void show(const ViewerDebugSink &stSink, int iLevel, int iMinLevel, const char *pcFormat, va_list ap)
{
    if (iLevel < iMinLevel || stSink.pfnShow == nullptr) {
        return;
    }
    // Longer messages are cut to 511 characters and the terminator.
    char acText[512];
    vsnprintf(acText, sizeof(acText), pcFormat, ap);
    stSink.pfnShow(stSink.pvUser, acText);
}

}   // namespace

// Any state other than VIEWER_PARAM_ABSENT selects the file viewer, not just VIEWER_PARAM_GIVEN.
int iSourceViewerKind(const ViewerParam &stParam)
{
    return stParam.iRecordFileState != VIEWER_PARAM_ABSENT ? VIEWER_KIND_FILE : VIEWER_KIND_STREAM;
}

// ---- pins ----

SourcePinCore::SourcePinCore(QuarelViewer *pViewer, int iDebugLevel, ViewerDebugSink stSink,
                             const SourceLockSeam &stFilterLock)
    : m_pViewer(pViewer), m_iDebugLevel(iDebugLevel), m_stSink(stSink), m_stFilterLock(stFilterLock)
{
}

void SourcePinCore::vStopOutput()
{
    // Set before the mutex is taken, so that a fill which gets the mutex first already sees the
    // stop and returns without a frame.
    m_bStop.store(true);
    // The FillBuffer in progress holds the lock; the sleep is the grace the pin thread gets
    // to hand its sample on before the graph's stop reaches it.
    std::lock_guard<std::mutex> lk(m_mtxPin);
    std::this_thread::sleep_for(std::chrono::milliseconds(SOURCE_PIN_STOP_WAIT_MS));
}

// Waits for a fill in progress; once this returns, the pin no longer uses the old viewer and the
// viewer may be deleted.
void SourcePinCore::vDetachViewer()
{
    std::lock_guard<std::mutex> lk(m_mtxPin);
    m_pViewer = nullptr;
}

// The pointer and the stop flag change under one lock, so a fill never runs with output enabled
// again and the old viewer still in place.
void SourcePinCore::vAttachViewer(QuarelViewer *pViewer)
{
    std::lock_guard<std::mutex> lk(m_mtxPin);
    m_pViewer = pViewer;
    m_bStop.store(false);
}

// A failed allocation is passed on unchanged. Otherwise the granted size must reach the size asked
// for: 1000 bytes granted for 1200 is a failure, more than 1200 is fine.
int32_t SourcePinCore::iDecideBufferSize(int32_t hrAlloc, int iAsked, int iGranted)
{
    if (hrAlloc < 0) {
        return hrAlloc;
    }
    return iGranted < iAsked ? SOURCE_E_FAIL : SOURCE_S_OK;
}

void SourcePinCore::vDebug(int iMinLevel, const char *pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    show(m_stSink, m_iDebugLevel, iMinLevel, pcFormat, ap);
    va_end(ap);
}

// Does nothing without a callback, so a pin can also be used without a filter lock.
void SourcePinCore::vLockFilter() const
{
    if (m_stFilterLock.pfLock != nullptr) {
        m_stFilterLock.pfLock(m_stFilterLock.pvUser);
    }
}

void SourcePinCore::vUnlockFilter() const
{
    if (m_stFilterLock.pfUnlock != nullptr) {
        m_stFilterLock.pfUnlock(m_stFilterLock.pvUser);
    }
}

// An inactive configuration falls back to the default size. The output size is copied from the
// source size, so the source members must be declared before the output members, as C++
// initialises in declaration order.
SourceVideoPinCore::SourceVideoPinCore(QuarelViewer *pViewer, const VideoConf &stConf, const ViewerCallback &stCallback,
                                       std::unique_ptr<SourceOverlayLayer> pLayer, int iDebugLevel,
                                       ViewerDebugSink stSink, const SourceLockSeam &stFilterLock)
    : SourcePinCore(pViewer, iDebugLevel, stSink, stFilterLock),
      m_iSrcWidth(stConf.iActive != 0 ? stConf.iWidth : SOURCE_VIDEO_DEFAULT_WIDTH),
      m_iSrcHeight(stConf.iActive != 0 ? stConf.iHeight : SOURCE_VIDEO_DEFAULT_HEIGHT),
      m_iOutWidth(m_iSrcWidth), m_iOutHeight(m_iSrcHeight), m_stCallback(stCallback), m_pLayer(std::move(pLayer))
{
    // A layer that cannot be created is dropped, and iFillBuffer then delivers pictures without
    // drawing an overlay. The failure is kept in m_iCreateResult, as a constructor has no return
    // value.
    if (m_pLayer != nullptr && m_pLayer->iCreate(m_iOutWidth, m_iOutHeight) != 0) {
        m_pLayer.reset();
        m_iCreateResult = SOURCE_E_FAIL;
        vDebug(3, "QuarelStreamSourceVideoPin::QuarelStreamSourceVideoPin @ iCreateBmpLayer() hr != S_OK");
    }
}

SourceVideoFormat SourceVideoPinCore::stMediaType()
{
    // Width, height and depth are read under the filter lock, so that the format describes a
    // single state. At 640 x 480 and 32 bits the image takes 640 * 480 * 4 = 1228800 bytes.
    vLockFilter();
    const uint32_t ulImage = static_cast<uint32_t>(m_iOutWidth) * static_cast<uint32_t>(m_iOutHeight) *
                             static_cast<uint32_t>(m_iBitCount / 8);
    // The height goes in negated, which in a Windows bitmap header means rows stored from top to
    // bottom; the image size is computed from the positive height.
    const SourceVideoFormat st{40, m_iOutWidth, -m_iOutHeight, 1, static_cast<uint16_t>(m_iBitCount), 0, ulImage};
    vUnlockFilter();
    return st;
}

// Accepts only fixed-size RGB32 video that carries a format block. The tests run from the general
// to the particular, so the debug text names the first mismatch; the height is only reported,
// never compared.
int32_t SourceVideoPinCore::iCheckMediaType(const SourceMediaType *pstType)
{
    if (pstType == nullptr) {
        return SOURCE_E_POINTER;
    }
    static const char kPrefix[] = "QuarelStreamSourceVideoPin::CheckMediaType";
    if (pstType->eMajor != SourceMajor::Video || !pstType->bFixedSize) {
        vDebug(5, "%s\npMediaType->Type() = %d, MEDIATYPE_Video = %d\npMediaType->IsFixedSize() = %d", kPrefix,
               pstType->eMajor == SourceMajor::Video ? 1 : 0, 1, pstType->bFixedSize ? 1 : 0);
        return SOURCE_E_INVALIDARG;
    }
    vDebug(5, "%s\npMediaType->Subtype() = 0x%08X", kPrefix, pstType->ulSubtypeData1);
    if (pstType->ulSubtypeData1 == 0 && pstType->eSubtype == SourceSubtype::Other) {
        vDebug(1, "%s\npMediaType->Subtype() error", kPrefix);
        return SOURCE_E_INVALIDARG;
    }
    if (pstType->eSubtype != SourceSubtype::Rgb32) {
        vDebug(5, "%s\nsubtype not match", kPrefix);
        return SOURCE_E_INVALIDARG;
    }
    vDebug(5, "%s\npMediaType->Format() = 0x%08X", kPrefix, pstType->ulFormatData1);
    if (!pstType->bHasFormat) {
        vDebug(1, "%s\npMediaType->Format() error", kPrefix);
        return SOURCE_E_INVALIDARG;
    }
    vDebug(5, "%s\npvi->bmiHeader.biHeight = %d", kPrefix, pstType->iHeight);
    return SOURCE_S_OK;
}

// The image size of an established connection has priority; the pin's own size is the fallback
// when iConnectedImage is zero or negative.
void SourceVideoPinCore::vBufferRequest(int iConnectedImage, int *piCount, int *piSize)
{
    *piCount = 1;
    *piSize = iConnectedImage > 0 ? iConnectedImage : m_iOutWidth * m_iOutHeight * (m_iBitCount / 8);
}

int32_t SourceVideoPinCore::iFillBuffer(SourceSample *pstSample)
{
    if (pstSample == nullptr) {
        return SOURCE_E_POINTER;
    }
    std::lock_guard<std::mutex> lk(m_mtxPin);
    // Tested under the mutex, so neither vDetachViewer nor vAttachViewer can change the viewer
    // between this test and its use.
    if (m_bStop.load() || m_pViewer == nullptr) {
        return SOURCE_S_FALSE;
    }
    const int iRet = m_pViewer->iGetVideoFrame(pstSample->pucData, pstSample->iSize, pstSample->iPitch, &m_stOverlay);
    // An empty result counts as no frame here, unlike in the audio pin, where a length of 0 is
    // delivered.
    if (iRet <= 0) {
        return SOURCE_S_FALSE;
    }
    pstSample->iActual = iRet;
    // The overlay is redrawn only when the viewer marks it as changed. The callback runs with the
    // pin mutex held, and that mutex is not recursive, so the callback must not stop, attach or
    // detach this pin on the same thread.
    if (m_stOverlay.iChanged != 0 && m_pLayer != nullptr) {
        void *pvBitmap = m_pLayer->pvDraw(m_stOverlay);
        if (pvBitmap != nullptr && m_stCallback.pfnCallback != nullptr) {
            m_stCallback.pfnCallback(VIEWER_CALLBACK_OVERLAY, m_stCallback.pvUserData, pvBitmap);
        }
    }
    return SOURCE_S_OK;
}

SourceAudioPinCore::SourceAudioPinCore(QuarelViewer *pViewer, const AudioConf &stConf, int iDebugLevel,
                                       ViewerDebugSink stSink, const SourceLockSeam &stFilterLock)
    : SourcePinCore(pViewer, iDebugLevel, stSink, stFilterLock)
{
    if (stConf.iActive != 0) {
        m_iChannels = stConf.iCh;
        m_iRate = stConf.iHz;
    }
    // Computed after the channel count is settled: 16 bits and 2 channels make 4 bytes per frame,
    // times SOURCE_AUDIO_FRAMES_PER_BUFFER.
    m_iBufferSize = m_iBits / 8 * m_iChannels * SOURCE_AUDIO_FRAMES_PER_BUFFER;
    m_iActive = stConf.iActive;
}

SourceAudioFormat SourceAudioPinCore::stMediaType()
{
    vLockFilter();
    // The bytes of one frame over all channels, from which the byte rate follows: 16 bits mono at
    // 8000 Hz gives 2 and 16000.
    const uint16_t usAlign = static_cast<uint16_t>(m_iBits / 8 * m_iChannels);
    const SourceAudioFormat st{1,       static_cast<uint16_t>(m_iChannels), static_cast<uint32_t>(m_iRate),
                               static_cast<uint32_t>(usAlign) * static_cast<uint32_t>(m_iRate),
                               usAlign, static_cast<uint16_t>(m_iBits), 0};
    vUnlockFilter();
    return st;
}

int32_t SourceAudioPinCore::iCheckMediaType(const SourceMediaType *pstType)
{
    if (pstType == nullptr) {
        return SOURCE_E_POINTER;
    }
    return pstType->eMajor == SourceMajor::Audio && pstType->bFixedSize && pstType->eSubtype == SourceSubtype::Pcm
               ? SOURCE_S_OK
               : SOURCE_E_INVALIDARG;
}

void SourceAudioPinCore::vBufferRequest(int, int *piCount, int *piSize)
{
    *piCount = SOURCE_AUDIO_BUFFERS;
    *piSize = m_iBufferSize;
}

// With active audio the samples come from the viewer, and a detached viewer leaves iLen at -1,
// which ends in SOURCE_S_FALSE. With inactive audio the whole sample is filled with zeros as
// silence, and no viewer is needed.
int32_t SourceAudioPinCore::iFillBuffer(SourceSample *pstSample)
{
    if (pstSample == nullptr) {
        return SOURCE_E_POINTER;
    }
    std::lock_guard<std::mutex> lk(m_mtxPin);
    if (m_bStop.load()) {
        return SOURCE_S_FALSE;
    }
    int iLen = -1;
    if (m_iActive != 0) {
        if (m_pViewer != nullptr) {
            iLen = m_pViewer->iGetAudioFrame(pstSample->pucData, pstSample->iSize);
        }
    } else {
        memset(pstSample->pucData, 0, static_cast<size_t>(pstSample->iSize));
        iLen = pstSample->iSize;
    }
    if (iLen < 0) {
        vDebug(5, "QuarelStreamSourceAudioPin::FillBuffer() # iGetAudioFrame = NG");
        return SOURCE_S_FALSE;
    }
    pstSample->iActual = iLen;
    return SOURCE_S_OK;
}

// ---- filter ----

namespace {

void own_lock(void *pv)
{
    static_cast<std::recursive_mutex *>(pv)->lock();
}

void own_unlock(void *pv)
{
    static_cast<std::recursive_mutex *>(pv)->unlock();
}

// Holds the filter lock for a scope.
class FilterLock {
public:
    explicit FilterLock(QuarelStreamSourceCore *p) : m_p(p) { m_p->vLock(); }
    ~FilterLock() { m_p->vUnlock(); }
    FilterLock(const FilterLock &) = delete;
    FilterLock &operator=(const FilterLock &) = delete;

private:
    QuarelStreamSourceCore *m_p;
};

}   // namespace

QuarelStreamSourceCore::QuarelStreamSourceCore(SourceShell *pShell, const ViewerSeams &stSeams,
                                               SourceViewerFactory pfFactory, ViewerDebugSink stSink,
                                               const SourceLockSeam &stFilterLock)
    : m_pShell(pShell), m_stSeams(stSeams), m_pfFactory(pfFactory != nullptr ? pfFactory : pCreateQuarelViewer),
      m_stSink(stSink), m_stLock(stFilterLock)
{
    // If either callback is missing, both are replaced, so lock and unlock always belong to the
    // same lock. The own mutex is recursive because a thread that holds it may call a pin's
    // stMediaType, which locks again.
    if (m_stLock.pfLock == nullptr || m_stLock.pfUnlock == nullptr) {
        m_stLock = SourceLockSeam{own_lock, own_unlock, &m_mtxOwn};
    }
    // Replaces whatever the caller put there: the viewer must stop the pins of this filter, which
    // it gets as a pointer from iStartStreamSource.
    m_stSeams.pfPinStop = vPinStopSeam;
    m_stSeams.stSink = stSink;
}

// The viewer goes first, because vDestroyViewer still needs the pins to stop and detach them.
// Exchanging each pin pointer for null before the delete keeps iPinStopCallBack from finding a
// deleted pin afterwards.
QuarelStreamSourceCore::~QuarelStreamSourceCore()
{
    vLock();
    vDestroyViewer();
    vDebug(5, "QuarelStreamSource::~QuarelStreamSource()");
    delete m_pVideoPin.exchange(nullptr);
    delete m_pAudioPin.exchange(nullptr);
    vUnlock();
}

// Destroys the viewer but keeps the pins, which live until the destructor.
void QuarelStreamSourceCore::vShutdown()
{
    FilterLock lk(this);
    vDestroyViewer();
}

void QuarelStreamSourceCore::vLock()
{
    m_stLock.pfLock(m_stLock.pvUser);
}

void QuarelStreamSourceCore::vUnlock()
{
    m_stLock.pfUnlock(m_stLock.pvUser);
}

void QuarelStreamSourceCore::vDebug(int iMinLevel, const char *pcFormat, ...)
{
    va_list ap;
    va_start(ap, pcFormat);
    show(m_stSink, m_iDebugLevel, iMinLevel, pcFormat, ap);
    va_end(ap);
}

// Refused while a viewer exists, so a stop must come between two starts. That also holds after a
// failure below: the viewer stays in m_pViewer until vDestroyViewer removes it.
int32_t QuarelStreamSourceCore::iStartStreamSource(const ViewerParam *pstViewerParam, const ViewerCallback *pstCallback)
{
    if (pstViewerParam == nullptr || pstCallback == nullptr) {
        vDebug(1, "iStartStreamSource @ pstViewerParam == NULL");
        return SOURCE_E_INVALIDARG;
    }
    // The stop count is noted before waiting for the filter lock. If it is 4 here and a stop
    // raises it to 5 during the wait, vSetStarting sees the difference and asks the new viewer to
    // stop.
    uint64_t ullStops = 0;
    {
        std::lock_guard<std::mutex> g(m_mtxStarting);
        ullStops = m_ullStops;
    }
    FilterLock lk(this);
    // A second viewer would leave the first one's session thread running with nobody to stop
    // it, and add a second set of pins.
    if (m_pViewer != nullptr) {
        vDebug(1, "iStartStreamSource @ m_pstViewer != NULL");
        return SOURCE_E_FAIL;
    }
    m_pViewer = m_pfFactory(iSourceViewerKind(*pstViewerParam), &m_stExParam, pstCallback, pstViewerParam, this,
                            &m_stSeams);
    if (m_pViewer == nullptr) {
        vDebug(1, "iStartStreamSource @ m_pstViewer == NULL");
        return SOURCE_E_OUTOFMEMORY;
    }
    m_iDebugLevel = pstViewerParam->iMessageBoxLevel;
    m_pViewer->iStartViewer();
    // Publishes the viewer for the time of iGetMediaConf, which can wait long with the filter lock
    // held; iStopStreamSource can then reach it without that lock.
    vSetStarting(m_pViewer, ullStops);
    const int iConf = m_pViewer->iGetMediaConf(&m_stVideoConf, &m_stAudioConf);
    vSetStarting(nullptr, ullStops);
    if (iConf != 0) {
        vDebug(3, "iStartStreamSource @ iGetMediaConf() hr != S_OK");
        return SOURCE_E_FAIL;
    }
    // A pin from an earlier start is used again with the new viewer, as a second one would be
    // added to the shell otherwise.
    if (m_stVideoConf.iActive != 0 && m_pVideoPin.load() != nullptr) {
        m_pVideoPin.load()->vAttachViewer(m_pViewer);
    } else if (m_stVideoConf.iActive != 0) {
        auto *pPin = new (std::nothrow) SourceVideoPinCore(m_pViewer, m_stVideoConf, *pstCallback,
                                                           m_pShell->pMakeOverlayLayer(), m_iDebugLevel, m_stSink,
                                                           m_stLock);
        // The pin is stored only after the shell accepted it; from then on the destructor deletes
        // it. A refused pin is deleted here, and a null pointer passes through delete without
        // effect.
        if (pPin == nullptr || m_pShell->iAddPin(pPin, true) != 0) {
            delete pPin;
            vDebug(1, "iStartStreamSource @ m_pstVideoPin == NULL");
            return SOURCE_E_OUTOFMEMORY;
        }
        m_pVideoPin.store(pPin);
    }
    // Dummy output asks for an audio pin even when the stream has no audio; that pin is built with
    // inactive audio and delivers silence.
    const bool bDummy = m_stExParam.iDummyAudioOutputState == VIEWER_PARAM_GIVEN && m_stExParam.iDummyAudioOutput != 0;
    if ((m_stAudioConf.iActive != 0 || bDummy) && m_pAudioPin.load() != nullptr) {
        m_pAudioPin.load()->vAttachViewer(m_pViewer);
    } else if (m_stAudioConf.iActive != 0 || bDummy) {
        auto *pPin = new (std::nothrow) SourceAudioPinCore(m_pViewer, m_stAudioConf, m_iDebugLevel, m_stSink, m_stLock);
        if (pPin == nullptr || m_pShell->iAddPin(pPin, false) != 0) {
            delete pPin;
            vDebug(1, "iStartStreamSource @ m_pstAudioPin == NULL");
            return SOURCE_E_OUTOFMEMORY;
        }
        m_pAudioPin.store(pPin);
    }
    // Comes last, so that the pins are in place before reception starts.
    m_pViewer->iStartReceive();
    return SOURCE_S_OK;
}

// Needs the filter lock held by the caller, and does nothing without a viewer. Each pin costs one
// wait of SOURCE_PIN_STOP_WAIT_MS in vStopOutput.
void QuarelStreamSourceCore::vDestroyViewer()
{
    if (m_pViewer == nullptr) {
        return;
    }
    m_pViewer->iStopViewer();
    vDebug(5, "m_pstViewer->iStopViewer() = OK");
    // The pins must not reach the viewer once it is gone, whichever viewer it was.
    for (SourcePinCore *pPin : {static_cast<SourcePinCore *>(m_pVideoPin.load()),
                                static_cast<SourcePinCore *>(m_pAudioPin.load())}) {
        if (pPin != nullptr) {
            pPin->vStopOutput();
            pPin->vDetachViewer();
        }
    }
    delete m_pViewer;
    m_pViewer = nullptr;
}

// Pointer and stop count are handled under the same mutex as in iStopStreamSource. A stop
// therefore either finds the viewer in m_pStarting or has already raised the count that is
// compared here, and cannot slip between the two.
void QuarelStreamSourceCore::vSetStarting(QuarelViewer *pViewer, uint64_t ullStopsAtStart)
{
    std::lock_guard<std::mutex> g(m_mtxStarting);
    m_pStarting = pViewer;
    if (pViewer != nullptr && m_ullStops != ullStopsAtStart) {
        pViewer->vRequestStop();
    }
}

int32_t QuarelStreamSourceCore::iStopStreamSource()
{
    {
        // A start waiting for a silent camera holds the filter lock: it must give up first.
        std::lock_guard<std::mutex> g(m_mtxStarting);
        m_ullStops++;
        if (m_pStarting != nullptr) {
            m_pStarting->vRequestStop();
        }
    }
    // Taken only after m_mtxStarting is released: a start takes that mutex while it holds the
    // filter lock, so holding both here in the reverse order could deadlock.
    FilterLock lk(this);
    vDebug(5, "QuarelStreamSource::iStopStreamSource()");
    vDestroyViewer();
    return SOURCE_S_OK;
}

// Without a viewer there is nothing to record, and the call still succeeds; iTermRecording and
// iChangeParam treat this case alike.
int32_t QuarelStreamSourceCore::iStartRecording()
{
    FilterLock lk(this);
    if (m_pViewer == nullptr) {
        return SOURCE_S_OK;
    }
    if (m_pViewer->iStartRecording() < 0) {
        vDebug(5, "m_pstViewer->iStartRecording() = Error");
        return SOURCE_E_FAIL;
    }
    return SOURCE_S_OK;
}

int32_t QuarelStreamSourceCore::iTermRecording()
{
    FilterLock lk(this);
    if (m_pViewer == nullptr) {
        return SOURCE_S_OK;
    }
    if (m_pViewer->iTermRecording() < 0) {
        vDebug(5, " m_pstViewer->iTermRecording() = Error");
        return SOURCE_E_FAIL;
    }
    return SOURCE_S_OK;
}

// Keeps a copy that iStartStreamSource hands to the viewer factory and reads for the dummy audio
// setting, so it must be set before the start to decide on an audio pin.
int32_t QuarelStreamSourceCore::iSetExtraParam(const ViewerExParam *pstViewerExParam)
{
    if (pstViewerExParam == nullptr) {
        vDebug(1, "iSetExtraParam @ pstViewerExParam == NULL");
        return SOURCE_E_INVALIDARG;
    }
    FilterLock lk(this);
    m_stExParam = *pstViewerExParam;
    return SOURCE_S_OK;
}

int32_t QuarelStreamSourceCore::iChangeParam(const ViewerParam *pstViewerParam)
{
    if (pstViewerParam == nullptr) {
        vDebug(1, "iChangeParam @ pstViewerParam == NULL");
        return SOURCE_E_INVALIDARG;
    }
    FilterLock lk(this);
    if (m_pViewer == nullptr) {
        return SOURCE_S_OK;
    }
    // Both viewers keep their parameters in the shared viewer part.
    auto *pCommon = dynamic_cast<ViewerCommon *>(m_pViewer);
    // The cast gives null for a viewer that is not built on ViewerCommon, and that is reported as
    // the same failure as a refused change.
    if (pCommon == nullptr || pCommon->iChangeParam(pstViewerParam) < 0) {
        vDebug(5, " m_pstViewer->iChangeParam() = Error");
        return SOURCE_E_FAIL;
    }
    return SOURCE_S_OK;
}

// Takes no filter lock, so it can run while another thread holds it; the pin pointers are atomic
// for that reason. pvFilter must point to a QuarelStreamSourceCore, as the cast from void cannot
// check it.
int QuarelStreamSourceCore::iPinStopCallBack(void *pvFilter)
{
    if (pvFilter == nullptr) {
        return -1;
    }
    auto *p = static_cast<QuarelStreamSourceCore *>(pvFilter);
    if (SourceVideoPinCore *pVideo = p->m_pVideoPin.load()) {
        pVideo->vStopOutput();
    }
    if (SourceAudioPinCore *pAudio = p->m_pAudioPin.load()) {
        pAudio->vStopOutput();
    }
    return 0;
}

void QuarelStreamSourceCore::vPinStopSeam(void *pvFilter)
{
    iPinStopCallBack(pvFilter);
}

// A failed base result is returned as it is, even when paused. Only a successful one becomes
// SOURCE_VFW_S_CANT_CUE, the DirectShow answer of a source that delivers no data while paused.
int32_t QuarelStreamSourceCore::iGetStateResult(int32_t hrBase, bool bPaused)
{
    return hrBase >= 0 && bPaused ? SOURCE_VFW_S_CANT_CUE : hrBase;
}
