#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>


#include "core/AutoDeleteObject.h"
#include "core/text/UTF8.h"
#include "platform/ui/Automation.h"
#include "platform/ui/Resources.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/browser/tests/LoopbackHttpStandIn.h"
#include "platform/ui/browser/tests/WebEngineTestSupport.h"
#include "platform/ui/tests/PicturePixels.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"
#include "plugins/geopane/tests/webengine/MapPageTestSupport.h"
#include "testing/RunTool.h"

namespace {

// Tile colours by z, x and y, so that a pixel tells which tile it shows.
SRgb OsmTileColour(int z, int x, int y)
{
    // Both factors are odd, so the red value repeats only after 256 columns and the green one
    // after 256 rows, and neighbours differ clearly. Tile 15/17437/11371 gives 1, 139, 120 and its
    // right-hand neighbour 54, 139, 120.
    return SRgb{(x * 53) & 255, (y * 97) & 255, (z * 8) & 255};
}

// The tile hosts' stand-in: any "/z/x/y.png" is a 256 by 256 PNG in the
// tile's colour.
std::string OsmTileReply(const std::string& line)
{
    int z = 0, x = 0, y = 0;
    // A line without three leading numbers gets an empty 404. The keyed request of the last test
    // is such a line: %d takes the digits at the start of the key, stops at its first letter and
    // leaves the count at 1.
    if (std::sscanf(line.c_str(), "GET /%d/%d/%d.png", &z, &x, &y) != 3)
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return PngTileReply(OsmTileColour(z, x, y));
}

const VARTYPE kOsmOneInt[] = {VT_I4};
const VARTYPE kOsmTwoInts[] = {VT_I4, VT_I4};
const VARTYPE kOsmClick[] = {VT_I4, VT_R8, VT_R8};

// The id in the second column is what Call switches on, so the two must change together. The last
// column is the result type, VT_EMPTY where a call gives nothing back.
const SDispatchMember kOsmTestMembers[] = {
    {L"MapReady", 1, DISPATCH_METHOD, kOsmOneInt, 1, VT_EMPTY},
    {L"PolygonClicked", 2, DISPATCH_METHOD, kOsmTwoInts, 2, VT_EMPTY},
    {L"GetNumVideoChannels", 3, DISPATCH_METHOD, kOsmOneInt, 1, VT_I4},
    {L"IsVideoChannelEnabled", 4, DISPATCH_METHOD, kOsmTwoInts, 2, VT_BOOL},
    {L"GetVideoChannelName", 5, DISPATCH_METHOD, kOsmTwoInts, 2, VT_BSTR},
    {L"PopupLiveVideoStream", 6, DISPATCH_METHOD, kOsmTwoInts, 2, VT_EMPTY},
    {L"MapClicked", 7, DISPATCH_METHOD, kOsmClick, 3, VT_EMPTY},
};

// The host's automation object as far as the page asks it: one channel
// per device, and every call that acts written down.
class COsmTestServices final : public CDispatchObject {
public:
    COsmTestServices() : CDispatchObject(kOsmTestMembers, std::size(kOsmTestMembers)) {}
    std::vector<int32_t> mapReadyIds;
    std::vector<std::pair<int32_t, int32_t>> popups;
    // Latitude first, then longitude, which is the order the click test unpacks.
    std::vector<std::pair<double, double>> clicks;
    // Holds the second argument of PolygonClicked, the zone's index.
    std::vector<int32_t> polygonClicks;

protected:
    // Calls that act are appended to the lists above, which the tests poll; queries get fixed
    // answers, so any device has one enabled channel named Front. The arguments are indexed
    // without a count check, so this relies on getting as many as kOsmTestMembers declares.
    HRESULT Call(const SDispatchMember& member, uint16_t, const std::vector<VARIANT>& args, VARIANT& result) override
    {
        switch (member.id) {
        case 1: mapReadyIds.push_back(args[0].lVal); break;
        case 2: polygonClicks.push_back(args[1].lVal); break;
        case 3: result = MakeVariant(int32_t{1}); break;
        case 4: result = MakeVariant(true); break;
        case 5: result = MakeVariant(std::wstring(L"Front")); break;
        case 6: popups.emplace_back(args[0].lVal, args[1].lVal); break;
        case 7: clicks.emplace_back(args[1].dblVal, args[2].dblVal); break;
        default: break;
        }
        return S_OK;
    }
};

// The view as the page makes it: EPSG:3857 at zoom 15, centred in the
// map, which fills the browser window.
constexpr double kOsmEarthRadius = 6378137.0;
constexpr double kOsmHalfWorld = 20037508.342789244;
// Metres per pixel at zoom 15, about 4.777: the zoom 0 value halved 15 times. The zoom 0 value is
// the world's width, twice kOsmHalfWorld, spread over one tile of 256 pixels.
constexpr double kOsmResolution = 156543.03392804097 / 32768.0;
constexpr int kOsmWidth = 640;
constexpr int kOsmHeight = 360;

struct SOsmPoint {
    double x;
    double y;
};

SOsmPoint OsmProject(double dLatitude, double dLongitude)
{
    // Longitude scales linearly, while latitude goes through ln(tan(45 degrees + latitude / 2));
    // dividing by 360 instead of 180 does the halving. The result is in metres, with y growing to
    // the north.
    return {dLongitude * M_PI / 180 * kOsmEarthRadius, kOsmEarthRadius * std::log(std::tan(M_PI / 4 + dLatitude * M_PI / 360))};
}

constexpr double kOsmLat = 48.137;
constexpr double kOsmLon = 11.575;
constexpr SRgb kOsmMarkerColour{0xc8, 0x10, 0x2e};
constexpr SRgb kOsmWindowColour{0xE3, 0xFF, 0xC5};

class Labeled_webengine_osm : public BrowserHostTest {
protected:
    void SetUp() override
    {
        BrowserHostTest::SetUp();
        // The base set-up can skip or fail and still return here, so its outcome has to be asked
        // for. After an early return m_pViewer is still null, which TearDown allows for.
        if (IsSkipped() || HasFatalFailure())
            return;
        GEOPANE_NEED_OPENLAYERS();
        SWebEngineBrowserSettings settings = BrowserTestSettings();
        settings.allowedHosts = {"127.0.0.1:" + std::to_string(m_tiles.Port())};
        RegisterWebEngineBrowserHost(settings);
        m_pViewer = new AutoDeleteThreadObjectImpl<CWebBrowserLocationsViewer>();
        // This is the fixture's own reference; TearDown gives it back.
        m_pViewer->AddRef();
        ASSERT_TRUE(m_pViewer->SelectMap(2));
        m_pViewer->SetTileService({{"http://127.0.0.1:" + std::to_string(m_tiles.Port())}, ""});
    }
    void TearDown() override
    {
        if (m_pViewer != nullptr) {
            m_pViewer->Close();
            m_pViewer->Release();
        }
        // Puts the plain test settings back, so that a later test does not inherit this test's
        // port as an allowed host.
        RegisterWebEngineBrowserHost(BrowserTestSettings());
        std::remove(m_grabPath.c_str());
        BrowserHostTest::TearDown();
    }

