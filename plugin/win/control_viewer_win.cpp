// The control's viewer-mode seam (see control_viewer_win.h). Until the viewer-mode controller
// is bound here, a start finds the stream source by its class and fails: without the source
// there is nothing to play, and with it the graph is not built by this file.
#include "control_viewer_win.h"

#include <ole2.h>

namespace {

// The stream source filter's class.
const CLSID kClsidStreamSource = {0x648EFA70, 0xD2D7, 0x4866, {0x8C, 0x7E, 0x37, 0x80, 0xA5, 0xB1, 0xCE, 0x29}};

}  // namespace

HRESULT iCreatePluginViewer(const RECT *, HWND hWnd, const ControlParams *pstCtl, ControlDebugSink, void *,
                            ControlViewer **ppstViewer)
{
    if (ppstViewer == nullptr || pstCtl == nullptr || hWnd == nullptr) {
        return E_POINTER;
    }
    *ppstViewer = nullptr;
    IUnknown *pSource = nullptr;
    const HRESULT hr = CoCreateInstance(kClsidStreamSource, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                        reinterpret_cast<void **>(&pSource));
    if (FAILED(hr)) {
        return hr;
    }
    pSource->Release();
    return E_NOTIMPL;
}

void vDestroyPluginViewer(ControlViewer *)
{
}
