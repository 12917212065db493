// The browser control's param intake: the mode choice, the one-time read of the page's params
// into ViewerParam/ViewerExParam or ServerParam, the level-5 dumps, and the process-wide count
// of controls that owns the dispatch lock.
//
// A param source is a ParamLookup (server_param.h): the Windows shell reads the container's
// property bag (BSTRs, stored in the system code page), the tests read a table.
//
// Threads: a control's exchange runs on the page's window thread; ControlParams::mtxExchange
// makes its read run once even if a container calls it from elsewhere. The control count is
// guarded by its own process-wide mutex, which also orders the dispatch lock's creation and
// deletion.
#pragma once

#include <mutex>

#include "server_param.h"
#include "viewer_param.h"

#define CONTROL_MODE_VIEWER 1
#define CONTROL_MODE_SERVER 2
#define CONTROL_DUMP_MAX 2048   // bytes of a dump, terminator included

// Kinds of debug text: errors are shown above level 0, traces above level 4.
#define CONTROL_DEBUG_ERROR 1
#define CONTROL_DEBUG_TRACE 5

// Shows one debug text (a message box on Windows).
typedef void (*ControlDebugSink)(const char *pcText, void *pvUser);

// One control's params. bRead and the records are written once under mtxExchange, then only
// read on the window thread.
struct ControlParams {
    std::mutex mtxExchange;
    bool bRead = false;
    int iMode = CONTROL_MODE_VIEWER;
    ViewerParam stViewer{};
    ViewerExParam stViewerEx{};
    ServerParam stServer{};
    int iMessageBoxLevel = 0;
};

// iMode by the integer rule: CONTROL_MODE_SERVER for 2, CONTROL_MODE_VIEWER for anything else
// (1, another number, too long, not a number, empty or absent).
int iControlModeRead(ParamLookup pfLookup, void *pvUser);

// Zeroes both records and reads every viewer param by its rule; iMessageBoxLevel becomes 0 with
// state 1 when it was not given.
void vViewerParamRead(ViewerParam *pstParam, ViewerExParam *pstEx, ParamLookup pfLookup, void *pvUser);

// The dumps shown at level 5: "name=value" lines joined by "\n", every value whatever its state.
// The text is cut to fit iSize bytes (at most CONTROL_DUMP_MAX are used). Its length.
int iViewerParamDump(const ViewerParam *pstParam, const ViewerExParam *pstEx, char *pcOut, int iSize);
int iServerParamDump(const ServerParam *pstParam, char *pcOut, int iSize);

// The control's property exchange: reads the mode and its params once, and shows the mode's
// dump through pfSink when the level is above 4. 1 when this call read them, 0 when they were
// read before (nothing changes then).
int iControlParamExchange(ControlParams *pstCtl, ParamLookup pfLookup, void *pvUser, ControlDebugSink pfSink,
                          void *pvSink);

// Shows pcText through pfSink when the control's level lets texts of iKind through.
void vControlDebug(const ControlParams *pstCtl, int iKind, const char *pcText, ControlDebugSink pfSink, void *pvSink);

// The process-wide count of controls: the first control creates the dispatch lock
// (os_cre_disp), the last deletes it (os_del_disp). Both return the count after the change.
int iControlCountUp(void);
int iControlCountDown(void);
int iControlCount(void);
