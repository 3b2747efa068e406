/*
 * Gives each test a viewer whose browser is a scripted fake and whose time moves only when the
 * test advances it. SetUp makes the parent window, scripts the page functions to succeed and takes
 * one reference on the viewer, which TearDown gives back. ShowReady takes the viewer through
 * window, centre, Open and map ready. Calls and HostOperations then read the host's one transcript
 * from the position that ClearCalls last stored.
 */
#pragma once
// A viewer on the scripted browser host, inside a test parent window, on
// a fake clock. Every page function is defined and succeeds unless a test
// says otherwise; the page calls are read back as "Name(a,b,...)" lines.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "platform/ui/UiClock.h"
#include "platform/ui/tests/UiTestWindow.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"
#include "testing/browser/FakeBrowserHost.h"

// Registers itself as the UI clock for as long as it lives. A second instance would replace the
// first and, on its destruction, leave no clock registered.
class CGeoPaneFakeClock : public IUiClock {
public:
    CGeoPaneFakeClock() { UiSetClock(this); }
    ~CGeoPaneFakeClock() override { UiSetClock(nullptr); }
    uint64_t NowMilliseconds() override { return m_now.load(); }
    void Advance(uint64_t by) { m_now += by; }

private:
    // Moves only by Advance. It is atomic so that another thread may read the time while the test
    // advances it.
    std::atomic<uint64_t> m_now{100000};
};

inline const std::vector<std::wstring>& GeoPanePageFunctions()
{
    // SetUp scripts exactly these names to succeed, so a page function that the viewer starts to
    // call has to be added here too.
    static const std::vector<std::wstring> names{
        L"SetAppServices", L"SetMapID", L"EnableMapClickNotifications", L"EnableAutoCenter", L"SetLocation", L"SetCenter",
        L"RemoveDevice", L"RemoveAllDevices", L"RemoveDeviceLocationIndex", L"ConnectPointsForAllDevices", L"SetPolygonsViewMode",
        L"SetPolygonColor", L"SetPolygonPole", L"RemovePolygonPole", L"ClearPolygon", L"DeletePolygon", L"ClearPolygons"};
    return names;
}

inline SDeviceLocation GeoPaneLocation(int32_t nDeviceID, double dLatitude, double dLongitude, int32_t nIndex = -1,
                                       const wchar_t* wszLabel = nullptr, uint32_t dwFlags = SDeviceLocation::PositionValid)
{
    SDeviceLocation location;
    location.DeviceID = nDeviceID;
    location.Flags = dwFlags;
    location.Latitude = dLatitude;
    location.Longitude = dLongitude;
    location.Index = nIndex;
    location.Label = wszLabel;
    return location;
}

class GeoPaneViewerFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hParent = m_windows.Create(nullptr);
        ASSERT_NE(m_hParent, nullptr);
        // The viewer owns the host through the unique_ptr its factory returns, and the fixture
        // keeps a plain pointer for scripting and reading. The factory may run only once, since a
        // second call would hand out ownership of the same pointer again.
        auto* pHost = new CFakeBrowserHost();
        m_pHost = pHost;
        for (const std::wstring& name : GeoPanePageFunctions())
            pHost->ScriptFunction(name, true);
        m_pViewer = new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>(
            [pHost] { return std::unique_ptr<IBrowserHost>(pHost); });
        m_pViewer->AddRef();
    }
    void TearDown() override
    {
        // Null when SetUp stopped at its window assertion; TearDown runs even then.
        if (m_pViewer != nullptr)
            m_pViewer->Release();
    }

    static int Pump() { return CUiTestWindows::Pump(); }
    void SetLocation(const SDeviceLocation& location) { m_pViewer->SetLocation(&location); }

    // A page load that gives n download completes.
    void LoadEvents(int nDownloads, int nHostFigure)
    {
        // The two figures are separate so that the host can announce downloads it does not play:
        // LoadEvents(0, 4) announces four and plays none.
        m_pHost->SetLoadEvents(FakeMapPageLoad(nDownloads));
        m_pHost->SetDownloadsPerLoad(nHostFigure);
    }
    // Window, centre, Open; the downloads are played and the page is ready.
    void ShowReady(int nDownloads = 1)
    {
        LoadEvents(nDownloads, nDownloads);
        m_pViewer->SetWindow(m_hParent, 10, 20, 210, 170);
        m_pViewer->SetCenter(48.5, 11.25);
        m_pViewer->Open();
        Pump();
        // The clock has not moved, so readiness comes from this call and not from a timer.
        ASSERT_TRUE(m_pViewer->HandleMapReady());
        ClearCalls();
    }

    // The page calls since the last ClearCalls, as "Name(a,b)".
    std::vector<std::wstring> Calls() const
    {
        std::vector<std::wstring> lines;
        const auto& transcript = m_pHost->Transcript();
        // The function name is arguments[0]; the name SetMapID with the argument 7 becomes
        // "SetMapID(7)".
        for (size_t i = m_nCallsSeen; i < transcript.size(); ++i) {
            const SFakeBrowserCall& call = transcript[i];
            if (call.operation != L"InvokeScript" && call.operation != L"InvokeScriptWithObject")
                continue;
            std::wstring line = call.arguments[0] + L"(";
            for (size_t j = 1; j < call.arguments.size(); ++j)
                line += (j > 1 ? L"," : L"") + call.arguments[j];
            lines.push_back(line + L")");
        }
        return lines;
    }
    // The host operations other than page calls ("Create", "Write", ...).
    std::vector<std::wstring> HostOperations() const
    {
        std::vector<std::wstring> operations;
        const auto& transcript = m_pHost->Transcript();
        for (size_t i = m_nCallsSeen; i < transcript.size(); ++i)
            if (transcript[i].operation != L"InvokeScript" && transcript[i].operation != L"InvokeScriptWithObject")
                operations.push_back(transcript[i].operation);
        return operations;
    }
    // Moves the start position and erases nothing, so Transcript() still holds the whole test.
    void ClearCalls() { m_nCallsSeen = m_pHost->Transcript().size(); }

    // Declared before the windows, so it is destroyed after them.
    CGeoPaneFakeClock m_clock;
    CUiTestWindows m_windows;
    HWND m_hParent = nullptr;
    CFakeBrowserHost* m_pHost = nullptr;  // the viewer's
    CWebBrowserLocationsViewer* m_pViewer = nullptr;
    size_t m_nCallsSeen = 0;
};
