/*
 * Checks what a map view gets from the browser host when no desktop backend runs: a host object
 * whose calls fail, and one log line with the reason. A counting factory shows whether the engine
 * was asked for, and a log sink collects the lines.
 */
#include <string>
#include <vector>

#include "platform/ui/BrowserHost.h"
#include "platform/ui/Responder.h"
#include "platform/ui/UiBackend.h"

namespace {

int g_nBrowserFactoryCalls = 0;

std::unique_ptr<IBrowserHost> CountingBrowserFactory()
{
    ++g_nBrowserFactoryCalls;
    return nullptr;
}

void CollectBrowserLog(void* pContext, int, const std::wstring& line)
{
    static_cast<std::vector<std::wstring>*>(pContext)->push_back(line);
}

// Headless there is no engine: map views fail their Create and say why,
// once for the program.
TEST(UiBrowserHost, HeadlessHostsFailCreateAndTheReasonIsLoggedOnce)
{
    ASSERT_NE(UiRunningBackend(), EUiBackend::Desktop);
    std::vector<std::wstring> lines;
    UiSetLogSink(&CollectBrowserLog, &lines);
    UiRegisterBrowserHost(&CountingBrowserFactory);
    // Two rounds, because one failed Create could not show that the reason is logged once.
    for (int i = 0; i < 2; ++i) {
        const std::unique_ptr<IBrowserHost> pHost = UiCreateBrowserHost();
        ASSERT_NE(pHost, nullptr);
        EXPECT_FALSE(pHost->Create(nullptr, RECT{0, 0, 100, 100}, 555));
        EXPECT_EQ(pHost->Window(), nullptr);
        EXPECT_FALSE(pHost->InvokeScript(L"f", {L"1"}));
        EXPECT_FALSE(pHost->Clear());
    }
    // Both registrations are withdrawn before the checks, since the sink points at a local list.
    UiSetLogSink(nullptr, nullptr);
    UiRegisterBrowserHost(nullptr);
    EXPECT_EQ(g_nBrowserFactoryCalls, 0) << "the engine is never asked headless";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(L"desktop backend"), std::wstring::npos) << std::string(lines[0].begin(), lines[0].end());
    EXPECT_NE(lines[0].find(L"QT_QPA_PLATFORM=offscreen"), std::wstring::npos);
}

} // namespace
