// The browser control's registry table (see control_reg.h).
#include "control_reg.h"

#include <cstring>

// Adjacent string literals join at compile time, so each key in the table is a constant path such
// as CLSID\{...}\ProgID. The CLSID text needs its braces for that path to be right.
#define CTL_KEY "CLSID\\" CONTROL_CLSID_TEXT
#define PAGE_KEY "CLSID\\" CONTROL_PAGE_CLSID_TEXT

const ControlRegEntry g_astControlReg[] = {
    // The control: an apartment-threaded in-process server, a control but not insertable.
    {CTL_KEY, nullptr, CONTROL_TYPE_NAME},
    {CTL_KEY "\\ProgID", nullptr, CONTROL_PROGID},
    {CTL_KEY "\\InprocServer32", nullptr, CONTROL_REG_MODULE},
    {CTL_KEY "\\InprocServer32", "ThreadingModel", "Apartment"},
    {CTL_KEY "\\Control", nullptr, ""},
    {CTL_KEY "\\ToolboxBitmap32", nullptr, CONTROL_REG_MODULE ", 1"},
    {CTL_KEY "\\MiscStatus", nullptr, "0"},
    {CTL_KEY "\\MiscStatus\\1", nullptr, CONTROL_MISC_STATUS_TEXT},
    {CTL_KEY "\\TypeLib", nullptr, CONTROL_TYPELIB_TEXT},
    {CTL_KEY "\\Version", nullptr, CONTROL_TYPELIB_VERSION},
    {CONTROL_PROGID, nullptr, CONTROL_TYPE_NAME},
    {CONTROL_PROGID "\\CLSID", nullptr, CONTROL_CLSID_TEXT},
    // Its property page.
    {PAGE_KEY, nullptr, CONTROL_PAGE_NAME},
    {PAGE_KEY "\\ProgID", nullptr, CONTROL_PAGE_PROGID},
    {PAGE_KEY "\\InprocServer32", nullptr, CONTROL_REG_MODULE},
    {PAGE_KEY "\\InprocServer32", "ThreadingModel", "Apartment"},
    {CONTROL_PAGE_PROGID, nullptr, CONTROL_PAGE_NAME},
    {CONTROL_PAGE_PROGID "\\CLSID", nullptr, CONTROL_PAGE_CLSID_TEXT},
};
const size_t g_ulControlRegCount = sizeof(g_astControlReg) / sizeof(g_astControlReg[0]);

// Each key in g_astControlReg is one of these four or lies below one. An entry added outside them
// would stay behind after unregistration unless its root is listed here.
const char *const g_apcControlRegRoots[] = {CTL_KEY, CONTROL_PROGID, PAGE_KEY, CONTROL_PAGE_PROGID};
const size_t g_ulControlRegRootCount = sizeof(g_apcControlRegRoots) / sizeof(g_apcControlRegRoots[0]);

// Copies pcData piece by piece, replacing each marker it meets. Null arguments also give -1, and
// after -1 pcOut may hold partial, unterminated text.
int iControlRegExpand(const char *pcData, const char *pcModule, char *pcOut, int iSize)
{
    if (pcData == nullptr || pcModule == nullptr || pcOut == nullptr || iSize <= 0) {
        return -1;
    }
    const size_t ulMarker = strlen(CONTROL_REG_MODULE);
    size_t ulLen = 0;
    for (const char *pc = pcData; *pc != '\0';) {
        const bool bMarker = strncmp(pc, CONTROL_REG_MODULE, ulMarker) == 0;
        const char *pcPart = bMarker ? pcModule : pc;
        const size_t ulPart = bMarker ? strlen(pcModule) : 1;
        // The >= keeps a byte for the terminator. "%MODULE%, 1" with a 10-character path needs 13
        // characters, so iSize must be at least 14.
        if (ulLen + ulPart >= static_cast<size_t>(iSize)) {
            return -1;
        }
        memcpy(pcOut + ulLen, pcPart, ulPart);
        ulLen += ulPart;
        // Steps over the marker in the source only, so a marker inside the module path itself is
        // not expanded again.
        pc += bMarker ? ulMarker : 1;
    }
    pcOut[ulLen] = '\0';
    return static_cast<int>(ulLen);
}
