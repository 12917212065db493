// The browser control's view of a DirectShow playback graph, as small interfaces that the
// Windows shell implements over COM (FilterGraph, the filters it adds, their pins, the stream
// source's two control interfaces, the EVR's display-control and mixer-bitmap services) and the
// Linux tests implement with fakes. No Windows headers: results are HRESULT values held in an
// int32_t, class ids are a GUID-shaped record.
//
// Ownership: every object handed out through a std::unique_ptr holds one reference of the COM
// object behind it; destroying it is the Release. The support operations at the end (filter
// creation by class id, pin search, removal of an unconnected renderer) are the control's own
// steps over these interfaces.
//
// Threads: everything runs on the control's window thread, except ViewerMixerBitmap, which the
// stream source's video pin thread reaches through the control's callback.
#pragma once

#include <cstdint>
#include <memory>

#include "viewer_param.h"

// HRESULT values the control returns or tests for.
#define VIEWER_S_OK ((int32_t)0)
#define VIEWER_S_FALSE ((int32_t)1)
#define VIEWER_E_NOINTERFACE ((int32_t)0x80004002)
#define VIEWER_E_POINTER ((int32_t)0x80004003)
#define VIEWER_E_FAIL ((int32_t)0x80004005)
#define VIEWER_E_OUTOFMEMORY ((int32_t)0x8007000E)
#define VIEWER_E_INVALIDARG ((int32_t)0x80070057)
#define VIEWER_VFW_E_NOT_CONNECTED ((int32_t)0x80040209)   // a pin without a peer
#define VIEWER_VFW_E_NOT_FOUND ((int32_t)0x80040216)       // no pin matched
#define VIEWER_VFW_E_CANNOT_RENDER ((int32_t)0x80040218)   // the source gave no renderable pin
#define VIEWER_SUCCEEDED(hr) ((int32_t)(hr) >= 0)
#define VIEWER_FAILED(hr) ((int32_t)(hr) < 0)

// Pin directions (PIN_DIRECTION).
#define VIEWER_PINDIR_INPUT 0
#define VIEWER_PINDIR_OUTPUT 1

// Same layout as the Windows GUID, so the shell converts by copying.
struct ViewerGuid {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};

// The filters the control creates.
extern const ViewerGuid CLSID_QuarelStreamSource;   // {648EFA70-D2D7-4866-8C7E-3780A5B1CE29}
extern const ViewerGuid CLSID_EnhancedVideoRenderer; // {FA10746C-9B63-4B6C-BC49-FC300EA5F256}
extern const ViewerGuid CLSID_DirectSoundRenderer;  // {79376820-07D0-11CF-A24D-0020AFD79767}
bool bViewerGuidEqual(const ViewerGuid &stA, const ViewerGuid &stB);

#define VIEWER_SOURCE_FILTER_NAME "Quarel Streaming Source"
#define VIEWER_EVR_FILTER_NAME "EVR"
#define VIEWER_AUDIO_RENDERER_NAME "Audio Renderer"

// A rectangle in window pixels (RECT).
struct ViewerRect {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
};

// One pin of a filter (IPin).
class ViewerPin {
public:
    virtual ~ViewerPin() = default;
    // S_OK when connected (the peer is not kept), VFW_E_NOT_CONNECTED when not, or a failure.
    virtual int32_t ConnectedTo() = 0;
    // The pin's direction into *piDir (VIEWER_PINDIR_*).
    virtual int32_t QueryDirection(int *piDir) = 0;
};

// A filter's pin enumerator (IEnumPins).
class ViewerPinEnum {
public:
    virtual ~ViewerPinEnum() = default;
    // The next pin: S_OK with *ppPin set, S_FALSE (pin left null) at the end, or a failure.
    virtual int32_t Next(std::unique_ptr<ViewerPin> *ppPin) = 0;
};

// The stream source's IQuarelStreamSourceControl.
class ViewerSourceControl {
public:
    virtual ~ViewerSourceControl() = default;
    virtual int32_t iStartStreamSource(ViewerParam *pstViewerParam, ViewerCallback *pstCallback) = 0;
    virtual int32_t iStopStreamSource() = 0;
    virtual int32_t iStartRecording() = 0;
    virtual int32_t iTermRecording() = 0;
};

// The stream source's IQuarelStreamSourceExtraControl.
class ViewerSourceExtraControl {
public:
    virtual ~ViewerSourceExtraControl() = default;
    virtual int32_t iSetExtraParam(ViewerExParam *pstViewerExParam) = 0;
    virtual int32_t iChangeParam(ViewerParam *pstViewerParam) = 0;
};

// The EVR's IMFVideoDisplayControl, plus the freeing of the image it hands out.
class ViewerDisplayControl {
public:
    virtual ~ViewerDisplayControl() = default;
    virtual int32_t SetVideoWindow(void *pvWindow) = 0;
    virtual int32_t SetAspectRatioMode(uint32_t uiMode) = 0;   // 1: preserve the picture
    // The whole source picture into pstDest of the video window.
    virtual int32_t SetVideoPosition(const ViewerRect *pstDest) = 0;
    virtual int32_t RepaintVideo() = 0;
    // The current picture: its 40-byte BITMAPINFOHEADER into aucInfo, the image bytes into
    // *ppucImage (*puiSize bytes), to be given back to FreeImage.
    virtual int32_t GetCurrentImage(uint8_t aucInfo[40], uint8_t **ppucImage, uint32_t *puiSize) = 0;
    // CoTaskMemFree; accepts null.
    virtual void FreeImage(uint8_t *pucImage) = 0;
};

