// ZuSource's two control interfaces, as the browser control binds them:
// IQuarelStreamSourceControl and IQuarelStreamSourceExtraControl with their IIDs (IUnknown first,
// then the methods in slot order). The records they take are viewer_param.h's; the filter
// copies what it needs during each call. The filter's class identity is zusource_clsid_win.h's.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "viewer_param.h"

inline constexpr IID IID_IQuarelStreamSourceControl = {
    0x4976D60F, 0x19AC, 0x4200, {0xBC, 0x95, 0xCB, 0x69, 0xE4, 0x4E, 0x47, 0xFF}};
inline constexpr IID IID_IQuarelStreamSourceExtraControl = {
    0xE0EA8D5D, 0x419C, 0x45D6, {0xAD, 0x3F, 0x3B, 0x1C, 0x2B, 0x32, 0x00, 0x18}};

struct IQuarelStreamSourceControl : public IUnknown {
    // E_INVALIDARG for a NULL record, E_OUTOFMEMORY when no viewer or pin could be made,
    // E_FAIL when the media configuration failed (the viewer then stays until the stop) or a
    // viewer is already there; else S_OK.
    virtual HRESULT STDMETHODCALLTYPE iStartStreamSource(ViewerParam *pstViewerParam, ViewerCallback *callback) = 0;
    // Stops and deletes the viewer; S_OK.
    virtual HRESULT STDMETHODCALLTYPE iStopStreamSource() = 0;
    // S_OK without a viewer; E_FAIL when the live viewer's recorder refused (a recording
    // already running, or its files could not be written). The recording player accepts both.
    virtual HRESULT STDMETHODCALLTYPE iStartRecording() = 0;
    virtual HRESULT STDMETHODCALLTYPE iTermRecording() = 0;
};

struct IQuarelStreamSourceExtraControl : public IUnknown {
    // E_INVALIDARG for NULL; else S_OK. Read by the next iStartStreamSource.
    virtual HRESULT STDMETHODCALLTYPE iSetExtraParam(ViewerExParam *pstViewerExParam) = 0;
    // E_INVALIDARG for NULL, E_FAIL when the viewer refused; S_OK without a viewer.
    virtual HRESULT STDMETHODCALLTYPE iChangeParam(ViewerParam *pstViewerParam) = 0;
};
