// The three map pages on the real engine. The Google and Bing pages run on
// loopback stand-ins of their libraries (tests/webengine/standins), served
// over HTTPS as the pages' settings demand; whether they work with the real
// services is not checked here.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/text/UTF8.h"
#include "platform/ui/Automation.h"
#include "platform/ui/Responder.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"
#include "plugins/geopane/tests/webengine/LoopbackHttpsStandIn.h"
#include "plugins/geopane/tests/webengine/MapPageTestSupport.h"

namespace map_pages_test {

using geopane_https_standin::CLoopbackHttpsStandIn;

// Before any test starts the engine.
const bool g_bCertificateApplied = geopane_https_standin::ApplyStandInCertificateToEngine();

// Reads the bytes unchanged, with no newline translation. A file that cannot be opened gives an
// empty string and no error, so a wrong folder shows up later, as a page or library that does
// nothing.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The libraries' two addresses, each the shared part and its own.
std::string LibraryReply(const std::string& line)
{
    // The request line is compared whole, query and HTTP version included, so a page that changes
    // its library address gets the 404 and its map is not made. Runs on the server's connection
    // threads and touches nothing but its own locals and the files.
    const std::string folder = GEOPANE_STANDINS_DIR "/";
    std::string body;
    if (line == "GET /maps/api/js?sensor=true HTTP/1.1")
        body = ReadText(folder + "common.js") + ReadText(folder + "google-maps.js");
    else if (line == "GET /mapcontrol/mapcontrol.ashx?v=7.0&mkt=ngt,en-us HTTP/1.1")
        body = ReadText(folder + "common.js") + ReadText(folder + "bing-maps.js");
    else
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The length counts the bytes of both scripts together, as they were read.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// Argument types for the table below, shared by members with the same signature. The count in each
// table row must match the length of the array it names.
const VARTYPE kPagesText[] = {VT_BSTR};
const VARTYPE kPagesInt[] = {VT_I4};
const VARTYPE kPagesTwoInts[] = {VT_I4, VT_I4};
const VARTYPE kPagesLog[] = {VT_I4, VT_BSTR};
const VARTYPE kPagesClick[] = {VT_I4, VT_R8, VT_R8};

// Each row gives the name the page calls, the id that CPagesServices::Call switches on, the
// argument types with their count, and the result type, where VT_EMPTY means no result. A new
// member needs a row here and a case with the same id there.
const SDispatchMember kPagesMembers[] = {
    {L"Note", 1, DISPATCH_METHOD, kPagesText, 1, VT_EMPTY},
    {L"MapReady", 2, DISPATCH_METHOD, kPagesInt, 1, VT_EMPTY},
    {L"LogMessage", 3, DISPATCH_METHOD, kPagesLog, 2, VT_EMPTY},
    {L"PolygonClicked", 4, DISPATCH_METHOD, kPagesTwoInts, 2, VT_EMPTY},
    {L"PopupLiveVideoStream", 5, DISPATCH_METHOD, kPagesTwoInts, 2, VT_EMPTY},
    {L"MapClicked", 6, DISPATCH_METHOD, kPagesClick, 3, VT_EMPTY},
    {L"GetNumVideoChannels", 7, DISPATCH_METHOD, kPagesInt, 1, VT_I4},
    {L"IsVideoChannelEnabled", 8, DISPATCH_METHOD, kPagesTwoInts, 2, VT_BOOL},
    {L"GetVideoChannelName", 9, DISPATCH_METHOD, kPagesTwoInts, 2, VT_BSTR},
    {L"GetDeviceSpeed", 10, DISPATCH_METHOD, kPagesInt, 1, VT_R8},
};

// The host's automation object as the pages ask it: one channel "Front"
// per device, 42.4 km/h, and each call that acts written down.
class CPagesServices final : public CDispatchObject {
public:
    CPagesServices() : CDispatchObject(kPagesMembers, std::size(kPagesMembers)) {}
    // Holds the last text a page sent through Note; Report fills it with a marker first and reads
    // it back after the script call.
    std::wstring note;
    // Show compares this with exactly one 5, so a test that shows several pages must clear it
    // before each.
    std::vector<int32_t> mapReadyIds;
    std::vector<std::wstring> logged;
    std::vector<std::wstring> acts;  // PolygonClicked, PopupLiveVideoStream, MapClicked
    std::vector<std::pair<double, double>> clicks;

protected:
    // Picks arguments by fixed index, so each case has to agree with the types and count in its
    // table row. Calls without a result leave the variant as it came.
    HRESULT Call(const SDispatchMember& member, uint16_t, const std::vector<VARIANT>& args, VARIANT& result) override
    {
        switch (member.id) {
        case 1: note = args[0].bstrVal; break;
        case 2: mapReadyIds.push_back(args[0].lVal); break;
        case 3: logged.push_back(std::to_wstring(args[0].lVal) + L" " + args[1].bstrVal); break;
        // The second argument alone is kept, the polygon's index: a click on polygon 1 is written
        // as "PolygonClicked(1)".
        case 4: acts.push_back(L"PolygonClicked(" + std::to_wstring(args[1].lVal) + L")"); break;
        case 5: acts.push_back(L"PopupLiveVideoStream(" + std::to_wstring(args[0].lVal) + L"," + std::to_wstring(args[1].lVal) + L")"); break;
        case 6:
            acts.push_back(L"MapClicked");
            // The first argument is the integer that precedes the two coordinates; the pair kept
            // is latitude, then longitude.
            clicks.emplace_back(args[1].dblVal, args[2].dblVal);
            break;
        // The variants' types follow the table: a 32-bit integer for VT_I4, a bool for VT_BOOL, a
        // string for VT_BSTR and a double for VT_R8.
        case 7: result = MakeVariant(int32_t{1}); break;
        case 8: result = MakeVariant(true); break;
        case 9: result = MakeVariant(std::wstring(L"Front")); break;
        // The pages show this speed as a whole number, which is why the expected marker titles
        // read "42 kmph".
        case 10: result = MakeVariant(42.4); break;
        default: break;
        }
        return S_OK;
    }
};

// A global because the log sink is a plain function with no fixture at hand. SetUp empties it, so
// a test sees its own lines.
std::vector<std::string> g_interceptorLines;

void CollectInterceptorLog(void*, int, const std::wstring& line)
{
    // Other log lines are dropped, so an empty list means that no refusal was logged, not that the
    // log was silent.
    if (line.find(L"refused a request") == std::wstring::npos)
        return;
    std::string text;
    WideToUTF8(line.data(), line.size(), text);
    g_interceptorLines.push_back(text);
}

// Counts the loads, as the viewer waits for them.
class CPagesLoads final : public IBrowserEventsHandler {
public:
    // Show waits for this to rise above zero, and resets it for each new page.
    int nDownloadCompletes = 0;
    void OnDocumentComplete() override {}
    void OnDownloadComplete() override { ++nDownloadCompletes; }
    void OnDownloadBegin() override {}
    void OnMapReadyTimeout() override {}
};

constexpr double kPagesLat = 48.137;
constexpr double kPagesLon = 11.575;

// Gives each test its own library server, host object and browser. A test fills the map settings,
// calls Allow, then Show with a built Page, drives the page through Call and Locate, and reads the
// outcome from Report, m_pServices, g_interceptorLines and the server's request list.
class Labeled_webengine_pages : public BrowserHostTest {
protected:
    void SetUp() override
    {
        BrowserHostTest::SetUp();
        // A skip or a fatal failure in the base's SetUp returns to here and not out of the test,
        // so it has to be asked for before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(g_bCertificateApplied);
        ASSERT_TRUE(CopyPageScriptToPageFolder());
        // Port 0 means the server's constructor failed; without this the pages would be pointed at
        // an address nobody listens on.
        ASSERT_GT(m_library.Port(), 0);
        g_interceptorLines.clear();
        UiSetLogSink(&CollectInterceptorLog, nullptr);
    }
    void TearDown() override
    {
        // The browser goes first, while the handler it points to and the parent window from the
        // base fixture still exist. It may be missing if SetUp stopped early or the test did not
        // reach Show.
        if (m_pBrowser)
            m_pBrowser->Destroy();
        m_pBrowser.reset();
        UiSetLogSink(nullptr, nullptr);
        BrowserHostTest::TearDown();
    }

    // The engine reaches what the settings name, as the program tells it.
    void Allow(const SGeoPaneMapServices& services)
    {
        // Has to come before Show, which asks UiCreateBrowserHost for the host registered here.
        // The allowed hosts are derived from the settings, so those must be filled in by then.
        SWebEngineBrowserSettings settings = BrowserTestSettings();
        settings.allowedHosts = GeoPaneAllowedHosts(services);
        RegisterWebEngineBrowserHost(settings);
    }

    // The page as the viewer builds it, with the named texts of the
    // settings; optionally with a script of the test's before </head>.
    static std::wstring Page(uint32_t nResource, const SGeoPaneMapServices& services, const wchar_t* wszProbe = nullptr)
    {
        std::wstring format;
        const std::string text = ReadText(GEOPANE_RESOURCES_DIR "/" + std::to_string(nResource) + ".html");
        UTF8ToWide(text.data(), text.size(), format);
        std::vector<std::string> refusals;
        std::wstring page;
        // Page 101 takes longitude before latitude, pages 102 and 103 the other way round, so the
        // two coordinates swap places for it.
        const bool bLongitudeFirst = nResource == 101;
        FormatGeoPanePage(format, bLongitudeFirst ? kPagesLon : kPagesLat, bLongitudeFirst ? kPagesLat : kPagesLon, 1 << 20, page,
                          GeoPanePageTexts(services, refusals));
        // The probe replaces the seven characters of "</head>", so it must end with that tag
        // itself, as kOsmStateScript does. A page without the tag would make replace throw.
        if (wszProbe != nullptr)
            page.replace(page.find(L"</head>"), 7, wszProbe);
        return page;
    }

    // Writes the page and, once it has loaded, hands it the object and
    // map id 5, as the viewer does; true once it reported the map ready
    // (or, without a map, once it took the id).
    bool Show(const std::wstring& page, bool bMapExpected = true)
    {
        // The counter is reset before the new browser gets the handler, so the wait below cannot
        // be met by an earlier page's load.
        m_loads = CPagesLoads();
        m_pBrowser = std::make_unique<SimpleBrowser>(UiCreateBrowserHost());
        m_pBrowser->SetEventsHandler(&m_loads);
        if (!m_pBrowser->Create(m_hParent, RECT{0, 0, 640, 360}) || !m_pBrowser->Clear())
            return false;
        m_pBrowser->Write(page);
        // The order matters: the scripts must have loaded before they can be called, and the
        // object must be there before the map id, because the page answers the id by calling
        // MapReady on that object.
        if (!PumpBrowserUntil([&] { return m_loads.nDownloadCompletes > 0; }) || !m_pBrowser->InvokeScriptWithObject(m_pServices) ||
            !m_pBrowser->InvokeScript(L"SetMapID", {L"5"}))
            return false;
        // The Bing map comes after its module, a moment after the load.
        return !bMapExpected || (PumpBrowserUntil([&] { return !m_pServices->mapReadyIds.empty(); }) &&
                                 m_pServices->mapReadyIds == std::vector<int32_t>{5});
    }

    bool Call(const std::vector<const wchar_t*>& call)
    {
        // The first entry is the function's name and the rest are its arguments, so the list must
        // not be empty.
        return m_pBrowser->InvokeScript(call[0], std::vector<const wchar_t*>(call.begin() + 1, call.end()));
    }

    // The stand-in's "calls", "live" or "boxes".
    std::wstring Report(const wchar_t* wszWhat)
    {
        // The marker tells a script that ran without calling Note, "(none)", from a call that
        // failed, "(no report)". The text is read as soon as InvokeScript returns, so Note must
        // have arrived by then.
        m_pServices->note = L"(none)";
        if (!m_pBrowser->InvokeScript(L"StandInReport", {wszWhat}))
            return L"(no report)";
        return m_pServices->note;
    }

    static bool Has(const std::wstring& calls, const std::wstring& line)
    {
        // Matches whole lines: with a newline put around both texts, "Map" is not found inside
        // "Map mapDiv {...}", and the first and last lines of the list still match.
        return (L"\n" + calls + L"\n").find(L"\n" + line + L"\n") != std::wstring::npos;
    }

    // Index -1 sets the device's current position, and 0 or more sets that point of its track. The
    // text "stop" goes along in both cases, but the tests expect it as the title of track points.
    void Locate(const wchar_t* wszDevice, const wchar_t* wszName, double dLat, double dLon, const wchar_t* wszIndex)
    {
        // Kept in named strings because the call below takes bare pointers into them.
        const std::wstring lat = GeoPaneCoordinate(dLat), lon = GeoPaneCoordinate(dLon);
        EXPECT_TRUE(Call({L"SetLocation", wszDevice, wszName, lat.c_str(), lon.c_str(), wszIndex, L"stop"}));
    }

    // Made anew for each test, so its request list starts empty and can be compared as a whole at
    // the end.
    CLoopbackHttpsStandIn m_library{&LibraryReply};
    std::shared_ptr<CPagesServices> m_pServices = std::make_shared<CPagesServices>();
    CPagesLoads m_loads;
    std::unique_ptr<SimpleBrowser> m_pBrowser;
};

} // namespace map_pages_test

using namespace map_pages_test;

// Goes from the load through markers, track, zone and clicks, and checks the library calls the
// page made. Report "calls" is a history: the filled Polygon and the outline that later replaces
// it are both expected in it.
TEST_F(Labeled_webengine_pages, TheGooglePageMakesItsMapMarkersLinesAndZonesOnTheLibraryStandIn)
{
    SGeoPaneMapServices services;
    // The port is known at run time only, so the host is taken from the running server, before
    // Allow derives the allowed hosts from it.
    services.googleHost = m_library.Base();
    Allow(services);
    ASSERT_TRUE(Show(Page(102, services)));
    EXPECT_EQ(m_pServices->logged, std::vector<std::wstring>{L"3 Google Map ID 5 loaded."});
    EXPECT_TRUE(Call({L"EnableMapClickNotifications"}));
    // The current position first, then track points 0 and 2 with a gap at 1. The connecting line
    // is expected to skip the gap and run straight from 11.576 to 11.577.
    Locate(L"12", L"Car 12", kPagesLat, kPagesLon, L"-1");
    Locate(L"12", L"Car 12", kPagesLat, kPagesLon + 0.001, L"0");
    Locate(L"12", L"Car 12", kPagesLat, kPagesLon + 0.002, L"2");
    EXPECT_TRUE(Call({L"ConnectPointsForAllDevices"}));
    // Polygon 0, then 100, then red, green and blue: 255, 0, 16 is expected as "#ff0010". The 100
    // does not show in the Google calls, whose opacities are 0.8 and 0.35; the Bing page passes it
    // on as the first part of Color(100,255,0,16).
    EXPECT_TRUE(Call({L"SetPolygonColor", L"0", L"100", L"255", L"0", L"16"}));
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"0", L"48.1", L"11.5"}));
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"1", L"48.2", L"11.5"}));
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"2", L"48.2", L"11.6"}));
    // The third pole has already made a filled polygon. Outline mode draws a line instead, which
    // repeats the first pole at its end to close the shape: three poles, four points.
    EXPECT_TRUE(Call({L"SetPolygonsViewMode", L"outline"}));
    const std::wstring calls = Report(L"calls");
    for (const wchar_t* wszLine : {
             L"Map map_canvas {center:48.137 11.575 zoom:13 mapTypeId:\"roadmap\"}",
             L"event.addListener Map click",
             L"Marker {position:48.137 11.575 map:map title:\"Car 12\\n42 kmph\"}",
             L"Marker {position:48.137 11.576 map:map title:\"stop\"}",
             L"Polyline {path:[48.137 11.576,48.137 11.577] strokeColor:\"#FF0000\" strokeOpacity:1 strokeWeight:2 map:map}",
             L"Marker {position:48.1 11.5 map:map title:\"1\"}",
             L"Marker {position:48.2 11.6 map:map title:\"3\"}",
             L"Polygon {paths:[48.1 11.5,48.2 11.5,48.2 11.6] strokeColor:\"#ff0010\" strokeOpacity:0.8 strokeWeight:2 "
             L"fillColor:\"#ff0010\" fillOpacity:0.35 map:map}",
             L"Polyline {path:[48.1 11.5,48.2 11.5,48.2 11.6,48.1 11.5] strokeColor:\"#ff0010\" strokeOpacity:1 strokeWeight:2 map:map}",
         })
        EXPECT_TRUE(Has(calls, wszLine)) << wszLine << "\nnot in:\n" << calls;

    // The device's window, its channel, and a map click.
    EXPECT_TRUE(Call({L"StandInClick", L"Marker", L"0"}));
    // The window's text is polled because the channel names come from the host by calls that may
    // finish later. The name and the channel's label are expected run together, with nothing
    // between them.
    ASSERT_TRUE(PumpBrowserUntil([&] { return Report(L"boxes") == L"Car 12Front"; }, 10000)) << Report(L"boxes");
    EXPECT_TRUE(Call({L"StandInClickText", L"Front"}));
    EXPECT_TRUE(Call({L"StandInClick", L"Map", L"0", L"48.5", L"11.25"}));
    // Both acts are awaited before the comparison, which also fixes their order: channel 0 of
    // device 12, then the map click.
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_pServices->acts.size() >= 2; }, 10000));
    EXPECT_EQ(m_pServices->acts, (std::vector<std::wstring>{L"PopupLiveVideoStream(12,0)", L"MapClicked"}));
    // 48.5 and 11.25 have exact binary forms, so they can be compared for equality after the trip
    // through the page.
    EXPECT_EQ(m_pServices->clicks, (std::vector<std::pair<double, double>>{{48.5, 11.25}}));
    EXPECT_EQ(Report(L"boxes"), L"") << "the channel's click closes the window";
    EXPECT_TRUE(g_interceptorLines.empty()) << g_interceptorLines.front();
    // Comparing the full list shows that the library was fetched once and that the page asked this
    // host for nothing else.
    EXPECT_EQ(m_library.Requests(), std::vector<std::string>{"GET /maps/api/js?sensor=true HTTP/1.1"});
}

