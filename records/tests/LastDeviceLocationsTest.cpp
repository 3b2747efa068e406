/*
 * Checks the store of each device's last locations: what it keeps, how it derives a speed and
 * which devices its XML summary lists. TimedLocation and Add feed the map, and the tests read it
 * back by device or as summary text. The summary also needs a status source and an access
 * decision, which two fakes and CAccessPermissionTables supply. The ring of recent positions is
 * tested on its own as well, and the last test runs a writer beside a reader on one map.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/text/DateTime.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/IMessagingConnectionContext.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/device/DeviceStatusSource.h"
#include "records/history/LastDeviceLocations.h"
#include "records/tests/RecordTestSupport.h"

namespace {

constexpr int64_t kSecond = 1000000;
// The year follows from counting from 1601: 13400000000 less the 11644473600 seconds up to 1970 is
// the Unix time 1755526400, in August 2025.
constexpr int64_t kBaseTime = 13400000000LL * kSecond;  // some day in 2025

SDeviceLocation TimedLocation(int32_t iDeviceID, int64_t llTimeStamp, double latitude, uint32_t flags = 0)
{
    SDeviceLocation location;
    location.DeviceID = iDeviceID;
    location.TimeStamp = llTimeStamp;
    location.Latitude = latitude;
    location.Longitude = 10.0;
    // The valid bit is set whatever the caller passes; a test that wants a location without a time
    // clears Flags afterwards.
    location.Flags = flags | SDeviceLocation::TimeStampValid;
    return location;
}

void Add(CDeviceLocationsMap& map, const SDeviceLocation& location)
{
    bool bNew = false;
    map.SetDeviceLocation(location, bNew);
}

struct SFakeRelayCore final : IDeviceStatusSource {
    std::map<int32_t, CCaptureDeviceStatus> statuses;
    bool GetDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status) override
    {
        const auto it = statuses.find(iDeviceID);
        if (it == statuses.end())
            return false;
        status = it->second;
        return true;
    }
    void AddStatus(int32_t iDeviceID, const wchar_t* wszName, const wchar_t* wszIMEI)
    {
        CCaptureDeviceStatus status;
        status.DeviceID = iDeviceID;
        status.Name = wszName;
        status.IMEI = wszIMEI;
        statuses[iDeviceID] = status;
    }
};

struct SFakeContext final : IMessagingConnectionContext {
    std::set<int32_t> allowed;
    bool HasDeviceAccess(int32_t iDeviceID, AccessLevel level) override
    {
        // Access is granted at the passive level only, so a device listed through this context
        // also shows which level the summary asks for.
        return level == AccessLevelPassive && allowed.count(iDeviceID) != 0;
    }
};

// Either pointer may be null: without a context the tables decide on access, and without a relay
// core no device is listed.
std::string SummaryText(CDeviceLocationsMap& map, IDeviceStatusSource* pRelayCore, IMessagingConnectionContext* pContext,
                        const CAccessPermissionTables& tables)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    map.WriteLocationsSummary(pRelayCore, pContext, tables, root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

}  // namespace

TEST(DeviceLocationsMap, FirstLocationFlagAndNewDevice)
{
    CDeviceLocationsMap map;
    SDeviceLocation location;
    EXPECT_FALSE(map.GetDeviceLocation(3, location));
    bool bNew = false;
    map.SetDeviceLocation(TimedLocation(3, kBaseTime, 1.0), bNew);
    EXPECT_TRUE(bNew);
    ASSERT_TRUE(map.GetDeviceLocation(3, location));
    // TimedLocation was given no flags, so the map itself adds this one to a device's first
    // location and leaves it off the second.
    EXPECT_NE(location.Flags & SDeviceLocation::FirstLocation, 0u);
    map.SetDeviceLocation(TimedLocation(3, kBaseTime + kSecond, 2.0), bNew);
    EXPECT_FALSE(bNew);
    ASSERT_TRUE(map.GetDeviceLocation(3, location));
    EXPECT_EQ(location.Flags & SDeviceLocation::FirstLocation, 0u);
    EXPECT_DOUBLE_EQ(location.Latitude, 2.0);
    EXPECT_FALSE(map.GetDeviceLocation(4, location));

    map.RemoveDevice(3);
    EXPECT_FALSE(map.GetDeviceLocation(3, location));
    map.SetDeviceLocation(TimedLocation(3, kBaseTime, 1.0), bNew);
    EXPECT_TRUE(bNew);
    map.Clear();
    EXPECT_FALSE(map.GetDeviceLocation(3, location));
}

TEST(DeviceLocationsMap, KeptCopiesDropTheCallersLabelAndGetATimeWhenTheyHaveNone)
{
    CDeviceLocationsMap map;
    std::wstring label = L"caller's";
    SDeviceLocation location = TimedLocation(1, 0, 1.0);
    location.Flags = 0;
    // Label points into the caller's string; a kept copy of the pointer would dangle once that
    // string is gone.
    location.Label = label.c_str();
    const int64_t before = static_cast<int64_t>(GetSystemTimeMicroseconds());
    Add(map, location);
    const int64_t after = static_cast<int64_t>(GetSystemTimeMicroseconds());
    SDeviceLocation kept;
    ASSERT_TRUE(map.GetDeviceLocation(1, kept));
    EXPECT_EQ(kept.Label, nullptr);
    EXPECT_EQ(kept.Flags & SDeviceLocation::TimeStampValid, 0u);
    // The map fills in the current time but leaves the valid bit clear, so a reader can still tell
    // that none was supplied. Reading the clock before and after Add bounds the value.
    EXPECT_GE(kept.TimeStamp, before);
    EXPECT_LE(kept.TimeStamp, after);
}

TEST(DeviceLocationRing, SixthLocationOverwritesTheFirstSlot)
{
    SDeviceLocationRing ring;
    for (int i = 0; i < 5; ++i)
        ring.Add(TimedLocation(1, kBaseTime + i * kSecond, i));
    // last is the slot of the newest location; oldest is the one that the next Add overwrites once
    // the ring is full. count keeps running past the five slots.
    EXPECT_EQ(ring.last, 4);
    EXPECT_EQ(ring.oldest, 0);
    ring.Add(TimedLocation(1, kBaseTime + 5 * kSecond, 5.0));
    EXPECT_EQ(ring.last, 0);
    EXPECT_EQ(ring.oldest, 1);
    EXPECT_EQ(ring.count, 6);
    EXPECT_DOUBLE_EQ(ring.slots[0].Latitude, 5.0);
    // Slots 1 to 4 hold 1 s to 4 s old positions; the first under 4 s is
    // slot 2 (3 s old, 3 degrees south).
    double speed = 0.0;
    ASSERT_TRUE(ring.GetSpeed(speed));
    // A degree is taken as 111120 m, 60 nautical miles of 1852 m. Three degrees in 3 s are
    // therefore 111120 m/s, and the factor 3.6 makes that 400032 km/h.
    EXPECT_NEAR(speed, 3 * 111120.0 * 3.6 / 3.0, 1e-6);
}

TEST(DeviceLocationsMap, Speed)
{
    struct SCase {
        const char* what;
        // -1 stands for the newest location's own stamp, since 0 already ends the list and fills
        // unused places; other negative values give a later stamp.
        int64_t olderOffsets[3];  // microseconds before the newest; 0 ends
        bool bResult;
        double speed;
    };
    // Offsets are added left to right, and the search meets them in that order. {5 s, 2 s} skips
    // the first and uses the second, but {50, 1 s} stops at 50 microseconds, which is under 4 s
    // yet too short. In the plain case 0.01 degree in 1 s is 1111.2 m/s, or 4000.32 km/h.
    const SCase cases[] = {
        {"one location only", {0}, false, 0.0},
        {"same time stamp", {-1}, false, 0.0},
        {"one second", {kSecond}, true, 0.01 * 111120.0 * 3.6},
        {"five seconds is too old", {5 * kSecond}, false, 0.0},
        {"the old one is passed over", {5 * kSecond, 2 * kSecond}, true, 0.01 * 111120.0 * 3.6 / 2.0},
        {"a later stamp is passed over", {-kSecond, kSecond}, true, 0.01 * 111120.0 * 3.6},
        {"below the least time no other is tried", {50, kSecond}, false, 0.0},
        {"just under four seconds", {4 * kSecond - 1}, true, 0.01 * 111120.0 * 3.6 / 3.999999},
        {"exactly four seconds", {4 * kSecond}, false, 0.0},
    };
    for (const SCase& c : cases) {
        CDeviceLocationsMap map;
        for (const int64_t offset : c.olderOffsets) {
            if (offset == 0)
                break;
            Add(map, TimedLocation(7, kBaseTime - (offset == -1 ? 0 : offset), 0.0));
        }
        Add(map, TimedLocation(7, kBaseTime, 0.01));
        double speed = -1.0;
        EXPECT_EQ(map.GetDeviceSpeed(7, speed), c.bResult) << c.what;
        if (c.bResult) {
            EXPECT_NEAR(speed, c.speed, 1e-6) << c.what;
        }
    }
    double speed = 0.0;
    CDeviceLocationsMap empty;
    EXPECT_FALSE(empty.GetDeviceSpeed(7, speed));
}

TEST(DeviceLocationsMap, SummaryRespectsAccessAndStatus)
{
    CDeviceLocationsMap map;
    // 2026-03-04 05:06:07 UTC
    constexpr uint32_t kGlobalTime = 1772600767u;
    SDeviceLocation full =
        TimedLocation(5, kBaseTime, -33.8688197,
                      SDeviceLocation::PositionValid | SDeviceLocation::HeightValid | SDeviceLocation::GlobalTimeValid);
    full.Longitude = 151.2092961;
    full.Height = 58.25;
    full.GlobalTime = kGlobalTime;
    Add(map, full);
    SDeviceLocation timeOfDay = TimedLocation(2, kBaseTime, 1.0, SDeviceLocation::GlobalTimeValid);
    timeOfDay.GlobalTime = 3600;
    Add(map, timeOfDay);
    // This replaces the earlier location of device 2. It has no PositionValid flag, and the status
    // has neither name nor IMEI, so the element ends up with the device ID alone.
    Add(map, TimedLocation(2, kBaseTime + kSecond, 1.0, SDeviceLocation::GlobalTimeValid));
    Add(map, TimedLocation(9, kBaseTime, 1.0, SDeviceLocation::PositionValid));  // no status record
    Add(map, TimedLocation(11, kBaseTime, 1.0, SDeviceLocation::PositionValid));  // no access

    SFakeRelayCore relayCore;
    relayCore.AddStatus(2, L"", L"");
    relayCore.AddStatus(5, L"Unit \"5\" & co", L"356938035643809");
    relayCore.AddStatus(11, L"Hidden", L"");
    CAccessPermissionTables tables;
    tables.SetDefaultDeviceAccessLevel(AccessLevelPassive);
    ASSERT_EQ(tables.GetDefaultDeviceAccessEntriesCount(), 0);
    // The table starts with no entries, so it has to grow before entry 0 is set. That entry
    // overrides the default for device 11, and its level is not enough for the summary.
    tables.GrowDefaultDeviceAccessTable();
    ASSERT_TRUE(tables.SetDefaultDeviceAccessEntry(0, 11, AccessLevelLocationAware));

    // Device 2 comes before 5 although 5 was added first, so the output follows the ID and not the
    // order of arrival.
    const std::string text = SummaryText(map, &relayCore, nullptr, tables);
    EXPECT_NE(text.find("<cvn:LocationsSummary><cvn:DeviceLocations><cvn:DeviceLocation cvn:DeviceID=\"2\"/>"
                        "<cvn:DeviceLocation cvn:DeviceID=\"5\""),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("cvn:DeviceID=\"9\""), std::string::npos) << text;
    EXPECT_EQ(text.find("cvn:DeviceID=\"11\""), std::string::npos) << text;
    for (const char* part : {"cvn:Name=\"Unit &quot;5&quot; &amp; co\"", "cvn:IMEI=\"356938035643809\"",
                             "cvn:Latitude=\"-33.868820\"", "cvn:Longitude=\"151.209296\"", "cvn:Height=\"58.25\"",
                             "cvn:GlobalDate=\"2026/03/04\"", "cvn:GlobalTime=\"05:06:07\""})
        EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;

    // Through a connection, only its test counts.
    SFakeContext context;
    // The tables refuse device 11 and allow 5; with this context both answers are reversed.
    context.allowed = {11};
    const std::string viaContext = SummaryText(map, &relayCore, &context, tables);
    EXPECT_NE(viaContext.find("<cvn:DeviceLocation cvn:DeviceID=\"11\" cvn:Latitude=\"1.000000\" cvn:Longitude=\"10.000000\" cvn:Name=\"Hidden\"/>"),
              std::string::npos)
        << viaContext;
    EXPECT_EQ(viaContext.find("cvn:DeviceID=\"5\""), std::string::npos) << viaContext;

    // Without a relay core there is no status, so no device.
    const std::string none = SummaryText(map, nullptr, nullptr, tables);
    EXPECT_NE(none.find("<cvn:DeviceLocations/>"), std::string::npos) << none;
}

TEST(Interop_xmllint, LocationsSummaryIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CDeviceLocationsMap map;
    SFakeRelayCore relayCore;
    for (int32_t i = 1; i <= 3; ++i) {
        Add(map, TimedLocation(i, kBaseTime, 45.0 + i, SDeviceLocation::PositionValid | SDeviceLocation::HeightValid));
        relayCore.AddStatus(i, L"<\"&'>", L"]]>");
    }
    CAccessPermissionTables tables;
    tables.SetDefaultDeviceAccessLevel(AccessLevelAdministrative);
    ExpectXmllintAccepts(SummaryText(map, &relayCore, nullptr, tables));
}

TEST(DeviceLocationsMap, WritersAndReadersOnSeveralThreads)
{
    CDeviceLocationsMap map;
    SFakeRelayCore relayCore;
    relayCore.AddStatus(1, L"one", L"");
    CAccessPermissionTables tables;
    tables.SetDefaultDeviceAccessLevel(AccessLevelPassive);
    // The status source and the tables are filled before the thread starts, so the map is the only
    // object that changes while both run. Code between here and join must not leave the function,
    // since destroying a joinable std::thread ends the program.
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            Add(map, TimedLocation(i % 4, kBaseTime + i * 100000, i * 0.0001));
            if (i % 500 == 0)
                map.RemoveDevice(3);
        }
    });
    int found = 0;
    for (int i = 0; i < 2000; ++i) {
        double speed = 0.0;
        found += map.GetDeviceSpeed(1, speed) ? 1 : 0;
        SDeviceLocation location;
        map.GetDeviceLocation(2, location);
        if (i % 200 == 0)
            SummaryText(map, &relayCore, nullptr, tables);
    }
    writer.join();
    double speed = 0.0;
    // Device 1 gets a stamp every 400 ms, so once the writer is done its latest positions lie well
    // under 4 s apart and a speed is certain. During the run the value of found depends on timing.
    EXPECT_TRUE(map.GetDeviceSpeed(1, speed));
    EXPECT_GE(found, 0);
}
