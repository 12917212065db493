// ZuPlugin.dll, the browser control as a hand-written COM in-process server: what its files
// share. zuplugin_dll.cpp holds the DLL entries, the class factories and the registration;
// zuplugin_ctrl.cpp the control; zuplugin_page.cpp the (empty) property page and the about box.
//
// Every object lives in the page's apartment (the window thread); the counts below are atomic
// because DllCanUnloadNow may be asked from any thread.
#pragma once

#include <windows.h>
#include <ole2.h>
#include <olectl.h>
#include <ocidl.h>

extern HINSTANCE g_hZuModule;

extern const CLSID CLSID_velmar;
extern const CLSID CLSID_velmarPropPage;
extern const IID LIBID_velmarLib;
extern const IID DIID__Dvelmar;
extern const IID DIID__DvelmarEvents;

// Live objects and server locks: DllCanUnloadNow answers S_FALSE while either is above 0.
void vZuObjectUp(void);
void vZuObjectDown(void);
void vZuLock(bool bLock);

// The type library embedded as resource 1 of the module. S_OK and a reference, or its error.
HRESULT hrZuLoadTypeLib(ITypeLib **ppLib);

// Makes a control or a property page and asks it for riid.
HRESULT hrZuCreateControl(REFIID riid, void **ppv);
HRESULT hrZuCreatePage(REFIID riid, void **ppv);

// The about box (dialog 1), modal.
void vZuAboutBox(HWND hParent);

// The debug message box: no owner, a fixed title, an OK button.
void vZuMessageBox(const char *pcText, void *pvUser);