// Follows the Google test's course, with two differences in what is checked: the theme module has
// to be loaded before the map is made, and the key has to reach the map's options unchanged.
TEST_F(Labeled_webengine_pages, TheBingPageLoadsTheThemeThenMakesItsMapWithTheKeyOnTheLibraryStandIn)
{
    SGeoPaneMapServices services;
    services.bingHost = m_library.Base();
    // Mixes both letter cases, digits, a hyphen and an underscore: 4 + 10 + 26 + 24 characters
    // make the 64 asserted below.
    services.bingKey = "Ab-_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    ASSERT_EQ(services.bingKey.size(), 64u);
    Allow(services);
    ASSERT_TRUE(Show(Page(103, services)));
    EXPECT_EQ(m_pServices->logged, std::vector<std::wstring>{L"3 Bing Map ID 5 loaded."});
    EXPECT_TRUE(Call({L"EnableMapClickNotifications"}));
    Locate(L"12", L"Car 12", kPagesLat, kPagesLon, L"-1");
    Locate(L"12", L"Car 12", kPagesLat, kPagesLon + 0.001, L"0");
    Locate(L"12", L"Car 12", kPagesLat, kPagesLon + 0.002, L"2");
    EXPECT_TRUE(Call({L"ConnectPointsForAllDevices"}));
    // Here the poles come before the colour, so the line between the first two is expected in the
    // default Color(100,0,0,0) and the polygon in the new colour. The Google test sets the colour
    // first.
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"0", L"48.1", L"11.5"}));
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"1", L"48.2", L"11.5"}));
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"2", L"48.2", L"11.6"}));
    EXPECT_TRUE(Call({L"SetPolygonColor", L"0", L"100", L"255", L"0", L"16"}));
    // Sets pole 2 a second time. The existing pushpin is expected to move, through setLocation and
    // setOptions, with its label "3" kept.
    EXPECT_TRUE(Call({L"SetPolygonPole", L"0", L"2", L"48.25", L"11.6"}));
    const std::wstring calls = Report(L"calls");
    const std::wstring theme = L"loadModule Microsoft.Maps.Themes.BingTheme";
    // Widening character by character is enough because the key is plain ASCII.
    const std::wstring made = L"Map mapDiv {credentials:\"" + std::wstring(services.bingKey.begin(), services.bingKey.end()) +
                              L"\" center:48.137 11.575 showDashboard:false showMapTypeSelector:false zoom:15 theme:BingTheme}";
    // Both lines must be present before their positions are compared: a missing map line would
    // give npos, and the order check would then pass for nothing.
    ASSERT_TRUE(Has(calls, theme) && Has(calls, made)) << calls;
    EXPECT_LT(calls.find(theme), calls.find(made));
    for (const wchar_t* wszLine : {
             L"Pushpin 48.137 11.575 {visible:true}",
             L"Events.addHandler Pushpin mouseover",
             L"Pushpin 48.137 11.576 {visible:true text:\"stop\"}",
             L"Polyline [48.137 11.576,48.137 11.577] {strokeColor:Color(255,255,0,0) strokeThickness:2}",
             L"Pushpin 48.1 11.5 {text:\"1\"}",
             L"Polyline [48.1 11.5,48.2 11.5] {strokeColor:Color(100,0,0,0) strokeThickness:2}",
             L"Polygon [48.1 11.5,48.2 11.5,48.2 11.6,48.1 11.5] {fillColor:Color(100,255,0,16) strokeColor:Color(100,255,0,16)}",
             L"Pushpin.setLocation 48.25 11.6",
             L"Pushpin.setOptions {text:\"3\"}",
         })
        EXPECT_TRUE(Has(calls, wszLine)) << wszLine << "\nnot in:\n" << calls;

    EXPECT_TRUE(Call({L"StandInClick", L"Pushpin", L"0"}));
    ASSERT_TRUE(PumpBrowserUntil([&] { return Report(L"boxes") == L"Car 12Front"; }, 10000)) << Report(L"boxes");
    EXPECT_TRUE(Call({L"StandInClickText", L"Front"}));
    EXPECT_TRUE(Call({L"StandInClick", L"Map", L"0", L"48.138", L"11.574"}));
    ASSERT_TRUE(PumpBrowserUntil([&] { return m_pServices->acts.size() >= 2; }, 10000));
    EXPECT_EQ(m_pServices->acts, (std::vector<std::wstring>{L"PopupLiveVideoStream(12,0)", L"MapClicked"}));
    ASSERT_EQ(m_pServices->clicks.size(), 1u);
    // Compared within a millionth of a degree, where the Google test asks for equality.
    EXPECT_NEAR(m_pServices->clicks[0].first, 48.138, 1e-6);
    EXPECT_NEAR(m_pServices->clicks[0].second, 11.574, 1e-6);
    EXPECT_TRUE(g_interceptorLines.empty()) << g_interceptorLines.front();
    EXPECT_EQ(m_library.Requests(), std::vector<std::string>{"GET /mapcontrol/mapcontrol.ashx?v=7.0&mkt=ngt,en-us HTTP/1.1"});
}

