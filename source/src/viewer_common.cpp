// Common viewer part (see viewer_common.h): record copies, checks, dump and live change.
#include "viewer_common.h"

#include "overlay_info.h"
#include "viewer.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint32_t kTimeMax = 10000;       // ms, every timing field
// The unsigned limits are compared with the value cast to uint32_t: -1 becomes 4294967295 and
// fails without a separate test for negatives. Zero passes.
constexpr uint32_t kThreadsMax = 16;
constexpr uint32_t kPlayInfoSizeMax = 64;
// These limits are signed because iCheckViewerDrawing compares them together with a lower bound
// for each field.
constexpr int kStringSizeMax = 64;
constexpr int kLineWidthMax = 32;

// The default object colours, 0xRRGGBB. Their count is taken from the array size, so the list can
// change freely as long as it stays within INTELLI_OD_COLOR_MAX.
constexpr uint32_t kOdColors[] = {0x0000FF, 0x00FF00, 0x00FFFF, 0x9900FF, 0xFF9900,
                                  0x996633, 0xFF00FF, 0x006600, 0x000066, 0xFFFFFF};

// One field of the records, in the order of the parameter dump. Texts have a size, integers 0.
struct FieldDesc {
    const char *pcName;
    bool bExtra;           // in ViewerExParam
    // Offsets rather than pointers let one table row serve both the viewer's own copy and a record
    // passed to iChangeParam.
    size_t ulValue;        // offset of the value
    size_t ulState;        // offset of the state
    size_t ulTextSize;     // bytes of a text field, 0 for an integer
};

