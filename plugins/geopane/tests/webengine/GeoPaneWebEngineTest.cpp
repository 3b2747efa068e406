/*
 * Runs the viewer on a real web engine, where the page's script executes and calls back into the
 * program. The viewer hands the services object and the map id to the page; the page reports its
 * calls through Note and its readiness through MapReady, and the object records both.
 * RouteMapReady then carries a matching id back to the viewer, which replays its stored items.
 * Further tests look at script arguments and at the drawn size of the page.
 */
#include "core/AutoDeleteObject.h"
#include "platform/ui/Automation.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"
#include "platform/ui/tests/PicturePixels.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"

namespace {

// The member table below points at these arrays, so they have to last as long as the table.
const VARTYPE kGeoPaneOneText[] = {VT_BSTR};
const VARTYPE kGeoPaneOneInt[] = {VT_I4};

const SDispatchMember kGeoPaneTestMembers[] = {
    {L"Note", 1, DISPATCH_METHOD, kGeoPaneOneText, 1, VT_EMPTY},
    {L"MapReady", 2, DISPATCH_METHOD, kGeoPaneOneInt, 1, VT_EMPTY},
};

// The host's automation object as far as the test page uses it: each
// page call is written down, and MapReady goes to the host's handler.
class CGeoPaneTestServices final : public CDispatchObject {
public:
    CGeoPaneTestServices() : CDispatchObject(kGeoPaneTestMembers, std::size(kGeoPaneTestMembers)) {}
    std::vector<std::wstring> calls;
    std::vector<int32_t> mapReadyIds;

protected:
    HRESULT Call(const SDispatchMember& member, uint16_t, const std::vector<VARIANT>& args, VARIANT&) override
    {
        // The ids are those of the member table. Each member declares one argument, a string for
        // id 1 and an integer for id 2.
        if (member.id == 1)
            calls.push_back(args[0].bstrVal);
        else
            mapReadyIds.push_back(args[0].lVal);
        return S_OK;
    }
};

// The layer's test parent and engine; the viewer makes its own host.
class Labeled_webengine : public BrowserHostTest {
protected:
    void SetUp() override
    {
        BrowserHostTest::SetUp();
        // The base may skip the test or fail to start. The viewer then stays null, which TearDown
        // allows for.
        if (IsSkipped() || HasFatalFailure())
            return;
        m_pViewer = new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>();
        m_pViewer->AddRef();
    }
    void TearDown() override
    {
        // The viewer goes first, while the base's parent window still exists.
        if (m_pViewer != nullptr)
            m_pViewer->Release();
        BrowserHostTest::TearDown();
    }

    // Stands for the host's monitor, which hands a MapReady of this
    // viewer's map id to the viewer.
    void RouteMapReady()
    {
        // Ids of other maps are ignored, and the list is emptied afterwards so that no id is
        // handled twice.
        for (const int32_t nId : m_pServices->mapReadyIds)
            if (nId == m_pViewer->GetMapID())
                m_pViewer->HandleMapReady();
        m_pServices->mapReadyIds.clear();
    }

    std::shared_ptr<CGeoPaneTestServices> m_pServices = std::make_shared<CGeoPaneTestServices>();
    CWebBrowserLocationsViewer* m_pViewer = nullptr;
};

} // namespace

TEST_F(Labeled_webengine, ThePageGetsTheObjectAndMapIdThenItsMapReadyReplaysTheStoredItemsInOrder)
{
    m_pViewer->SetMapID(41);
    m_pViewer->SetAppServices(m_pServices);
    m_pViewer->SetDeviceName(8, L"Eight");
    SDeviceLocation location;
    location.DeviceID = 8;
    location.Flags = SDeviceLocation::PositionValid;
    location.Latitude = 48.125;
    location.Longitude = 11.5;
    location.Label = L"here";
    m_pViewer->SetLocation(&location);
    m_pViewer->SetPolygonColor(0, 100, 1, 2, 3);
    m_pViewer->SetPolygonPole(0, 0, 48, 11);
    m_pViewer->SetWindow(m_hParent, 0, 0, 640, 360);
    // No SetCenter is needed: the location of device 8 supplies the centre, which the page text
    // shows below as 48.125, 11.5.
    m_pViewer->Open();
    // Loading takes real time here, so the test pumps messages until the page itself reports that
    // it is ready.
    ASSERT_TRUE(PumpBrowserUntil([&] { return !m_pServices->mapReadyIds.empty(); }));
    EXPECT_EQ(m_pServices->mapReadyIds, std::vector<int32_t>{41});
    EXPECT_NE(m_pViewer->PageText().find(L"[48.125000, 11.500000]"), std::wstring::npos);
    RouteMapReady();
    EXPECT_TRUE(m_pViewer->IsMapReady());
    // SetMapID comes first because it is sent while the page loads; the rest is the replay that
    // RouteMapReady started.
    const std::vector<std::wstring> expected{
        L"SetMapID(41)",
        L"SetLocation(8,Eight,48.125000,11.500000,-1,here)",
        L"SetPolygonColor(0,100,1,2,3)",
        L"SetPolygonPole(0,0,48.000000,11.000000)",
    };
    EXPECT_EQ(m_pServices->calls, expected);

    // Ready: a change is one call; ConnectPointsForAllDevices is not on
    // the page and leaves nothing.
    m_pViewer->RemoveDevice(8);
    m_pViewer->ConnectPointsForAllDevices();
    // There is no event to wait for when a call should leave nothing, so a fixed time lets an
    // unexpected call arrive.
    PumpBrowserFor(200);
    std::vector<std::wstring> after = expected;
    after.push_back(L"RemoveDevice(8)");
    EXPECT_EQ(m_pServices->calls, after);
    m_pViewer->Close();
}

