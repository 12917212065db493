// The browser control's identity and the registry table it registers: one table of
// {key, value name, data} under HKEY_CLASSES_ROOT, written in order by DllRegisterServer and
// removed (the listed roots, whole) by DllUnregisterServer. Plain constants: any thread.
#pragma once

#include <cstddef>

#define CONTROL_CLSID_TEXT "{E6593C73-D3E1-4735-81FA-C1212BE9AD81}"
#define CONTROL_PROGID "VELMAR.velmarCtrl.1"
#define CONTROL_TYPE_NAME "velmar Control"              // string resource 1
#define CONTROL_PAGE_CLSID_TEXT "{44ABE7BA-4D76-4319-A2D2-AFB179823092}"
#define CONTROL_PAGE_PROGID "VELMAR.velmarPropPage.1"
#define CONTROL_PAGE_NAME "velmar Property Page"        // string resource 2
#define CONTROL_TYPELIB_TEXT "{231DA0A2-25E6-4536-8DC6-D62D9B7D06DC}"
#define CONTROL_TYPELIB_VERSION "1.0"
#define CONTROL_DISPATCH_IID_TEXT "{32E4A3F6-5782-4C81-AE5C-0DFF60BC6722}"
#define CONTROL_EVENTS_IID_TEXT "{0BAC74CB-C3AC-4C7E-B40D-2114DB1FF4FF}"
// OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
// OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST
#define CONTROL_MISC_STATUS 0x20191
#define CONTROL_MISC_STATUS_TEXT "131473"

// In a data text, this marker stands for the module's full path.
#define CONTROL_REG_MODULE "%MODULE%"

struct ControlRegEntry {
    const char *pcKey;     // below HKEY_CLASSES_ROOT
    const char *pcName;    // null: the key's default value
    const char *pcData;    // REG_SZ; CONTROL_REG_MODULE replaced by the module path
};

// The entries of the control class and of the property page class, keys before their subkeys.
extern const ControlRegEntry g_astControlReg[];
extern const size_t g_ulControlRegCount;

// The keys that unregistration removes with everything below them.
extern const char *const g_apcControlRegRoots[];
extern const size_t g_ulControlRegRootCount;

// Expands CONTROL_REG_MODULE in pcData with pcModule into pcOut (iSize bytes). The length, or -1
// when it does not fit.
int iControlRegExpand(const char *pcData, const char *pcModule, char *pcOut, int iSize);