// The EVR's IMFVideoMixerBitmap. SetAlphaBitmap takes an MFVideoAlphaBitmap record.
class ViewerMixerBitmap {
public:
    virtual ~ViewerMixerBitmap() = default;
    virtual int32_t SetAlphaBitmap(const void *pvAlphaBitmap) = 0;
};

// A filter in the graph (IBaseFilter) with the interfaces the control asks of it. A filter
// without one answers E_NOINTERFACE.
class ViewerFilter {
public:
    virtual ~ViewerFilter() = default;
    virtual int32_t EnumPins(std::unique_ptr<ViewerPinEnum> *ppEnum) = 0;
    virtual int32_t QuerySourceControl(std::unique_ptr<ViewerSourceControl> *ppOut)
    {
        (void)ppOut;
        return VIEWER_E_NOINTERFACE;
    }
    virtual int32_t QuerySourceExtraControl(std::unique_ptr<ViewerSourceExtraControl> *ppOut)
    {
        (void)ppOut;
        return VIEWER_E_NOINTERFACE;
    }
    // IMFGetService, then MR_VIDEO_RENDER_SERVICE / IMFVideoDisplayControl.
    virtual int32_t GetDisplayControl(std::unique_ptr<ViewerDisplayControl> *ppOut)
    {
        (void)ppOut;
        return VIEWER_E_NOINTERFACE;
    }
    // IMFGetService, then MR_VIDEO_MIXER_SERVICE / IMFVideoMixerBitmap.
    virtual int32_t GetMixerBitmap(std::unique_ptr<ViewerMixerBitmap> *ppOut)
    {
        (void)ppOut;
        return VIEWER_E_NOINTERFACE;
    }
};

// The graph's IFilterGraph2.
class ViewerGraph2 {
public:
    virtual ~ViewerGraph2() = default;
    // RenderEx with AM_RENDEREX_RENDERTOEXISTINGRENDERERS and no context.
    virtual int32_t RenderEx(ViewerPin *pstPin) = 0;
    virtual int32_t FindFilterByName(const char *pcName, std::unique_ptr<ViewerFilter> *ppOut) = 0;
};

// One filter graph: its IGraphBuilder, IMediaControl and IMediaEventEx. Destroying it releases
// the three (the caller detaches the notification first).
class ViewerGraph {
public:
    virtual ~ViewerGraph() = default;
    virtual int32_t AddFilter(ViewerFilter *pstFilter, const char *pcName) = 0;
    virtual int32_t RemoveFilter(ViewerFilter *pstFilter) = 0;
    virtual int32_t QueryGraph2(std::unique_ptr<ViewerGraph2> *ppOut) = 0;
    virtual int32_t Run() = 0;
    // SetNotifyWindow(0, 0, 0) on the event interface.
    virtual void DetachNotify() = 0;
};

// Creates filters and graphs (COM, in process).
class ViewerGraphFactory {
public:
    virtual ~ViewerGraphFactory() = default;
    // The filter graph with its media control and event interfaces, its events posted to
    // pvNotifyWindow as uiMessage (parameter 0). The first failing HRESULT.
    virtual int32_t CreateGraph(void *pvNotifyWindow, uint32_t uiMessage, std::unique_ptr<ViewerGraph> *ppOut) = 0;
    // CoCreateInstance of the class as an IBaseFilter.
    virtual int32_t CreateFilter(const ViewerGuid &stClsid, std::unique_ptr<ViewerFilter> *ppOut) = 0;
};

// --- support operations ---------------------------------------------------------------------
// Creates the filter and adds it to the graph under pcName; *ppOut holds it on success.
// E_POINTER for a null graph or out pointer; otherwise the first failing HRESULT.
int32_t AddFilterByCLSID(ViewerGraphFactory *pstFactory, const ViewerGuid &stClsid,
                         std::unique_ptr<ViewerFilter> *ppOut, ViewerGraph *pstGraph, const char *pcName);
// The first pin whose connection (connected or not) and direction match: S_OK with *ppPin,
// VFW_E_NOT_FOUND when none, or the failure of the enumeration or of a pin's query.
int32_t iFindPin(ViewerFilter *pstFilter, bool bConnected, int iDirection, std::unique_ptr<ViewerPin> *ppPin);
// Removes the filter from the graph when none of its input pins is connected (a renderer that
// the graph did not use). *pbRemoved = true when the removal succeeded. S_OK when the filter
// stays; the removal's result; or the failure of the pin search.
int32_t iRemoveUnconnectedRenderer(ViewerFilter *pstFilter, ViewerGraph *pstGraph, bool *pbRemoved);