    void OpenAt(double dLatitude, double dLongitude)
    {
        // Has to be the same centre as the viewer gets below, or the computed pixels would not
        // match the grabs.
        m_centre = OsmProject(dLatitude, dLongitude);
        m_pViewer->SetMapID(5);
        m_pViewer->SetAppServices(m_pServices);
        m_pViewer->SetCenter(dLatitude, dLongitude);
        m_pViewer->SetWindow(m_hParent, 0, 0, kOsmWidth, kOsmHeight);
        ASSERT_TRUE(m_pViewer->Open());
        ASSERT_TRUE(PumpBrowserUntil([&] { return !m_pServices->mapReadyIds.empty(); }));
        EXPECT_EQ(m_pServices->mapReadyIds.front(), 5);
        m_pViewer->HandleMapReady();
    }

    void Locate(int32_t nIndex, double dLatitude, double dLongitude, int32_t nDevice = 12)
    {
        // An index of -1 stands for the device's present position; 0 and up are track points, and
        // gaps between them are allowed.
        SDeviceLocation location;
        location.DeviceID = nDevice;
        location.Flags = SDeviceLocation::PositionValid;
        location.Latitude = dLatitude;
        location.Longitude = dLongitude;
        location.Index = nIndex;
        m_pViewer->SetLocation(&location);
    }