// Relies on the naming rule of the records: a field iRtpMtu has a companion iRtpMtuState. A field
// without one does not compile here.
#define VP_INT(name) {#name, false, offsetof(ViewerParam, name), offsetof(ViewerParam, name##State), 0}
// Prefix and name come separately because the state drops the text prefix: (ca, Url) gives the
// value caUrl, the state iUrlState and the printed name "caUrl".
#define VP_TEXT(ca, name) {#ca #name, false, offsetof(ViewerParam, ca##name), offsetof(ViewerParam, i##name##State), \
                           sizeof(ViewerParam::ca##name)}
#define VX_INT(name) {#name, true, offsetof(ViewerExParam, name), offsetof(ViewerExParam, name##State), 0}

// The constructor, the dump and the live change all walk this table, so a text field left out is
// neither terminated, dumped nor changed. iMessageBoxLevel is absent, which is why a live change
// leaves it alone.
const FieldDesc kFields[] = {
    VP_TEXT(ca, SourceAddress), VP_TEXT(ca, Url), VP_INT(iProtocol), VP_INT(iRtpRecvBufSize),
    VP_INT(iFrameDeleteTime), VP_INT(iFixedDelayTime), VP_INT(iVideoPlayThreshold), VP_INT(iAudioPlayThreshold),
    VP_INT(iIntelliDisplayThreshold), VX_INT(iIntelliMinUpdateInterval), VP_INT(iPlayMode),
    VP_INT(iVideoDecoderThread), VP_INT(iIpv6McastHopLimit), VP_INT(iRtpMtu), VP_INT(iIpAddressFamily),
    VP_INT(iNicNumber), VP_TEXT(ca, ConfFile), VP_INT(iIntelliStringSize), VP_INT(iOdLineWidth), VP_INT(iFdLineWidth),
    VP_INT(iOdArrowLineWidth), VP_TEXT(ca, OdColor), VP_TEXT(ca, FdColor), VP_TEXT(ca, TaColor),
    VP_INT(iSnapShotButton), VP_TEXT(ca, SnapShotPath), VP_INT(iRecordButton), VP_TEXT(ca, RecordPath),
    VP_TEXT(ca, RecordFile), VP_INT(iVideoPlayInfoStringSize), VX_INT(iDummyAudioOutput),
};

// Copies the bytes instead of casting the pointer, which avoids aliasing and alignment trouble. It
// reads exactly 32 bits, so each integer and state field in the table must be that wide.
int32_t field_int(const void *pvRecord, size_t ulOffset)
{
    int32_t i = 0;
    memcpy(&i, static_cast<const char *>(pvRecord) + ulOffset, sizeof(i));
    return i;
}

// The flush makes the text appear at once even when standard output is a pipe or a file, where it
// would otherwise wait in the buffer.
void print_show(void *, const char *pcText)
{
    printf("%s\n", pcText);
    fflush(stdout);
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The colour list walk; *pbCut tells whether the text ended inside a colour.
int parse_colors(const char *pcText, uint32_t *pulColors, int iMax, bool *pbCut)
{
    *pbCut = false;
    if (pcText == nullptr || pulColors == nullptr || iMax <= 0) {
        return -1;
    }
    int iCount = 0;
    const char *pc = pcText;
    // An empty text skips the loop and gives 0 colours, which is not an error at this level.
    while (*pc != '\0') {
        if (*pc != '#') {
            return -2;
        }
        uint32_t ulValue = 0;
        // The characters are tested in order and the walk ends at the terminator, so nothing
        // behind it is read. "#FF0000#12" returns 1 with the cut flag set: the second colour ends
        // at its third digit.
        for (int p = 1; p <= 6; ++p) {
            if (pc[p] == '\0') {
                *pbCut = true;
                return iCount;
            }
            // Only the digits themselves: a sign, blank or "0x" that strtoul would take is
            // a format error here.
            const int iDigit = hex_digit(pc[p]);
            if (iDigit < 0) {
                return -2;
            }
            // Each digit shifts the earlier ones up by four bits, so "#FF9900" becomes 0xFF9900.
            // Six digits fill 24 bits and cannot overflow.
            ulValue = ulValue << 4 | static_cast<uint32_t>(iDigit);
        }
        // Six digits were seen, so pc[7] is at worst the terminator. Anything but a new colour or
        // the end is refused: "#FF00001" gives -2.
        if (pc[7] != '#' && pc[7] != '\0') {
            return -2;
        }
        pulColors[iCount++] = ulValue;
        // Leaving here keeps the next store within the array. Text after the last wanted colour is
        // not examined, so with iMax 1 "#FF0000#zz" gives 1.
        if (iCount == iMax) {
            break;
        }
        pc += 7;
    }
    return iCount;
}

}   // namespace

ViewerDebugSink stViewerPrintSink()
{
    return ViewerDebugSink{print_show, nullptr};
}

// The overlay keeps the pointer pcPlayInfo, not a copy, so that buffer must outlive the overlay's
// use. iSize must not be negative, because it is cast to an unsigned length for the clearing.
int iBufferingPicture(uint8_t *pucBuffer, int iSize, OverlayInfo *pstOverlay, char *pcPlayInfo, size_t ulPlayInfo)
{
    *pstOverlay = OverlayInfo{};
    // The text needs 24 bytes with its terminator; a smaller buffer gets it cut short but still
    // terminated.
    snprintf(pcPlayInfo, ulPlayInfo, "buffering video data...");
    pstOverlay->pcPlayInfo = pcPlayInfo;
    // A fixed size, so this notice is attached even when the play-information parameter is 0.
    pstOverlay->iPlayInfoSize = 16;
    pstOverlay->iChanged = 1;
    memset(pucBuffer, 0, static_cast<size_t>(iSize));
    return iSize;
}

void ViewerCommon::vRefreshOverlay(const ViewerSeams &stSeams, OverlayInfo *pstOverlay, uint32_t ulTs, double dDue,
                                   double dNow, int iDecoded, int iRenewed, char *pcPlayInfo)
{
    *pstOverlay = OverlayInfo{};
    // Collected before the early return below, so a renewal that falls between two refreshes is
    // kept for the next one.
    m_iPlayInfoRenewed |= iRenewed;
    // Told before the interval test, so the observer gets the pictures that bring no overlay
    // refresh as well.
    if (stSeams.stObserver.pfPicture != nullptr) {
        stSeams.stObserver.pfPicture(stSeams.stObserver.pvUser, ulTs, dDue, dNow, iDecoded);
    }
    // Taking the flag also clears it, so one request forces one refresh. It starts out set, which
    // makes the first picture refresh whatever the interval.
    const bool bForce = bTakeIntelliRefresh();
    // With an interval of 0.5 s and a last refresh at 10.0, a picture at 10.4 returns with the
    // cleared overlay and one at 10.5 goes on. At the default interval of 0, each picture
    // refreshes while the clock does not run backwards.
    if (!bForce && m_dLastRefresh + dIntelliMinUpdateInterval() > dNow) {
        return;
    }
    pstOverlay->iChanged = bForce ? 1 : 0;
    m_dLastRefresh = dNow;
    // The metadata for this picture must be taken before it is composed. The hook below comes
    // last, so it adds to a layer the viewer has already drawn.
    vRefreshMetadata(ulTs);
    if (iComposeOverlay(pstOverlay) != 0) {
        pstOverlay->iChanged = 1;
    }
    if (stSeams.stHooks.pfCompose != nullptr &&
        stSeams.stHooks.pfCompose(stSeams.stHooks.pvUser, pstOverlay, ulTs, dNow) != 0) {
        pstOverlay->iChanged = 1;
    }
    // The renewal is cleared here, after the early return, once it has been turned into a redraw.
    if (m_iPlayInfoRenewed != 0) {
        pstOverlay->iChanged = 1;
        m_iPlayInfoRenewed = 0;
    }
    // The size is loaded once and the pointer is chosen from that same value, so the two agree
    // even if a live change arrives in between.
    pstOverlay->iPlayInfoSize = iPlayInfoStringSize();
    pstOverlay->pcPlayInfo = pstOverlay->iPlayInfoSize > 0 ? pcPlayInfo : nullptr;
}

// Drops the cut flag, so "#FF0000#12" counts as one colour here, whereas iCheckViewerDrawing
// refuses the same text.
int iParseColorText(const char *pcText, uint32_t *pulColors, int iMax)
{
    bool bCut = false;
    return parse_colors(pcText, pulColors, iMax, &bCut);
}

ViewerCommon::ViewerCommon(const ViewerParam *pstParam, const ViewerCallback *pstCallback,
                           const ViewerExParam *pstExParam, ViewerDebugSink stSink)
    : m_stSink(stSink)
{
    if (pstParam != nullptr) {
        m_stViewerParam = *pstParam;
    }
    if (pstCallback != nullptr) {
        m_stViewerCallback = *pstCallback;
    }
    if (pstExParam != nullptr) {
        m_stViewerExParam = *pstExParam;
    }
    // Texts from outside are kept terminated within their fields whatever came in.
    for (const FieldDesc &f : kFields) {
        // Done before anything reads the texts. It overwrites the last byte of each field, so a
        // text that fills its field loses its last character. The extra record has no text fields
        // in the table.
        if (!f.bExtra && f.ulTextSize > 0) {
            reinterpret_cast<char *>(&m_stViewerParam)[f.ulValue + f.ulTextSize - 1] = '\0';
        }
    }
    // Level 0 is below VIEWER_LEVEL_ERROR, so a viewer that is not given a level shows nothing.
    m_iMessageBoxLevel = m_stViewerParam.iMessageBoxLevelState == VIEWER_PARAM_GIVEN ? m_stViewerParam.iMessageBoxLevel : 0;
    // The size goes straight into the atomic that the pin thread reads; iCheckViewerTiming later
    // judges its range but does not store it.
    if (m_stViewerParam.iVideoPlayInfoStringSizeState == VIEWER_PARAM_GIVEN) {
        m_iPlayInfoStringSize.store(m_stViewerParam.iVideoPlayInfoStringSize);
    }
    vSetTimingDefaults();
    vSetDrawingDefaults();
}

// The level is tested before any formatting is done. Texts longer than 1023 characters are cut, so
// the parameter dump goes to the sink directly instead.
void ViewerCommon::vDebug(int iMinLevel, const char *pcFormat, ...)
{
    if (m_iMessageBoxLevel < iMinLevel || m_stSink.pfnShow == nullptr) {
        return;
    }
    char caText[1024];
    va_list ap;
    va_start(ap, pcFormat);
    vsnprintf(caText, sizeof(caText), pcFormat, ap);
    va_end(ap);
    m_stSink.pfnShow(m_stSink.pvUser, caText);
}

// All times are in seconds, while the parameters come in milliseconds. iCheckViewerTiming starts
// from here, so a repeated check does not inherit settings from an earlier one.
void ViewerCommon::vSetTimingDefaults()
{
    m_dFixedDelay = 0.0;
    m_dVideoPlayThreshold = 0.1;
    m_dAudioPlayThreshold = 0.1;
    m_dIntelliDisplayThreshold = 1.0;
    m_dIntelliMinUpdateInterval = 0.0;
    m_iDecoderThreads = 1;
}

void ViewerCommon::vSetDrawingDefaults()
{
    IntelliDrawSettings &s = m_stIntelliDrawSettings;
    // Clears the whole colour array first, so the entries behind the default colours are 0.
    s = IntelliDrawSettings{};
    s.iLabelFontHeight = 16;
    s.iOdLineWidth = 1;
    s.iFdLineWidth = 3;
    s.iOdArrowLineWidth = 1;
    s.iOdColorCount = static_cast<int32_t>(sizeof(kOdColors) / sizeof(kOdColors[0]));
    for (int i = 0; i < s.iOdColorCount; ++i) {
        s.astOdColor[i].ulColor = kOdColors[i];
    }
    s.stFdColor.ulColor = 0xFFFF00;
    s.stTaColor.ulColor = 0xFF0000;
}

int ViewerCommon::iCheckViewerTiming()
{
    vSetTimingDefaults();
    const ViewerParam &p = m_stViewerParam;
    // Times in ms, 0..10000; compared unsigned so that a negative value fails too.
    const struct {
        int32_t iValue, iState;
        const char *pcMessage;
        double *pdSetting;
    } astTimes[] = {
        {p.iFixedDelayTime, p.iFixedDelayTimeState, "Viewer:Argument error:[DELAY(time %d)]", &m_dFixedDelay},
        {p.iVideoPlayThreshold, p.iVideoPlayThresholdState, "Viewer:Argument error:[VIDEO_PLAY(time %d)]",
         &m_dVideoPlayThreshold},
        {p.iAudioPlayThreshold, p.iAudioPlayThresholdState, "Viewer:Argument error:[AUDIO_PLAY(time %d)]",
         &m_dAudioPlayThreshold},
        {p.iIntelliDisplayThreshold, p.iIntelliDisplayThresholdState, "Viewer:Argument error:[INTELLI_DISP(time %d)]",
         &m_dIntelliDisplayThreshold},
        {m_stViewerExParam.iIntelliMinUpdateInterval, m_stViewerExParam.iIntelliMinUpdateIntervalState,
         "Viewer:Argument error:[INTELLI_MIN_UPDATE(time %d)]", &m_dIntelliMinUpdateInterval},
    };
    // A field not marked as given keeps its default and its value is not looked at. The first bad
    // one ends the check, so the order of the table decides which message is shown.
    for (const auto &t : astTimes) {
        if (t.iState != VIEWER_PARAM_GIVEN) {
            continue;
        }
        // Accepts 0 to 10000. 250 is stored as 0.25 s; -1 turns into 4294967295 and is refused.
        // The value is also the single %d argument that each message in the table expects.
        if (static_cast<uint32_t>(t.iValue) > kTimeMax) {
            vDebug(VIEWER_LEVEL_ERROR, t.pcMessage, t.iValue);
            return -1;
        }
        *t.pdSetting = t.iValue / 1000.0;
    }
    // 0 to 16 are accepted and handed on unchanged, including 0; without the field the default of
    // 1 stays.
    if (p.iVideoDecoderThreadState == VIEWER_PARAM_GIVEN) {
        if (static_cast<uint32_t>(p.iVideoDecoderThread) > kThreadsMax) {
            vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[VIDEO DECODER THREAD(%d)]", p.iVideoDecoderThread);
            return -1;
        }
        m_iDecoderThreads = p.iVideoDecoderThread;
    }
    // From here on the fields are only judged and nothing is derived from them; their users read
    // them from the copied record.
    if (p.iSnapShotButtonState == VIEWER_PARAM_GIVEN && p.iSnapShotButton != 0 && p.iSnapShotButton != 1) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[SnapShot Button(invalid)]");
        return -1;
    }
    // A path is refused only when its state says it was too long. One that was not given passes.
    if (p.iSnapShotPathState == VIEWER_PARAM_TOO_LONG) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[SnapShot file path(length over)]");
        return -1;
    }
    if (p.iRecordButtonState == VIEWER_PARAM_GIVEN && p.iRecordButton != 0 && p.iRecordButton != 1) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[Record Button(invalid)]");
        return -1;
    }
    if (p.iRecordPathState == VIEWER_PARAM_TOO_LONG) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[Record file path(length over)]");
        return -1;
    }
    if (p.iVideoPlayInfoStringSizeState == VIEWER_PARAM_GIVEN &&
        static_cast<uint32_t>(p.iVideoPlayInfoStringSize) > kPlayInfoSizeMax) {
        vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[VideoPlayInfo String Size(invalid)]");
        return -1;
    }
    return 0;
}

