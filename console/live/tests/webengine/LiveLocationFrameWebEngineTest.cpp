// A live location frame over GeoPane's OpenStreetMap page on the real
// engine off screen, its tiles from a loopback stand-in: the device's first
// location opens the map in the frame, centred on the device's marker.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "console/live/LiveLocationFrames.h"
#include "core/AutoDeleteObject.h"
#include "platform/ui/Automation.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/browser/tests/LoopbackHttpStandIn.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"
#include "platform/ui/tests/PicturePixels.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"
#include "plugins/geopane/tests/webengine/MapPageTestSupport.h"
#include "records/history/DeviceLocation.h"
#include "testing/TestUserMonitor.h"

namespace live_location_frame_webengine_test {

// Every tile one plain colour.
constexpr SRgb kTileColour{0x30, 0x60, 0x90};
// Expected at the marker's head; it is far enough from kTileColour that the tolerances used below
// can't confuse the two.
constexpr SRgb kMarkerColour{0xc8, 0x10, 0x2e};

// Answers by the request line alone: a GET that names a .png gets the tile, whatever its
// coordinates, and anything else gets an empty 404.
std::string TileReply(const std::string& line)
{
    if (line.rfind("GET /", 0) != 0 || line.find(".png") == std::string::npos)
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return PngTileReply(kTileColour);
}

// Argument types for the member table, which points to these arrays; the count in a table row must
// equal the length of its array.
const VARTYPE kFrameOneInt[] = {VT_I4};
const VARTYPE kFrameTwoInts[] = {VT_I4, VT_I4};
const VARTYPE kFrameClick[] = {VT_I4, VT_R8, VT_R8};

// The ids are the ones CFrameServices::Call switches on, so a row and its case must change
// together.
const SDispatchMember kFrameServiceMembers[] = {
    {L"MapReady", 1, DISPATCH_METHOD, kFrameOneInt, 1, VT_EMPTY},
    {L"PolygonClicked", 2, DISPATCH_METHOD, kFrameTwoInts, 2, VT_EMPTY},
    {L"GetNumVideoChannels", 3, DISPATCH_METHOD, kFrameOneInt, 1, VT_I4},
    {L"IsVideoChannelEnabled", 4, DISPATCH_METHOD, kFrameTwoInts, 2, VT_BOOL},
    {L"GetVideoChannelName", 5, DISPATCH_METHOD, kFrameTwoInts, 2, VT_BSTR},
    {L"PopupLiveVideoStream", 6, DISPATCH_METHOD, kFrameTwoInts, 2, VT_EMPTY},
    {L"MapClicked", 7, DISPATCH_METHOD, kFrameClick, 3, VT_EMPTY},
};

// The program's automation object as far as the page calls it.
class CFrameServices final : public CDispatchObject {
public:
    CFrameServices() : CDispatchObject(kFrameServiceMembers, std::size(kFrameServiceMembers)) {}
    std::vector<int32_t> mapReadyIds;

protected:
    // Reports zero video channels, with false and an empty name to match. Ids 2, 6 and 7 fall to
    // the default: the call succeeds, but nothing is recorded.
    HRESULT Call(const SDispatchMember& member, uint16_t, const std::vector<VARIANT>& args, VARIANT& result) override
    {
        switch (member.id) {
        case 1: mapReadyIds.push_back(args[0].lVal); break;
        case 3: result = MakeVariant(int32_t{0}); break;
        case 4: result = MakeVariant(false); break;
        case 5: result = MakeVariant(std::wstring()); break;
        default: break;
        }
        return S_OK;
    }
};

class Labeled_webengine_frame : public BrowserHostTest {
protected:
    void SetUp() override
    {
        BrowserHostTest::SetUp();
        // A skip or fatal failure in the base only leaves the base's SetUp, so it has to be
        // checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        GEOPANE_NEED_OPENLAYERS();
        SWebEngineBrowserSettings settings = BrowserTestSettings();
        settings.allowedHosts = {"127.0.0.1:" + std::to_string(m_tiles.Port())};
        RegisterWebEngineBrowserHost(settings);
        m_pViewer = new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>();
        // The fixture's own reference keeps the viewer alive after the frame hands it back, until
        // TearDown releases it.
        m_pViewer->AddRef();
        ASSERT_TRUE(m_pViewer->SelectMap(2));
        m_pViewer->SetTileService({{"http://127.0.0.1:" + std::to_string(m_tiles.Port())}, ""});
        // The page gives this number back in MapReady, where the test looks for 9.
        m_pViewer->SetMapID(9);
        m_pViewer->SetAppServices(m_pServices);
    }
    void TearDown() override
    {
        // SetUp may have stopped before the viewer was made, and TearDown runs even then.
        if (m_pViewer != nullptr)
            m_pViewer->Release();
        // Registers the plain test settings again, so that this test's tile host doesn't carry
        // over into the next.
        RegisterWebEngineBrowserHost(BrowserTestSettings());
        BrowserHostTest::TearDown();
    }

