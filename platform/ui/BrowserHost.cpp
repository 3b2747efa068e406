/*
 * Keeps one factory for the whole process and makes browser hosts from it. UiCreateBrowserHost
 * uses the factory only on the desktop backend; without a factory, on another backend or when the
 * factory returns null, it gives an inert host whose Create fails. Callers therefore test Create's
 * answer and not the pointer.
 */
#include "platform/ui/BrowserHost.h"

#include <atomic>

#include "platform/ui/Responder.h"
#include "platform/ui/UiBackend.h"

namespace {

std::atomic<BrowserHostFactory> g_browserHostFactory{nullptr};
std::atomic<bool> g_bNoBrowserLogged{false};

// Where no engine can run: nothing is shown, and map viewers take
// their failure path.
class CNoBrowserHost final : public IBrowserHost {
public:
    void SetEvents(IBrowserHostEvents*) override {}
    bool Create(HWND, const RECT&, UINT) override
    {
        // exchange returns the old value, so only one caller logs the line, even when several
        // threads get here together.
        if (!g_bNoBrowserLogged.exchange(true))
            UiLog(kUiAnswerLogLevel, L"Map views need the desktop backend (with QT_QPA_PLATFORM=offscreen where there is no "
                                     L"display): no browser page is shown");
        return false;
    }
    HWND Window() const override { return nullptr; }
    void NavigateBlank() override {}
    bool Clear() override { return false; }
    void Write(const std::wstring&) override {}
    void Move(const RECT&) override {}
    void Stop() override {}
    void Destroy() override {}
    bool InvokeScript(const std::wstring&, const std::vector<const wchar_t*>&) override { return false; }
    bool InvokeScriptWithObject(const std::wstring&, const std::shared_ptr<CDispatchObject>&) override { return false; }
    int DownloadsPerLoad() const override { return 1; }
};

} // namespace

void UiRegisterBrowserHost(BrowserHostFactory factory)
{
    g_browserHostFactory = factory;
}

std::unique_ptr<IBrowserHost> UiCreateBrowserHost()
{
    // Read once, so the pointer that is tested is also the one called if a registration comes in
    // between.
    const BrowserHostFactory factory = g_browserHostFactory;
    if (factory != nullptr && UiRunningBackend() == EUiBackend::Desktop) {
        if (std::unique_ptr<IBrowserHost> pHost = factory())
            return pHost;
    }
    return std::make_unique<CNoBrowserHost>();
}