int ViewerCommon::iCheckViewerDrawing()
{
    vSetDrawingDefaults();
    const ViewerParam &p = m_stViewerParam;
    IntelliDrawSettings &s = m_stIntelliDrawSettings;
    // Each row pairs a field with its own range and target. The object and face line widths start
    // at 1, while the label size and the arrow width may be 0.
    const struct {
        int32_t iValue, iState, iMin, iMax;
        const char *pcMessage;
        int32_t *piSetting;
    } astInts[] = {
        {p.iIntelliStringSize, p.iIntelliStringSizeState, 0, kStringSizeMax, "Viewer:Argument error:[INTELLI_STR_SIZE(%d)]",
         &s.iLabelFontHeight},
        {p.iOdLineWidth, p.iOdLineWidthState, 1, kLineWidthMax, "Viewer:Argument error:[OD_LINE_WIDTH(%d)]", &s.iOdLineWidth},
        {p.iFdLineWidth, p.iFdLineWidthState, 1, kLineWidthMax, "Viewer:Argument error:[FD_LINE_WIDTH(%d)]", &s.iFdLineWidth},
        {p.iOdArrowLineWidth, p.iOdArrowLineWidthState, 0, kLineWidthMax, "Viewer:Argument error:[OD_ARROW_LINE_WIDTH(%d)]",
         &s.iOdArrowLineWidth},
    };
    for (const auto &f : astInts) {
        if (f.iState != VIEWER_PARAM_GIVEN) {
            continue;
        }
        if (f.iValue < f.iMin || f.iValue > f.iMax) {
            vDebug(VIEWER_LEVEL_ERROR, f.pcMessage, f.iValue);
            return -1;
        }
        *f.piSetting = f.iValue;
    }
    // The face and text-area rows take one colour, so their target is a single entry and there is
    // no count to write.
    const struct {
        const char *pcText;
        int32_t iState, iMax;
        const char *pcName;
        IntelliColorEntry *pstFirst;
        int32_t *piCount;
    } astColors[] = {
        {p.caOdColor, p.iOdColorState, INTELLI_OD_COLOR_MAX, "OD_COLOR", s.astOdColor, &s.iOdColorCount},
        {p.caFdColor, p.iFdColorState, 1, "FD_COLOR", &s.stFdColor, nullptr},
        {p.caTaColor, p.iTaColorState, 1, "TA_COLOR", &s.stTaColor, nullptr},
    };
    for (const auto &c : astColors) {
        if (c.iState == VIEWER_PARAM_TOO_LONG) {
            vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[%s(length over)]", c.pcName);
            return -1;
        }
        if (c.iState != VIEWER_PARAM_GIVEN) {
            continue;
        }
        // Large enough for each row, since no iMax in the table is above INTELLI_OD_COLOR_MAX. A
        // row with a larger limit would overrun it.
        uint32_t aulColors[INTELLI_OD_COLOR_MAX];
        bool bCut = false;
        const int iCount = parse_colors(c.pcText, aulColors, c.iMax, &bCut);
        // A colour cut short is a format error here, though the colours before it were read.
        if (iCount <= 0 || bCut) {
            vDebug(VIEWER_LEVEL_ERROR, "Viewer:Argument error:[%s(format error)]", c.pcName);
            return -1;
        }
        // Written only after the whole text was accepted, so a bad list leaves the default colours
        // in place. A list of three replaces entries 0 to 2; the later defaults stay in the array,
        // but the count of 3 excludes them.
        for (int i = 0; i < iCount; ++i) {
            c.pstFirst[i] = IntelliColorEntry{0, aulColors[i]};
        }
        if (c.piCount != nullptr) {
            *c.piCount = iCount;
        }
    }
    return 0;
}