// A device name is text on every page: its window runs none of it.
TEST_F(Labeled_webengine_pages, AHostileDeviceNameShowsAsTextOnEveryPage)
{
    // Read as markup, this would be an image that fails to load and then calls
    // PopupLiveVideoStream, which would land in acts. Shown as text, it appears in the window
    // letter for letter.
    const wchar_t kName[] = L"<img src=x onerror=appservices.PopupLiveVideoStream(1,0)>";
    for (const uint32_t nPage : {102u, 103u}) {
        SCOPED_TRACE(nPage);
        SGeoPaneMapServices services;
        (nPage == 102 ? services.googleHost : services.bingHost) = m_library.Base();
        Allow(services);
        // Left in place, the first page's id would satisfy Show's wait for the second page before
        // its map was ready.
        m_pServices->mapReadyIds.clear();
        ASSERT_TRUE(Show(Page(nPage, services)));
        Locate(L"13", kName, kPagesLat, kPagesLon, L"-1");
        EXPECT_TRUE(Call({L"StandInClick", nPage == 102 ? L"Marker" : L"Pushpin", L"0"}));
        ASSERT_TRUE(PumpBrowserUntil([&] { return Report(L"boxes") == std::wstring(kName) + L"Front"; }, 10000)) << Report(L"boxes");
        // An empty list proves something only after a while: the image's error handler would run
        // some time after the window opened.
        PumpBrowserFor(1000);
        EXPECT_TRUE(m_pServices->acts.empty()) << m_pServices->acts.front();
        m_pBrowser->Destroy();
    }
}