    bool Grab(const std::string& path, SUiImage& image) { return GrabPicture(m_hParent, path, &image); }

    // Car 12 west of the centre and a device with a hostile name east of
    // it; a click on Car 12's marker opens its window, whose grab is given.
    bool OpenCarWindow(SUiImage& image)
    {
        m_pViewer->SetDeviceName(12, L"Car 12");
        m_pViewer->SetDeviceName(13, L"<img src=x onerror=appservices.PopupLiveVideoStream(1,0)>");
        Locate(-1, kOsmLat, kOsmLon - 0.004);
        Locate(-1, kOsmLat, kOsmLon + 0.004, 13);
        // The marker is painted some time after the call, and a click sent before that would hit
        // the bare map.
        if (!PumpBrowserUntil([&] {
                return Grab(m_grabPath, image) && NearColour(PixelOf(image, CarMarker()), kOsmMarkerColour, 24);
            }))
            return false;
        // The open window is recognised by its background, 60 pixels above the marker's head. Each
        // poll overwrites image, so on success it holds the grab that shows the window.
        return UiTestClick(m_pViewer->BrowserWindow(), CarMarker()) && PumpBrowserUntil([&] {
                   return Grab(m_grabPath, image) && NearColour(PixelOf(image, Shifted(CarMarker(), 0, -60)), kOsmWindowColour, 2);
               });
    }
    // The head of the car's marker, above its anchor point.
    POINT CarMarker() const { return Shifted(Pixel(kOsmLat, kOsmLon - 0.004), 0, -12); }

    // The pixel of a point in the grab, and the tile it falls in.
    POINT Pixel(double dLatitude, double dLongitude) const
    {
        const SOsmPoint p = OsmProject(dLatitude, dLongitude);
        // Rows grow downwards but Mercator y grows northwards, hence the minus sign in the second
        // line. For the car, 0.004 degrees west is 93.2 pixels, and 320 - 93.2 gives column 226.
        // The floor keeps points left of or above the picture from being rounded towards zero.
        return POINT{static_cast<int>(std::floor(kOsmWidth / 2.0 + (p.x - m_centre.x) / kOsmResolution)),
                     static_cast<int>(std::floor(kOsmHeight / 2.0 - (p.y - m_centre.y) / kOsmResolution))};
    }
    // The tile's colour at a pixel, or nothing within 3 pixels of an edge.
    std::optional<SRgb> TileAt(const POINT& pixel) const
    {
        // Goes back from the pixel's middle, hence the 0.5, to metres and then to pixels counted
        // from the north-west corner of the world, where tile 0/0 begins. Dividing by 256 gives
        // the tile number and the remainder gives the place inside the tile.
        const double x = (m_centre.x + (pixel.x + 0.5 - kOsmWidth / 2.0) * kOsmResolution + kOsmHalfWorld) / kOsmResolution;
        const double y = (kOsmHalfWorld - (m_centre.y - (pixel.y + 0.5 - kOsmHeight / 2.0) * kOsmResolution)) / kOsmResolution;
        const double fx = std::fmod(x, 256), fy = std::fmod(y, 256);
        // Near an edge, an error of a pixel or two would bring in the neighbouring tile's colour,
        // so such a place gives no answer and callers treat that as a mismatch.
        if (fx < 3 || fx > 253 || fy < 3 || fy > 253)
            return std::nullopt;
        return OsmTileColour(15, static_cast<int>(x / 256), static_cast<int>(y / 256));
    }

    CLoopbackHttpStandIn m_tiles{&OsmTileReply};
    std::shared_ptr<COsmTestServices> m_pServices = std::make_shared<COsmTestServices>();
    CWebBrowserLocationsViewer* m_pViewer = nullptr;
    SOsmPoint m_centre{};
    // The process ID keeps test processes that run side by side from overwriting each other's
    // grabs.
    const std::string m_grabPath = "/tmp/corvane-geopane-osm-" + std::to_string(getpid()) + ".png";
};

// Same set-up under another suite name, so that the test that depends on tesseract can be selected
// or left out separately.
class Interop_webengine_tesseract : public Labeled_webengine_osm {};

} // namespace

