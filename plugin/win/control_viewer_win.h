// The control's viewer mode as the control's window calls it: start it from WM_CREATE with the
// control's records, stop it at the control's end. The playback graph itself (stream source,
// renderer, buttons) is the viewer-mode controller's; this seam binds it to the control.
//
// Window thread only.
#pragma once

#include <windows.h>

#include "control_param.h"

struct ControlViewer;   // the viewer controller's state, opaque to the control

// Starts viewer mode in hWnd (client rectangle *pstRect) with the control's ViewerParam and
// ViewerExParam. S_OK and *ppstViewer set; otherwise the failing HRESULT and *ppstViewer null
// (for example REGDB_E_CLASSNOTREG when no stream source filter is registered).
HRESULT iCreatePluginViewer(const RECT *pstRect, HWND hWnd, const ControlParams *pstCtl, ControlDebugSink pfSink,
                            void *pvSink, ControlViewer **ppstViewer);
// Stops what iCreatePluginViewer started. Null is ignored.
void vDestroyPluginViewer(ControlViewer *pstViewer);
