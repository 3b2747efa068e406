// The viewer's map kind over the recording map viewer: what the map gets
// at the start, with each location and when a device goes.
#include <gtest/gtest.h>

#include "console/live/tests/ViewerTestSupport.h"
#include "testing/RecordingLocationsViewer.h"

namespace {

// The recording map stands in for the real one: the frame hands it out through pMapViewer, and
// each call on it lands in m_map.calls as a line of text. Most tests drive the viewer and then
// compare that list whole, so the order of the calls counts as much as their arguments.
class ViewerLocationsTest : public ViewerFixture {
protected:
    void SetUp() override
    {
        ViewerFixture::SetUp();
        m_frame.pMapViewer = &m_map;
        // The area is 320 by 240 (330 - 10 and 276 - 36), the size that SetWindow must pass on to
        // the map.
        m_pViewer->SetPictureRect(m_hParent, 10, 36, 330, 276);
    }
    void TearDown() override
    {
        ViewerFixture::TearDown();
        // Some tests end without stopping the viewer, so the count is read after the base's
        // teardown. The map is a member of the fixture and must be held by nobody when it is
        // destroyed.
        EXPECT_EQ(m_map.GetRefs(), 0);
    }
    // The map of device 12, named "Car 12", started and its calls cleared.
    void StartCar(bool bOnline = true)
    {
        m_pViewer->SetDeviceName(12, L"Car 12");
        m_pViewer->StartLocationViewer(12, bOnline, 1);
        // Starting the map resets the name to an empty one, so the name is set again to appear in
        // the labels.
        m_pViewer->SetDeviceName(12, L"Car 12");
        m_map.calls.clear();
        m_frame.ClearCalls();
    }
    // The defaults give a valid position of device 12, the one StartCar shows, at 08:00:00 UTC.
    static SDeviceLocation At(double dLatitude, double dLongitude, uint32_t dwTime = 8 * 3600,
                              uint32_t dwFlags = SDeviceLocation::PositionValid | SDeviceLocation::GlobalTimeValid,
                              int32_t iDevice = 12)
    {
        SDeviceLocation location;
        location.DeviceID = iDevice;
        location.Latitude = dLatitude;
        location.Longitude = dLongitude;
        location.GlobalTime = dwTime;
        location.Flags = dwFlags;
        return location;
    }

    CRecordingLocationsViewer m_map;
};

} // namespace

TEST_F(ViewerLocationsTest, InitialisesTheMapWithNameWindowFencesAndCentre)
{
    SGeoFence fence;
    fence.Color = 0x00302010;  // red 0x10, green 0x20, blue 0x30
    fence.Boundary = {{1.5, 2.5}, {3.5, 4.5}};
    m_frame.geoFences.Add(fence);
    // A fence without a boundary still takes index 1 and a colour line, but gets no
    // SetPolygonPole.
    m_frame.geoFences.Add(SGeoFence{});
    struct SCase {
        const char* szName;
        bool bOnline;
        bool bOpen;
    };
    for (const SCase& c : {SCase{"online", true, true}, SCase{"disconnected", false, false}}) {
        SCOPED_TRACE(c.szName);
        m_map.calls.clear();
        m_pViewer->SetDeviceName(12, L"Car 12");
        m_pViewer->StartLocationViewer(12, c.bOnline, 1);
        std::vector<std::string> expected = {
            "SetOptions 2",
            "SetDeviceName 12 ''",  // the name comes after the start
            "SetWindow hwnd 0 0 320 240",
            "ClearPolygons",
            "SetPolygonColor 0 100 16 32 48",
            "SetPolygonPole 0 0 1.5 2.5",
            "SetPolygonPole 0 1 3.5 4.5",
            "SetPolygonColor 1 100 0 0 0",
            "SetCenter 48.2 16.37",
        };
        // A disconnected device gets the same preparation, but its map is not opened.
        if (c.bOpen)
            expected.push_back("Open");
        EXPECT_EQ(m_map.calls, expected);
        EXPECT_EQ(m_pViewer->GetState(),
                  c.bOnline ? CRealTimeStreamViewer::StateUnknownLocation : CRealTimeStreamViewer::StateDisconnected);
        EXPECT_EQ(m_frame.Count("CreateLocationsViewer 1"), 1);
        m_pViewer->Stop(true);
        EXPECT_EQ(m_frame.Count("ReleaseLocationsViewer"), 1);
        // Both cases share one viewer and frame, so the calls are cleared for the counts of 1 to
        // hold again.
        m_frame.ClearCalls();
    }
}

