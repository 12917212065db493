// The browser control's param intake, dumps and control count (see control_param.h).
#include "control_param.h"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "wrapper_sys.h"

namespace {

// One param of ViewerParam or ViewerExParam: its name, which record, where its value and state
// lie, and its text limit (0 for an integer).
struct ViewerField {
    const char *pcName;
    bool bEx;
    size_t ulValue;
    size_t ulState;
    int iLimit;
};

// Builds one row from a bare name by token pasting. VP_TEXT(Url, n) gives the lookup name "caUrl",
// the offsets of caUrl and iUrlState, and the limit n, so a record must keep the ca/i prefixes and
// the State suffix or the row won't compile.
#define VP_TEXT(name, limit) {"ca" #name, false, offsetof(ViewerParam, ca##name), offsetof(ViewerParam, i##name##State), limit}
#define VP_INT(name) {"i" #name, false, offsetof(ViewerParam, i##name), offsetof(ViewerParam, i##name##State), 0}
// Same pattern as VP_INT, but the offsets are into ViewerExParam, so bEx has to be true. An offset
// paired with the wrong record would write into an unrelated field.
#define VX_INT(name) {"i" #name, true, offsetof(ViewerExParam, i##name), offsetof(ViewerExParam, i##name##State), 0}

// In the order the control reads them (the two extra params sit among the others).
const ViewerField kViewerFields[] = {
    VP_TEXT(SourceAddress, VIEWER_SOURCE_ADDRESS_LIMIT),
    VP_TEXT(Url, VIEWER_URL_LIMIT),
    VP_INT(Protocol),
    VP_INT(RtpRecvBufSize),
    VP_INT(FrameDeleteTime),
    VP_INT(FixedDelayTime),
    VP_INT(VideoPlayThreshold),
    VP_INT(AudioPlayThreshold),
    VP_INT(IntelliDisplayThreshold),
    VX_INT(IntelliMinUpdateInterval),
    VP_INT(PlayMode),
    VP_INT(VideoDecoderThread),
    VP_INT(Ipv6McastHopLimit),
    VP_INT(RtpMtu),
    VP_INT(IpAddressFamily),
    VP_INT(NicNumber),
    VP_TEXT(ConfFile, VIEWER_CONF_FILE_LIMIT),
    VP_INT(IntelliStringSize),
    VP_INT(OdLineWidth),
    VP_INT(FdLineWidth),
    VP_INT(OdArrowLineWidth),
    VP_TEXT(OdColor, VIEWER_OD_COLOR_LIMIT),
    VP_TEXT(FdColor, VIEWER_FD_COLOR_LIMIT),
    VP_TEXT(TaColor, VIEWER_TA_COLOR_LIMIT),
    VP_INT(SnapShotButton),
    VP_TEXT(SnapShotPath, VIEWER_SNAPSHOT_PATH_LIMIT),
    VP_INT(RecordButton),
    VP_TEXT(RecordPath, VIEWER_RECORD_PATH_LIMIT),
    VP_TEXT(RecordFile, VIEWER_RECORD_FILE_LIMIT),
    VP_INT(VideoPlayInfoStringSize),
    VX_INT(DummyAudioOutput),
    VP_INT(MessageBoxLevel),
};

// A dump line: a name and where its value lies in the record (integers and texts).
struct DumpField {
    const char *pcName;
    int iSource;      // 0 the main record, 1 ViewerExParam
    size_t ulValue;
    bool bText;
};

// Dump rows carry no state offset because a value is printed whether or not it was given.
#define DV_TEXT(name) {"ca" #name, 0, offsetof(ViewerParam, ca##name), true}
#define DV_INT(name) {"i" #name, 0, offsetof(ViewerParam, i##name), false}
#define DX_INT(name) {"i" #name, 1, offsetof(ViewerExParam, i##name), false}

// A list of its own, not derived from kViewerFields. The snapshot, record, VideoPlayInfoStringSize
// and DummyAudioOutput params are read but have no row here, and a param added to the reading
// table appears in the dump only if it is added here too.
const DumpField kViewerDump[] = {
    DV_TEXT(SourceAddress),       DV_TEXT(Url),              DV_INT(Protocol),
    DV_INT(RtpRecvBufSize),       DV_INT(FrameDeleteTime),   DV_INT(FixedDelayTime),
    DV_INT(VideoPlayThreshold),   DV_INT(AudioPlayThreshold), DV_INT(IntelliDisplayThreshold),
    DX_INT(IntelliMinUpdateInterval), DV_INT(PlayMode),      DV_INT(VideoDecoderThread),
    DV_INT(Ipv6McastHopLimit),    DV_INT(RtpMtu),            DV_INT(IpAddressFamily),
    DV_INT(NicNumber),            DV_TEXT(ConfFile),         DV_INT(IntelliStringSize),
    DV_INT(OdLineWidth),          DV_INT(FdLineWidth),       DV_INT(OdArrowLineWidth),
    DV_TEXT(OdColor),             DV_TEXT(FdColor),          DV_TEXT(TaColor),
    DV_INT(MessageBoxLevel),
};

#define DS_TEXT(name) {"ca" #name, 0, offsetof(ServerParam, ca##name), true}
#define DS_INT(name) {"i" #name, 0, offsetof(ServerParam, i##name), false}

const DumpField kServerDump[] = {
    DS_TEXT(SourceAddress4),  DS_TEXT(MulticastAddress4), DS_TEXT(SourceAddress6),   DS_TEXT(MulticastAddress6),
    DS_TEXT(SdpSessionName),  DS_TEXT(SdpUserName),       DS_TEXT(SdpEmailAddress),  DS_TEXT(SdpPhoneNumber),
    DS_INT(UnicastPortMin),   DS_INT(UnicastPortMax),     DS_INT(MulticastPortMin),  DS_INT(MulticastPortMax),
    DS_INT(Ttl),              DS_INT(SessionTimeout),     DS_TEXT(RtspServerPort),   DS_TEXT(HttpServerPort),
    DS_INT(RtspSessionMax),   DS_INT(RtpMtu),             DS_INT(IpAddressFamily),   DS_TEXT(ConfFile),
    DS_INT(MessageBoxLevel),
};

// Appends formatted text at *piLen, cutting it to the buffer; the text stays terminated.
void vAppend(char *pcOut, int iSize, int *piLen, const char *pcFormat, ...) __attribute__((format(printf, 4, 5)));
void vAppend(char *pcOut, int iSize, int *piLen, const char *pcFormat, ...)
{
    // A length of iSize - 1 marks a full buffer, with the last byte holding the terminator. Later
    // appends then do nothing, so iDump can keep looping without checking for space.
    if (*piLen >= iSize - 1) {
        return;
    }
    va_list ap;
    va_start(ap, pcFormat);
    // vsnprintf returns the length the whole text would have had, not what was stored. With iSize
    // 10, *piLen 6 and an 8-character text, 3 characters and the terminator are stored, n is 8,
    // and the length becomes 9 rather than 14.
    const int n = vsnprintf(pcOut + *piLen, static_cast<size_t>(iSize - *piLen), pcFormat, ap);
    va_end(ap);
    // A negative n is a formatting error and leaves the length as it was, so the next append
    // starts at the same place.
    if (n > 0) {
        *piLen = n < iSize - *piLen ? *piLen + n : iSize - 1;
    }
}

// Walks the rows in table order and appends one "name=value" line for each. pvEx is used only by
// rows whose iSource is not 0, so it may be null for a table without such rows.
int iDump(const DumpField *pstFields, size_t ulCount, const void *pvMain, const void *pvEx, char *pcOut, int iSize)
{
    if (pcOut == nullptr || iSize <= 0) {
        return 0;
    }
    if (iSize > CONTROL_DUMP_MAX) {
        iSize = CONTROL_DUMP_MAX;
    }
    // Terminated before the loop, so even an empty table yields a valid empty string.
    pcOut[0] = '\0';
    int iLen = 0;
    for (size_t i = 0; i < ulCount; ++i) {
        const DumpField &st = pstFields[i];
        const auto *pucBase = static_cast<const unsigned char *>(st.iSource == 0 ? pvMain : pvEx);
        // The newline goes between lines only, so the last row ends the text without one.
        const char *pcSep = i + 1 < ulCount ? "\n" : "";
        if (st.bText) {
            // Printed with %s straight from the record, so a text field must contain its
            // terminator.
            vAppend(pcOut, iSize, &iLen, "%s=%s%s", st.pcName, reinterpret_cast<const char *>(pucBase + st.ulValue),
                    pcSep);
        } else {
            // Copied out bytewise because the field is known only by its offset. Each integer row
            // must therefore name a 32-bit field.
            int32_t lValue;
            memcpy(&lValue, pucBase + st.ulValue, sizeof(lValue));
            vAppend(pcOut, iSize, &iLen, "%s=%d%s", st.pcName, static_cast<int>(lValue), pcSep);
        }
    }
    return iLen;
}

std::mutex g_mtxCount;   // guards g_iControls and the dispatch lock's creation and deletion
int g_iControls = 0;

}  // namespace

