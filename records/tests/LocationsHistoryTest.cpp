/*
 * Pins down how CLocationsHistory turns device locations into log lines and back, and how it moves
 * them through its buffer into files. The first tests call the static format and parse functions
 * alone; the rest use a fixture with a scratch folder, a fake configuration and a capturing
 * logger. There an entry is written straight to the file its date selects, or buffered for a later
 * pass; a file error keeps it waiting, while an unusable date drops it. Tests close the history's
 * file before they read its content back.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "core/log/LogLevel.h"
#include "records/history/LocationsHistory.h"
#include "records/tests/LocationsHistoryTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// Sets the position flag alone and leaves height, global time, satellites and index at their
// defaults; tests that need more add it to the result.
SDeviceLocation Location(int32_t id, double latitude, double longitude)
{
    SDeviceLocation location;
    location.DeviceID = id;
    location.Flags = SDeviceLocation::PositionValid;
    location.Latitude = latitude;
    location.Longitude = longitude;
    return location;
}

// The default position appears in the files as 1.000000 and 2.000000, which the expected lines
// below spell out. The time is a file time, as LocalFileTime gives it.
SLocationHistoryEntry LocationEntry(int32_t id, uint64_t time, double latitude = 1.0, double longitude = 2.0)
{
    SLocationHistoryEntry entry;
    entry.Time = time;
    entry.Location = Location(id, latitude, longitude);
    return entry;
}

// The messages that contain the text.
std::vector<std::string> MessagesWith(CCapturingLogger& logger, const std::string& what)
{
    std::vector<std::string> found;
    for (const std::string& message : logger.Messages())
        if (message.find(what) != std::string::npos)
            found.push_back(message);
    return found;
}

// Counts without overlap, as each search resumes behind the last hit. The searched text must not
// be empty: the position would then stay put and the loop would not end.
size_t CountOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

} // namespace

TEST(LocationText, FormatsTheKeysTheFlagsAsk)
{
    struct SCase {
        uint32_t flags;
        double height;
        uint32_t globalTime;
        const wchar_t* expected;
    };
    // Global time counts seconds from the start of 1970. Below 86400 it is a bare time of day, so
    // 86399 gives 235959 and no date; 86400 is the first value with a date, 19700102. The last
    // row, 1709647629, is 2024-03-05 14:07:09 in UTC.
    const SCase cases[] = {
        {0, 0, 0, L"cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=-45.250000"},
        {SDeviceLocation::HeightValid, 41.5, 0,
         L"cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=-45.250000 cvn:Height=41.5"},
        {SDeviceLocation::GlobalTimeValid, 0, 0,
         L"cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=-45.250000 cvn:GlobalTime=000000"},
        {SDeviceLocation::GlobalTimeValid, 0, 86399,
         L"cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=-45.250000 cvn:GlobalTime=235959"},
        {SDeviceLocation::GlobalTimeValid, 0, 86400,
         L"cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=-45.250000 cvn:GlobalDate=19700102 "
         L"cvn:GlobalTime=000000"},
        {SDeviceLocation::GlobalTimeValid | SDeviceLocation::HeightValid, -3, 1709647629,
         L"cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=-45.250000 cvn:Height=-3 cvn:GlobalDate=20240305 "
         L"cvn:GlobalTime=140709"},
    };
    for (const SCase& c : cases) {
        SDeviceLocation location = Location(12, 12.5, -45.25);
        // This replaces the position flag set by the helper, so the rows also show that latitude
        // and longitude are written without it. The satellite flag is set in each row, yet no
        // expected text has a key for it.
        location.Flags = c.flags | SDeviceLocation::SatellitesValid;
        location.Height = c.height;
        location.GlobalTime = c.globalTime;
        location.Satellites = 7;
        std::wstring text;
        CLocationsHistory::FormatLocationText(location, text);
        EXPECT_EQ(text, c.expected);

        // And back: the position, height and global time survive.
        SDeviceLocation parsed;
        ASSERT_TRUE(CLocationsHistory::ParseLocationText(text, parsed)) << std::string(text.begin(), text.end());
        EXPECT_EQ(parsed.DeviceID, 12);
        EXPECT_DOUBLE_EQ(parsed.Latitude, 12.5);
        EXPECT_DOUBLE_EQ(parsed.Longitude, -45.25);
        // The parser sets the position flag itself, even where the formatted location lacked it,
        // and the satellite flag does not survive the round trip.
        EXPECT_EQ(parsed.Flags, SDeviceLocation::PositionValid | (c.flags & ~SDeviceLocation::SatellitesValid));
        EXPECT_EQ(parsed.GlobalTime, (c.flags & SDeviceLocation::GlobalTimeValid) != 0 ? c.globalTime : 0u);
        // Rows without the height flag use height 0, so this also checks that a text without the
        // key leaves the height at 0.
        EXPECT_EQ(parsed.Height, c.height);
        EXPECT_EQ(parsed.Index, -1);
    }
}

TEST(LocationText, ParsesKeysAnywhereAndRejectsMissingOnes)
{
    struct SCase {
        const wchar_t* text;
        bool ok;
        int32_t id;
        uint32_t flags;
        uint32_t globalTime;
    };
    // A missing device, latitude or longitude key fails the parse, but a bad value does not:
    // letters read as device 0 and 99999999999 is held at INT32_MAX. A bad global time only costs
    // its flag. 010203 becomes 1 * 3600 + 2 * 60 + 3 = 3723, while four digits or a letter leave
    // the flag off, as does the year 9999, whose seconds do not fit into 32 bits.
    const SCase cases[] = {
        {L"cvn:Longitude=3 cvn:GlobalTime=010203 cvn:DeviceID=5 cvn:Latitude=4", true, 5,
         SDeviceLocation::PositionValid | SDeviceLocation::GlobalTimeValid, 3723},
        {L"cvn:DeviceID=5 cvn:Latitude=4 cvn:Longitude=3 cvn:GlobalTime=1234", true, 5, SDeviceLocation::PositionValid,
         0},
        {L"cvn:DeviceID=5 cvn:Latitude=4 cvn:Longitude=3 cvn:GlobalTime=12x456", true, 5,
         SDeviceLocation::PositionValid, 0},
        // A date with a letter in it is no date: the time is a time of day.
        {L"cvn:DeviceID=5 cvn:Latitude=4 cvn:Longitude=3 cvn:GlobalDate=2024O305 cvn:GlobalTime=000010", true, 5,
         SDeviceLocation::PositionValid | SDeviceLocation::GlobalTimeValid, 10},
        {L"cvn:DeviceID=5 cvn:Latitude=4 cvn:Longitude=3 cvn:GlobalDate=99991231 cvn:GlobalTime=235959", true, 5,
         SDeviceLocation::PositionValid, 0},
        {L"cvn:DeviceID=x cvn:Latitude=y cvn:Longitude=z", true, 0, SDeviceLocation::PositionValid, 0},
        {L"cvn:DeviceID=99999999999 cvn:Latitude=1 cvn:Longitude=1", true, INT32_MAX, SDeviceLocation::PositionValid,
         0},
        {L"cvn:DeviceID=5 cvn:Latitude=4", false, 0, 0, 0},
        {L"cvn:DeviceID=5 cvn:Longitude=4", false, 0, 0, 0},
        {L"cvn:Latitude=5 cvn:Longitude=4", false, 0, 0, 0},
        {L"", false, 0, 0, 0},
    };
    for (const SCase& c : cases) {
        SDeviceLocation location;
        const bool ok = CLocationsHistory::ParseLocationText(c.text, location);
        // The message gives the length of the text, as a clue to which row failed.
        EXPECT_EQ(ok, c.ok) << std::wstring(c.text).size();
        // The fields mean something only after a successful parse, and the mismatch itself is
        // already reported above.
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(location.DeviceID, c.id);
        EXPECT_EQ(location.Flags, c.flags);
        EXPECT_EQ(location.GlobalTime, c.globalTime);
    }
}

TEST(LocationText, ReadsSignedAndFractionalNumbers)
{
    SDeviceLocation location;
    const std::wstring text = L"cvn:DeviceID=1 cvn:Latitude=-12.75 cvn:Longitude=0.5";
    ASSERT_TRUE(CLocationsHistory::ParseLocationText(text, location));
    // Both numbers are exact in binary, so plain equality is enough here.
    EXPECT_EQ(location.Latitude, -12.75);
    EXPECT_EQ(location.Longitude, 0.5);
}

TEST(LocationLine, ParsesTheDateAndTheTextAndRejectsShortOrBadLines)
{
    const std::string good = "2024/03/05 14:07:09 cvn:DeviceID=12 cvn:Latitude=12.500000 cvn:Longitude=45.250000";
    SLocationHistoryEntry entry;
    ASSERT_TRUE(CLocationsHistory::ParseLocationLine(good.data(), static_cast<int>(good.size()), entry));
    EXPECT_EQ(entry.Time, LocalFileTime(2024, 3, 5, 14, 7, 9));
    EXPECT_EQ(entry.Location.DeviceID, 12);

    // Beyond the two short lines, these fail on dashes in place of slashes, on month 13, and on a
    // location text without its longitude key.
    const char* bad[] = {
        "2024/03/05 14:07:09",                                  // 19: date only
        "2024/03/05 14:07:09 ",                                 // 20: no location text
        "2024-03-05 14:07:09 cvn:DeviceID=1 cvn:Latitude=1 cvn:Longitude=1",
        "2024/13/05 14:07:09 cvn:DeviceID=1 cvn:Latitude=1 cvn:Longitude=1",
        "2024/03/05 14:07:09 cvn:DeviceID=1 cvn:Latitude=1",
    };
    for (const char* line : bad) {
        SLocationHistoryEntry e;
        EXPECT_FALSE(CLocationsHistory::ParseLocationLine(line, static_cast<int>(std::strlen(line)), e)) << line;
    }
    // Every cut of the line parses or fails without reading past it.
    for (size_t n = 0; n <= good.size(); ++n) {
        // A copy of its own ends at the cut, so the rest of the good line does not lie behind it,
        // where reading too far would go unnoticed.
        std::string cut(good, 0, n);
        SLocationHistoryEntry e;
        const bool ok = CLocationsHistory::ParseLocationLine(cut.data(), static_cast<int>(n), e);
        // The 14 is the length of the longitude key with its equals sign. The key starts at 59, so
        // cuts of 73 characters or more parse: an empty number after the key is accepted, a cut
        // inside the key is not.
        EXPECT_EQ(ok, n >= good.find("cvn:Longitude=") + 14) << n;
    }
    // A null line is refused even with a length that would be long enough.
    EXPECT_FALSE(CLocationsHistory::ParseLocationLine(nullptr, 40, entry));
}

// Gives each test a day-switching history that writes below "store/" in a fresh scratch folder.
// Tests that need a second history, or one without this setup, create their own.
class LocationsHistoryFiles : public ::testing::Test {
protected:
    LocationsHistoryFiles() : m_configuration(m_folder.Path(L"store/")), m_scope(&m_logger)
    {
        m_history.SetRecorderConfiguration(&m_configuration);
        m_history.SetSwitchFilesByDay(true);
    }

    // Builds the expected path independently of the history: 2024, 3, 5 and "March" give
    // store/2024/03 March/05/LocationsLog_2024_03_05.txt. The month name is passed in, so it has
    // to match the month number.
    std::wstring DayFile(int year, int month, int day, const wchar_t* monthName)
    {
        return m_folder.Path(FormatWString(L"store/%04d/%02d %ls/%02d/LocationsLog_%04d_%02d_%02d.txt", year, month,
                                           monthName, day, year, month, day));
    }

    // The order of these members matters. The configuration is built from a path in the folder and
    // the scope from the logger's address, so both sources come first. Destruction runs backwards:
    // the history goes first, while its configuration, the logger and the folder still exist.
    CScratchFolder m_folder;
    CFakeRecorderConfiguration m_configuration;
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_scope;
    CLocationsHistory m_history;
};

TEST_F(LocationsHistoryFiles, MidnightSwitchesToTheNextDaysFileInItsDatedFolder)
{
    bool bSwitched = false;
    ASSERT_TRUE(m_history.WriteLocationEntryToFile(LocationEntry(3, LocalFileTime(2024, 3, 5, 23, 59, 59)), bSwitched));
    // Opening the very first file counts as a switch too. The next entry has the same date and
    // stays in that file, although it comes from another device.
    EXPECT_TRUE(bSwitched);
    ASSERT_TRUE(m_history.WriteLocationEntryToFile(LocationEntry(4, LocalFileTime(2024, 3, 5, 23, 59, 59)), bSwitched));
    EXPECT_FALSE(bSwitched);
    ASSERT_TRUE(m_history.WriteLocationEntryToFile(LocationEntry(3, LocalFileTime(2024, 3, 6, 0, 0, 1)), bSwitched));
    EXPECT_TRUE(bSwitched);
    EXPECT_EQ(m_configuration.m_iLastKind, 1);
    m_history.CloseFile();

    EXPECT_EQ(ReadWholeFile(DayFile(2024, 3, 5, L"March")),
              "2024/03/05 23:59:59 cvn:DeviceID=3 cvn:Latitude=1.000000 cvn:Longitude=2.000000\r\n"
              "2024/03/05 23:59:59 cvn:DeviceID=4 cvn:Latitude=1.000000 cvn:Longitude=2.000000\r\n");
    EXPECT_EQ(ReadWholeFile(DayFile(2024, 3, 6, L"March")),
              "2024/03/06 00:00:01 cvn:DeviceID=3 cvn:Latitude=1.000000 cvn:Longitude=2.000000\r\n");
}

// With a file device set, the device number becomes a folder above the year, and the file name
// carries the device in place of the date.
TEST_F(LocationsHistoryFiles, PerDeviceLogIsNamedAfterTheDevice)
{
    m_history.SetFileDeviceID(17);
    bool bSwitched = false;
    ASSERT_TRUE(
        m_history.WriteLocationEntryToFile(LocationEntry(17, LocalFileTime(2023, 12, 31, 10, 0, 0)), bSwitched));
    m_history.CloseFile();
    // The path is still available after the file is closed; other tests rely on this to find the
    // file they wrote.
    EXPECT_EQ(m_history.GetFilePath(), m_folder.Path(L"store/17/2023/12 December/31/DeviceLocations_17.txt"));
    EXPECT_EQ(CountOf(ReadWholeFile(m_history.GetFilePath()), "\r\n"), 1u);
}

TEST_F(LocationsHistoryFiles, WithoutConfigurationTheRootFolderIsUsedAndLinesAreAppended)
{
    // The fixture's history already has a configuration, so this test needs one of its own.
    CLocationsHistory history;
    history.SetSwitchFilesByDay(true);
    bool bSwitched = false;
    // No root and no configuration: refused, but not a file error.
    EXPECT_FALSE(history.WriteLocationEntryToFile(LocationEntry(1, LocalFileTime(2024, 1, 2, 3, 4, 5)), bSwitched));
    EXPECT_FALSE(history.HasFileError());
    history.SetRootDirectory(m_folder.Path(L"root"));
    ASSERT_TRUE(history.WriteLocationEntryToFile(LocationEntry(1, LocalFileTime(2024, 1, 2, 3, 4, 5)), bSwitched));
    history.CloseFile();
    // The file was closed in between, so this write has to reopen the same day's file and add to
    // it; the count of two lines below would catch a truncation.
    ASSERT_TRUE(history.WriteLocationEntryToFile(LocationEntry(2, LocalFileTime(2024, 1, 2, 3, 4, 6)), bSwitched));
    history.CloseFile();
    const std::string content = ReadWholeFile(m_folder.Path(L"root/2024/01 January/02/LocationsLog_2024_01_02.txt"));
    EXPECT_EQ(CountOf(content, "\r\n"), 2u);
    // The date, the time and the space after them take 20 characters, so the first device key
    // starts at offset 20.
    EXPECT_EQ(content.find("cvn:DeviceID=1"), 20u);
}

TEST_F(LocationsHistoryFiles, BufferedEntriesAreWrittenInOrderAndErased)
{
    // A buffered call returns the number of entries now waiting, hence 1 to 5.
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(m_history.LogLocation(Location(i, i, i), false), i);
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 5);
    EXPECT_EQ(m_history.GetPendingEntriesCount(), 0);
    m_history.CloseFile();
    const std::string content = ReadWholeFile(m_history.GetFilePath());
    EXPECT_EQ(CountOf(content, "\r\n"), 5u);
    // The space after the number keeps device 1 from matching a longer number that starts with 1.
    EXPECT_LT(content.find("cvn:DeviceID=1 "), content.find("cvn:DeviceID=5 "));
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 0);
}

TEST_F(LocationsHistoryFiles, EntriesThatCouldNotBeWrittenWaitForTheNextPass)
{
    m_configuration.m_bFail = true;
    for (int i = 1; i <= 3; ++i)
        m_history.LogLocation(Location(i, 0, 0), false);
    // The pass returns the entries it went through, not those it wrote: 3 here although the file
    // could not be opened. Only the pending count tells that they were kept.
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 3);
    EXPECT_EQ(m_history.GetPendingEntriesCount(), 3);
    EXPECT_TRUE(m_history.HasFileError());
    // Refused until the configuration changes, without asking again.
    const int iCalls = m_configuration.m_iCalls;
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 3);
    EXPECT_EQ(m_configuration.m_iCalls, iCalls);

    m_configuration.m_bFail = false;
    // The file error outlasts a single pass, and this call is what lets the history try its
    // configuration again.
    m_history.HandleConfigurationChange();
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 3);
    EXPECT_EQ(m_history.GetPendingEntriesCount(), 0);
    m_history.CloseFile();
    EXPECT_EQ(CountOf(ReadWholeFile(m_history.GetFilePath()), "\r\n"), 3u);
}

TEST_F(LocationsHistoryFiles, ImmediateWritesKeepFailedEntriesAndWriteThemFirst)
{
    m_configuration.m_bFail = true;
    EXPECT_EQ(m_history.LogLocation(Location(1, 0, 0), true), 1);
    EXPECT_EQ(m_history.LogLocation(Location(2, 0, 0), true), 2);
    m_configuration.m_bFail = false;
    m_history.HandleConfigurationChange();
    // Returns 0 because the two waiting entries are written along with this one. They go first,
    // which keeps the file in the order of logging.
    EXPECT_EQ(m_history.LogLocation(Location(3, 0, 0), true), 0);
    m_history.CloseFile();
    const std::string content = ReadWholeFile(m_history.GetFilePath());
    EXPECT_EQ(CountOf(content, "\r\n"), 3u);
    EXPECT_LT(content.find("cvn:DeviceID=1 "), content.find("cvn:DeviceID=2 "));
    EXPECT_LT(content.find("cvn:DeviceID=2 "), content.find("cvn:DeviceID=3 "));
}

TEST_F(LocationsHistoryFiles, AnUnwritableDateIsDroppedWithALogLineAndThePassGoesOn)
{
    bool bSwitched = false;
    EXPECT_FALSE(
        m_history.WriteLocationEntryToFile(LocationEntry(1, LocalFileTime(2012, 12, 31, 12, 0, 0)), bSwitched));
    EXPECT_FALSE(m_history.WriteLocationEntryToFile(LocationEntry(1, 0), bSwitched));
    EXPECT_FALSE(m_history.HasFileError());
    // Both dates are refused before the configuration is asked for a folder, and neither puts the
    // history into the file error state, so later entries are not held up.
    EXPECT_EQ(m_configuration.m_iCalls, 0);

    // A listed entry of 2012 in a pass: logged and passed over; the next is written.
    const std::wstring path = m_folder.Path(L"old.txt");
    WriteWholeFile(path, "2012/12/31 12:00:00 cvn:DeviceID=1 cvn:Latitude=1 cvn:Longitude=1\r\n"
                         "2024/03/05 12:00:00 cvn:DeviceID=2 cvn:Latitude=1 cvn:Longitude=1\r\n");
    CLocationsHistory history;
    history.SetRecorderConfiguration(&m_configuration);
    ASSERT_TRUE(history.ReadLocationsLogFile(path));
    history.CloseFile();
    // Counts both entries, the dropped one included.
    EXPECT_EQ(history.WriteMultipleLocationsToFile(true), 2);
    history.CloseFile();
    // The two direct writes above went through the same logger, so a count of one also shows that
    // they do not log such a line; the pass does.
    EXPECT_EQ(MessagesWith(m_logger, "dropped").size(), 1u);
    EXPECT_EQ(CountOf(ReadWholeFile(DayFile(2024, 3, 5, L"March")), "cvn:DeviceID=2 "), 1u);
}

TEST_F(LocationsHistoryFiles, AFullBufferIsLoggedOncePerEpisodeWithTheCountLost)
{
    // The buffer takes 256 entries. The next seven calls return -1, and these are the seven the
    // message must report.
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(m_history.LogLocation(Location(1, 0, 0), false), i + 1);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(m_history.LogLocation(Location(1, 0, 0), false), -1);
    // Nothing is logged while the buffer is still full. The message comes once there is room
    // again, and the second entry accepted after that does not repeat it.
    EXPECT_TRUE(MessagesWith(m_logger, "lost").empty());
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 256);
    EXPECT_EQ(m_history.LogLocation(Location(1, 0, 0), false), 1);
    EXPECT_EQ(m_history.LogLocation(Location(1, 0, 0), false), 2);
    const auto messages = MessagesWith(m_logger, "lost");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("7 locations were lost"), std::string::npos) << messages[0];
}

TEST_F(LocationsHistoryFiles, EntriesLoggedDuringAPassStayForTheNext)
{
    for (int i = 0; i < 50; ++i)
        m_history.LogLocation(Location(1, 0, 0), false);
    // The thread may log before, during or after the pass, so the checks below hold for any
    // interleaving. All 100 entries fit into the buffer, so none can be refused.
    std::thread logger([this] {
        for (int i = 0; i < 50; ++i)
            m_history.LogLocation(Location(2, 0, 0), false);
    });
    const int n = m_history.WriteMultipleLocationsToFile(true);
    // The thread must be finished before the entries are counted, or the pending number could
    // still grow.
    logger.join();
    EXPECT_GE(n, 50);
    // The first pass takes at least the 50 entries logged before the thread began. With n = 70,
    // for example, 30 must be left for the second pass, so no entry is lost or written twice.
    EXPECT_EQ(m_history.GetPendingEntriesCount(), 100 - n);
    EXPECT_EQ(m_history.WriteMultipleLocationsToFile(true), 100 - n);
    m_history.CloseFile();
    EXPECT_EQ(CountOf(ReadWholeFile(m_history.GetFilePath()), "\r\n"), 100u);
}

TEST_F(LocationsHistoryFiles, ReadsFilesBackExportsAndGivesEntryTexts)
{
    SDeviceLocation withTime = Location(7, 1.25, -2.5);
    withTime.Flags |= SDeviceLocation::GlobalTimeValid;
    withTime.GlobalTime = 3723;
    SLocationHistoryEntry first = LocationEntry(7, LocalFileTime(2024, 3, 5, 1, 2, 3));
    first.Location = withTime;
    bool bSwitched = false;
    ASSERT_TRUE(m_history.WriteLocationEntryToFile(first, bSwitched));
    ASSERT_TRUE(m_history.WriteLocationEntryToFile(LocationEntry(8, LocalFileTime(2024, 3, 5, 1, 2, 4)), bSwitched));
    m_history.CloseFile();
    // A malformed line is skipped, a partial last line is not read.
    const std::wstring path = m_history.GetFilePath();
    // Three entries are expected from this file: the two written above and the complete line for
    // 01:02:05. The garbage line does not end the reading, and the last line has no line end.
    WriteWholeFile(path, ReadWholeFile(path) + "garbage line\r\n" +
                             "2024/03/05 01:02:05 cvn:DeviceID=7 cvn:Latitude=1 cvn:Longitude=1\r\n2024/03/05 01:0");

    CLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(path));
    ASSERT_EQ(reader.GetPendingEntriesCount(), 3);
    int32_t sequence = 0, id = 0;
    std::wstring timeText, latitude, longitude, globalTime;
    ASSERT_TRUE(reader.GetEntryTexts(0, sequence, timeText, id, latitude, longitude, globalTime));
    // The sequence number starts at 1 while the index starts at 0. The global time 3723 is shown
    // as 01:02:03.
    EXPECT_EQ(sequence, 1);
    EXPECT_EQ(timeText, L"2024/03/05 01:02:03");
    EXPECT_EQ(id, 7);
    EXPECT_EQ(latitude, L"1.25");
    EXPECT_EQ(longitude, L"-2.5");
    EXPECT_EQ(globalTime, L"01:02:03");
    EXPECT_FALSE(reader.GetEntryTexts(3, sequence, timeText, id, latitude, longitude, globalTime));
    uint64_t time = 0;
    SDeviceLocation location;
    EXPECT_FALSE(reader.GetEntry(-1, time, location));
    ASSERT_TRUE(reader.GetEntry(1, time, location));
    EXPECT_EQ(time, LocalFileTime(2024, 3, 5, 1, 2, 4));
    std::set<int32_t> ids;
    reader.CollectDeviceIds(ids);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(ids, (std::set<int32_t>{7, 8}));

    // Two of the three entries belong to device 7. The folders "export/a" do not exist yet, so the
    // export has to create them; without a matching device, as below, it creates no file.
    EXPECT_EQ(reader.ExportSelectedDevicesLocations(m_folder.Path(L"export/a/seven.txt"), {7}), 2);
    EXPECT_EQ(CountOf(ReadWholeFile(m_folder.Path(L"export/a/seven.txt")), "cvn:DeviceID=7 "), 2u);
    EXPECT_EQ(reader.ExportSelectedDevicesLocations(m_folder.Path(L"export/none.txt"), {99}), 0);
    EXPECT_FALSE(FileExists(m_folder.Path(L"export/none.txt")));

    // Written twice: appended, never written over.
    ASSERT_TRUE(reader.WriteAllEntriesToFile(m_folder.Path(L"all.txt")));
    ASSERT_TRUE(reader.WriteAllEntriesToFile(m_folder.Path(L"all.txt")));
    // Three entries written twice make six lines.
    EXPECT_EQ(CountOf(ReadWholeFile(m_folder.Path(L"all.txt")), "\r\n"), 6u);
    EXPECT_FALSE(reader.ReadLocationsLogFile(m_folder.Path(L"missing.txt")));
}

TEST_F(LocationsHistoryFiles, ListModeKeepsOnlyTheLastEntryAfterASwitch)
{
    bool bSwitched = false;
    ASSERT_TRUE(m_history.WriteLocationEntryToFile(LocationEntry(1, LocalFileTime(2024, 3, 5, 23, 59, 58)), bSwitched));
    m_history.CloseFile();
    CLocationsHistory history;
    history.SetRecorderConfiguration(&m_configuration);
    history.SetSwitchFilesByDay(true);
    // Reading a log file fills the history with that file's entries, here device 1, and entries
    // logged later join the same list.
    ASSERT_TRUE(history.ReadLocationsLogFile(m_history.GetFilePath()));
    history.CloseFile();
    history.LogLocation(Location(2, 0, 0), false);
    history.LogLocation(Location(3, 0, 0), false);
    EXPECT_EQ(history.GetPendingEntriesCount(), 3);
    // Today's file is not the listed day's: a switch.
    ASSERT_TRUE(history.WriteLocationEntryToFile(LocationEntry(4, GetSystemFileTime()), bSwitched));
    EXPECT_TRUE(bSwitched);
    uint64_t time = 0;
    SDeviceLocation location;
    ASSERT_TRUE(history.GetEntry(history.GetPendingEntriesCount() - 1, time, location));
    EXPECT_EQ(location.DeviceID, 3);
    // The last entry is device 3 and so is the first. The three entries had different devices, so
    // only one can be left. Device 4 was written directly and never joined the list.
    EXPECT_EQ(history.GetEntry(0, time, location) && location.DeviceID == 3, true);
}

TEST_F(LocationsHistoryFiles, LoadingReadsLinesAcrossBufferRefillsAndStopsAtAnOverlongLine)
{
    // Line lengths vary, so line ends fall at every offset of the buffer.
    std::string content;
    int lines = 0;
    while (content.size() < 300000) {
        // Padding of 0 to 96 spaces varies the line length, and the parser has to accept these
        // trailing spaces. The device number is the line number, so the last entry shows whether
        // lines were lost or shifted.
        content += FormatString("2024/03/05 12:%02d:%02d cvn:DeviceID=%d cvn:Latitude=1 cvn:Longitude=1%s\r\n",
                                lines / 60 % 60, lines % 60, lines, std::string(lines % 97, ' ').c_str());
        ++lines;
    }
    const std::wstring path = m_folder.Path(L"big.txt");
    WriteWholeFile(path, content);
    CLocationsHistory reader;
    ASSERT_TRUE(reader.ReadLocationsLogFile(path));
    ASSERT_EQ(reader.GetPendingEntriesCount(), lines);
    uint64_t time = 0;
    SDeviceLocation location;
    ASSERT_TRUE(reader.GetEntry(lines - 1, time, location));
    EXPECT_EQ(location.DeviceID, lines - 1);

    // The first three lines take 67, 68 and 69 characters, so the first 200 hold two whole lines
    // and 65 characters of the third. The overlong text continues that third line, which thus
    // grows past 1000 characters.
    WriteWholeFile(path, content.substr(0, 200) + "2024/03/05 12:00:00 cvn:DeviceID=1 " + std::string(1000, 'x') +
                             "\r\n" + content);
    CLocationsHistory stopped;
    ASSERT_TRUE(stopped.ReadLocationsLogFile(path));
    // Loading still reports success and keeps what came before the overlong line. The full content
    // behind it would add thousands of entries, so a small count proves that reading stopped
    // there.
    EXPECT_LT(stopped.GetPendingEntriesCount(), 5);
}