// With no hosts set, each page asks for nothing outside its folder; the
// two whose libraries are their services' own say that theirs is missing.
TEST_F(Labeled_webengine_pages, WithoutHostsEachPageLoadsOnlyItsOwnFilesAndTheLibraryPagesSaySo)
{
    // Has to stand in the test's own body, since the skip or failure inside the macro returns from
    // the function it is written in.
    GEOPANE_NEED_OPENLAYERS();
    // The expected log of each page in full. Page 101 still makes its map, from the OpenLayers
    // files in the page folder, while the other two report the missing library in place of
    // "loaded".
    const std::pair<uint32_t, std::vector<std::wstring>> pages[] = {
        {101u, {L"3 Open Street Map ID 5 loaded."}},
        {102u, {L"3 Google Map ID 5: the map library is missing: no library host is set."}},
        {103u, {L"3 Bing Map ID 5: the map library is missing: no library host is set."}},
    };
    Allow({});
    for (const auto& [nPage, logged] : pages) {
        SCOPED_TRACE(nPage);
        m_pServices->logged.clear();
        m_pServices->mapReadyIds.clear();
        // Only page 101 is expected to report its map ready; for the others Show returns once the
        // page has taken the id.
        ASSERT_TRUE(Show(Page(nPage, {}), nPage == 101));
        ASSERT_TRUE(PumpBrowserUntil([&] { return !m_pServices->logged.empty(); }, 10000));
        // Leaves time for a late log line or a refused request to turn up before both lists are
        // compared.
        PumpBrowserFor(1500);
        EXPECT_EQ(m_pServices->logged, logged);
        EXPECT_TRUE(g_interceptorLines.empty()) << g_interceptorLines.front();
        m_pBrowser->Destroy();
    }
    // The server runs in this test too, though no setting names it, so an empty list shows that
    // neither library page went to it.
    EXPECT_TRUE(m_library.Requests().empty());
}