// The number counts only when lParamIntRule reports it as given, so a value left in lMode by a
// rejected text can't select server mode.
int iControlModeRead(ParamLookup pfLookup, void *pvUser)
{
    int32_t lMode = 0;
    const int32_t lState = lParamIntRule(pfLookup("iMode", pvUser), &lMode);
    return lState == VIEWER_PARAM_GIVEN && lMode == CONTROL_MODE_SERVER ? CONTROL_MODE_SERVER : CONTROL_MODE_VIEWER;
}

void vViewerParamRead(ViewerParam *pstParam, ViewerExParam *pstEx, ParamLookup pfLookup, void *pvUser)
{
    *pstParam = ViewerParam{};
    *pstEx = ViewerExParam{};
    // One lookup for each row, in table order. The row's offsets turn into addresses inside
    // whichever record bEx picks, so a new param needs a table row and no code here.
    for (const ViewerField &st : kViewerFields) {
        auto *pucBase = st.bEx ? reinterpret_cast<unsigned char *>(pstEx) : reinterpret_cast<unsigned char *>(pstParam);
        vParamFieldRead(pfLookup(st.pcName, pvUser), pucBase + st.ulValue, pucBase + st.ulState, st.iLimit);
    }
    // Absent and rejected levels both end up as a given 0. Since the lowest debug kind is 1, such
    // a control shows no debug text at all.
    if (pstParam->iMessageBoxLevelState != VIEWER_PARAM_GIVEN) {
        pstParam->iMessageBoxLevel = 0;
        pstParam->iMessageBoxLevelState = VIEWER_PARAM_GIVEN;
    }
}

