// The popup map windows of devices' live positions, over the recording map
// viewer: one window a device, the viewer made at the first location, the
// title, the place of the window and the ways it closes.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "console/live/LiveLocationFrames.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Window.h"
#include "records/history/DeviceLocation.h"
#include "testing/RecordingLocationsViewer.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace live_location_frames_test {

class LiveLocationFramesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_frame.pMapViewer = &m_map;
        m_frame.deviceNames[12] = L"Car 12";
        m_frames.SetMainFrame(&m_frame);
        m_hView = CreateTestChildWindow(L"LiveLocationTestView", m_frame.GetMainWindow(), 200, 100);
    }
    void TearDown() override
    {
        // The frames must close before the reference count is read, as an open frame holds its
        // viewer. Every test of this fixture thus also checks that the viewer's references were
        // given back.
        m_frames.CloseAll();
        DestroyWindow(m_hView);
        EXPECT_EQ(m_map.GetRefs(), 0);
    }
    static SDeviceLocation At(int32_t iDevice, double dLatitude = 48.2, double dLongitude = 16.37)
    {
        SDeviceLocation location;
        location.DeviceID = iDevice;
        location.Latitude = dLatitude;
        location.Longitude = dLongitude;
        location.Flags = SDeviceLocation::PositionValid;
        return location;
    }
    // Keeps the first word of each recorded call, so a test can compare the order without the
    // arguments. "SetOptions 2" becomes "SetOptions"; "Open" has no space, so find gives npos and
    // substr keeps all of it.
    std::vector<std::string> MapCalls() const
    {
        std::vector<std::string> calls;
        for (const std::string& call : m_map.calls)
            calls.push_back(call.substr(0, call.find(' ')));
        return calls;
    }

    // Members are destroyed in reverse order, so the collection goes before the map viewer and the
    // main frame it was given pointers to.
    CTestUserMonitor m_frame;
    CRecordingLocationsViewer m_map;
    CLiveLocationFramesCollection m_frames;
    HWND m_hView = nullptr;
};

TEST_F(LiveLocationFramesTest, OneWindowADeviceWhoseFirstLocationMakesAndOpensTheViewer)
{
    m_frames.ShowFrame(12, m_hView);
    CLiveLocationFrame* pFrame = m_frames.FindFrame(12);
    ASSERT_NE(pFrame, nullptr);
    const HWND hWnd = pFrame->GetWindow();
    ASSERT_NE(hWnd, nullptr);
    // Hidden first, so that the visibility check below proves that the second ShowFrame brings the
    // existing window back.
    ShowWindow(hWnd, SW_HIDE);
    m_frames.ShowFrame(12, m_hView);
    EXPECT_EQ(m_frames.FindFrame(12), pFrame);
    EXPECT_EQ(pFrame->GetWindow(), hWnd);
    EXPECT_TRUE(IsWindowVisible(hWnd));
    EXPECT_EQ(GetWindowText(hWnd), L"Car 12: Unknown Location");
    // Showing a frame makes no viewer yet; that waits for a location.
    EXPECT_EQ(m_frame.Count("CreateLocationsViewer 1"), 0);

    m_frames.HandleDeviceLocation(At(12));
    m_frames.HandleDeviceLocation(At(12, 48.3));
    m_frames.HandleDeviceLocation(At(7));  // no frame: dropped
    EXPECT_EQ(m_frame.Count("CreateLocationsViewer 1"), 1);
    // The viewer gets its options, name, window and position before it is opened. The second
    // location finds it open and adds only one SetLocation, and device 7 adds nothing.
    EXPECT_EQ(MapCalls(), (std::vector<std::string>{"SetOptions", "SetDeviceName", "SetWindow", "SetLocation", "Open",
                                                    "SetLocation"}));
    EXPECT_EQ(m_map.calls[0], "SetOptions 2");
    EXPECT_EQ(m_map.calls[1], "SetDeviceName 12 'Car 12'");
    RECT client;
    ASSERT_TRUE(GetClientRect(hWnd, &client));
    // The viewer fills the client area of the popup, which leaves out the window's border and
    // title.
    EXPECT_EQ(m_map.calls[2], "SetWindow hwnd 0 0 " + std::to_string(client.right) + " " +
                                  std::to_string(client.bottom));
    EXPECT_EQ(GetWindowText(hWnd), L"Car 12: Location");
    EXPECT_EQ(m_map.GetRefs(), 1);
}

TEST_F(LiveLocationFramesTest, DeviceZeroGetsAViewerWithoutAName)
{
    m_frames.ShowFrame(0, m_hView);
    m_frames.HandleDeviceLocation(At(0));
    // Compared with device 12 only the SetDeviceName call is missing; the order of the others is
    // the same.
    EXPECT_EQ(MapCalls(), (std::vector<std::string>{"SetOptions", "SetWindow", "SetLocation", "Open"}));
}

TEST_F(LiveLocationFramesTest, WithoutAMapPluginTheFrameStaysUnknown)
{
    m_frame.pMapViewer = nullptr;
    m_frames.ShowFrame(12, m_hView);
    m_frames.HandleDeviceLocation(At(12));
    m_frames.HandleDeviceLocation(At(12));
    const HWND hWnd = m_frames.FindFrame(12)->GetWindow();
    EXPECT_EQ(GetWindowText(hWnd), L"Car 12: Unknown Location");
    // A failed creation is not remembered: each of the two locations asks the main frame again.
    EXPECT_EQ(m_frame.Count("CreateLocationsViewer 1"), 2);
    EXPECT_EQ(m_frames.FindFrame(12)->GetViewer(), nullptr);
}