TEST_F(ViewerLocationsTest, PlotsLocationsWithIndexesLabelsAndConnections)
{
    m_frame.settings.bTrackLocationsLive = true;
    m_frame.settings.iMinimalPlottingDistance = 100;
    m_frame.iTimeZoneOffset = -120;  // UTC+2
    StartCar();

    m_pViewer->HandleDeviceLocation(At(48.0, 16.0));
    m_pViewer->HandleDeviceLocation(At(48.0001, 16.0));  // about 11 m away
    m_pViewer->HandleDeviceLocation(At(48.01, 16.0, 8 * 3600 + 61));
    // The step of 0.0001 degrees is under the 100 m setting, so that point goes with index -1 and
    // no label and leaves the counter alone. The next, about 1.1 km off, therefore gets index 2,
    // and being the second indexed point it brings the connecting call.
    const std::vector<std::string> expected = {
        "SetLocation 12 1 'Car 12 10:00:00' 48 16",
        "Open",
        "SetLocation 12 -1 '' 48.0001 16",  // within the distance: as it came
        "SetLocation 12 2 'Car 12 10:01:01' 48.01 16",
        "ConnectPointsForAllDevices",
    };
    EXPECT_EQ(m_map.calls, expected);
    EXPECT_EQ(m_pViewer->GetLocationCounter(), 2);
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateLocation);
    EXPECT_EQ(m_frame.Count("RedrawSlot 2"), 1);
}

TEST_F(ViewerLocationsTest, LabelsTheTimeOfDayInTheConsolesZone)
{
    m_frame.settings.bTrackLocationsLive = true;
    struct SCase {
        const char* szName;
        uint32_t dwTime;
        uint32_t dwFlags;
        int iOffset;
        const char* szLabel;
    };
    const uint32_t kTimed = SDeviceLocation::PositionValid | SDeviceLocation::GlobalTimeValid;
    // The offset is in minutes and is subtracted from UTC, wrapping at midnight: 23:30:05 with
    // -120 gives 25:30:05, shown as 01:30:05, and 02:00:15 with 300 gives 21:00:15 of the day
    // before. Whole days drop out.
    const SCase cases[] = {
        {"UTC+2", 8 * 3600, kTimed, -120, "'Car 12 10:00:00'"},
        {"without a global time", 8 * 3600, SDeviceLocation::PositionValid, -120, "'Car 12'"},
        {"UTC+2 past midnight", 23 * 3600 + 30 * 60 + 5, kTimed, -120, "'Car 12 01:30:05'"},
        {"UTC-5 before midnight", 2 * 3600 + 15, kTimed, 300, "'Car 12 21:00:15'"},
        {"a full date's seconds", 86400 * 20000 + 8 * 3600, kTimed, 0, "'Car 12 08:00:00'"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        m_frame.iTimeZoneOffset = c.iOffset;
        StartCar();
        m_pViewer->HandleDeviceLocation(At(48.0, 16.0, c.dwTime, c.dwFlags));
        ASSERT_FALSE(m_map.calls.empty());
        EXPECT_EQ(m_map.calls[0], std::string("SetLocation 12 1 ") + c.szLabel + " 48 16");
        // Stopping lets the next case start counting at index 1 again.
        m_pViewer->Stop(true);
    }
}

TEST_F(ViewerLocationsTest, WithoutLiveTrackingEveryLocationGoesAsItCame)
{
    m_frame.settings.bTrackLocationsLive = false;
    StartCar();
    m_pViewer->HandleDeviceLocation(At(48.0, 16.0));
    m_pViewer->HandleDeviceLocation(At(49.0, 16.0));
    // The points lie a whole degree apart, yet neither gets an index or a label: without live
    // tracking the distance plays no part.
    const std::vector<std::string> expected = {"SetLocation 12 -1 '' 48 16", "Open", "SetLocation 12 -1 '' 49 16"};
    EXPECT_EQ(m_map.calls, expected);
    EXPECT_EQ(m_pViewer->GetLocationCounter(), 0);
}

TEST_F(ViewerLocationsTest, AMapOfAllDevicesRemovesADisconnectedOneAndStaysOpen)
{
    // Device 0 stands for all devices, so the locations of both 5 and 6 are taken.
    m_pViewer->StartLocationViewer(0, true, 1);
    m_pViewer->HandleDeviceLocation(At(48.0, 16.0, 0, SDeviceLocation::PositionValid, 5));
    m_pViewer->HandleDeviceLocation(At(47.0, 15.0, 0, SDeviceLocation::PositionValid, 6));
    m_map.calls.clear();
    m_pViewer->HandleDeviceDisconnected(5);
    EXPECT_EQ(m_map.calls, std::vector<std::string>{"RemoveDevice 5"});
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateLocation);
    EXPECT_EQ(m_frame.Count("ReleaseLocationsViewer"), 0);
}

TEST_F(ViewerLocationsTest, WithNoMapCurrentTheSlotStaysWithoutAMapAndTriesAgain)
{
    m_frame.pMapViewer = nullptr;
    m_pViewer->StartLocationViewer(12, true, 1);
    m_pViewer->HandleDeviceLocation(At(48.0, 16.0));
    // The location sets the slot's state even though there is no map to plot it on.
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateLocation);
    EXPECT_EQ(m_frame.Count("CreateLocationsViewer 1"), 2);  // the start, then the location
    EXPECT_EQ(m_frame.Count("RedrawSlot 2"), 1);
    EXPECT_TRUE(m_map.calls.empty());
}
