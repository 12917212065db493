// The video pin's overlay layer on Windows (see source_overlay_win.h).
#include <windows.h>
#include <d3d9.h>
#include <evr9.h>

#include <atomic>

#include "source_overlay_win.h"

namespace {

constexpr COLORREF kColorKey = 0x333333;
// Source colour key, destination rectangle, alpha.
constexpr DWORD kAlphaFlags = MFVideoAlphaBitmap_SrcColorKey | MFVideoAlphaBitmap_DestRect | MFVideoAlphaBitmap_Alpha;

std::atomic<SourceOverlayDrawHook> g_pfDraw{nullptr};

class WinOverlayLayer final : public SourceOverlayLayer {
public:
    ~WinOverlayLayer() override { vRelease(); }

    // CreateDCA("DISPLAY"), a compatible bitmap and a memory context with it selected; any
    // failure releases what was made.
    int iCreate(int iWidth, int iHeight) override
    {
        m_iWidth = iWidth;
        m_iHeight = iHeight;
        m_hDisplay = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
        if (m_hDisplay != nullptr) {
            m_hBitmap = CreateCompatibleBitmap(m_hDisplay, iWidth, iHeight);
        }
        if (m_hBitmap != nullptr) {
            m_hMemory = CreateCompatibleDC(m_hDisplay);
        }
        if (m_hMemory == nullptr) {
            vRelease();
            return -1;
        }
        m_hOld = SelectObject(m_hMemory, m_hBitmap);
        SetBkColor(m_hMemory, kColorKey);
        SetBkMode(m_hMemory, TRANSPARENT);
        m_stAlpha = MFVideoAlphaBitmap{};
        m_stAlpha.GetBitmapFromDC = TRUE;
        m_stAlpha.bitmap.hdc = m_hMemory;
        m_stAlpha.params.dwFlags = kAlphaFlags;
        m_stAlpha.params.clrSrcKey = kColorKey;
        m_stAlpha.params.rcSrc = RECT{0, 0, iWidth, iHeight};
        m_stAlpha.params.nrcDest = MFVideoNormalizedRect{0.0f, 0.0f, 1.0f, 1.0f};
        m_stAlpha.params.fAlpha = 1.0f;
        m_stAlpha.params.dwFilterMode = 0;
        return 0;
    }

    void *pvDraw(const OverlayInfo &stOverlay) override
    {
        if (m_hMemory == nullptr) {
            return nullptr;
        }
        const RECT rc{0, 0, m_iWidth, m_iHeight};
        HBRUSH hKey = CreateSolidBrush(kColorKey);
        FillRect(m_hMemory, &rc, hKey);
        DeleteObject(hKey);
        if (SourceOverlayDrawHook pf = g_pfDraw.load()) {
            pf(m_hMemory, m_iWidth, m_iHeight, stOverlay);
        }
        return &m_stAlpha;
    }

private:
    void vRelease()
    {
        if (m_hMemory != nullptr) {
            SelectObject(m_hMemory, m_hOld);
            DeleteDC(m_hMemory);
        }
        if (m_hBitmap != nullptr) {
            DeleteObject(m_hBitmap);
        }
        if (m_hDisplay != nullptr) {
            DeleteDC(m_hDisplay);
        }
        m_hMemory = nullptr;
        m_hBitmap = nullptr;
        m_hDisplay = nullptr;
    }

    int m_iWidth = 0;
    int m_iHeight = 0;
    HDC m_hDisplay = nullptr;
    HBITMAP m_hBitmap = nullptr;
    HDC m_hMemory = nullptr;
    HGDIOBJ m_hOld = nullptr;
    MFVideoAlphaBitmap m_stAlpha{};
};

}   // namespace

void vSetSourceOverlayDrawHook(SourceOverlayDrawHook pfDraw)
{
    g_pfDraw.store(pfDraw);
}

std::unique_ptr<SourceOverlayLayer> pMakeSourceOverlayLayer()
{
    return std::make_unique<WinOverlayLayer>();
}
