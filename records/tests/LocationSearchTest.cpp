/*
 * Checks the search that tells where a device was at a given time, by finding its latest line at
 * or before that time in a log file. The LocationSearch fixture writes text to a scratch folder,
 * opens it in m_history and asks through Find. The cursor remembers its last answer and replies
 * "unchanged" when a query leads to it again, so the order of queries in a test matters.
 * Hand-written logs cover the edge cases; generated ones are compared with SModel, a plain scan
 * over the same lines, or used to count file reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/log/LogLevel.h"
#include "records/history/LocationsHistory.h"
#include "records/history/LocationsHistoryReaders.h"
#include "records/tests/LocationsHistoryTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// "2024/03/05 10:00:SS cvn:DeviceID=D cvn:Latitude=L cvn:Longitude=0\r\n"
std::string Line(int device, int second, double latitude = 0.0, int minute = 0)
{
    return FormatString("2024/03/05 10:%02d:%02d cvn:DeviceID=%d cvn:Latitude=%.6f cvn:Longitude=0.000000\r\n", minute,
                        second, device, latitude);
}

uint64_t At(int second, int minute = 0)
{
    // Times in the log are read as local time, so the query is built as local time too, on the
    // same fixed date and hour that Line writes.
    return LocalFileTime(2024, 3, 5, 10, minute, second);
}

// Members are built in the order of their declaration: m_logger has to exist before m_scope
// receives it, and m_folder, declared first, is destroyed last, after the cursor that reads files
// in it.
class LocationSearch : public ::testing::Test {
protected:
    LocationSearch() : m_scope(&m_logger) {}

    // A cursor over a file with that content.
    CLocationsHistory& Cursor(const std::string& content, const wchar_t* name = L"search.txt")
    {
        m_path = m_folder.Path(name);
        WriteWholeFile(m_path, content);
        EXPECT_TRUE(m_history.OpenForSearch(m_path));
        return m_history;
    }

    int Find(int device, uint64_t time)
    {
        // The entry is cleared first, so what a test sees in m_entry comes from this call, also
        // when the answer is "unchanged".
        m_entry = SLocationHistoryEntry();
        return m_history.FindByTime(device, time, m_entry);
    }

    CScratchFolder m_folder;
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_scope;
    CLocationsHistory m_history;
    std::wstring m_path;
    SLocationHistoryEntry m_entry;
};

} // namespace

TEST_F(LocationSearch, FindsTheLatestEntryAtOrBeforeTheTime)
{
    Cursor(Line(1, 10, 1.0) + Line(2, 12) + Line(1, 20, 2.0) + Line(2, 25) + Line(1, 30, 3.0));
    // Device 1 has lines at 10, 20 and 30 s, device 2 at 12 and 25 s; a query for 5 s falls before
    // the file begins.
    EXPECT_EQ(Find(1, At(5)), LOCATION_SEARCH_NOT_HERE);
    EXPECT_EQ(Find(1, At(10)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 1.0);
    EXPECT_EQ(m_entry.Time, At(10));
    // Between the same two lines: found once, then unchanged.
    EXPECT_EQ(Find(1, At(21)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 2.0);
    EXPECT_EQ(Find(1, At(24)), LOCATION_SEARCH_UNCHANGED);
    EXPECT_EQ(m_entry.Location.Latitude, 2.0);
    EXPECT_EQ(Find(1, At(30)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 3.0);
    // After the last line: not here, though that line is the device's.
    EXPECT_EQ(Find(1, At(31)), LOCATION_SEARCH_NOT_HERE);
    // And backwards again after the end: still found.
    EXPECT_EQ(Find(1, At(15)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 1.0);
    EXPECT_EQ(Find(2, At(13)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Time, At(12));
    EXPECT_EQ(Find(3, At(13)), LOCATION_SEARCH_NOT_HERE);
    EXPECT_TRUE(m_logger.Messages().empty());
}

TEST_F(LocationSearch, EmptyTinyAndOneLineFiles)
{
    Cursor("");
    EXPECT_EQ(Find(1, At(10)), LOCATION_SEARCH_NOT_HERE);
    EXPECT_TRUE(m_logger.Messages().empty());

    // 16 characters and a line end make the 18 bytes quoted in the message. The text holds no
    // complete entry, and giving up on it is logged once.
    Cursor("2024/03/05 10:00\r\n");
    EXPECT_EQ(Find(1, At(10)), LOCATION_SEARCH_NOT_HERE);
    const auto messages = m_logger.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Number of iterations to find location exceeds history file"), std::string::npos);
    EXPECT_NE(messages[0].find("size (18)"), std::string::npos) << messages[0];

    Cursor(Line(1, 10, 7.0));
    EXPECT_EQ(Find(1, At(9)), LOCATION_SEARCH_NOT_HERE);
    EXPECT_EQ(Find(2, At(10)), LOCATION_SEARCH_NOT_HERE);
    // First and last line are the same here, so only a query for exactly 10 s lies within the
    // file.
    EXPECT_EQ(Find(1, At(11)), LOCATION_SEARCH_NOT_HERE);
    EXPECT_EQ(Find(1, At(10)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 7.0);
    EXPECT_EQ(Find(1, At(10)), LOCATION_SEARCH_UNCHANGED);
    EXPECT_EQ(m_logger.Messages().size(), 1u);
}

TEST_F(LocationSearch, EqualTimesGiveTheDevicesLastLineOfThatSecond)
{
    std::string content;
    // Line i belongs to device 1 + i % 3 and has latitude i, so the last lines are i = 37 for
    // device 2, 38 for device 3 and 39 for device 1. All 40 share one second, so the time alone
    // cannot tell the search which line to take.
    for (int i = 0; i < 40; ++i)
        content += Line(1 + i % 3, 10, i);
    content += Line(1, 11, 100.0);
    Cursor(content);
    EXPECT_EQ(Find(2, At(10)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 37.0);
    EXPECT_EQ(Find(1, At(10)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 39.0);
    EXPECT_EQ(Find(1, At(11)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 100.0);
    EXPECT_EQ(Find(3, At(11)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 38.0);
}

TEST_F(LocationSearch, AGrowingFileIsReadOnFromTheReadersPlace)
{
    Cursor(Line(1, 10, 1.0) + Line(2, 11));
    EXPECT_EQ(Find(1, At(12)), LOCATION_SEARCH_NOT_HERE);
    // A line being written is not taken until it is whole.
    WriteWholeFile(m_path, Line(1, 10, 1.0) + Line(2, 11) + "2024/03/05 10:00:13 cvn:Dev");
    EXPECT_EQ(Find(1, At(14)), LOCATION_SEARCH_NOT_HERE);
    // The new content begins with the same two lines, so places the cursor remembers still fit.
    // With a line at 20 s at the end, 15 s is now inside the file and the line at 13 s answers.
    WriteWholeFile(m_path, Line(1, 10, 1.0) + Line(2, 11) + Line(1, 13, 2.0) + Line(2, 20));
    EXPECT_EQ(Find(1, At(15)), LOCATION_SEARCH_FOUND);
    EXPECT_EQ(m_entry.Location.Latitude, 2.0);
}

TEST_F(LocationSearch, MalformedAndOverlongLinesEndTheSearch)
{
    // The good line at 10 s would suit a query for 15 s, but the bad line lies between the two,
    // and the search ends there without a result.
    Cursor(Line(1, 10) + "not a line\r\n" + Line(1, 20));
    EXPECT_EQ(Find(1, At(15)), LOCATION_SEARCH_NOT_HERE);
    Cursor(Line(1, 10) + "2024/03/05 10:00:12 cvn:DeviceID=1 cvn:Latitude=1 cvn:Longitude=1 " + std::string(600, 'x') +
           "\r\n" + Line(1, 20));
    EXPECT_EQ(Find(1, At(15)), LOCATION_SEARCH_NOT_HERE);
    // A closed cursor answers only from what it holds.
    Cursor(Line(1, 10, 1.0) + Line(1, 20));
    // The cursor now holds the entry at 10 s and the time up to which it is valid, 20 s. After
    // closing, 13 s still falls between them; 25 s would need the file.
    EXPECT_EQ(Find(1, At(12)), LOCATION_SEARCH_FOUND);
    m_history.CloseFile();
    EXPECT_EQ(Find(1, At(13)), LOCATION_SEARCH_UNCHANGED);
    EXPECT_EQ(Find(1, At(25)), LOCATION_SEARCH_NOT_HERE);
    EXPECT_FALSE(m_history.OpenForSearch(m_folder.Path(L"missing.txt")));
}

TEST_F(LocationSearch, ReadersSearchServerDeviceThenDailyFilesInThatOrder)
{
    // All lines carry the same date, whatever the file name says. The lines of device 6 stretch
    // the span each file covers: the server file 10 to 40 s, the device file 5 to 55 s, the daily
    // logs 1:15 to 1:20 and 2:10 to 2:20 past ten.
    WriteWholeFile(m_folder.Path(L"ServerLocations.txt"), Line(5, 10, 1.0) + Line(6, 40));
    WriteWholeFile(m_folder.Path(L"DeviceLocations_5.txt"), Line(5, 5, 2.0) + Line(5, 50, 2.5) + Line(6, 55));
    WriteWholeFile(m_folder.Path(L"LocationsLog_2024_03_06.txt"), Line(5, 10, 4.0, 2) + Line(6, 20, 0, 2));
    WriteWholeFile(m_folder.Path(L"LocationsLog_2024_03_05.txt"), Line(5, 15, 3.0, 1) + Line(6, 20, 0, 1));
    // Another device's file and names that differ in case are not loaded. All three hold a line of
    // device 5, so it is the name that keeps them out.
    WriteWholeFile(m_folder.Path(L"DeviceLocations_6.txt"), Line(5, 1, 9.0));
    WriteWholeFile(m_folder.Path(L"locationslog_2024_03_04.txt"), Line(5, 1, 9.0));
    WriteWholeFile(m_folder.Path(L"LocationsLog_2024_03_07.TXT"), Line(5, 1, 9.0));

    CLocationsHistoryReaders readers;
    readers.Load(5, m_folder.Path());
    ASSERT_EQ(readers.GetReaderCount(), 4u);
    const wchar_t* expected[] = {L"ServerLocations.txt", L"DeviceLocations_5.txt", L"LocationsLog_2024_03_05.txt",
                                 L"LocationsLog_2024_03_06.txt"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(readers.GetReader(i)->GetFilePath(), m_folder.Path(expected[i]));

    SDeviceLocation location;
    ASSERT_TRUE(readers.FindNextLocation(At(20), location));
    EXPECT_EQ(location.Latitude, 1.0);
    // The server file answers "unchanged" first, though the device file
    // holds a newer location.
    EXPECT_FALSE(readers.FindNextLocation(At(30), location));
    // Past the server file: the device file answers.
    ASSERT_TRUE(readers.FindNextLocation(At(52), location));
    EXPECT_EQ(location.Latitude, 2.5);
    // Past both: the daily logs by name.
    ASSERT_TRUE(readers.FindNextLocation(At(16, 1), location));
    EXPECT_EQ(location.Latitude, 3.0);
    ASSERT_TRUE(readers.FindNextLocation(At(15, 2), location));
    EXPECT_EQ(location.Latitude, 4.0);
    EXPECT_FALSE(readers.FindNextLocation(At(0, 3), location));
    readers.CloseAll();
    EXPECT_FALSE(readers.FindNextLocation(At(17, 2), location));
}

namespace {

// A generated log: every device logs at least every 55 s, several lines may
// share a second, and lines differ in length.
struct SGeneratedLine {
    uint64_t time;
    int32_t device;
    double latitude;
};

// File times count 100 ns ticks from 1601: 10000000 to the second, with 11644473600 seconds up to
// the Unix epoch.
constexpr uint64_t kTicks = 10000000ULL;
constexpr int64_t kUnixToFileTime = 11644473600LL;

std::string GenerateLog(size_t targetBytes, std::vector<SGeneratedLine>& lines, int devices, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string content;
    content.reserve(targetBytes + 256);
    // -1000 makes every device due at once, so the first second holds a line of each and no device
    // lacks an entry at a time inside the file.
    std::vector<int64_t> last(static_cast<size_t>(devices), -1000);
    int64_t second = 1709596800;  // 2024-03-05 00:00:00 UTC
    char buffer[256];
    while (content.size() < targetBytes) {
        SDateTime utc{};
        utc.FromSeconds(second);
        for (int d = 0; d < devices; ++d) {
            const bool due = second - last[static_cast<size_t>(d)] >= 55;
            // A device that is not due still logs with a chance of one in devices. One last seen
            // 54 s ago may have to wait for a step of 3 s, so a gap can reach 57 s.
            if (!due && random() % static_cast<uint32_t>(devices) != 0)
                continue;
            last[static_cast<size_t>(d)] = second;
            // Whole millionths of a degree from -90 to 89.999999, so the six decimals in the text
            // lose nothing that the comparison would notice.
            const double latitude = static_cast<double>(random() % 180000000) / 1e6 - 90.0;
            const bool height = random() % 4 == 0;
            int n = std::snprintf(buffer, sizeof(buffer),
                                  "%04d/%02d/%02d %02d:%02d:%02d cvn:DeviceID=%d cvn:Latitude=%.6f cvn:Longitude=%.6f",
                                  utc.year, utc.month, utc.day, utc.hour, utc.minute, utc.second, d + 1, latitude,
                                  static_cast<double>(d));
            if (height)
                n += std::snprintf(buffer + n, sizeof(buffer) - static_cast<size_t>(n), " cvn:Height=%d",
                                   static_cast<int>(random() % 5000));
            content.append(buffer, static_cast<size_t>(n));
            content += "\r\n";
            // The text shows UTC and this is the matching UTC time, while the reader takes log
            // times as local; a test that searches this log therefore has to hold a CUTCScope.
            lines.push_back({static_cast<uint64_t>(second + kUnixToFileTime) * kTicks, d + 1, latitude});
        }
        // Gaps of up to 3 s between lines of any device.
        second += 1 + static_cast<int64_t>(random() % 4 == 0 ? random() % 3 : 0);
    }
    return content;
}

// The result rules over all lines: 1 outside the file or when the device has
// no entry yet; else its latest entry at or before T (the last of them in
// the file), 2 when that is the one handed out last.
struct SModel {
    const std::vector<SGeneratedLine>& lines;
    long lastReturned = -1;
    int device = -1;

    int Find(int d, uint64_t T, SGeneratedLine& out)
    {
        // A change of device forgets the last answer, whereas a "not here" for the same device
        // keeps it.
        if (d != device) {
            device = d;
            lastReturned = -1;
        }
        if (lines.empty() || T < lines.front().time || T > lines.back().time)
            return LOCATION_SEARCH_NOT_HERE;
        // Last line at or before T.
        size_t lo = 0, hi = lines.size();
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (lines[mid].time <= T)
                lo = mid + 1;
            else
                hi = mid;
        }
        for (long i = static_cast<long>(lo) - 1; i >= 0; --i) {
            if (lines[static_cast<size_t>(i)].device != d)
                continue;
            out = lines[static_cast<size_t>(i)];
            if (i == lastReturned)
                return LOCATION_SEARCH_UNCHANGED;
            lastReturned = i;
            return LOCATION_SEARCH_FOUND;
        }
        return LOCATION_SEARCH_NOT_HERE;
    }
};

// Sets the time zone of the whole process to UTC for the life of the object. The old value is
// copied before setenv, which may invalidate the pointer from getenv, and m_bHad tells an unset TZ
// from an empty one. tzset makes the C library take up each change.
class CUTCScope {
public:
    CUTCScope()
    {
        const char* tz = std::getenv("TZ");
        m_bHad = tz != nullptr;
        if (m_bHad)
            m_previous = tz;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~CUTCScope()
    {
        if (m_bHad)
            setenv("TZ", m_previous.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_bHad = false;
    std::string m_previous;
};

} // namespace

TEST_F(LocationSearch, AgreesWithABruteForceScanOnALargeLog)
{
    CUTCScope utc;
#ifdef CORVANE_SANITIZER_BUILD
    const size_t bytes = 5u << 20;
#else
    const size_t bytes = 50u << 20;
#endif
    const int devices = 8;
    std::vector<SGeneratedLine> lines;
    Cursor(GenerateLog(bytes, lines, devices, 1234));
    SModel model{lines};
    std::mt19937 random(99);
    const uint64_t first = lines.front().time;
    const uint64_t last = lines.back().time;
    const uint64_t span = last - first;
    int counts[4] = {0, 0, 0, 0};

    // Model and cursor have to see the same queries in the same order, because both remember their
    // last answer. A failed ASSERT leaves only the lambda.
    auto check = [&](int device, uint64_t T) {
        SGeneratedLine expected{};
        const int want = model.Find(device, T, expected);
        const int got = Find(device, T);
        ASSERT_EQ(got, want) << "device " << device << " at " << T;
        counts[got] += 1;
        if (got == LOCATION_SEARCH_FOUND || got == LOCATION_SEARCH_UNCHANGED) {
            ASSERT_EQ(m_entry.Time, expected.time);
            ASSERT_EQ(m_entry.Location.DeviceID, expected.device);
            ASSERT_NEAR(m_entry.Location.Latitude, expected.latitude, 1e-7);
        }
    };

    // Random times, some on a line's own time, some outside the file.
    for (int i = 0; i < 400; ++i) {
        const int device = 1 + static_cast<int>(random() % devices);
        uint64_t T;
        switch (random() % 4) {
        case 0:
            T = lines[random() % lines.size()].time;
            break;
        case 1:
            T = first - 100 * kTicks + (random() % 200) * kTicks;
            break;
        case 2:
            T = last - 100 * kTicks + (random() % 200) * kTicks;
            break;
        default:
            // The shift binds tighter than ^, so two draws give a 48-bit number. A single 32-bit
            // draw would reach only about 429 s of ticks into the log.
            T = first + (static_cast<uint64_t>(random()) << 16 ^ random()) % span;
        }
        check(device, T);
    }
    // Playback: one device moving forward in small steps, sometimes far.
    for (int run = 0; run < 20; ++run) {
        const int device = 1 + static_cast<int>(random() % devices);
        uint64_t T = first + (static_cast<uint64_t>(random()) << 16 ^ random()) % span;
        for (int step = 0; step < 150 && T <= last + 10 * kTicks; ++step) {
            check(device, T);
            // About one step in ten jumps up to 599 s; the others move 0 to 3 s, and either kind
            // may add half a second. Small steps often stay on the same entry, which gives the
            // "unchanged" results.
            T += (random() % 10 == 0 ? (random() % 600) : (random() % 4)) * kTicks + (random() % 2) * 5000000ULL;
        }
    }
    check(1, last);
    check(1, last + 1);
    check(1, first);
    // These floors make sure that the random queries really reached all three results.
    EXPECT_GT(counts[LOCATION_SEARCH_FOUND], 500);
    EXPECT_GT(counts[LOCATION_SEARCH_UNCHANGED], 100);
    EXPECT_GT(counts[LOCATION_SEARCH_NOT_HERE], 50);
    EXPECT_TRUE(m_logger.Messages().empty());
}

// A search back in time from a known entry places its first probe by the
// times of the file's first line and of that entry: on a log written at an
// even pace it lands just before the look-back window, and the answer takes
// a few reads instead of a bisection of the file.
TEST_F(LocationSearch, BackwardSearchesEstimateTheirFirstProbe)
{
    CUTCScope utc;
    std::vector<SGeneratedLine> lines;
    Cursor(GenerateLog(4u << 20, lines, 4, 77));
    const uint64_t first = lines.front().time;
    const uint64_t span = lines.back().time - first;
    std::mt19937 random(3);
    uint64_t backwardReads = 0;
    uint64_t freshReads = 0;
    for (int i = 0; i < 30; ++i) {
        const int device = 1 + static_cast<int>(random() % 4);
        // later falls in the second half of the log and earlier near its first third, so the
        // second query goes back in time.
        const uint64_t later = first + span / 2 + (static_cast<uint64_t>(random()) << 16 ^ random()) % (span / 2);
        const uint64_t earlier = first + 200 * kTicks + (static_cast<uint64_t>(random()) << 16 ^ random()) % (span / 3);

        CLocationsHistory moving;
        ASSERT_TRUE(moving.OpenForSearch(m_path));
        SLocationHistoryEntry entry;
        ASSERT_EQ(moving.FindByTime(device, later, entry), LOCATION_SEARCH_FOUND);
        // The counter runs on over the cursor's life, so the reads of one search are a difference.
        const uint64_t before = moving.GetSearchReadCount();
        const int backward = moving.FindByTime(device, earlier, entry);
        const uint64_t reads = moving.GetSearchReadCount() - before;

        // A new cursor has no known entry to start from; asked the same question, it gives both
        // the expected entry and the cost to compare with.
        CLocationsHistory fresh;
        ASSERT_TRUE(fresh.OpenForSearch(m_path));
        SLocationHistoryEntry expected;
        ASSERT_EQ(fresh.FindByTime(device, earlier, expected), LOCATION_SEARCH_FOUND);
        EXPECT_EQ(backward, LOCATION_SEARCH_FOUND);
        EXPECT_EQ(entry.Time, expected.Time);
        EXPECT_EQ(entry.Location.DeviceID, device);
        EXPECT_EQ(entry.Location.Latitude, expected.Location.Latitude);
        // Each backward search has to take less than half the reads of a fresh one, and all of
        // them together less than a third. Here 4 against 9 passes, 5 against 10 does not.
        EXPECT_LT(reads * 2, fresh.GetSearchReadCount()) << "search " << i;
        backwardReads += reads;
        freshReads += fresh.GetSearchReadCount();
    }
    EXPECT_LT(backwardReads * 3, freshReads);
}

TEST_F(LocationSearch, DamagedFilesEndEverySearchWithAResult)
{
    std::mt19937 random(5);
    // Chunks are joined at random, so times run out of order and lines lose their ends. Only the
    // result code is checked: each search has to return, also on the empty file that 0 chunks
    // give.
    for (int round = 0; round < 60; ++round) {
        std::string content;
        const int chunks = static_cast<int>(random() % 40);
        for (int i = 0; i < chunks; ++i) {
            switch (random() % 4) {
            case 0:
                content += Line(1 + static_cast<int>(random() % 3), static_cast<int>(random() % 60));
                break;
            case 1:
                // Up to 699 letters without a line end, so they run into the chunk that follows.
                content += std::string(random() % 700, static_cast<char>('a' + random() % 26));
                break;
            case 2:
                content += "\r\n";
                break;
            default: {
                std::string line = Line(1, static_cast<int>(random() % 60));
                content += line.substr(0, random() % line.size());
            }
            }
        }
        Cursor(content);
        for (int q = 0; q < 20; ++q) {
            const int result = Find(1 + static_cast<int>(random() % 3), At(static_cast<int>(random() % 62)));
            EXPECT_TRUE(result >= LOCATION_SEARCH_NOT_HERE && result <= LOCATION_SEARCH_FOUND);
        }
    }
}
