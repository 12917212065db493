// What the browser control's viewer mode needs of its window system besides the graph: the
// window's client area and repainting, the push buttons below the video, files that must not
// exist yet (snapshots), the local time and the debug message box. The Windows shell gives them
// over USER32, GDI and KERNEL32; the Linux tests give fakes.
//
// Threads: the control's window thread, except ViewerButton's SetText and Enable, which the
// stream source's recorder thread also calls (on Windows they become messages that the window
// thread serves).
#pragma once

#include <cstdint>
#include <memory>

#include "plugin_viewer_graph.h"

// A push button child window. Destroying the object destroys the window.
class ViewerButton {
public:
    virtual ~ViewerButton() = default;
    virtual void SetText(const char *pcText) = 0;
    virtual void Enable(bool bEnable) = 0;
};

// A file opened by ViewerHost::CreateNewFile. Destroying the object closes it.
class ViewerNewFile {
public:
    virtual ~ViewerNewFile() = default;
    // Writes uiSize bytes; false when the write failed. *puiWritten = the bytes written.
    virtual bool Write(const void *pvData, uint32_t uiSize, uint32_t *puiWritten) = 0;
};

// Local wall-clock time (SYSTEMTIME's fields).
struct ViewerLocalTime {
    uint16_t usYear;
    uint16_t usMonth;
    uint16_t usDay;
    uint16_t usHour;
    uint16_t usMinute;
    uint16_t usSecond;
    uint16_t usMilliseconds;
};

// Stock brushes of ViewerCanvas::Fill.
#define VIEWER_BRUSH_WHITE 0
#define VIEWER_BRUSH_BLACK 1

// The device context handed to OnDraw.
class ViewerCanvas {
public:
    virtual ~ViewerCanvas() = default;
    virtual void Fill(const ViewerRect &stRect, int iBrush) = 0;
};

class ViewerHost {
public:
    virtual ~ViewerHost() = default;
    // The client rectangle of the window; false when it cannot be read.
    virtual bool GetClientRect(void *pvWindow, ViewerRect *pstRect) = 0;
    // Marks the rectangle for repainting without erasing the background.
    virtual void Invalidate(void *pvWindow, const ViewerRect &stRect) = 0;
    // A visible push button child of pvParent with the command id; null when it cannot be made.
    virtual std::unique_ptr<ViewerButton> CreateButton(const char *pcText, const ViewerRect &stRect, void *pvParent,
                                                       int iId) = 0;
    // Opens a new file for writing, unshared; null when it exists already or cannot be made
    // (an existing file is never overwritten).
    virtual std::unique_ptr<ViewerNewFile> CreateNewFile(const char *pcName) = 0;
    virtual void GetLocalTime(ViewerLocalTime *pstTime) = 0;
    // Shows one debug text (a modal message box on Windows).
    virtual void Debug(const char *pcText) = 0;
};
