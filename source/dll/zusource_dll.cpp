// ZuSource.dll's entry points: the module handle for registration, the class object of the
// stream-source filter, unload when nothing lives, and registration through the base classes.
#include "dshow_base.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pv)
{
    return DllEntryPoint(hInstance, dwReason, pv);
}

STDAPI DllRegisterServer()
{
    return AMovieDllRegisterServer2(TRUE);
}

STDAPI DllUnregisterServer()
{
    return AMovieDllRegisterServer2(FALSE);
}

STDAPI DllGetClassObject(REFCLSID rClsID, REFIID riid, void **pv)
{
    return DShowDllGetClassObject(rClsID, riid, pv);
}

STDAPI DllCanUnloadNow()
{
    return DShowDllCanUnloadNow();
}