namespace map_pages_test {

// Written after the OpenStreetMap page's own script: its state as a text,
// under the stand-ins' name for it.
const wchar_t kOsmStateScript[] = LR"JS(<script>
function lonlat(c) { return ol.proj.toLonLat(c).map(function (v) { return +v.toFixed(4); }).join(" "); }
async function StandInReport() {
  var d = [];
  for (var i = 0; i < numdevices; i++) {
    var e = devices[i];
    d.push(e.device_id + (e.marker ? "+" : "-") + ":" + (e.locations || []).map(function (l) { return l ? lonlat(l.point) : ""; }).join(",") +
           (e.lineFeature ? " line " + e.lineFeature.getGeometry().getCoordinates().map(lonlat).join(",") : ""));
  }
  var p = polygons.map(function (e, i) {
    return e.color + " " + (e.polygon ? e.polygon.getGeometry().getType() + " " + e.polygon.get("polyindex") + " " +
      (e.polygon.getGeometry().getType() === "Polygon" ? e.polygon.getGeometry().getCoordinates()[0] : e.polygon.getGeometry().getCoordinates()).length : "none");
  });
  await appservices.Note(numdevices + " devices, " + markersSource.getFeatures().length + " markers; " + d.join("; ") + " | " + p.join("; "));
}
</script></head>)JS";

