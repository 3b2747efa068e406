/*
 * Checks that the event history moves to a new day's file and list when midnight passes. Each test
 * plays two roles: without the environment variable it starts the test program again under
 * faketime shortly before midnight, and with the variable set it runs as that child and does the
 * logging. The scratch folder is the link between them, since the parent judges the files the
 * child leaves there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/log/LogLevel.h"
#include "records/history/EventsHistory.h"
#include "records/tests/LocationsHistoryTestSupport.h"
#include "records/tests/MidnightTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// Being set at all selects the child role, and its value is the folder to work in.
constexpr char kEventsChildFolderVariable[] = "CORVANE_EVENTS_MIDNIGHT_FOLDER";

SCaptureDeviceEvent BitrateEvent(int64_t value)
{
    SCaptureDeviceEvent event;
    event.m_eType = CaptureDeviceEventAudioBitrateChange;
    event.m_iDeviceID = 12;
    event.m_iIndex = 0;
    event.m_llValue = value;
    return event;
}

// Widens byte by byte, which gives the right text for ASCII paths but not for multi-byte
// characters.
std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

// Counts line ends, so a last line without CR LF is not included: "a\r\nb" gives 1.
size_t LineCount(const std::string& content)
{
    size_t n = 0;
    for (size_t at = content.find("\r\n"); at != std::string::npos; at = content.find("\r\n", at + 2))
        ++n;
    return n;
}

} // namespace

TEST(Interop_faketime, EventsListStartsAfreshAtMidnight)
{
    if (const char* szFolder = std::getenv(kEventsChildFolderVariable)) {
        CEventsHistory history;
        history.SetRootDirectory(Wide(szFolder) + L"/root");
        ASSERT_TRUE(history.InitializeCurrentLog());
        history.SetSwitchFilesByDay(true);
        SDateTime before{};
        GetLocalDateTime(before);
        // Without a faked clock the wait for the next day could last for hours, so the child stops
        // here.
        ASSERT_EQ(before.hour, 23) << "the clock is not faked";
        // Starts as true so that the call has to clear it.
        bool bSwitched = true;
        ASSERT_EQ(history.LogEvent(BitrateEvent(1), true, bSwitched), 0);
        EXPECT_FALSE(bSwitched);
        ASSERT_EQ(history.LogEvent(BitrateEvent(2), true, bSwitched), 1);
        ASSERT_NE(WaitForNextDay(before).day, before.day);
        // Position 0 again, after 0 and 1 the day before, means that the list was emptied before
        // this event went in.
        ASSERT_EQ(history.LogEvent(BitrateEvent(3), true, bSwitched), 0);
        EXPECT_TRUE(bSwitched);
        ASSERT_EQ(history.GetCount(), 1);
        int32_t sequence = 0;
        uint64_t time = 0;
        SCaptureDeviceEvent event;
        ASSERT_TRUE(history.GetEventEntry(0, sequence, time, event));
        // The sequence number restarts with the list as well, so the third event logged is number
        // 1 of its day.
        EXPECT_EQ(sequence, 1);
        EXPECT_EQ(event.m_llValue, 3);
        history.CloseFile();
        return;
    }
    REQUIRE_TOOL("faketime");
    CScratchFolder folder;
    ASSERT_TRUE(CreateDirectoryPath(folder.Path(L"root")));
    // The string repeats the name of this test, so the two have to be renamed together. The clock
    // starts ten seconds before midnight, which keeps the wait short.
    RunUnderFaketime(kEventsChildFolderVariable, "EventsListStartsAfreshAtMidnight", folder, "2024-03-05 23:59:50");
    const std::string first = ReadWholeFile(folder.Path(L"root/2024/03 March/EventsLog_2024_03_05.txt"));
    const std::string second = ReadWholeFile(folder.Path(L"root/2024/03 March/EventsLog_2024_03_06.txt"));
    EXPECT_EQ(LineCount(first), 2u) << first;
    EXPECT_EQ(first.substr(0, 11), "2024/03/05 ");
    EXPECT_EQ(LineCount(second), 1u) << second;
    EXPECT_EQ(second.substr(0, 11), "2024/03/06 ");
}

TEST(Interop_faketime, EventsOfAnUnwritableYearDoNotHoldUpTheNextDay)
{
    if (const char* szFolder = std::getenv(kEventsChildFolderVariable)) {
        CCapturingLogger logger(LOG_LEVEL_STATUS);
        CGlobalLoggerScope scope(&logger);
        CEventsHistory history;
        history.SetRootDirectory(Wide(szFolder) + L"/root");
        // 2012 is outside the years a log file can have.
        EXPECT_FALSE(history.InitializeCurrentLog());
        history.SetSwitchFilesByDay(true);
        SDateTime before{};
        GetLocalDateTime(before);
        ASSERT_EQ(before.year, 2012) << "the clock is not faked";
        bool bSwitched = false;
        // Unlike the first test, this one passes false and writes the events with a separate call
        // afterwards.
        ASSERT_EQ(history.LogEvent(BitrateEvent(1), false, bSwitched), 0);
        history.WriteMonitorEventsToFile();
        // The failed write leaves the event in the list, so the next event gets position 1.
        EXPECT_EQ(history.GetCount(), 1);
        bool bLogged = false;
        for (const std::string& message : logger.Messages())
            bLogged = bLogged || message.find("not written") != std::string::npos;
        EXPECT_TRUE(bLogged);

        ASSERT_NE(WaitForNextDay(before).day, before.day);
        ASSERT_EQ(history.LogEvent(BitrateEvent(2), false, bSwitched), 1);
        history.WriteMonitorEventsToFile();
        // Two events were held before this write and one remains: that of the old day is dropped
        // and does not block the new one.
        EXPECT_EQ(history.GetCount(), 1);
        EXPECT_FALSE(history.HasFileError());
        history.CloseFile();
        return;
    }
    REQUIRE_TOOL("faketime");
    CScratchFolder folder;
    ASSERT_TRUE(CreateDirectoryPath(folder.Path(L"root")));
    RunUnderFaketime(kEventsChildFolderVariable, "EventsOfAnUnwritableYearDoNotHoldUpTheNextDay", folder,
                     "2012-12-31 23:59:50");
    const std::string day = ReadWholeFile(folder.Path(L"root/2013/01 January/EventsLog_2013_01_01.txt"));
    EXPECT_EQ(LineCount(day), 1u) << day;
    EXPECT_EQ(day.substr(0, 11), "2013/01/01 ");
    // The refused year must not leave an empty folder behind either.
    EXPECT_FALSE(FileExists(folder.Path(L"root/2012")));
}
