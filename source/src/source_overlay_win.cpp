// The video pin's overlay layer on Windows (see source_overlay_win.h).
#include "source_overlay_win.h"

#include "overlay_gdi.h"

namespace {

class GdiPinLayer final : public SourceOverlayLayer {
public:
    ~GdiPinLayer() override { vReleaseBmpLayer(&m_stLayer); }

    int iCreate(int iWidth, int iHeight) override
    {
        return iCreateBmpLayer(&m_stLayer, iWidth, iHeight) == S_OK ? 0 : -1;
    }

    // Cleared to the colour key and drawn; the pin hands the alpha-bitmap record to the control
    // (iDrawOverlay is given no callback here, so that the pin calls it once, as for any layer).
    void *pvDraw(const OverlayInfo &stOverlay) override
    {
        return iDrawOverlay(&m_stLayer, &stOverlay, nullptr) == S_OK ? &m_stLayer.stAlpha : nullptr;
    }

private:
    OverlayGdiLayer m_stLayer{};
};

}   // namespace

std::unique_ptr<SourceOverlayLayer> pMakeSourceOverlayLayer()
{
    return std::make_unique<GdiPinLayer>();
}
