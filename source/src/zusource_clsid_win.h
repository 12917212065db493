// ZuSource's class identity: the filter's CLSID, its registered name and merit, beside its
// control interfaces. The browser control keeps the CLSID in its portable form
// (plugin_viewer_graph.h) and includes only the interfaces.
#pragma once

#include "zusource_com_win.h"

inline constexpr CLSID CLSID_QuarelStreamSource = {
    0x648EFA70, 0xD2D7, 0x4866, {0x8C, 0x7E, 0x37, 0x80, 0xA5, 0xB1, 0xCE, 0x29}};
#define QUAREL_SOURCE_NAME L"Quarel Streaming Source"
#define QUAREL_SOURCE_MERIT 0x00200000
