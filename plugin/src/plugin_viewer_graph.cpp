// The control's support operations over the graph interfaces: filter creation by class id, the
// pin search and the removal of a renderer that nothing was connected to.
#include "plugin_viewer_graph.h"

#include <cstring>

// Adds filters to a playback graph by class id and takes out renderers that ended up without a
// connected input. AddFilterByCLSID puts a renderer in, the caller renders the source's pins, and
// iRemoveUnconnectedRenderer then asks iFindPin for a connected input. The order matters: before
// rendering, a renderer has no connection yet and would be removed.
const ViewerGuid CLSID_QuarelStreamSource = {0x648EFA70, 0xD2D7, 0x4866, {0x8C, 0x7E, 0x37, 0x80, 0xA5, 0xB1, 0xCE, 0x29}};
const ViewerGuid CLSID_EnhancedVideoRenderer = {0xFA10746C, 0x9B63, 0x4B6C, {0xBC, 0x49, 0xFC, 0x30, 0x0E, 0xA5, 0xF2, 0x56}};
const ViewerGuid CLSID_DirectSoundRenderer = {0x79376820, 0x07D0, 0x11CF, {0xA2, 0x4D, 0x00, 0x20, 0xAF, 0xD7, 0x97, 0x67}};

bool bViewerGuidEqual(const ViewerGuid &stA, const ViewerGuid &stB)
{
    return stA.Data1 == stB.Data1 && stA.Data2 == stB.Data2 && stA.Data3 == stB.Data3 &&
           std::memcmp(stA.Data4, stB.Data4, sizeof(stA.Data4)) == 0;
}

int32_t AddFilterByCLSID(ViewerGraphFactory *pstFactory, const ViewerGuid &stClsid,
                         std::unique_ptr<ViewerFilter> *ppOut, ViewerGraph *pstGraph, const char *pcName)
{
    if (pstGraph == nullptr || ppOut == nullptr || pstFactory == nullptr)
        return VIEWER_E_POINTER;
    ppOut->reset();
    // The filter stays in this local holder until the graph has accepted it, so if AddFilter fails
    // it is released and *ppOut stays empty.
    std::unique_ptr<ViewerFilter> pstFilter;
    int32_t hr = pstFactory->CreateFilter(stClsid, &pstFilter);
    if (VIEWER_FAILED(hr))
        return hr;
    if (!pstFilter)
        return VIEWER_E_POINTER;
    hr = pstGraph->AddFilter(pstFilter.get(), pcName);
    if (VIEWER_FAILED(hr))
        return hr;
    *ppOut = std::move(pstFilter);
    return hr;
}

int32_t iFindPin(ViewerFilter *pstFilter, bool bConnected, int iDirection, std::unique_ptr<ViewerPin> *ppPin)
{
    if (pstFilter == nullptr || ppPin == nullptr)
        return VIEWER_E_POINTER;
    ppPin->reset();
    std::unique_ptr<ViewerPinEnum> pstEnum;
    int32_t hr = pstFilter->EnumPins(&pstEnum);
    if (VIEWER_FAILED(hr))
        return hr;
    if (!pstEnum)
        return VIEWER_E_POINTER;
    // A filter has a handful of pins; the bound only guards against an enumerator that never ends.
    for (int i = 0; i < 1024; i++) {
        std::unique_ptr<ViewerPin> pstPin;
        hr = pstEnum->Next(&pstPin);
        if (VIEWER_FAILED(hr))
            return hr;
        // VIEWER_S_FALSE, the end of the list, is 1 and counts as success, so the failure test
        // above lets it through and it is caught here.
        if (hr != VIEWER_S_OK || !pstPin)
            break;
        // "Not connected" arrives as a failure code but is a valid answer. Other failures leave
        // the connection unknown and end the search.
        hr = pstPin->ConnectedTo();
        bool bIsConnected;
        if (VIEWER_SUCCEEDED(hr))
            bIsConnected = true;
        else if (hr == VIEWER_VFW_E_NOT_CONNECTED)
            bIsConnected = false;
        else
            return hr;
        // -1 is neither input (0) nor output (1), so a direction that was not filled in matches
        // neither.
        int iDir = -1;
        hr = pstPin->QueryDirection(&iDir);
        if (VIEWER_FAILED(hr))
            return hr;
        if (bIsConnected == bConnected && iDir == iDirection) {
            *ppPin = std::move(pstPin);
            return VIEWER_S_OK;
        }
    }
    return VIEWER_VFW_E_NOT_FOUND;
}

int32_t iRemoveUnconnectedRenderer(ViewerFilter *pstFilter, ViewerGraph *pstGraph, bool *pbRemoved)
{
    if (pbRemoved != nullptr)
        *pbRemoved = false;
    if (pstFilter == nullptr || pstGraph == nullptr || pbRemoved == nullptr)
        return VIEWER_E_POINTER;
    std::unique_ptr<ViewerPin> pstPin;
    int32_t hr = iFindPin(pstFilter, true, VIEWER_PINDIR_INPUT, &pstPin);
    // Only VIEWER_VFW_E_NOT_FOUND proves that no input is connected; after a failed search the
    // renderer is left in place.
    if (hr != VIEWER_VFW_E_NOT_FOUND)
        return hr;   // S_OK: an input is connected, the renderer stays
    hr = pstGraph->RemoveFilter(pstFilter);
    if (VIEWER_SUCCEEDED(hr))
        *pbRemoved = true;
    return hr;
}