int iViewerParamDump(const ViewerParam *pstParam, const ViewerExParam *pstEx, char *pcOut, int iSize)
{
    return iDump(kViewerDump, sizeof(kViewerDump) / sizeof(kViewerDump[0]), pstParam, pstEx, pcOut, iSize);
}

// The extra record is null because each row of kServerDump has source 0. A row with source 1 would
// need a real pointer here.
int iServerParamDump(const ServerParam *pstParam, char *pcOut, int iSize)
{
    return iDump(kServerDump, sizeof(kServerDump) / sizeof(kServerDump[0]), pstParam, nullptr, pcOut, iSize);
}

// A level lets through its own kind and the lower ones: level 1 shows errors only, level 5 shows
// errors and traces. A null sink silences both.
void vControlDebug(const ControlParams *pstCtl, int iKind, const char *pcText, ControlDebugSink pfSink, void *pvSink)
{
    if (pfSink != nullptr && pstCtl->iMessageBoxLevel >= iKind) {
        pfSink(pcText, pvSink);
    }
}

// Order matters: the mode picks which record is filled, and the level comes from that record. The
// mutex is not recursive and stays held while pfLookup and pfSink run, so neither may start
// another exchange on the same control.
int iControlParamExchange(ControlParams *pstCtl, ParamLookup pfLookup, void *pvUser, ControlDebugSink pfSink,
                          void *pvSink)
{
    std::lock_guard<std::mutex> l(pstCtl->mtxExchange);
    if (pstCtl->bRead) {
        return 0;
    }
    pstCtl->iMode = iControlModeRead(pfLookup, pvUser);
    if (pstCtl->iMode == CONTROL_MODE_SERVER) {
        vServerParamRead(&pstCtl->stServer, pfLookup, pvUser);
        // Copied out of the record in use, so vControlDebug can test one field without knowing the
        // mode.
        pstCtl->iMessageBoxLevel = pstCtl->stServer.iMessageBoxLevel;
    } else {
        vViewerParamRead(&pstCtl->stViewer, &pstCtl->stViewerEx, pfLookup, pvUser);
        pstCtl->iMessageBoxLevel = pstCtl->stViewer.iMessageBoxLevel;
    }
    // Tested before the dump is built, so the text is formatted only when it will pass the same
    // test in vControlDebug.
    if (pstCtl->iMessageBoxLevel >= CONTROL_DEBUG_TRACE) {
        char acDump[CONTROL_DUMP_MAX];
        if (pstCtl->iMode == CONTROL_MODE_SERVER) {
            iServerParamDump(&pstCtl->stServer, acDump, sizeof(acDump));
        } else {
            iViewerParamDump(&pstCtl->stViewer, &pstCtl->stViewerEx, acDump, sizeof(acDump));
        }
        vControlDebug(pstCtl, CONTROL_DEBUG_TRACE, acDump, pfSink, pvSink);
    }
    // Set last. If a callback throws before this point, the guard releases the mutex and a later
    // call reads everything again.
    pstCtl->bRead = true;
    return 1;
}

// The dispatch lock is created while g_mtxCount is held, so a second control starting at the same
// time can't return from here before the lock exists.
int iControlCountUp(void)
{
    std::lock_guard<std::mutex> l(g_mtxCount);
    if (g_iControls == 0) {
        os_cre_disp();
    }
    return ++g_iControls;
}

int iControlCountDown(void)
{
    std::lock_guard<std::mutex> l(g_mtxCount);
    // A surplus call leaves the count at 0 and does not delete the dispatch lock a second time.
    if (g_iControls <= 0) {
        return 0;
    }
    // Deletion happens under the same mutex, so a control counted up meanwhile waits and then
    // creates a fresh dispatch lock.
    if (--g_iControls == 0) {
        os_del_disp();
    }
    return g_iControls;
}

// A snapshot: another thread may change the count as soon as the mutex is released.
int iControlCount(void)
{
    std::lock_guard<std::mutex> l(g_mtxCount);
    return g_iControls;
}
