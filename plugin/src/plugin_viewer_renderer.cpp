// The EVR wrapper, the snapshot file name and the BMP file it writes.
#include "plugin_viewer_renderer.h"

#include <cstdio>
#include <cstring>

// Puts the Enhanced Video Renderer into a graph, shows its video in a window and saves the current
// picture as a BMP file. Create has to come first, because the other methods work through the
// display control and mixer bitmap it stores. Without a display control, SetVideoPosition and
// Repaint do nothing and report success, while SnapShot returns an error. A snapshot goes from
// GetCurrentImage to a new file from the host, where iWriteBmp puts the header from
// vMakeBmpFileHeader ahead of the picture.
int32_t EVR::Create(ViewerGraph *pstGraph, void *pvWindow)
{
    std::unique_ptr<ViewerFilter> pstFilter;
    int32_t hr = AddFilterByCLSID(&m_stFactory, CLSID_EnhancedVideoRenderer, &pstFilter, pstGraph,
                                  VIEWER_EVR_FILTER_NAME);
    if (VIEWER_FAILED(hr))
        return hr;
    std::unique_ptr<ViewerDisplayControl> pstDisplay;
    hr = pstFilter->GetDisplayControl(&pstDisplay);
    // A success code with no object behind it is turned into a failure here, so the calls below
    // can use pstDisplay without testing it again.
    if (VIEWER_SUCCEEDED(hr) && !pstDisplay)
        hr = VIEWER_E_POINTER;
    if (VIEWER_SUCCEEDED(hr))
        hr = pstDisplay->SetVideoWindow(pvWindow);
    if (VIEWER_SUCCEEDED(hr))
        hr = pstDisplay->SetAspectRatioMode(1);   // MFVideoARMode_PreservePicture
    if (VIEWER_FAILED(hr))
        return hr;
    // The display control is stored before the mixer bitmap is requested, so when that request
    // fails IsReady still answers true although no filter is held.
    m_pstDisplay = std::move(pstDisplay);
    // Wine's EVR filter hands out no mixer bitmap: this is where a start fails there.
    std::unique_ptr<ViewerMixerBitmap> pstMixer;
    hr = pstFilter->GetMixerBitmap(&pstMixer);
    if (VIEWER_SUCCEEDED(hr) && !pstMixer)
        hr = VIEWER_E_POINTER;
    if (VIEWER_FAILED(hr))
        return hr;
    m_pstMixer = std::move(pstMixer);
    m_pstFilter = std::move(pstFilter);
    return hr;
}

int32_t EVR::FinalizeGraphx(ViewerGraph *pstGraph)
{
    if (!m_pstFilter)
        return VIEWER_S_OK;
    bool bRemoved = false;
    int32_t hr = iRemoveUnconnectedRenderer(m_pstFilter.get(), pstGraph, &bRemoved);
    // The removal flag decides, not hr: the services go first and the filter last, and if the
    // filter stays in the graph all three are kept.
    if (bRemoved) {
        m_pstMixer.reset();
        m_pstDisplay.reset();
        m_pstFilter.reset();
    }
    return hr;
}

int32_t EVR::SetVideoPosition(void *pvWindow, const ViewerRect *pstRect)
{
    if (!m_pstDisplay)
        return VIEWER_S_OK;
    if (pstRect != nullptr)
        return m_pstDisplay->SetVideoPosition(pstRect);
    // The result of GetClientRect is not checked. ViewerHostWin leaves the rectangle untouched on
    // failure, so the display control then receives this all-zero one.
    ViewerRect stClient = {0, 0, 0, 0};
    m_stHost.GetClientRect(pvWindow, &stClient);
    return m_pstDisplay->SetVideoPosition(&stClient);
}

int32_t EVR::Repaint()
{
    return m_pstDisplay ? m_pstDisplay->RepaintVideo() : VIEWER_S_OK;
}

int32_t EVR::SetAlphaBitmap(const void *pvAlphaBitmap)
{
    return m_pstMixer ? m_pstMixer->SetAlphaBitmap(pvAlphaBitmap) : VIEWER_E_POINTER;
}

// Writes the three parts of the BMP file. VIEWER_SNAPSHOT_OK or VIEWER_SNAPSHOT_WRITE.
static int iWriteBmp(ViewerNewFile *pstFile, const uint8_t aucInfo[VIEWER_BMP_INFO_HEADER_SIZE],
                     const uint8_t *pucImage, uint32_t uiImageSize)
{
    uint8_t aucHeader[VIEWER_BMP_FILE_HEADER_SIZE];
    vMakeBmpFileHeader(aucHeader, uiImageSize);
    const struct {
        const void *pv;
        uint32_t ui;
    } astParts[] = {{aucHeader, sizeof(aucHeader)}, {aucInfo, VIEWER_BMP_INFO_HEADER_SIZE}, {pucImage, uiImageSize}};
    for (const auto &stPart : astParts) {
        uint32_t uiWritten = 0;
        // A write that succeeds but stores fewer bytes than asked counts as a failure too, and the
        // remaining parts are not attempted.
        if (!pstFile->Write(stPart.pv, stPart.ui, &uiWritten) || uiWritten != stPart.ui)
            return VIEWER_SNAPSHOT_WRITE;
    }
    return VIEWER_SNAPSHOT_OK;
}