void ViewerCommon::vShowViewerParam()
{
    if (m_iMessageBoxLevel < VIEWER_LEVEL_TRACE || m_stSink.pfnShow == nullptr) {
        return;
    }
    // One buffer that grows as needed: with a full colour list and long paths the dump passes
    // 2048 characters, and nothing of it is cut.
    std::string strDump = "Viewer start parameters\n";
    for (const FieldDesc &f : kFields) {
        const void *pvRecord = f.bExtra ? static_cast<const void *>(&m_stViewerExParam) : &m_stViewerParam;
        // Fields that were not given or were too long are left out, so the dump lists what was
        // accepted as input, not the defaults in force.
        if (field_int(pvRecord, f.ulState) != VIEWER_PARAM_GIVEN) {
            continue;
        }
        strDump += f.pcName;
        strDump += '=';
        if (f.ulTextSize > 0) {
            const char *pcText = static_cast<const char *>(pvRecord) + f.ulValue;
            // The length is bounded by the field size, so the read stays inside the field even
            // without a terminator.
            strDump.append(pcText, strnlen(pcText, f.ulTextSize));
        } else {
            strDump += std::to_string(field_int(pvRecord, f.ulValue));
        }
        strDump += '\n';
    }
    m_stSink.pfnShow(m_stSink.pvUser, strDump.c_str());
}