TEST_F(LiveLocationFramesTest, TheTitleTakesTheTranslations)
{
    CScratchFolder folder;
    CLanguageTexts texts;
    ASSERT_TRUE(LoadGermanTexts(texts, folder,
                                "<LOCATION><de>Ort</de></LOCATION>"
                                "<UNKNOWN_LOCATION><de>Unbekannter Ort</de></UNKNOWN_LOCATION>"));
    m_frame.pLanguageTexts = &texts;
    m_frames.ShowFrame(12, m_hView);
    const HWND hWnd = m_frames.FindFrame(12)->GetWindow();
    // Only the text after the colon is translated; the device name stays as the main frame gives
    // it.
    EXPECT_EQ(GetWindowText(hWnd), L"Car 12: Unbekannter Ort");
    m_frames.HandleDeviceLocation(At(12));
    EXPECT_EQ(GetWindowText(hWnd), L"Car 12: Ort");
    // The texts are local to this test, while the frame stays open until TearDown, so the pointer
    // is cleared before they are destroyed.
    m_frame.pLanguageTexts = nullptr;
}

TEST_F(LiveLocationFramesTest, TheWindowIsCentredOnTheView)
{
    // A 200 x 100 view at the main window's client origin.
    const RECT rect = CLiveLocationFrame::FrameRectangle(0, 0, 200, 100);
    // The window is 300 x 300, so it sticks out of the smaller view on all sides: left is (200 -
    // 300) / 2 = -50 and top is (100 - 300) / 2 = -100.
    EXPECT_EQ(rect.left, -50);
    EXPECT_EQ(rect.right, 250);
    EXPECT_EQ(rect.top, -100);
    EXPECT_EQ(rect.bottom, 200);
    const RECT moved = CLiveLocationFrame::FrameRectangle(30, 40, 201, 101);
    // With odd sizes each edge is halved by itself and rounded towards zero: left is 30 - 49 = -19
    // and right is 30 + 250 = 280, so the rectangle is 299 wide and not 300.
    EXPECT_EQ(moved.left, 30 + (201 - 300) / 2);
    EXPECT_EQ(moved.right, 30 + (201 + 300) / 2);
    EXPECT_EQ(moved.top, 40 + (101 - 300) / 2);

    m_frames.ShowFrame(12, m_hView);
    RECT window;
    ASSERT_TRUE(GetWindowRect(m_frames.FindFrame(12)->GetWindow(), &window));
    EXPECT_EQ(window.left, -50);
    EXPECT_EQ(window.top, -100);
    EXPECT_EQ(window.right - window.left, 300);
    EXPECT_EQ(window.bottom - window.top, 300);
}

// A main frame that hands out a viewer of its own to each frame, in turn,
// and notes the order in which they come back.
class CViewersInTurn final : public CTestUserMonitor {
public:
    CRecordingLocationsViewer viewers[3];
    std::vector<int> released;

    // The index wraps after three, so viewers are distinct only for the first three frames.
    IGlobalLocationsViewer* CreateLocationsViewer(int) override { return &viewers[m_iNext++ % 3]; }
    void ReleaseLocationsViewer(IGlobalLocationsViewer* pViewer) override
    {
        // The viewer is recognised by its address, and its index is noted, so the list shows whose
        // viewer came back when.
        for (int i = 0; i < 3; ++i) {
            if (pViewer == &viewers[i])
                released.push_back(i);
        }
    }

private:
    int m_iNext = 0;
};

TEST_F(LiveLocationFramesTest, TheCloseBoxOnlyAsksAndTheCollectionCloses)
{
    // A main frame and collection of the test's own, in this order, so that the collection is
    // destroyed first.
    CViewersInTurn frame;
    CLiveLocationFramesCollection frames;
    frames.SetMainFrame(&frame);
    // Viewers 0, 1, 2 go to devices 12, 3, 30.
    for (int32_t iDevice : {12, 3, 30}) {
        frames.ShowFrame(iDevice, m_hView);
        frames.HandleDeviceLocation(At(iDevice));
    }
    // Empties the list of posted messages, so that the next look at it shows only what WM_CLOSE
    // causes.
    frame.TakePosted();
    const HWND hWnd = frames.FindFrame(12)->GetWindow();
    SendMessage(hWnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(hWnd));
    // The window procedure leaves the window alone and posts the device id to the main frame.
    // Closing is then up to whoever handles that message, here the direct CloseFrame call below.
    EXPECT_EQ(frame.TakePosted(), (std::vector<std::pair<UINT, WPARAM>>{{WM_LIVE_LOCATION_FRAME_CLOSE, 12}}));

    frames.CloseFrame(12);
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(frames.FindFrame(12), nullptr);
    // The viewer is closed, its reference dropped and the viewer handed back to the main frame
    // that made it.
    EXPECT_EQ(frame.viewers[0].calls.back(), "Close");
    EXPECT_EQ(frame.viewers[0].GetRefs(), 0);
    EXPECT_EQ(frame.released, (std::vector<int>{0}));
    frames.CloseFrame(12);  // gone already: nothing
    EXPECT_EQ(frame.released.size(), 1u);

    // The rest in ascending device order: 3 (viewer 1), then 30 (viewer 2).
    const HWND hThree = frames.FindFrame(3)->GetWindow();
    // The handles are fetched before CloseAll, since a closed device's frame can no longer be
    // found afterwards.
    const HWND hThirty = frames.FindFrame(30)->GetWindow();
    frames.CloseAll();
    EXPECT_FALSE(IsWindow(hThree));
    EXPECT_FALSE(IsWindow(hThirty));
    EXPECT_EQ(frame.released, (std::vector<int>{0, 1, 2}));
    for (const CRecordingLocationsViewer& viewer : frame.viewers) {
        EXPECT_EQ(viewer.calls.back(), "Close");
        EXPECT_EQ(viewer.GetRefs(), 0);
    }
}

}  // namespace live_location_frames_test