TEST_F(Labeled_webengine_osm, TheMapDrawsItsTilesMarkersTrackAndZoneFromTheLoopbackTileHost)
{
    const double dLat = 48.137, dLon = 11.575;
    OpenAt(dLat, dLon);
    // The device now, and track points 0, 2 and 5 along a line to the east.
    Locate(-1, dLat + 0.0015, dLon - 0.004);
    const double trackLon[] = {dLon - 0.006, dLon - 0.002, dLon + 0.002};
    Locate(0, dLat - 0.0015, trackLon[0]);
    Locate(2, dLat - 0.0015, trackLon[1]);
    Locate(5, dLat - 0.0015, trackLon[2]);
    m_pViewer->ConnectPointsForAllDevices();
    // A zone north-east of the centre.
    m_pViewer->SetPolygonColor(0, 100, 255, 0, 16);
    m_pViewer->SetPolygonPole(0, 0, dLat + 0.0005, dLon + 0.003);
    m_pViewer->SetPolygonPole(0, 1, dLat + 0.0020, dLon + 0.003);
    m_pViewer->SetPolygonPole(0, 2, dLat + 0.0005, dLon + 0.006);
    // The mean of the zone's three corners: latitude offsets 0.0005, 0.0020 and 0.0005 give 0.001,
    // longitude offsets 0.003, 0.003 and 0.006 give 0.004.
    const POINT centroid = Pixel(dLat + 0.001, dLon + 0.004);

    const std::string path = "/tmp/corvane-geopane-osm-" + std::to_string(getpid()) + ".png";
    const POINT device = Pixel(dLat + 0.0015, dLon - 0.004);
    // Halfway between the first two track points, about 46 pixels from either, so that the line is
    // sampled and not a marker.
    const POINT lineMiddle = Pixel(dLat - 0.0015, (trackLon[0] + trackLon[1]) / 2);
    const POINT plain{600, 300};
    constexpr SRgb red{255, 0, 16};
    SUiImage image;
    std::string why;
    const bool bDrawn = PumpBrowserUntil([&] {
        if (!UiTestGrab(m_hParent, path))
            return false;
        if (!UiDecodeImage(path, &image))
            return false;
        // Cleared for each decoded grab, so after a time-out it names what the last one still
        // lacked.
        why.clear();
        // Pixel 600, 300 lies in tile 17438/11372, so the expected colour is 54, 236, 120.
        const auto tile = TileAt(plain);
        if (!tile || !NearColour(PixelOf(image, plain), *tile, 2))
            why += " tile";
        // The marker's head, about 17 pixels above its anchor point.
        if (!NearColour(PixelOf(image, Shifted(device, 0, -12)), kOsmMarkerColour, 24))
            why += " marker";
        if (!NearColour(PixelOf(image, lineMiddle), SRgb{0, 255, 0}, 24))
            why += " track";
        const auto under = TileAt(centroid);
        if (!under)
            why += " centroid-on-edge";
        else {
            // The fill is expected to cover the tile at 30 percent. Over the tile colour 1, 139,
            // 120 the red 255, 0, 16 gives 77, 97, 89.
            const SRgb mixed{static_cast<int>(std::lround(under->r * 0.7 + red.r * 0.3)),
                             static_cast<int>(std::lround(under->g * 0.7 + red.g * 0.3)),
                             static_cast<int>(std::lround(under->b * 0.7 + red.b * 0.3))};
            if (!NearColour(PixelOf(image, centroid), mixed, 6))
                why += " zone";
        }
        return why.empty();
    });
    EXPECT_TRUE(bDrawn) << "not drawn:" << why << "; grab at " << path;
    if (bDrawn)
        std::remove(path.c_str());
    for (const std::string& request : m_tiles.Requests())
        EXPECT_EQ(request.rfind("GET /15/", 0), 0u) << request;
    for (const std::string& host : m_tiles.Hosts())
        EXPECT_EQ(host, "127.0.0.1:" + std::to_string(m_tiles.Port()));
    // The two loops above also pass on empty lists, so this makes sure that there was something to
    // check.
    EXPECT_FALSE(m_tiles.Requests().empty());

    // In outline mode the zone is a closed line: its centroid shows the tile alone.
    m_pViewer->SetPolygonsViewMode(L"outline");
    const bool bOutline = PumpBrowserUntil([&] {
        if (!UiTestGrab(m_hParent, path))
            return false;
        // The previous step saw the fill at this pixel, so a match here means that it has gone
        // again.
        const auto under = TileAt(centroid);
        return UiDecodeImage(path, &image) && under && NearColour(PixelOf(image, centroid), *under, 2);
    });
    std::remove(path.c_str());
    EXPECT_TRUE(bOutline);
}