// Calls whose name starts with "StandIn" act on the library's stand-in:
// they are left out on the OpenStreetMap page, whose zone clicks its own
// engine test makes.
struct SPagesEdgeCase {
    // Goes into the failure trace after the page number, for instance "102: track point 2 set
    // twice".
    const char* szName;
    // Run in this order on a freshly loaded page; in each entry the function's name comes first
    // and its arguments follow.
    std::vector<std::vector<const wchar_t*>> calls;
    // Reads as device and marker counts, the devices, a bar and the polygons. "7+:2.5 1.5" is
    // device 7 with a position marker and track point 0, longitude first; "7-:,,3 1" has no such
    // marker and only point 2. "#ff0010 Polygon 1 4" is a colour, the geometry, the index stored
    // on it and four points, the closing one included.
    const wchar_t* wszOsm;
    // Lists the device ids in the page's order, then the objects still on the map with latitude
    // first, then the acts behind a bar.
    const wchar_t* wszGoogle;
    const wchar_t* wszBing;
};

} // namespace map_pages_test

// The page functions one after another on each page, and the page's state
// after them; on the Google and Bing pages as their library's stand-in
// holds it, with the calls into the host's object.
TEST_F(Labeled_webengine_pages, EdgeCasesOfThePageFunctionsOnEveryPage)
{
    GEOPANE_NEED_OPENLAYERS();
    // Two cases turn on renumbering. Removing device 1 of 1, 2, 3 puts the last one into its
    // place, so the order becomes 3, 2. Deleting polygon 1 moves polygon 2 down, so its click must
    // report 1, and on the OpenStreetMap page its stored index must read 1 as well.
    const SPagesEdgeCase cases[] = {
        {"a position then point 0 of a new device",
         {{L"SetLocation", L"7", L"Seven", L"1", L"2", L"-1", L""}, {L"SetLocation", L"7", L"Seven", L"1.5", L"2.5", L"0", L"p"}},
         L"1 devices, 2 markers; 7+:2.5 1.5 | ",
         L"1 devices [7]; Marker 1 2 \"Seven\\n42 kmph\"; Marker 1.5 2.5 \"p\"",
         L"1 devices [7]; Pushpin 1 2 \"\"; Pushpin 1.5 2.5 \"p\""},
        {"track point 2 set twice",
         {{L"SetLocation", L"7", L"", L"1", L"2", L"2", L""}, {L"SetLocation", L"7", L"", L"1", L"3", L"2", L""}},
         L"1 devices, 1 markers; 7-:,,3 1 | ",
         L"1 devices [7]; Marker 1 3 \"\"",
         L"1 devices [7]; Pushpin 1 3 \"\""},
        {"the first of three removed",
         {{L"SetLocation", L"1", L"a", L"1", L"1", L"-1", L""}, {L"SetLocation", L"2", L"b", L"1", L"1", L"-1", L""},
          {L"SetLocation", L"3", L"c", L"1", L"1", L"-1", L""}, {L"RemoveDevice", L"1"}},
         L"2 devices, 2 markers; 3+:; 2+: | ",
         L"2 devices [3,2]; Marker 1 1 \"b\\n42 kmph\"; Marker 1 1 \"c\\n42 kmph\"",
         L"2 devices [3,2]; Pushpin 1 1 \"\"; Pushpin 1 1 \"\""},
        {"points 0, 2 and 5 joined in order",
         {{L"SetLocation", L"7", L"", L"1", L"1", L"5", L""}, {L"SetLocation", L"7", L"", L"1", L"2", L"0", L""},
          {L"SetLocation", L"7", L"", L"1", L"3", L"2", L""}, {L"SetLocation", L"8", L"", L"1", L"3", L"0", L""},
          {L"ConnectPointsForAllDevices"}},
         L"2 devices, 4 markers; 7-:2 1,,3 1,,,1 1 line 2 1,3 1,1 1; 8-:3 1 | ",
         L"2 devices [7,8]; Marker 1 1 \"\"; Marker 1 2 \"\"; Marker 1 3 \"\"; Marker 1 3 \"\"; Polyline [1 2,1 3,1 1] #FF0000",
         L"2 devices [7,8]; Pushpin 1 1 \"\"; Pushpin 1 2 \"\"; Pushpin 1 3 \"\"; Pushpin 1 3 \"\"; Polyline [1 2,1 3,1 1] Color(255,255,0,0)"},
        {"two poles are a line, three in outline mode a closed line",
         {{L"SetPolygonPole", L"0", L"0", L"1", L"1"}, {L"SetPolygonPole", L"0", L"1", L"1", L"2"},
          {L"SetPolygonPole", L"1", L"0", L"1", L"1"}, {L"SetPolygonPole", L"1", L"1", L"2", L"1"},
          {L"SetPolygonPole", L"1", L"2", L"1", L"2"}, {L"SetPolygonsViewMode", L"outline"}},
         L"0 devices, 5 markers;  | #000000 LineString 0 2; #000000 LineString 1 4",
         L"0 devices []; Marker 1 1 \"1\"; Marker 1 2 \"2\"; Marker 1 1 \"1\"; Marker 2 1 \"2\"; Marker 1 2 \"3\"; Polyline [1 1,1 2] #000000; Polyline [1 1,2 1,1 2,1 1] #000000",
         L"0 devices []; Pushpin 1 1 \"1\"; Pushpin 1 2 \"2\"; Pushpin 1 1 \"1\"; Pushpin 2 1 \"2\"; Pushpin 1 2 \"3\"; Polyline [1 1,1 2] Color(100,0,0,0); Polyline [1 1,2 1,1 2,1 1] Color(100,0,0,0)"},
        {"three poles in area mode, and a deleted polygon renumbers the later ones",
         {{L"SetPolygonColor", L"2", L"100", L"255", L"0", L"16"}, {L"SetPolygonPole", L"2", L"0", L"1", L"1"},
          {L"SetPolygonPole", L"2", L"1", L"2", L"1"}, {L"SetPolygonPole", L"2", L"2", L"1", L"2"},
          {L"SetPolygonColor", L"0", L"100", L"1", L"2", L"3"}, {L"SetPolygonColor", L"1", L"100", L"1", L"2", L"3"},
          {L"DeletePolygon", L"1"}, {L"StandInClick", L"Polygon", L"0"}},
         L"0 devices, 3 markers;  | #010203 none; #ff0010 Polygon 1 4",
         L"0 devices []; Marker 1 1 \"1\"; Marker 2 1 \"2\"; Marker 1 2 \"3\"; Polygon [1 1,2 1,1 2] #ff0010 | PolygonClicked(1)",
         L"0 devices []; Pushpin 1 1 \"1\"; Pushpin 2 1 \"2\"; Pushpin 1 2 \"3\"; Polygon [1 1,2 1,1 2,1 1] Color(100,255,0,16) | PolygonClicked(1)"},
    };
    SGeoPaneMapServices services;
    // One server can stand in for both hosts because the two library addresses differ in their
    // paths.
    services.googleHost = m_library.Base();
    services.bingHost = m_library.Base();
    Allow(services);
    for (const uint32_t nPage : {101u, 102u, 103u}) {
        const std::wstring page = Page(nPage, services, nPage == 101 ? kOsmStateScript : nullptr);
        for (const SPagesEdgeCase& test : cases) {
            SCOPED_TRACE(std::to_string(nPage) + ": " + test.szName);
            // Both lists outlive the page: an old id would end Show's wait too early, and an old
            // act would be added to this case's state.
            m_pServices->mapReadyIds.clear();
            m_pServices->acts.clear();
            ASSERT_TRUE(Show(page));
            bool bClicked = false;
            for (const auto& call : test.calls) {
                // rfind from position 0 tests for a prefix: it can match at the very start or not
                // at all.
                const bool bStandIn = std::wstring(call[0]).rfind(L"StandIn", 0) == 0;
                if (nPage == 101 && bStandIn)
                    continue;
                bClicked = bClicked || bStandIn;
                EXPECT_TRUE(Call(call)) << call[0];
            }
            // The click's call into the host may come later. The wait's result is not asserted,
            // because a missing act shows up as a difference in the state below.
            if (bClicked)
                PumpBrowserUntil([&] { return !m_pServices->acts.empty(); }, 10000);
            std::wstring state = Report(L"live");
            for (const std::wstring& act : m_pServices->acts)
                state += L" | " + act;
            EXPECT_EQ(state, nPage == 101 ? test.wszOsm : nPage == 102 ? test.wszGoogle : test.wszBing);
            // Ends this page before the next case, so that no device, zone or handler carries
            // over.
            m_pBrowser->Destroy();
        }
    }
}
