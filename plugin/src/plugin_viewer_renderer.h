// The video renderer wrapper of the browser control's viewer mode: BaseVideoRenderer, the
// abstract wrapper the control talks to, and EVR, the wrapper of the Enhanced Video Renderer
// filter over its display-control and mixer-bitmap services; also the snapshot file name and
// the BMP file that SnapShot writes.
//
// Threads: the control's window thread, except SetAlphaBitmap, which runs on the stream
// source's video pin thread. The wrapper is made before the source's pins run and deleted after
// the source has been stopped, so the pin thread never sees it change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugin_viewer_graph.h"
#include "plugin_viewer_host.h"

// Snapshot results.
#define VIEWER_SNAPSHOT_OK 0
#define VIEWER_SNAPSHOT_NO_DISPLAY (-1)   // no display control
#define VIEWER_SNAPSHOT_NO_IMAGE (-2)     // GetCurrentImage failed
#define VIEWER_SNAPSHOT_NO_FILE (-3)      // the file exists or cannot be made
#define VIEWER_SNAPSHOT_WRITE (-4)        // a write failed or was short

#define VIEWER_SNAPSHOT_NAME_SIZE 256
#define VIEWER_BMP_FILE_HEADER_SIZE 14
#define VIEWER_BMP_INFO_HEADER_SIZE 40

class BaseVideoRenderer {
public:
    virtual ~BaseVideoRenderer() = default;
    virtual bool IsReady() = 0;
    virtual int32_t Create(ViewerGraph *pstGraph, void *pvWindow) = 0;
    virtual int32_t FinalizeGraphx(ViewerGraph *pstGraph) = 0;
    // pstRect null: the window's client rectangle.
    virtual int32_t SetVideoPosition(void *pvWindow, const ViewerRect *pstRect) = 0;
    virtual int32_t Repaint() = 0;
    virtual int SnapShot(const char *pcFileName) = 0;
    // Hands the overlay layer (an MFVideoAlphaBitmap record) to the mixer; a failure when the
    // wrapper holds no mixer bitmap.
    virtual int32_t SetAlphaBitmap(const void *pvAlphaBitmap) = 0;
};

class EVR final : public BaseVideoRenderer {
public:
    EVR(ViewerGraphFactory &stFactory, ViewerHost &stHost) : m_stFactory(stFactory), m_stHost(stHost) {}
    ~EVR() override = default;   // releases the filter, display control and mixer bitmap
    bool IsReady() override { return m_pstDisplay != nullptr; }
    // Adds the EVR filter to the graph as "EVR" and takes its display control (video window,
    // aspect mode 1) and its mixer bitmap. The filter is held only when every step succeeded.
    // The first failing HRESULT.
    int32_t Create(ViewerGraph *pstGraph, void *pvWindow) override;
    // Takes the EVR filter out of the graph when nothing was connected to it, and then releases
    // all it holds (not ready from then on). 0 without a filter, else the removal's result.
    int32_t FinalizeGraphx(ViewerGraph *pstGraph) override;
    int32_t SetVideoPosition(void *pvWindow, const ViewerRect *pstRect) override;
    int32_t Repaint() override;
    // The current picture as a new BMP file: VIEWER_SNAPSHOT_*. The image is freed on every path.
    int SnapShot(const char *pcFileName) override;
    int32_t SetAlphaBitmap(const void *pvAlphaBitmap) override;

private:
    ViewerGraphFactory &m_stFactory;
    ViewerHost &m_stHost;
    std::unique_ptr<ViewerFilter> m_pstFilter;
    std::unique_ptr<ViewerDisplayControl> m_pstDisplay;
    std::unique_ptr<ViewerMixerBitmap> m_pstMixer;
};

// The snapshot file name into pcOut (VIEWER_SNAPSHOT_NAME_SIZE bytes): the folder (empty: ".\",
// no trailing backslash: one added) then "YYYYMMDD_hhmmss_mmm.bmp". -1 when it does not fit.
int iMakeSnapShotName(char *pcOut, size_t uiSize, const char *pcPath, const ViewerLocalTime &stTime);
// The 14-byte BITMAPFILEHEADER of a file whose image has uiImageSize bytes behind the 40-byte
// information header.
void vMakeBmpFileHeader(uint8_t aucOut[VIEWER_BMP_FILE_HEADER_SIZE], uint32_t uiImageSize);