TEST_F(Labeled_webengine_osm, WithoutTileHostsThePageFetchesNothing)
{
    // Replaces the service from SetUp, and does so before OpenAt because the page may ask for
    // tiles as soon as it loads.
    m_pViewer->SetTileService({});
    OpenAt(48.137, 11.575);
    // Nothing signals that a request is not coming, so the wait is a fixed time.
    PumpBrowserFor(1500);
    EXPECT_TRUE(m_tiles.Requests().empty()) << m_tiles.Requests().front();
}

TEST_F(Labeled_webengine_osm, ClicksOpenTheDeviceWindowStartItsVideoAndReportTheMapPoint)
{
    m_pViewer->SetOptions(IGlobalLocationsViewer::MapClickNotifications);
    OpenAt(kOsmLat, kOsmLon);
    SUiImage image;
    ASSERT_TRUE(OpenCarWindow(image)) << "grab at " << m_grabPath;
    // The click that opened the car's window counts as a map click too, so it has been reported by
    // now.
    ASSERT_FALSE(m_pServices->clicks.empty()) << "notifications are on";
    const auto [dClickLat, dClickLon] = m_pServices->clicks.back();
    const POINT marker = CarMarker();
    // Inverts Pixel and OsmProject for the middle of the clicked pixel. One pixel is about
    // 0.000043 degrees of longitude, so the tolerance of 1e-4 allows a little over two pixels.
    const SOsmPoint clicked{m_centre.x + (marker.x + 0.5 - kOsmWidth / 2.0) * kOsmResolution,
                            m_centre.y - (marker.y + 0.5 - kOsmHeight / 2.0) * kOsmResolution};
    EXPECT_NEAR(dClickLon, clicked.x / kOsmEarthRadius * 180 / M_PI, 1e-4);
    EXPECT_NEAR(dClickLat, (2 * std::atan(std::exp(clicked.y / kOsmEarthRadius)) - M_PI / 2) * 180 / M_PI, 1e-4);

    // The channel's line sits under the name, about a hundred pixels above
    // the marker; where exactly depends on the font.
    for (int dy = -112; dy <= -92 && m_pServices->popups.empty(); dy += 2) {
        ASSERT_TRUE(UiTestClick(m_pViewer->BrowserWindow(), Shifted(marker, -36, dy)));
        PumpBrowserFor(350);
    }
    // Exactly one entry, for device 12 and channel 0; the tries that missed the line must not have
    // started anything.
    EXPECT_EQ(m_pServices->popups, (std::vector<std::pair<int32_t, int32_t>>{{12, 0}}));

    // The other device's name is text: its window runs none of it.
    m_pServices->popups.clear();
    ASSERT_TRUE(UiTestClick(m_pViewer->BrowserWindow(), Shifted(Pixel(kOsmLat, kOsmLon + 0.004), 0, -12)));
    ASSERT_TRUE(PumpBrowserUntil([&] {
        return Grab(m_grabPath, image) &&
               NearColour(PixelOf(image, Shifted(Pixel(kOsmLat, kOsmLon + 0.004), 0, -72)), kOsmWindowColour, 2);
    }));
    // If the name were taken as markup, its failed image load would add a popup entry. That would
    // happen a little after the window appears, hence the extra second.
    PumpBrowserFor(1000);
    EXPECT_TRUE(m_pServices->popups.empty());
}

