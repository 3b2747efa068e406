/*
 * Checks which calls the viewer makes on the page, in what order and at what moment. Data given
 * before the map is ready is stored and replayed by HandleMapReady; changes made once it is ready
 * go straight to the page. A typical test gives a window and a centre, calls Open, pumps the
 * posted download events and compares the transcript since the last ClearCalls. Further tests
 * cover the text of the written page, the timer that replays the store without a direct
 * HandleMapReady call, the notifications to the parent window, and what Close keeps or drops.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"
#include "platform/ui/Module.h"
#include "plugins/geopane/tests/GeoPaneTestSupport.h"
#include "testing/CapturingLogger.h"

namespace {

using GeoPaneViewer = GeoPaneViewerFixture;
using Lines = std::vector<std::wstring>;

bool Has(const std::vector<std::wstring>& operations, const std::wstring& name)
{
    for (const std::wstring& operation : operations)
        if (operation == name)
            return true;
    return false;
}

} // namespace

// Everything is entered out of order to show that the replay sorts: device 9 before 3, track index
// 4 before 1, polygon 1 before 0. Within a device the latest location, index -1, goes out ahead of
// its track points, and within a polygon the colour goes ahead of the poles.
TEST_F(GeoPaneViewer, ReplaySendsDevicesByIdWithTheirTracksThenTheViewModeThenEachPolygon)
{
    m_pViewer->SetMapID(7);
    m_pViewer->SetDeviceName(9, L"Nine");
    SetLocation(GeoPaneLocation(9, 1, 2, 4, L"four"));
    SetLocation(GeoPaneLocation(9, 1.5, 2.5, 1, L"one"));
    SetLocation(GeoPaneLocation(9, 3, 4, -1, L"now"));
    // Coordinates are sent with six decimals, so -5.1234567 arrives as -5.123457. The missing name
    // and the null label both become empty arguments.
    SetLocation(GeoPaneLocation(3, -5.1234567, 6, -1));
    m_pViewer->SetPolygonsViewMode(L"outline");
    m_pViewer->SetPolygonColor(1, 128, 10, 20, 30);
    m_pViewer->SetPolygonPole(1, 0, 50, 8);
    m_pViewer->SetPolygonPole(1, 1, 51, 9);
    m_pViewer->SetPolygonColor(0, 255, 1, 2, 3);
    m_pViewer->SetOptions(IGlobalLocationsViewer::MapClickNotifications | IGlobalLocationsViewer::AutoCenter);
    LoadEvents(1, 1);
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    // SetCenter is never called here; the locations given above supply the centre that the page
    // needs.
    m_pViewer->Open();
    Pump();
    // The first download complete hands over only the object and the map id. The stored items wait
    // for map ready.
    EXPECT_EQ(Calls(), (Lines{L"SetAppServices()", L"SetMapID(7)"}));
    ClearCalls();

    EXPECT_TRUE(m_pViewer->HandleMapReady());
    EXPECT_EQ(Calls(), (Lines{
                           L"EnableMapClickNotifications()",
                           L"EnableAutoCenter()",
                           L"SetLocation(3,,-5.123457,6.000000,-1,)",
                           L"SetLocation(9,Nine,3.000000,4.000000,-1,now)",
                           L"SetLocation(9,Nine,1.500000,2.500000,1,one)",
                           L"SetLocation(9,Nine,1.000000,2.000000,4,four)",
                           L"SetPolygonsViewMode(outline)",
                           L"SetPolygonColor(0,255,1,2,3)",
                           L"SetPolygonColor(1,128,10,20,30)",
                           L"SetPolygonPole(1,0,50.000000,8.000000)",
                           L"SetPolygonPole(1,1,51.000000,9.000000)",
                       }));
    EXPECT_TRUE(m_pViewer->IsMapReady());
}

TEST_F(GeoPaneViewer, OnceReadyEachChangeIsOnePageCallWithItsNumbersFormatted)
{
    ShowReady();
    // Six decimals again: 0.0000004 is sent as 0.000000 and -179.9999996 as -180.000000.
    SetLocation(GeoPaneLocation(-2, 0.0000004, -179.9999996, 12, L"x"));
    // The page has no function for names, so a name reaches it as a repeat of the device's
    // location with the second argument filled in.
    m_pViewer->SetDeviceName(-2, L"Minus");
    m_pViewer->RemoveDeviceLocationIndex(-2, 12);
    m_pViewer->RemoveDevice(-2);
    m_pViewer->RemoveAllDevices();
    m_pViewer->ConnectPointsForAllDevices();
    m_pViewer->SetCenter(-33.8688, 151.2093);
    m_pViewer->SetPolygonColor(2, 64, 1, 2, 3);
    m_pViewer->SetPolygonPole(2, 5, 1.1, 2.2);
    m_pViewer->RemovePolygonPole(2, 5);
    m_pViewer->ClearPolygon(2);
    m_pViewer->DeletePolygon(2);
    m_pViewer->ClearPolygons();
    m_pViewer->SetPolygonsViewMode(L"area");
    EXPECT_EQ(Calls(), (Lines{
                           L"SetLocation(-2,,0.000000,-180.000000,12,x)",
                           L"SetLocation(-2,Minus,0.000000,-180.000000,12,x)",
                           L"RemoveDeviceLocationIndex(-2,12)",
                           L"RemoveDevice(-2)",
                           L"RemoveAllDevices()",
                           L"ConnectPointsForAllDevices()",
                           L"SetCenter(-33.868800,151.209300)",
                           L"SetPolygonColor(2,64,1,2,3)",
                           L"SetPolygonPole(2,5,1.100000,2.200000)",
                           L"RemovePolygonPole(2,5)",
                           L"ClearPolygon(2)",
                           L"DeletePolygon(2)",
                           L"ClearPolygons()",
                           L"SetPolygonsViewMode(area)",
                       }));
    // None of the polygon calls was stored: a reload replays nothing.
    ClearCalls();
    // The device store is empty as well, because RemoveDevice and RemoveAllDevices act on the
    // store and the page alike. The view mode set while ready is not replayed either.
    EXPECT_TRUE(m_pViewer->HandleMapReady());
    EXPECT_EQ(Calls(), Lines{});
}

TEST_F(GeoPaneViewer, LocationEdgeCases)
{
    // Device 0 only gives the centre and starts the load.
    LoadEvents(1, 1);
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->Open();
    EXPECT_FALSE(Has(HostOperations(), L"Write")) << "no centre yet";
    // The window is set and Open has been called, so the centre was the last thing missing and the
    // page is written within this call, without a Pump.
    SetLocation(GeoPaneLocation(0, 10, 20));
    EXPECT_TRUE(Has(HostOperations(), L"Write"));
    Pump();
    // A record without a valid position is kept but never sent; index 5 of
    // a new device is its latest location and track point 5 both.
    SetLocation(GeoPaneLocation(4, 1, 1, -1, nullptr, 0));
    SetLocation(GeoPaneLocation(7, 1, 2, 5));
    ClearCalls();
    EXPECT_TRUE(m_pViewer->HandleMapReady());
    // Device 7 goes out twice with the same index, first as the latest location and then as the
    // track point. Device 4 is absent because its flags are 0, and device 0 leaves no entry to
    // replay.
    EXPECT_EQ(Calls(), (Lines{L"SetLocation(7,,1.000000,2.000000,5,)", L"SetLocation(7,,1.000000,2.000000,5,)"}));
}

TEST_F(GeoPaneViewer, TheFirstLocationOrCentreStartsALoadThatOpenCouldNot)
{
    for (const bool bByLocation : {true, false}) {
        SCOPED_TRACE(bByLocation ? "SetLocation" : "SetCenter");
        // Close drops the window and the centre, so each pass starts without them. Device 1 is
        // still stored in the second pass, but a stored location does not serve Open as a centre;
        // a new SetLocation or SetCenter call has to come.
        m_pViewer->Close();
        ClearCalls();
        m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
        m_pViewer->Open();
        EXPECT_FALSE(Has(HostOperations(), L"Write"));
        if (bByLocation)
            SetLocation(GeoPaneLocation(1, 5, 6));
        else
            m_pViewer->SetCenter(5, 6);
        EXPECT_TRUE(Has(HostOperations(), L"Write"));
        // No message has been pumped since the write, so no download has been counted and the
        // state is not yet PageLoaded.
        EXPECT_EQ(m_pViewer->PageState(), CWebBrowserLocationsViewer::PageWritten);
    }
}

TEST_F(GeoPaneViewer, PolygonsStoredBeforeReadyGrowAndAreEditedInPlace)
{
    // Writing past the end fills the gap with zeros. This one call makes polygons 0 to 3, and in
    // polygon 3 the poles 0 and 1 at (0,0) ahead of pole 2.
    m_pViewer->SetPolygonPole(3, 2, 7, 8);
    m_pViewer->SetPolygonPole(1, 0, 1, 1);
    m_pViewer->SetPolygonPole(1, 1, 2, 2);
    m_pViewer->SetPolygonPole(1, 2, 3, 3);
    // Later poles move down: polygon 1 held (1,1), (2,2), (3,3) and keeps (2,2) as pole 0 and
    // (3,3) as pole 1.
    m_pViewer->RemovePolygonPole(1, 0);
    m_pViewer->RemovePolygonPole(1, 9);    // ignored
    m_pViewer->RemovePolygonPole(40, 0);   // ignored
    m_pViewer->ClearPolygon(40);           // ignored
    m_pViewer->DeletePolygon(40);          // ignored
    m_pViewer->SetPolygonPole(5, 0, 9, 9);
    // Clearing takes the poles but leaves the polygon in the store. It is replayed as a lone
    // colour line, at index 4 once polygon 0 is deleted below.
    m_pViewer->ClearPolygon(5);
    m_pViewer->DeletePolygon(0);           // 1 becomes 0, 3 becomes 2
    // An index no zone table has is refused instead of growing the store.
    m_pViewer->SetPolygonPole(0xFFFFFFF0u, 0, 1, 1);
    m_pViewer->SetPolygonColor(0xFFFFFFF0u, 1, 1, 1, 1);
    // kMaxPoles itself is the first refused pole index, so polygon 0 keeps its two poles.
    m_pViewer->SetPolygonPole(0, CWebBrowserLocationsViewer::kMaxPoles, 1, 1);
    ShowReady();
    // ShowReady has already replayed the store once. Loading a second time shows that a replay
    // does not use the stored polygons up.
    m_pViewer->Close();
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 1);
    m_pViewer->Open();
    Pump();
    ClearCalls();
    EXPECT_TRUE(m_pViewer->HandleMapReady());
    // Five polygons are left of the six that index 5 had created. A polygon whose colour was never
    // set is replayed with zeros.
    EXPECT_EQ(Calls(), (Lines{
                           L"SetPolygonColor(0,0,0,0,0)",
                           L"SetPolygonPole(0,0,2.000000,2.000000)",
                           L"SetPolygonPole(0,1,3.000000,3.000000)",
                           L"SetPolygonColor(1,0,0,0,0)",
                           L"SetPolygonColor(2,0,0,0,0)",
                           L"SetPolygonPole(2,0,0.000000,0.000000)",
                           L"SetPolygonPole(2,1,0.000000,0.000000)",
                           L"SetPolygonPole(2,2,7.000000,8.000000)",
                           L"SetPolygonColor(3,0,0,0,0)",
                           L"SetPolygonColor(4,0,0,0,0)",
                       }));
}

TEST_F(GeoPaneViewer, CloseKeepsDevicesPolygonsOptionsAndIdsButNotTheWindowOrCentre)
{
    m_pViewer->SetMapID(12);
    m_pViewer->SetOptions(IGlobalLocationsViewer::AutoCenter);
    m_pViewer->SetPolygonColor(0, 1, 2, 3, 4);
    SetLocation(GeoPaneLocation(5, 1, 2));
    // The stored items are replayed inside ShowReady, which then clears the calls.
    ShowReady();
    // Ready: the colour changes only the page.
    m_pViewer->SetPolygonColor(0, 9, 9, 9, 9);
    m_pViewer->Close();
    EXPECT_EQ(m_pViewer->BrowserWindow(), nullptr);
    EXPECT_EQ(m_pViewer->PageState(), CWebBrowserLocationsViewer::PageIdle);
    EXPECT_FALSE(m_pViewer->IsMapReady());
    ClearCalls();
    m_pViewer->Open();
    EXPECT_EQ(HostOperations(), Lines{}) << "no window and no centre";
    // Ends the Open that found no window. Otherwise it would still be waiting, and the SetWindow
    // and SetCenter below could start the load before the second Open.
    m_pViewer->Close();

    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->Open();
    Pump();
    EXPECT_EQ(m_pViewer->GetMapID(), 12);
    ClearCalls();
    EXPECT_TRUE(m_pViewer->HandleMapReady());
    // The colour returns as 1,2,3,4 because 9,9,9,9 never reached the store. SetMapID is not in
    // this list, since it went out with the download complete, before ClearCalls.
    EXPECT_EQ(Calls(), (Lines{L"EnableAutoCenter()", L"SetLocation(5,,1.000000,2.000000,-1,)", L"SetPolygonColor(0,1,2,3,4)"}));
}

TEST_F(GeoPaneViewer, SetWindowAfterTheLoadOnlyMovesTheBrowser)
{
    ShowReady();
    const HWND hBrowser = m_pViewer->BrowserWindow();
    ASSERT_NE(hBrowser, nullptr);
    EXPECT_EQ(GetDlgCtrlID(hBrowser), 555);
    // The numbers are edges and not a size: 5, 6, 105, 56 gives a browser 100 wide and 50 high.
    m_pViewer->SetWindow(m_hParent, 5, 6, 105, 56);
    const Lines operations = HostOperations();
    // Creating, clearing or writing again would start the page over, and the map would have to
    // become ready anew. A move leaves the page as it is.
    EXPECT_FALSE(Has(operations, L"Create"));
    EXPECT_FALSE(Has(operations, L"Clear"));
    EXPECT_FALSE(Has(operations, L"Write"));
    EXPECT_TRUE(Has(operations, L"Move"));
    EXPECT_EQ(m_pViewer->BrowserWindow(), hBrowser);
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(hBrowser, &rect));
    EXPECT_EQ(rect.left, 5);
    EXPECT_EQ(rect.top, 6);
    EXPECT_EQ(rect.right, 105);
    EXPECT_EQ(rect.bottom, 56);
    EXPECT_TRUE(m_pViewer->IsMapReady());
}

TEST_F(GeoPaneViewer, EachMapsPageGetsTheCentreInItsOwnOrder)
{
    struct SCase {
        uint32_t nMap;
        const wchar_t* wszTitle;
        const wchar_t* wszCentre;
    };
    // The centre is latitude 12.5, longitude -3.25. The first two pages take latitude first and
    // the third takes longitude first, so its pair is reversed.
    const SCase cases[] = {
        {0, L"<title>Bing Maps</title>", L"[12.500000, -3.250000]"},
        {1, L"<title>Google Maps/Earth</title>", L"[12.500000, -3.250000]"},
        {2, L"<title>Open Street Map</title>", L"[-3.250000, 12.500000]"},
    };
    for (const SCase& test : cases) {
        SCOPED_TRACE(test.nMap);
        // A page is already written after the first pass. Close returns the viewer to idle so that
        // the next Open writes the page of the newly selected map.
        m_pViewer->Close();
        ASSERT_TRUE(m_pViewer->SelectMap(test.nMap));
        EXPECT_FALSE(m_pViewer->SelectMap(3)) << "an unknown map keeps the current one";
        m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
        m_pViewer->SetCenter(12.5, -3.25);
        m_pViewer->Open();
        const std::wstring& page = m_pHost->Document();
        EXPECT_NE(page.find(test.wszTitle), std::wstring::npos);
        EXPECT_NE(page.find(test.wszCentre), std::wstring::npos) << "centre";
        EXPECT_NE(page.find(L"width: 100%;"), std::wstring::npos) << "%% is %";
        // Both searches give the first hit. A conversion or a doubled percent sign ahead of the
        // first "%;" would be found earlier by the left search, and the positions would differ.
        EXPECT_EQ(page.find(L"%"), page.find(L"%;")) << "no conversion is left";
    }
}

// SelectMap is not called, which leaves the viewer on map 0.
TEST_F(GeoPaneViewer, ANewViewerShowsTheBingMapsPage)
{
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->Open();
    EXPECT_NE(m_pHost->Document().find(L"<title>Bing Maps</title>"), std::wstring::npos);
}

TEST_F(GeoPaneViewer, ABrowserThatCannotBeCreatedIsNotTriedAgainUntilClose)
{
    m_pHost->FailCreate(true);
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->Open();
    // With a window, a centre and an Open behind them, these three calls would each be able to
    // start a load. After the failed creation they must not reach the host, so the transcript
    // keeps its single Create.
    SetLocation(GeoPaneLocation(3, 1, 2));
    m_pViewer->SetCenter(3, 4);
    m_pViewer->SetWindow(m_hParent, 0, 0, 300, 100);
    EXPECT_EQ(HostOperations(), Lines{L"Create"});
    EXPECT_EQ(m_pViewer->PageState(), CWebBrowserLocationsViewer::PageBuilding);
    // Close ends the failed attempt. It drops the window and the centre too, which is why both are
    // given again before Open.
    m_pViewer->Close();
    m_pHost->FailCreate(false);
    ClearCalls();
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->Open();
    EXPECT_TRUE(Has(HostOperations(), L"Write"));
}

// Per map row: the figure of the row, and of an engine with one download
// complete per load.
TEST_F(GeoPaneViewer, DownloadSequencesHandOverTheObjectFirstAndArmTheTimerAtTheirCount)
{
    CCapturingLogger logger(1);
    for (const int nHostFigure : {0, 1}) {
        for (uint32_t nMap = 0; nMap < 3; ++nMap) {
            const int nRowCount = kGeoPaneMaps[nMap].nExpectedDownloads;
            // A host that announces one download per load overrides the row's own count. In the
            // other pass the host announces the same figure as the row.
            const int nArmAt = nHostFigure == 1 ? 1 : nRowCount;
            SCOPED_TRACE(testing::Message() << "map " << nMap << " arms at " << nArmAt);
            m_pViewer->Close();
            // The viewer lets go of its logger in Close, so each pass has to set it again.
            m_pViewer->SetLogger(&logger);
            m_pViewer->SetMapID(30 + static_cast<int>(nMap));
            ASSERT_TRUE(m_pViewer->SelectMap(nMap));
            // Nothing is scripted to play by itself; only the figure is announced. The loop below
            // plays the downloads one at a time to look at the viewer between them.
            LoadEvents(0, nHostFigure == 1 ? 1 : nRowCount);
            m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
            m_pViewer->SetCenter(1, 2);
            m_pViewer->Open();
            ClearCalls();
            // The engine of figure 1 gives just the one.
            const int nDownloads = nHostFigure == 1 ? 1 : nRowCount + 1;
            for (int k = 1; k <= nDownloads; ++k) {
                ASSERT_TRUE(m_pHost->Play({{EFakeBrowserEvent::DownloadComplete, L""}}));
                // The host's event only posts a message to the viewer, and the count changes when
                // Pump delivers it.
                EXPECT_EQ(m_pViewer->DownloadCompleteCount(), k - 1) << "posted, not at once";
                Pump();
                EXPECT_EQ(m_pViewer->DownloadCompleteCount(), k);
                const Lines expected = k == 1 ? Lines{L"SetAppServices()", L"SetMapID(" + std::to_wstring(30 + nMap) + L")"} : Lines{};
                EXPECT_EQ(Calls(), expected) << k;
                ClearCalls();
                // Five seconds is longer than the timer's period, so a timer armed too early would
                // fire here and make the map ready. From the arming download on the clock stands
                // still, which leaves the firing to the Advance after the loop.
                m_clock.Advance(k < nArmAt ? 5000 : 0);
                Pump();
                if (k < nArmAt) {
                    EXPECT_FALSE(m_pViewer->IsMapReady()) << "no timer before download " << nArmAt;
                }
            }
            EXPECT_EQ(m_pViewer->PageState(), CWebBrowserLocationsViewer::PageLoaded);
            m_clock.Advance(2000);
            Pump();
            EXPECT_TRUE(m_pViewer->IsMapReady()) << "timer 1000 ran the map-ready handling";
            // The message carries the total, the extra download included. For map 0 with a host
            // figure of 1 it is "Map ID 30 index 0 download complete: 1".
            const std::string last = "Map ID " + std::to_string(30 + nMap) + " index " + std::to_string(nMap) +
                                     " download complete: " + std::to_string(nDownloads);
            const std::vector<std::string> messages = logger.Messages();
            EXPECT_NE(std::find(messages.begin(), messages.end(), last), messages.end()) << last;
        }
    }
    // The logger is a local and is destroyed before TearDown releases the viewer, so the viewer's
    // reference has to go here.
    m_pViewer->Close();  // lets the logger go
}

TEST_F(GeoPaneViewer, AFailedReplayIsRetriedEveryTwoSecondsUntilItSucceeds)
{
    CCapturingLogger logger(1);
    int nCalls = 0;
    // The page refuses the first two replays and accepts the third.
    m_pHost->ScriptFunction(L"SetLocation", [&](const std::vector<std::wstring>&) { return ++nCalls > 2; });
    m_pViewer->SetLogger(&logger);
    m_pViewer->SetMapID(4);
    SetLocation(GeoPaneLocation(1, 1, 2));
    LoadEvents(1, 1);
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->Open();
    Pump();
    // The download armed the timer, but nothing is replayed until its period has passed.
    EXPECT_EQ(nCalls, 0);
    // Each tick stops 1 ms short of the period and then completes it. Tick 1 goes from 0 calls to
    // 1, tick 3 makes the third call and the map ready, and ticks 4 and 5 stay at 3 because the
    // timer has stopped.
    for (int nTick = 1; nTick <= 5; ++nTick) {
        m_clock.Advance(1999);
        Pump();
        EXPECT_EQ(nCalls, std::min(nTick - 1, 3)) << "not before its period";
        m_clock.Advance(1);
        Pump();
        EXPECT_EQ(nCalls, std::min(nTick, 3)) << "tick " << nTick;
        EXPECT_EQ(m_pViewer->IsMapReady(), nTick >= 3);
    }
    // One message for each firing, the successful third one included.
    EXPECT_EQ(logger.MessagesFrom(2), (std::vector<std::string>(3, "Map ID 4 map ready timeout.")));
    m_pViewer->Close();
}

TEST_F(GeoPaneViewer, WithoutTheObjectOnThePageTheMapIdIsNotSentNorTheTimerArmed)
{
    // The page function now reports failure, as it would on a page that cannot take the object.
    m_pHost->ScriptFunction(L"SetAppServices", false);
    LoadEvents(1, 1);
    m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->Open();
    Pump();
    EXPECT_EQ(Calls(), Lines{L"SetAppServices()"});
    // Ten seconds is five of the two-second periods, enough for an armed timer to have fired.
    m_clock.Advance(10000);
    Pump();
    EXPECT_FALSE(m_pViewer->IsMapReady());
}

TEST_F(GeoPaneViewer, TheBrowserWindowNotifiesItsParentWithTheCodesOfEachEvent)
{
    std::vector<std::pair<UINT, std::wstring>> heard;
    // The window procedure answers only WM_NOTIFY; returning false leaves other messages unhandled
    // by the test.
    const HWND hParent = m_windows.Create([&](HWND, UINT uMsg, WPARAM, LPARAM lParam, LRESULT* pResult) {
        if (uMsg != WM_NOTIFY)
            return false;
        const auto* pRecord = reinterpret_cast<const NMSIMPLEBROWSER*>(lParam);
        EXPECT_EQ(pRecord->hdr.idFrom, 555u);
        // An event fills the url or the text, so joining them records whichever is there. The
        // progress is added only when a maximum is given, which makes the ProgressChange of 3 out
        // of 9 the string "3".
        heard.emplace_back(pRecord->hdr.code, pRecord->url + pRecord->text +
                                                  (pRecord->progressMax != 0 ? std::to_wstring(pRecord->progress) : L""));
        *pResult = pRecord->url == L"about:cancel" ? 1 : 0;
        return true;
    });
    ASSERT_NE(hParent, nullptr);
    m_pViewer->SetWindow(hParent, 0, 0, 200, 100);
    m_pViewer->SetCenter(1, 2);
    m_pViewer->Open();
    ASSERT_NE(m_pViewer->BrowserWindow(), nullptr);
    EXPECT_EQ(m_pHost->Transcript().at(0).arguments, (Lines{L"0,0,200,100", L"59648"}));
    EXPECT_TRUE(m_pHost->Play({{EFakeBrowserEvent::BeforeNavigate, L"about:a"},
                               {EFakeBrowserEvent::DownloadBegin, L""},
                               {EFakeBrowserEvent::ProgressChange, L"", 3, 9},
                               {EFakeBrowserEvent::FrameNavigateComplete, L"about:frame"},
                               {EFakeBrowserEvent::NavigateComplete, L"about:b"},
                               {EFakeBrowserEvent::StatusTextChange, L"status"},
                               {EFakeBrowserEvent::TitleChange, L"title"},
                               {EFakeBrowserEvent::DocumentComplete, L"about:c"}}));
    // The parent's result of 1 for this address cancels the navigation, and the host reports that
    // as false from Play.
    EXPECT_FALSE(m_pHost->Play({{EFakeBrowserEvent::BeforeNavigate, L"about:cancel"}}));
    // The codes do not follow the order of the events: DocumentComplete is 1 and arrives after 7.
    // The frame's NavigateComplete is not passed on, so about:frame is missing from the list.
    const std::vector<std::pair<UINT, std::wstring>> expected{{0, L"about:a"}, {2, L""},      {3, L"3"},          {5, L"about:b"},
                                                              {6, L"status"},  {7, L"title"}, {1, L"about:c"}, {0, L"about:cancel"}};
    EXPECT_EQ(heard, expected);
}

TEST_F(GeoPaneViewer, TheOpenStreetMapPageCarriesOnlyCheckedTileHostsAndKey)
{
    struct SCase {
        SGeoPaneTileService service;
        const wchar_t* wszHosts;
        const wchar_t* wszKey;
        size_t nRefusals;
    };
    // A refused host is left out while its neighbours keep their order, so three hosts become two
    // with one refusal. The key in the last row has the same 32 characters in length as the
    // accepted one, which makes its quote and percent sign the reason for the refusal.
    const SCase cases[] = {
        {{}, L"var tilehosts = [];", L"var tilekey = \"\";", 0},
        {{{"http://127.0.0.1:8080", "http://x\"];alert(1);//", "https://b.example"}, "0123456789abcdef0123456789abcdef"},
         L"var tilehosts = [\"http://127.0.0.1:8080\", \"https://b.example\"];",
         L"var tilekey = \"0123456789abcdef0123456789abcdef\";", 1},
        {{{}, "0123456789abcdef0123456789abcd\"%"}, L"var tilehosts = [];", L"var tilekey = \"\";", 1},
    };
    CCapturingLogger logger(1);
    size_t nRefused = 0;
    for (const SCase& test : cases) {
        m_pViewer->Close();
        m_pViewer->SetLogger(&logger);
        ASSERT_TRUE(m_pViewer->SelectMap(2));
        // Given before Open, because Open writes the page text with the hosts and the key in it.
        m_pViewer->SetTileService(test.service);
        m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
        m_pViewer->SetCenter(12.5, -3.25);
        m_pViewer->Open();
        const std::wstring& page = m_pHost->Document();
        EXPECT_NE(page.find(test.wszHosts), std::wstring::npos) << test.wszHosts;
        EXPECT_NE(page.find(test.wszKey), std::wstring::npos) << test.wszKey;
        EXPECT_EQ(page.find(L"alert"), std::wstring::npos);
        // The logger collects over all cases, so the refusals of one case are the growth since the
        // previous total.
        EXPECT_EQ(logger.MessagesFrom(2).size() - nRefused, test.nRefusals);
        nRefused = logger.MessagesFrom(2).size();
    }
    m_pViewer->Close();
}

// The libraries' hosts (https only) and Bing's key go into their pages
// only when they pass their checks; a refused one is logged, the page is
// built without it.
TEST_F(GeoPaneViewer, TheGoogleAndBingPagesCarryOnlyCheckedLibraryHostsAndKey)
{
    // Has 64 characters. The refused keys below keep 63 of them and replace the last, so their
    // length stays right and only one character is wrong.
    const std::string key = "Ab-_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    struct SCase {
        uint32_t nMap;
        SGeoPaneMapServices services;
        std::vector<std::wstring> texts;
        size_t nRefusals;
    };
    const auto services = [](const std::string& google, const std::string& bing, const std::string& bingKey) {
        SGeoPaneMapServices made;
        made.googleHost = google;
        made.bingHost = bing;
        made.bingKey = bingKey;
        return made;
    };
    // Plain http is refused for a library host even on the local address, unlike for the tile
    // hosts above. In the last row the host and the key are refused separately, which gives two
    // messages.
    const SCase cases[] = {
        {1, {}, {L"var libraryhost = \"\";"}, 0},
        {1, services("https://127.0.0.1:8443", "", ""), {L"var libraryhost = \"https://127.0.0.1:8443\";"}, 0},
        {1, services("http://127.0.0.1:8443", "", ""), {L"var libraryhost = \"\";"}, 1},
        {0, services("", "https://b.example", key),
         {L"var libraryhost = \"https://b.example\";", L"var credentials = \"" + std::wstring(key.begin(), key.end()) + L"\";"}, 0},
        {0, services("", "https://b.example", key.substr(0, 63) + "\""), {L"var credentials = \"\";"}, 1},
        {0, services("", "https://b.example\";alert(1);//", key.substr(0, 63) + "%"),
         {L"var libraryhost = \"\";", L"var credentials = \"\";"}, 2},
    };
    CCapturingLogger logger(1);
    size_t nRefused = 0;
    for (const SCase& test : cases) {
        SCOPED_TRACE(test.nMap);
        m_pViewer->Close();
        m_pViewer->SetLogger(&logger);
        ASSERT_TRUE(m_pViewer->SelectMap(test.nMap));
        m_pViewer->SetMapServices(test.services);
        m_pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
        m_pViewer->SetCenter(12.5, -3.25);
        m_pViewer->Open();
        const std::wstring& page = m_pHost->Document();
        for (const std::wstring& text : test.texts)
            EXPECT_NE(page.find(text), std::wstring::npos) << text;
        EXPECT_EQ(page.find(L"alert(1)"), std::wstring::npos);
        EXPECT_EQ(logger.MessagesFrom(2).size() - nRefused, test.nRefusals);
        // Looks only at the messages this case added. The first 20 characters are enough to notice
        // a refused key that was written out whole or cut short.
        for (size_t i = nRefused; i < logger.MessagesFrom(2).size(); ++i)
            EXPECT_EQ(logger.MessagesFrom(2)[i].find(key.substr(0, 20)), std::string::npos) << "a key is never logged";
        nRefused = logger.MessagesFrom(2).size();
    }
    m_pViewer->Close();
}

// A viewer that the module's factory makes takes the map services of the
// registry store, which the program names to the browser engine too.
TEST_F(GeoPaneViewer, AViewerOfTheModuleCarriesTheLibraryHostOfTheRegistryStore)
{
    const std::string folder = UiMakePrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    // The old value is copied because the pointer from getenv may not survive setenv. The pointer
    // is later tested only for null, to tell an unset variable from an empty one.
    const char* szBefore = getenv("XDG_CONFIG_HOME");
    const std::string before = szBefore != nullptr ? szBefore : "";
    // Points the registry store at the private folder, so the test neither reads nor changes the
    // user's own settings.
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kGeoPaneSettingsKey, KEY_WRITE, &hKey), ERROR_SUCCESS);
    SRegistryValue host;
    host.text = L"https://maps.example:8443";
    EXPECT_EQ(RegSetValueEx(hKey, L"GoogleMapsHost", host), ERROR_SUCCESS);
    RegCloseKey(hKey);
    // Made without a host factory, unlike the fixture's viewer. The setting is already stored at
    // this point, so it is there whenever the viewer reads it.
    auto* pViewer = new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>();
    pViewer->AddRef();
    ASSERT_TRUE(pViewer->SelectMap(1));
    pViewer->SetWindow(m_hParent, 0, 0, 200, 100);
    pViewer->SetCenter(1, 2);
    pViewer->Open();
    // The page is read from the viewer itself, because m_pHost belongs to the fixture's other
    // viewer.
    EXPECT_NE(pViewer->PageText().find(L"var libraryhost = \"https://maps.example:8443\";"), std::wstring::npos);
    pViewer->Close();
    pViewer->Release();
    if (szBefore != nullptr)
        setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(folder);
}
