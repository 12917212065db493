// The part both viewers (live stream and recording) share: private copies of the parameter
// records, the working settings derived from them (timing thresholds, decoder threads, overlay
// drawing settings), the debug output, the parameter dump and the live parameter change.
//
// Threads: the viewer is built, checked and dumped by the filter's thread before its session
// starts. iChangeParam runs under the filter's lock (the control's thread) while the pins run;
// of what it writes, only the play-information size and the metadata refresh flag are read on
// a pin thread, and those two are atomic. Every other field of the copies is read under the
// filter's lock or before the session starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "viewer_param.h"

// Where the "debug message box" goes: the Windows shell shows a message box, Linux programs
// print, tests collect. pfnShow NULL: nothing is shown.
struct ViewerDebugSink {
    void (*pfnShow)(void *pvUser, const char *pcText);
    void *pvUser;
};
// A sink that prints each text and a newline on standard output.
ViewerDebugSink stViewerPrintSink();

#define VIEWER_LEVEL_ERROR 1   // errors are shown from this level on
#define VIEWER_LEVEL_TRACE 5   // traces and dumps from this one

#define INTELLI_OD_COLOR_MAX 144

// One colour of the overlay: iReserved 0, ulColor 0xRRGGBB.
struct IntelliColorEntry {
    int32_t iReserved;
    uint32_t ulColor;
};

struct IntelliDrawSettings {
    int32_t iLabelFontHeight;
    int32_t iOdLineWidth;
    int32_t iFdLineWidth;
    int32_t iOdArrowLineWidth;
    int32_t iOdColorCount;   // 1..INTELLI_OD_COLOR_MAX
    IntelliColorEntry astOdColor[INTELLI_OD_COLOR_MAX];
    IntelliColorEntry stFdColor;
    IntelliColorEntry stTaColor;
};

// Reads a colour list: colours written back to back, each '#' and exactly six hexadecimal
// digits RRGGBB. Stops at pulColors[iMax - 1] without looking further. The number of colours
// stored (a text that ends inside a colour gives the complete ones before it; 0 for none);
// -1 NULL text or array or iMax <= 0; -2 a format error.
int iParseColorText(const char *pcText, uint32_t *pulColors, int iMax);

struct OverlayInfo;
struct ViewerSeams;
// A viewer's first picture: black, with "buffering video data..." as the play information
// (written into pcPlayInfo). Returns iSize.
int iBufferingPicture(uint8_t *pucBuffer, int iSize, OverlayInfo *pstOverlay, char *pcPlayInfo, size_t ulPlayInfo);

class ViewerCommon {
public:
    // Copies each record that is given (the others stay zero) and sets the defaults. The sink
    // receives every text the level allows.
    ViewerCommon(const ViewerParam *pstParam, const ViewerCallback *pstCallback, const ViewerExParam *pstExParam,
                 ViewerDebugSink stSink);
    virtual ~ViewerCommon() = default;
    ViewerCommon(const ViewerCommon &) = delete;
    ViewerCommon &operator=(const ViewerCommon &) = delete;

    // The timing fields, buttons, paths and play-information size, from their defaults: 0, or
    // -1 with the message of the first bad field shown (the settings before it are kept).
    int iCheckViewerTiming();
    // The overlay drawing settings, from their defaults: 0, or -1 with the message of the first
    // bad field shown (the settings made before it are kept).
    int iCheckViewerDrawing();
    // Shows "Viewer start parameters" and every given field at the trace level.
    void vShowViewerParam();
    // Takes every field of pstNew whose state is 1 into the copy (texts whole, within their
    // field and terminated), except iMessageBoxLevel; a new play-information size also raises
    // the metadata refresh flag. The derived settings are not derived again. 0; -1 for NULL.
    int iChangeParam(const ViewerParam *pstNew);

    // Shows the formatted text when the copied iMessageBoxLevel is at least iMinLevel.
    void vDebug(int iMinLevel, const char *pcFormat, ...) __attribute__((format(printf, 3, 4)));
    int iDebugLevel() const { return m_iMessageBoxLevel; }

    const ViewerParam &stParam() const { return m_stViewerParam; }
    const ViewerExParam &stExParam() const { return m_stViewerExParam; }
    const ViewerCallback &stCallback() const { return m_stViewerCallback; }
    const IntelliDrawSettings &stDrawSettings() const { return m_stIntelliDrawSettings; }

    // Working settings (seconds, or as stated).
    double dFixedDelay() const { return m_dFixedDelay; }
    double dVideoPlayThreshold() const { return m_dVideoPlayThreshold; }
    double dAudioPlayThreshold() const { return m_dAudioPlayThreshold; }
    double dIntelliDisplayThreshold() const { return m_dIntelliDisplayThreshold; }
    double dIntelliMinUpdateInterval() const { return m_dIntelliMinUpdateInterval; }
    int iDecoderThreads() const { return m_iDecoderThreads; }

    // Read on the video pin's thread while the filter's thread may change them.
    int iPlayInfoStringSize() const { return m_iPlayInfoStringSize.load(std::memory_order_relaxed); }
    // Clears the refresh flag, answering whether it was set.
    bool bTakeIntelliRefresh() { return m_bIntelliForceRefresh.exchange(false); }

protected:
    // The overlay of a picture just shown (due at dDue, shown at dNow; video pin thread): the
    // overlay is cleared and the seams' observer told. When the refresh flag is set or the
    // minimum update interval has passed since the last refresh, the metadata is refreshed and
    // composed (vRefreshMetadata, iComposeOverlay), then the seams' compose hook runs; iChanged
    // is set when the flag was set or any of them changed, or the play information was renewed
    // (iRenewed, or m_iPlayInfoRenewed: a renewal since the last refresh, a skipped picture's
    // say), and pcPlayInfo is attached when its size is above 0. Between refreshes it stays
    // cleared.
    void vRefreshOverlay(const ViewerSeams &stSeams, OverlayInfo *pstOverlay, uint32_t ulTs, double dDue,
                         double dNow, int iDecoded, int iRenewed, char *pcPlayInfo);
    // The viewer's own metadata steps for vRefreshOverlay; a viewer without metadata has none.
    virtual void vRefreshMetadata(uint32_t) {}
    // 1 when the composed layer changed, else 0.
    virtual int iComposeOverlay(OverlayInfo *) { return 0; }

    ViewerParam m_stViewerParam{};
    IntelliDrawSettings m_stIntelliDrawSettings{};
    ViewerCallback m_stViewerCallback{};
    ViewerExParam m_stViewerExParam{};
    ViewerDebugSink m_stSink{};
    int m_iMessageBoxLevel = 0;   // copied once; a live change never alters it

    double m_dFixedDelay = 0.0;
    double m_dVideoPlayThreshold = 0.1;
    double m_dAudioPlayThreshold = 0.1;
    double m_dIntelliDisplayThreshold = 1.0;
    double m_dIntelliMinUpdateInterval = 0.0;
    int m_iDecoderThreads = 1;
    std::atomic<int> m_iPlayInfoStringSize{0};
    std::atomic<bool> m_bIntelliForceRefresh{true};
    double m_dLastRefresh = 0;   // video pin thread
    // Video pin thread: the statistics line was renewed since the last overlay refresh (by a
    // late picture that was skipped, or between refreshes), so the next refresh redraws it.
    int m_iPlayInfoRenewed = 0;

private:
    void vSetTimingDefaults();
    void vSetDrawingDefaults();
};