TEST_F(Labeled_webengine, ScriptArgumentsArriveInTheirOrderAndAnUnknownNameIsFalse)
{
    SimpleBrowser browser(UiCreateBrowserHost());
    ASSERT_TRUE(browser.Create(m_hParent, RECT{0, 0, 320, 200}));
    EXPECT_EQ(GetDlgCtrlID(browser.Window()), 555);
    browser.Clear();
    // The function notes both values and the number of arguments it received, so "1|2|2" proves
    // their order and that nothing was added.
    browser.Write(L"<!DOCTYPE html><html><head><script>var appservices = null;"
                  L"function SetAppServices(o) { appservices = o; }"
                  L"async function f(a, b) { await appservices.Note(a + '|' + b + '|' + arguments.length); }"
                  L"</script></head><body></body></html>");
    PumpBrowserFor(300);
    // The call fails as long as the page has not defined SetAppServices, so it is repeated until
    // it succeeds.
    ASSERT_TRUE(PumpBrowserUntil([&] { return browser.InvokeScriptWithObject(m_pServices); }));
    EXPECT_TRUE(browser.InvokeScript(L"f", {L"1", L"2"}));
    EXPECT_FALSE(browser.InvokeScript(L"NoSuchFunction", {L"1"}));
    EXPECT_EQ(m_pServices->calls, std::vector<std::wstring>{L"1|2|2"});
}

TEST_F(Labeled_webengine, TheBrowserKeepsTheSizeItIsGivenAfterSetWindow)
{
    m_pViewer->SetAppServices(m_pServices);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->SetWindow(m_hParent, 0, 0, 640, 360);
    m_pViewer->Open();
    ASSERT_TRUE(PumpBrowserUntil([&] { return !m_pServices->mapReadyIds.empty(); }));
    // Edges again: the browser becomes 300 wide and 200 high, with its top left corner at (40,30).
    m_pViewer->SetWindow(m_hParent, 40, 30, 340, 230);
    // The process id keeps parallel runs from sharing one picture file.
    const std::string path = "/tmp/corvane-geopane-grab-" + std::to_string(getpid()) + ".png";
    SUiImage image;
    constexpr SRgb red{255, 0, 0};
    constexpr SRgb blue{0, 0, 255};
    // The engine draws a moment after the move. The page's blue corner
    // square shows only when the view has the browser window's size.
    const bool bDrawn = PumpBrowserUntil([&] {
        if (!UiTestGrab(m_hParent, path))
            return false;
        return UiDecodeImage(path, &image) && PixelOf(image, 45, 35) == red && PixelOf(image, 335, 225) == blue &&
               PixelOf(image, 345, 235) != blue && PixelOf(image, 345, 235) != red && PixelOf(image, 35, 25) != red;
    });
    std::remove(path.c_str());
    // Tells a picture that was never taken or decoded from one with the wrong content.
    ASSERT_GT(image.width, 0);
    EXPECT_TRUE(bDrawn) << "the page fills exactly (40,30)-(340,230)";
    // The file was removed above, so on failure the last decoded picture is written again for
    // inspection.
    if (!bDrawn)
        UiEncodeImage(image, path);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(m_pViewer->BrowserWindow(), &rect));
    EXPECT_EQ(rect.right - rect.left, 300);
    EXPECT_EQ(rect.bottom - rect.top, 200);
    m_pViewer->Close();
}