int ViewerCommon::iChangeParam(const ViewerParam *pstNew)
{
    if (pstNew == nullptr) {
        return -1;
    }
    for (const FieldDesc &f : kFields) {
        // The new record is a ViewerParam, so offsets into ViewerExParam must not be applied to
        // it. Fields without the given state keep their present value.
        if (f.bExtra || field_int(pstNew, f.ulState) != VIEWER_PARAM_GIVEN) {
            continue;
        }
        char *pcDst = reinterpret_cast<char *>(&m_stViewerParam);
        const char *pcSrc = reinterpret_cast<const char *>(pstNew);
        if (f.ulTextSize > 0) {
            // The whole text with its terminator, never past the field, always terminated.
            const size_t ulLen = strnlen(pcSrc + f.ulValue, f.ulTextSize - 1);
            memcpy(pcDst + f.ulValue, pcSrc + f.ulValue, ulLen);
            // Zeroes the rest of the field, so nothing of a longer old text remains. ulLen is at
            // most the size less one, which leaves at least one zero as the terminator.
            memset(pcDst + f.ulValue + ulLen, 0, f.ulTextSize - ulLen);
        } else {
            memcpy(pcDst + f.ulValue, pcSrc + f.ulValue, sizeof(int32_t));
        }
        // Marks the field as given in the copy, even if it was absent or too long at the start.
        const int32_t iGiven = VIEWER_PARAM_GIVEN;
        memcpy(pcDst + f.ulState, &iGiven, sizeof(iGiven));
    }
    if (pstNew->iVideoPlayInfoStringSizeState == VIEWER_PARAM_GIVEN) {
        // The size is stored before the flag. The pin thread takes the flag first and reads the
        // size after it, so the refresh this forces already sees the new size. Swapping the two
        // stores could spend the flag on the old one.
        m_iPlayInfoStringSize.store(pstNew->iVideoPlayInfoStringSize, std::memory_order_relaxed);
        m_bIntelliForceRefresh.store(true);
    }
    return 0;
}