TEST_F(Interop_webengine_tesseract, TheDeviceWindowShowsTheNameInItsColour)
{
    if (!HasTool("tesseract")) {
        // A missing tool fails the test where CI is set and merely skips it elsewhere, so the
        // check cannot silently drop out of the automatic runs.
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    OpenAt(kOsmLat, kOsmLon);
    SUiImage image;
    ASSERT_TRUE(OpenCarWindow(image)) << "grab at " << m_grabPath;
    // The inside of the window, enlarged: tesseract reads small text best
    // so, and away from the map's colours.
    const POINT marker = CarMarker();
    // Cuts out 50 pixels to either side of the marker's head and from 130 to 40 above it, which
    // becomes 300 by 270 after enlarging. The cut-out replaces the full grab under the same path,
    // so tesseract sees nothing else.
    ASSERT_TRUE(UiEncodeImage(EnlargedPart(image, marker.x - 50, marker.y - 130, 100, 90, 3), m_grabPath));
    const std::string text = RunTool("tesseract " + m_grabPath + " - 2>/dev/null", "").output;
    EXPECT_NE(text.find("Car 12"), std::string::npos) << "not in: " << text;
    EXPECT_NE(text.find("Front"), std::string::npos) << "not in: " << text;
}

TEST_F(Labeled_webengine_osm, AClickOnAZoneReportsItsIndexAndDeletingOneRenumbersTheLaterOnes)
{
    OpenAt(kOsmLat, kOsmLon);
    // The zones are 0.006 degrees apart and 0.004 wide, so they do not overlap and a click can hit
    // one at most.
    const double centres[] = {kOsmLon - 0.006, kOsmLon, kOsmLon + 0.006};
    for (uint32_t i = 0; i < 3; ++i) {
        m_pViewer->SetPolygonColor(i, 100, 255, 0, 16);
        m_pViewer->SetPolygonPole(i, 0, kOsmLat - 0.0002, centres[i] - 0.002);
        m_pViewer->SetPolygonPole(i, 1, kOsmLat + 0.0018, centres[i]);
        m_pViewer->SetPolygonPole(i, 2, kOsmLat - 0.0002, centres[i] + 0.002);
    }
    m_pViewer->DeletePolygon(1);
    const POINT former2 = Pixel(kOsmLat + 0.0005, centres[2]);
    const POINT first = Pixel(kOsmLat + 0.0005, centres[0]);
    const POINT deleted = Pixel(kOsmLat + 0.0005, centres[1]);
    SUiImage image;
    // Waits until the former third zone is painted. Any colour other than the bare tile's will do,
    // since the exact mix is checked in another test.
    ASSERT_TRUE(PumpBrowserUntil([&] {
        const auto under = TileAt(former2);
        return Grab(m_grabPath, image) && under && !NearColour(PixelOf(image, former2), *under, 2);
    }));
    const std::pair<POINT, std::vector<int32_t>> clicks[] = {
        {former2, {1}},
        {first, {0}},
        {deleted, {}},
    };
    for (const auto& [pixel, expected] : clicks) {
        m_pServices->polygonClicks.clear();
        ASSERT_TRUE(UiTestClick(m_pViewer->BrowserWindow(), pixel));
        // An expected call ends the wait as soon as it comes; a call that must not come can only
        // be given a fixed time to show up.
        if (expected.empty())
            PumpBrowserFor(1000);
        else
            PumpBrowserUntil([&] { return !m_pServices->polygonClicks.empty(); });
        EXPECT_EQ(m_pServices->polygonClicks, expected) << pixel.x;
    }
}

TEST_F(Labeled_webengine_osm, TheTileKeyReachesTheTileHostUnchangedOnTheNoNameLayer)
{
    const std::string key = "0123456789abcdef0123456789abcdef";
    m_pViewer->SetTileService({{"http://127.0.0.1:" + std::to_string(m_tiles.Port())}, key});
    OpenAt(kOsmLat, kOsmLon);
    const auto keyed = [&] {
        for (const std::string& request : m_tiles.Requests())
            if (request.rfind("GET /" + key + "/3/256/15/", 0) == 0)
                return true;
        return false;
    };
    // The layer switcher's third line, "NoName", in the top right corner.
    for (int y = 38; y <= 58 && !keyed(); y += 4) {
        ASSERT_TRUE(UiTestClick(m_pViewer->BrowserWindow(), POINT{kOsmWidth - 40, y}));
        PumpBrowserUntil(keyed, 1500);
    }
    // A click below the switcher is on the map and changes no layer.
    EXPECT_TRUE(PumpBrowserUntil(keyed, 15000)) << m_tiles.Requests().back();
}