int EVR::SnapShot(const char *pcFileName)
{
    if (!m_pstDisplay)
        return VIEWER_SNAPSHOT_NO_DISPLAY;
    uint8_t aucInfo[VIEWER_BMP_INFO_HEADER_SIZE] = {};
    uint8_t *pucImage = nullptr;
    uint32_t uiImageSize = 0;
    int iResult = VIEWER_SNAPSHOT_OK;
    // A null image is accepted only with size 0; otherwise iWriteBmp would read through a null
    // pointer.
    if (VIEWER_FAILED(m_pstDisplay->GetCurrentImage(aucInfo, &pucImage, &uiImageSize)) ||
        (pucImage == nullptr && uiImageSize != 0)) {
        iResult = VIEWER_SNAPSHOT_NO_IMAGE;
    } else {
        // CREATE_NEW: a second snapshot in the same millisecond fails rather than overwrite.
        std::unique_ptr<ViewerNewFile> pstFile = m_stHost.CreateNewFile(pcFileName);
        if (!pstFile)
            iResult = VIEWER_SNAPSHOT_NO_FILE;
        else
            iResult = iWriteBmp(pstFile.get(), aucInfo, pucImage, uiImageSize);
    }
    // Reached from the failure branches as well, so pucImage may still be null here; the Windows
    // FreeImage accepts that.
    m_pstDisplay->FreeImage(pucImage);
    return iResult;
}

int iMakeSnapShotName(char *pcOut, size_t uiSize, const char *pcPath, const ViewerLocalTime &stTime)
{
    if (pcOut == nullptr || uiSize == 0)
        return -1;
    pcOut[0] = '\0';
    if (pcPath == nullptr)
        pcPath = "";
    // The param stores at most 231 characters: one backslash and the 23-character name fit.
    size_t uiLen = strnlen(pcPath, VIEWER_SNAPSHOT_NAME_SIZE);
    // Holds the longest path let through, 255 characters, plus a backslash and the terminator: 257
    // of 258 bytes.
    char acFolder[VIEWER_SNAPSHOT_NAME_SIZE + 2];
    if (uiLen == 0)
        std::snprintf(acFolder, sizeof(acFolder), ".\\");
    else if (uiLen >= VIEWER_SNAPSHOT_NAME_SIZE)
        return -1;
    else if (pcPath[uiLen - 1] == '\\')
        std::snprintf(acFolder, sizeof(acFolder), "%s", pcPath);
    else
        std::snprintf(acFolder, sizeof(acFolder), "%s\\", pcPath);
    int iLen = std::snprintf(pcOut, uiSize, "%s%04u%02u%02u_%02u%02u%02u_%03u.bmp", acFolder,
                             (unsigned)stTime.usYear, (unsigned)stTime.usMonth, (unsigned)stTime.usDay,
                             (unsigned)stTime.usHour, (unsigned)stTime.usMinute, (unsigned)stTime.usSecond,
                             (unsigned)stTime.usMilliseconds);
    // snprintf returns the length it needed, so cut-off names are caught here. A 240-character
    // folder without a backslash needs 240 + 1 + 23 = 264, which is too long for 256 bytes, and
    // the caller gets an empty string and -1.
    if (iLen < 0 || (size_t)iLen >= uiSize) {
        pcOut[0] = '\0';
        return -1;
    }
    return 0;
}

static void vPut16(uint8_t *puc, uint32_t ui)
{
    // Low byte first, as BMP requires: 0x4D42 is stored as 0x42, 0x4D, which reads "BM".
    puc[0] = (uint8_t)ui;
    puc[1] = (uint8_t)(ui >> 8);
}

static void vPut32(uint8_t *puc, uint32_t ui)
{
    vPut16(puc, ui);
    vPut16(puc + 2, ui >> 16);
}

void vMakeBmpFileHeader(uint8_t aucOut[VIEWER_BMP_FILE_HEADER_SIZE], uint32_t uiImageSize)
{
    // 14 + 40 = 54, so the pixels must follow the information header directly, with no colour
    // table between. An image of 1000 bytes gives a bfSize of 1054.
    const uint32_t uiOffBits = VIEWER_BMP_FILE_HEADER_SIZE + VIEWER_BMP_INFO_HEADER_SIZE;
    vPut16(aucOut, 0x4D42);                       // bfType "BM"
    vPut32(aucOut + 2, uiOffBits + uiImageSize);  // bfSize
    vPut16(aucOut + 6, 0);                        // bfReserved1
    vPut16(aucOut + 8, 0);                        // bfReserved2
    vPut32(aucOut + 10, uiOffBits);               // bfOffBits
}
