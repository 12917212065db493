// Viewer parameter test helpers: records filled field by field and a debug sink that keeps
// every shown text.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "viewer_common.h"

namespace viewtest {

// Collects what the viewer shows.
struct Shown {
    std::vector<std::string> vecTexts;
    ViewerDebugSink stSink()
    {
        return ViewerDebugSink{[](void *pv, const char *pc) { static_cast<Shown *>(pv)->vecTexts.emplace_back(pc); }, this};
    }
};

inline void set_text(char *pcField, size_t ulSize, int32_t *piState, const char *pcText)
{
    memset(pcField, 0, ulSize);
    strncpy(pcField, pcText, ulSize - 1);
    *piState = VIEWER_PARAM_GIVEN;
}

#define VT_TEXT(rec, field, text) viewtest::set_text((rec).ca##field, sizeof((rec).ca##field), &(rec).i##field##State, text)
#define VT_INT(rec, field, value) ((rec).field = (value), (rec).field##State = VIEWER_PARAM_GIVEN)

// A record that passes every check on loopback: the error level, so failures are shown.
inline ViewerParam good_param(int iLevel = 1)
{
    ViewerParam p{};
    VT_TEXT(p, SourceAddress, "127.0.0.1");
    VT_TEXT(p, Url, "rtsp://127.0.0.1/stream");
    VT_INT(p, iProtocol, 1);
    VT_INT(p, iMessageBoxLevel, iLevel);
    return p;
}

}   // namespace viewtest
