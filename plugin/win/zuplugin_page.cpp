// The control's property page (dialog 200, no controls, nothing to apply), the about box and the
// debug message box.
#include "zuplugin.h"

#include <atomic>

namespace {

// Serves both the modeless page and the modal about box. TRUE for WM_INITDIALOG lets Windows set
// the initial focus, and FALSE leaves a message to the default dialog handling. IDCANCEL also
// arrives from Esc or the close box, so no button is needed.
INT_PTR CALLBACK iEmptyDialog(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM)
{
    if (uMsg == WM_INITDIALOG) {
        return TRUE;
    }
    if (uMsg == WM_COMMAND && (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL)) {
        EndDialog(hDlg, LOWORD(wParam));
        return TRUE;
    }
    return FALSE;
}

class CvelmarPropPage final : public IPropertyPage {
public:
    // Paired with vZuObjectDown in the destructor, so a page is counted for its whole life.
    CvelmarPropPage() { vZuObjectUp(); }
    ~CvelmarPropPage()
    {
        if (m_hDlg != nullptr) {
            DestroyWindow(m_hDlg);
        }
        if (m_pSite != nullptr) {
            m_pSite->Release();
        }
        vZuObjectDown();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IPropertyPage) {
            *ppv = static_cast<IPropertyPage *>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_lRef; }
    STDMETHODIMP_(ULONG) Release() override
    {
        // The count is kept in a local because m_lRef is gone after the delete.
        const ULONG ul = --m_lRef;
        if (ul == 0) {
            delete this;
        }
        return ul;
    }
    STDMETHODIMP SetPageSite(IPropertyPageSite *pSite) override
    {
        // The new site is referenced before the old one is released, so passing the current site
        // again can't destroy it. Null just drops the site.
        if (pSite != nullptr) {
            pSite->AddRef();
        }
        if (m_pSite != nullptr) {
            m_pSite->Release();
        }
        m_pSite = pSite;
        return S_OK;
    }
    STDMETHODIMP Activate(HWND hParent, LPCRECT pRect, BOOL) override
    {
        // A repeated Activate keeps the existing window, ignores hParent and only moves it.
        if (m_hDlg == nullptr) {
            m_hDlg = CreateDialogParamA(g_hZuModule, MAKEINTRESOURCEA(200), hParent, iEmptyDialog, 0);
        }
        if (m_hDlg == nullptr) {
            return E_FAIL;
        }
        return Move(pRect);
    }
    STDMETHODIMP Deactivate() override
    {
        if (m_hDlg != nullptr) {
            DestroyWindow(m_hDlg);
            // Cleared so that the destructor doesn't destroy the window again and a later Activate
            // creates a new one.
            m_hDlg = nullptr;
        }
        return S_OK;
    }
    STDMETHODIMP GetPageInfo(PROPPAGEINFO *pInfo) override
    {
        if (pInfo == nullptr) {
            return E_POINTER;
        }
        wchar_t awcTitle[64] = L"";
        LoadStringW(g_hZuModule, 200, awcTitle, 64);
        // Bytes including the terminator: a 5-character title takes 12. If the string can't be
        // loaded, the title is empty and takes 2.
        const size_t ulBytes = (wcslen(awcTitle) + 1) * sizeof(wchar_t);
        // The caller frees the title with CoTaskMemFree, hence this allocator.
        auto *pwc = static_cast<wchar_t *>(CoTaskMemAlloc(ulBytes));
        if (pwc == nullptr) {
            return E_OUTOFMEMORY;
        }
        memcpy(pwc, awcTitle, ulBytes);
        *pInfo = PROPPAGEINFO{};
        pInfo->cb = sizeof(PROPPAGEINFO);
        pInfo->pszTitle = pwc;
        pInfo->size = SIZE{250, 62};
        return S_OK;
    }
    STDMETHODIMP SetObjects(ULONG, IUnknown **) override { return S_OK; }
    STDMETHODIMP Show(UINT uCmd) override
    {
        if (m_hDlg != nullptr) {
            ShowWindow(m_hDlg, static_cast<int>(uCmd));
        }
        return S_OK;
    }
    STDMETHODIMP Move(LPCRECT pRect) override
    {
        if (m_hDlg != nullptr && pRect != nullptr) {
            // MoveWindow wants a size, not edges: left 10 and right 260 give a width of 250.
            MoveWindow(m_hDlg, pRect->left, pRect->top, pRect->right - pRect->left, pRect->bottom - pRect->top, TRUE);
        }
        return S_OK;
    }
    STDMETHODIMP IsPageDirty() override { return S_FALSE; }
    STDMETHODIMP Apply() override { return S_OK; }
    STDMETHODIMP Help(LPCOLESTR) override { return E_NOTIMPL; }
    STDMETHODIMP TranslateAccelerator(MSG *) override { return S_FALSE; }

private:
    // Starts at 1, the creator's own reference.
    std::atomic<ULONG> m_lRef{1};
    IPropertyPageSite *m_pSite = nullptr;
    HWND m_hDlg = nullptr;
};

}  // namespace

HRESULT hrZuCreatePage(REFIID riid, void **ppv)
{
    auto *p = new (std::nothrow) CvelmarPropPage();
    if (p == nullptr) {
        return E_OUTOFMEMORY;
    }
    const HRESULT hr = p->QueryInterface(riid, ppv);
    // Drops the creator's reference. On success the count goes 1, 2, 1 and the caller owns the
    // page; if the interface was refused it goes 1, 0 and the page deletes itself.
    p->Release();
    return hr;
}

void vZuAboutBox(HWND hParent)
{
    DialogBoxParamA(g_hZuModule, MAKEINTRESOURCEA(1), hParent, iEmptyDialog, 0);
}

void vZuMessageBox(const char *pcText, void *)
{
    // Blocks the calling thread until dismissed; without an owner, no window is disabled
    // meanwhile.
    MessageBoxA(nullptr, pcText, "Debug", MB_OK);
}
