/*
 * Checks against a faked clock that logging across midnight moves on to the next day's file. The
 * test body has two roles: without the folder variable it starts a run under faketime and
 * afterwards reads the two day files; with the variable set it is that run, and logs into the
 * folder the variable names. The files left in the scratch folder are what the first role judges
 * the second by.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "records/history/LocationsHistory.h"
#include "records/tests/LocationsHistoryTestSupport.h"
#include "records/tests/MidnightTestSupport.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

constexpr char kLocationsChildFolderVariable[] = "CORVANE_LOCATIONS_MIDNIGHT_FOLDER";

// Under the faked clock: one location before midnight, one after.
void LogAcrossMidnight(const char* szFolder)
{
    const std::string folder = szFolder;
    CFakeRecorderConfiguration configuration(std::wstring(folder.begin(), folder.end()) + L"/");
    CLocationsHistory history;
    history.SetRecorderConfiguration(&configuration);
    history.SetSwitchFilesByDay(true);

    SDateTime before{};
    GetLocalDateTime(before);
    // The run starts at 23:59:50, so another hour means a real clock, and the wait below could
    // then last until the real midnight.
    ASSERT_EQ(before.hour, 23) << "the clock is not faked";
    SDeviceLocation location;
    location.DeviceID = 12;
    location.Flags = SDeviceLocation::PositionValid;
    location.Latitude = 12.5;
    ASSERT_EQ(history.LogLocation(location, false), 1);
    ASSERT_EQ(history.WriteMultipleLocationsToFile(true), 1);
    const std::wstring firstPath = history.GetFilePath();

    ASSERT_NE(WaitForNextDay(before).day, before.day);
    location.Latitude = 13.5;
    // An immediate write returns the number of entries still waiting: 0 here, where the buffered
    // call above returned 1.
    ASSERT_EQ(history.LogLocation(location, true), 0);
    history.CloseFile();
    EXPECT_NE(history.GetFilePath(), firstPath);
}

} // namespace

TEST(Interop_faketime, LocationsSwitchFilesAtMidnight)
{
    if (const char* szFolder = std::getenv(kLocationsChildFolderVariable)) {
        LogAcrossMidnight(szFolder);
        return;
    }
    REQUIRE_TOOL("faketime");
    CScratchFolder folder;
    RunUnderFaketime(kLocationsChildFolderVariable, "LocationsSwitchFilesAtMidnight", folder, "2024-03-05 23:59:50");

    const std::string first = ReadWholeFile(folder.Path(L"2024/03 March/05/LocationsLog_2024_03_05.txt"));
    const std::string second = ReadWholeFile(folder.Path(L"2024/03 March/06/LocationsLog_2024_03_06.txt"));
    EXPECT_EQ(first.substr(0, 11), "2024/03/05 ");
    EXPECT_NE(first.find(" cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=0.000000\r\n"), std::string::npos)
        << first;
    EXPECT_EQ(second.substr(0, 11), "2024/03/06 ");
    EXPECT_NE(second.find(" cvn:DeviceID=12 cvn:Latitude=13.500000 cvn:Longitude=0.000000\r\n"), std::string::npos)
        << second;
    // The first line end is also the end of the file, so each day holds exactly one line.
    EXPECT_EQ(first.size(), first.find("\r\n") + 2);
    EXPECT_EQ(second.size(), second.find("\r\n") + 2);
}