    CLoopbackHttpStandIn m_tiles{&TileReply};
    std::shared_ptr<CFrameServices> m_pServices = std::make_shared<CFrameServices>();
    CWebBrowserLocationsViewer* m_pViewer = nullptr;
};

} // namespace live_location_frame_webengine_test

using namespace live_location_frame_webengine_test;

TEST_F(Labeled_webengine_frame, TheFirstLocationOpensTheMapCentredOnTheDevicesMarker)
{
    CTestUserMonitor frame;
    frame.pMapViewer = m_pViewer;
    frame.deviceNames[12] = L"Car 12";
    ShowWindow(frame.GetMainWindow(), SW_SHOW);
    CLiveLocationFramesCollection frames;
    frames.SetMainFrame(&frame);
    frames.ShowFrame(12, m_hParent);
    CLiveLocationFrame* pFrame = frames.FindFrame(12);
    ASSERT_NE(pFrame, nullptr);
    const HWND hFrame = pFrame->GetWindow();
    ASSERT_NE(hFrame, nullptr);
    // No location has come in yet, so the frame exists with its device's name but without a
    // position.
    EXPECT_EQ(GetWindowText(hFrame), L"Car 12: Unknown Location");

    SDeviceLocation location;
    location.DeviceID = 12;
    location.Flags = SDeviceLocation::PositionValid;
    location.Latitude = 48.137;
    location.Longitude = 11.575;
    location.Index = -1;
    // The viewer and the new title are checked right after this call, without pumping: the frame
    // must take both on while it handles the location. Only the page's loading is waited for.
    frames.HandleDeviceLocation(location);
    EXPECT_EQ(pFrame->GetViewer(), m_pViewer);
    EXPECT_EQ(GetWindowText(hFrame), L"Car 12: Location");
    ASSERT_TRUE(PumpBrowserUntil([&] { return !m_pServices->mapReadyIds.empty(); })) << "the page never got ready";
    EXPECT_EQ(m_pServices->mapReadyIds.front(), 9);
    m_pViewer->HandleMapReady();  // as the program's monitor hands it on

    // The browser fills the frame's client area, and the map centres on the
    // device: its marker's head is about 12 pixels above the middle.
    RECT client;
    ASSERT_TRUE(GetClientRect(hFrame, &client));
    RECT browser;
    ASSERT_TRUE(GetWindowRect(m_pViewer->BrowserWindow(), &browser));
    // A client rectangle starts at 0, so its right and bottom are its size; the browser's
    // rectangle is in screen coordinates and needs the subtraction.
    EXPECT_EQ(browser.right - browser.left, client.right);
    EXPECT_EQ(browser.bottom - browser.top, client.bottom);
    // In a client area of 400 by 300 this is the point (200, 138).
    const POINT marker{client.right / 2, client.bottom / 2 - 12};
    // Close to the top left corner, well away from the marker, so it shows bare tile.
    const POINT plain{8, 8};
    const char* szHome = std::getenv("HOME");
    const std::string shot = std::string(szHome != nullptr ? szHome : "/tmp") + "/live-location-frame.png";
    SUiImage image;
    // Tiles and marker are drawn some time after the page is ready, so pictures are taken until a
    // single one shows both colours. The marker gets a tolerance of 24, the flat tile only 4.
    const bool bDrawn = PumpBrowserUntil([&] {
        return GrabPicture(m_pViewer->BrowserWindow(), shot, &image) &&
               NearColour(PixelOf(image, marker), kMarkerColour, 24) && NearColour(PixelOf(image, plain), kTileColour, 4);
    });
    EXPECT_TRUE(bDrawn) << "no marker at " << marker.x << "," << marker.y << " on the tiles; grab at " << shot;
    // Shows that the page did fetch from the loopback server.
    EXPECT_FALSE(m_tiles.Requests().empty());
    EXPECT_EQ(frame.Count("CreateLocationsViewer 1"), 1);

    // A later location only moves the point; the close box asks the main
    // frame, and closing the frame hands the viewer back.
    location.Latitude += 0.001;
    // Moves the latitude from 48.137 to 48.138. The short pump gives a wrongly started second
    // viewer time to show up; the count must still be 1.
    frames.HandleDeviceLocation(location);
    PumpBrowserFor(200);
    EXPECT_EQ(frame.Count("CreateLocationsViewer 1"), 1);
    frames.CloseFrame(12);
    // Uses the handle saved earlier, as pFrame isn't to be relied on once the frame is closed.
    EXPECT_FALSE(IsWindow(hFrame));
    EXPECT_EQ(frame.Count("ReleaseLocationsViewer"), 1);
}
