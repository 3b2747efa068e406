// Network threads raise events while the main frame closes: every copy is
// freed (handled, dropped with the destroyed window's queue, or refused by
// a failed post), and the closing flag and window handle are read safely.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "console/shell/MainFrame.h"
#include "console/shell/PCApplicationMonitorBehavior.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/Sticky.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "streams/MonitorHandler.h"

namespace {

constexpr int kEventsPerThread = 10000;
constexpr int kThreads = 8;

void RaiseOne(CPCApplicationMonitorBehavior& behavior, int i)
{
    static const char kText[] = "link";
    switch (i % 6) {
    case 0: {
        SCaptureDeviceEvent event;
        event.m_iDeviceID = i;
        event.m_name = L"event name long enough to be on the heap";
        behavior.HandleDeviceEvent(event);
        break;
    }
    case 1: {
        SMonitorMessage message;
        message.m_iDeviceID = i;
        behavior.HandleNodeConnection(message);
        break;
    }
    case 2: {
        SDeviceRecord record;
        record.pPayload = reinterpret_cast<const uint8_t*>(kText);
        record.iPayloadLength = 4;
        behavior.HandleChannelSignalReport(record);
        break;
    }
    case 3:
        behavior.HandleBatteryStatus(SMeasurements());
        break;
    case 4:
        behavior.HandleSignalStrength(i, 100);
        break;
    default: {
        CCaptureDeviceStatus status;
        status.DeviceID = i;
        behavior.AcceptCaptureDeviceStatus(status);
        break;
    }
    }
}

// The frame's procedure, with a close that comes from inside the dispatch
// once enough events were raised (a posted close could find the queue full).
WNDPROC g_frameProc = nullptr;
std::atomic<int>* g_piRaised = nullptr;
int g_iCloseAt = 0;
bool g_bCloseSent = false;

LRESULT CloseAfterEnoughEvents(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // The message itself first: once the window is gone its copy would
    // find no handler.
    const LRESULT lResult = g_frameProc(hWnd, uMsg, wParam, lParam);
    if (!g_bCloseSent && g_piRaised->load() >= g_iCloseAt) {
        g_bCloseSent = true;
        g_frameProc(hWnd, WM_CLOSE, 0, 0);
    }
    return lResult;
}

} // namespace

TEST(MonitorBehaviorStress, EventsFromEightThreadsAcrossTheCloseLeaveNoCopyBehind)
{
    StartHeadlessUi();
    CScratchXdgFolders xdg;
    CMessageLoop loop;
    UiSetThreadMessageLoop(&loop);
    auto pFrame = std::make_unique<CMainFrame>();
    ASSERT_NE(pFrame->CreateMainWindow(), nullptr);
    CPCApplicationMonitorBehavior* pBehavior = pFrame->GetBehavior();
    pBehavior->AddRef();

    std::atomic<int> iRaised{0};
    // The close comes while the threads are in full flow.
    g_piRaised = &iRaised;
    g_iCloseAt = kThreads * kEventsPerThread / 4;
    g_frameProc = reinterpret_cast<WNDPROC>(GetWindowLongPtr(pFrame->GetWindow(), GWLP_WNDPROC));
    ASSERT_NE(g_frameProc, nullptr);
    SetWindowLongPtr(pFrame->GetWindow(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CloseAfterEnoughEvents));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEventsPerThread; ++i) {
                RaiseOne(*pBehavior, t * kEventsPerThread + i);
                iRaised.fetch_add(1, std::memory_order_relaxed);
            }
        });
    EXPECT_EQ(loop.Run(), 0);
    EXPECT_TRUE(g_bCloseSent);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(iRaised.load(), kThreads * kEventsPerThread);
    EXPECT_TRUE(pBehavior->IsClosing());

    // Posts that passed the window test just before it was destroyed.
    DrainThreadQueue();
    pFrame.reset();
    UiSetThreadMessageLoop(nullptr);
    // The behaviour outlives the frame here; its last events go nowhere.
    RaiseOne(*pBehavior, 0);
    pBehavior->Release();
}
