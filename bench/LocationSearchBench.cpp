// Location search on a generated locations log: FindByTime on a fresh
// cursor for each search beside a plain bisection with 4 KiB pread()s over
// the same file that gives the same answers (both parse lines with
// ParseLocationLine), medians of three rounds in the same run; bytes read per
// search and per playback step; a linear scan for scale. The last line is
// the ratio of our search rate over the peer's.
// Usage: location_search_bench [megabytes] [searches]
// Exit code 1 when a step fails or the answers differ.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/text/DateTime.h"
#include "platform/FileSystem.h"
#include "records/history/LocationsHistory.h"

namespace {

// FILETIME counts 100 ns ticks from 1601, so a Unix second is shifted by kUnixToFileTime first and
// then multiplied by kTicks. Parsed entry times and query times are compared in this unit.
constexpr uint64_t kTicks = 10000000ULL;
constexpr int64_t kUnixToFileTime = 11644473600LL;

// Bytes this process has read through read() so far.
long long ReadBytes()
{
    // The rchar counter rises for pread() as well as read(), and also when the page cache supplies
    // the data, so differences show bytes requested and not disk traffic. A file that cannot be
    // opened counts as 0.
    FILE* file = std::fopen("/proc/self/io", "r");
    if (file == nullptr)
        return 0;
    char line[128];
    long long value = 0;
    while (std::fgets(line, sizeof(line), file) != nullptr)
        if (std::sscanf(line, "rchar: %lld", &value) == 1)
            break;
    std::fclose(file);
    return value;
}

// Writes the log and returns the time of each line in file order, so the times ascend, with
// repeats where several devices report in one second. The fixed seed repeats the same random
// sequence on each run. An empty result means that the file could not be created.
std::vector<uint64_t> Generate(const std::string& path, size_t bytes, int devices)
{
    std::vector<uint64_t> times;
    std::mt19937 random(7);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return times;
    size_t written = 0;
    int64_t second = 1709596800;
    // Far enough in the past that each device writes a line in the first second.
    std::vector<int64_t> last(static_cast<size_t>(devices), -1000);
    char buffer[256];
    // The size is checked once per second of log time, so the file can run past the requested size
    // by the last second's lines.
    while (written < bytes) {
        SDateTime utc{};
        utc.FromSeconds(second);
        for (int d = 0; d < devices; ++d) {
            // With 8 devices, each one writes in a given second with a chance of 1 in 8, and must
            // write once 55 s have passed since its last line. That keeps the gaps below the 60 s
            // look-back window.
            if (second - last[static_cast<size_t>(d)] < 55 && random() % static_cast<uint32_t>(devices) != 0)
                continue;
            last[static_cast<size_t>(d)] = second;
            // The random latitude tells lines apart when answers are compared. The CRLF is what
            // the readers below split on.
            const int n = std::snprintf(
                buffer, sizeof(buffer),
                "%04d/%02d/%02d %02d:%02d:%02d cvn:DeviceID=%d cvn:Latitude=%.6f cvn:Longitude=%.6f\r\n", utc.year,
                utc.month, utc.day, utc.hour, utc.minute, utc.second, d + 1,
                static_cast<double>(random() % 180000000) / 1e6 - 90.0, static_cast<double>(d));
            std::fwrite(buffer, 1, static_cast<size_t>(n), file);
            written += static_cast<size_t>(n);
            times.push_back(static_cast<uint64_t>(second + kUnixToFileTime) * kTicks);
        }
        ++second;
    }
    std::fclose(file);
    return times;
}

// Reads from the start until a line after T; the device's latest entry.
bool LinearScan(const std::string& path, int device, uint64_t T, SLocationHistoryEntry& found)
{
    // Unlike PeerFind, this scan has no look-back window and accepts a T beyond the last line, so
    // it can find an entry where the bisection reports none.
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr)
        return false;
    std::vector<char> block(65536);
    std::string pending;
    bool bFound = false;
    size_t n;
    while ((n = std::fread(block.data(), 1, block.size(), file)) > 0) {
        pending.append(block.data(), n);
        size_t start = 0;
        for (size_t end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n", start)) {
            SLocationHistoryEntry entry;
            if (CLocationsHistory::ParseLocationLine(pending.data() + start, static_cast<int>(end - start), entry)) {
                // Times ascend, so the first line later than T ends the scan. A line exactly at T
                // still counts.
                if (entry.Time > T) {
                    std::fclose(file);
                    return bFound;
                }
                if (entry.Location.DeviceID == device) {
                    found = entry;
                    bFound = true;
                }
            }
            start = end + 2;
        }
        // Keeps the line cut off by the end of the block, to be completed by the next one.
        pending.erase(0, start);
    }
    std::fclose(file);
    return bFound;
}

// The peer: bisect the file with 4 KiB positioned reads, probing the first
// whole line after the middle, until the range holds no more than one read;
// then read on line by line. The look-back window and the end-of-file rule
// are the cursor's, so the answers agree.
constexpr uint64_t kWindow = 60 * kTicks;
constexpr int kPeerRead = 4096;

// A parsed line and the file offset just past its CRLF, which is where the next line starts.
struct SPeerLine {
    SLocationHistoryEntry entry;
    int64_t llEnd = 0;
};

// The first whole line that starts at or after llFrom (llFrom itself when it
// is 0), read with one pread.
bool PeerProbe(int fd, int64_t llSize, int64_t llFrom, SPeerLine& line)
{
    char block[kPeerRead];
    // Starts two bytes early so that a line beginning exactly at llFrom is not skipped. For llFrom
    // 100 the read starts at 98; if bytes 98 and 99 are the CRLF, the line at 100 is taken. llFrom
    // must therefore be 0 or at least 2, which holds for the bisection, whose middles lie more
    // than 2048 bytes into the file.
    const int64_t llStart = llFrom > 0 ? llFrom - 2 : 0;
    const ssize_t n = pread(fd, block, static_cast<size_t>(std::min<int64_t>(kPeerRead, llSize - llStart)), llStart);
    if (n <= 0)
        return false;
    const char* const pEnd = block + n;
    const char* p = block;
    if (llFrom > 0) {
        const char* q = std::search(p, pEnd, "\r\n", "\r\n" + 2);
        if (q == pEnd)
            return false;
        p = q + 2;
    }
    const char* q = std::search(p, pEnd, "\r\n", "\r\n" + 2);
    // Fails when no complete line follows within the block, as near the end of the file, or when
    // the line does not parse.
    if (q == pEnd || !CLocationsHistory::ParseLocationLine(p, static_cast<int>(q - p), line.entry))
        return false;
    line.llEnd = llStart + (q + 2 - block);
    return true;
}

// Looks for the device's newest entry at or before T. The entry in found has meaning only when the
// result is LOCATION_SEARCH_FOUND, since an unparsable line can end the search after found was
// filled.
int PeerFind(const std::string& path, int device, uint64_t T, SLocationHistoryEntry& found)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return LOCATION_SEARCH_NOT_HERE;
    struct stat st {};
    fstat(fd, &st);
    const int64_t llSize = st.st_size;
    int result = LOCATION_SEARCH_NOT_HERE;
    SPeerLine line;
    // A T before the first line is answered here, without bisecting.
    if (llSize > 0 && PeerProbe(fd, llSize, 0, line) && T >= line.entry.Time) {
        int64_t llLow = 0;
        int64_t llHigh = llSize;
        // Each line before llLow is more than the window older than T, and llLow is 0 or a line's
        // end. Each turn at least halves the range, so 20 MB (20971520 bytes) takes about 13
        // probes to come down to 4096.
        while (llHigh - llLow > kPeerRead) {
            const int64_t llMid = (llLow + llHigh) / 2;
            // No usable whole line lies between the middle and llHigh, so there is no time to
            // compare and the search goes on in the lower half.
            if (!PeerProbe(fd, llSize, llMid, line) || line.llEnd > llHigh) {
                llHigh = llMid;
                continue;
            }
            // The window is added to the line's time, not subtracted from T, so the unsigned value
            // cannot wrap below zero. For T 12:10:00 a line at 12:08:59 moves llLow past it, while
            // one at 12:09:00 lowers llHigh.
            if (line.entry.Time + kWindow < T)
                llLow = line.llEnd;
            else
                llHigh = llMid;
        }
        // Read on from llLow, a line start.
        char block[kPeerRead];
        std::string pending;
        int64_t llAt = llLow;
        bool bHave = false;
        uint64_t lastTime = 0;
        bool bDone = false;
        // The reading is not bounded by llHigh, which only marks where the window may begin; the
        // entry wanted can lie well after it.
        while (!bDone && llAt < llSize) {
            const ssize_t n = pread(fd, block, kPeerRead, llAt);
            if (n <= 0)
                break;
            llAt += n;
            pending.append(block, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end = pending.find("\r\n"); end != std::string::npos; end = pending.find("\r\n", start)) {
                SLocationHistoryEntry entry;
                if (!CLocationsHistory::ParseLocationLine(pending.data() + start, static_cast<int>(end - start), entry)) {
                    // An unparsable line gives up the search: the result stays
                    // LOCATION_SEARCH_NOT_HERE, even if a matching entry was already seen.
                    bDone = true;
                    bHave = false;
                    break;
                }
                start = end + 2;
                lastTime = entry.Time;
                // Only a later line proves that the entry kept so far is the newest one at or
                // before T.
                if (entry.Time > T) {
                    bDone = true;
                    result = bHave ? LOCATION_SEARCH_FOUND : LOCATION_SEARCH_NOT_HERE;
                    break;
                }
                // Later matches overwrite earlier ones, so the last one before the stop wins.
                if (entry.Location.DeviceID == device) {
                    found = entry;
                    bHave = true;
                }
            }
            pending.erase(0, start);
        }
        // The end of the file came without a line later than T, so this holds only when T equals
        // the last line's time. One second more and the log does not yet cover T.
        if (!bDone && bHave && T <= lastTime)
            result = LOCATION_SEARCH_FOUND;
    }
    close(fd);
    return result;
}

// Sorts its own copy. The list must not be empty; for three rounds this gives the second smallest.
double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // Set before any time is written or parsed, so that a conversion through local time would not
    // depend on the machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
    const int searches = argc > 2 ? std::atoi(argv[2]) : 200;
    std::string folder;
    if (!PlatformMakePrivateTempFolder("corvane-bench-", folder))
        return 1;
    const std::string path = folder + "/LocationsLog_2024_03_05.txt";
    const std::vector<uint64_t> times = Generate(path, megabytes << 20, 8);
    if (times.empty())
        return 1;
    std::mt19937 random(11);
    std::vector<std::pair<int, uint64_t>> queries;
    // Devices 1 to 8 match those generated. Each time is a logged one plus 0, 1 or 2 seconds, so
    // some searches fall between lines or past the last one.
    for (int i = 0; i < searches; ++i)
        queries.emplace_back(1 + static_cast<int>(random() % 8),
                             times[random() % times.size()] + random() % 3 * kTicks);

    // Each search on a fresh cursor: no place kept from the one before.
    const std::wstring widePath(path.begin(), path.end());
    // Indexed by query and overwritten in each round, so the comparison below sees the last
    // round's answers.
    std::vector<int> ours(queries.size()), theirs(queries.size());
    std::vector<SLocationHistoryEntry> ourEntries(queries.size()), theirEntries(queries.size());
    std::vector<double> ourSeconds, peerSeconds;
    long long before = 0;
    double searchReads = 0;
    // The two take turns going first on each search, so that neither finds
    // the other's blocks in the processor's caches more often.
    for (int round = 0; round < 3; ++round) {
        double dOurs = 0;
        double dTheirs = 0;
        uint64_t ullReads = 0;
        for (size_t i = 0; i < queries.size(); ++i) {
            for (int turn = 0; turn < 2; ++turn) {
                const auto start = std::chrono::steady_clock::now();
                // For even i the cursor goes first, for odd i the peer does. Both timings include
                // opening the file.
                if ((turn == 0) == (i % 2 == 0)) {
                    CLocationsHistory cursor;
                    if (!cursor.OpenForSearch(widePath))
                        return 1;
                    ours[i] = cursor.FindByTime(queries[i].first, queries[i].second, ourEntries[i]);
                    ullReads += cursor.GetSearchReadCount();
                    dOurs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                } else {
                    theirs[i] = PeerFind(path, queries[i].first, queries[i].second, theirEntries[i]);
                    dTheirs += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                }
            }
        }
        ourSeconds.push_back(dOurs);
        peerSeconds.push_back(dTheirs);
        searchReads = static_cast<double>(ullReads) / searches;
    }
    int found = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        found += ours[i] == LOCATION_SEARCH_FOUND;
        // Entries are compared only when found. Exact equality of the latitudes works because both
        // sides parse the same text with the same function.
        const bool bSame = ours[i] == theirs[i] && (ours[i] != LOCATION_SEARCH_FOUND ||
                                                    (ourEntries[i].Time == theirEntries[i].Time &&
                                                     ourEntries[i].Location.Latitude == theirEntries[i].Location.Latitude));
        if (!bSame) {
            std::printf("answers differ for device %d at %llu: %d and %d\n", queries[i].first,
                        static_cast<unsigned long long>(queries[i].second), ours[i], theirs[i]);
            return 1;
        }
    }
    const double searchSeconds = Median(ourSeconds);
    const double peerSearchSeconds = Median(peerSeconds);

    // Playback: one cursor moving forward a second at a time.
    CLocationsHistory playback;
    playback.OpenForSearch(std::wstring(path.begin(), path.end()));
    SLocationHistoryEntry entry;
    // Places the cursor in the middle of the log before the byte count starts, so the first search
    // is not charged to the steps.
    playback.FindByTime(1, times[times.size() / 2], entry);
    before = ReadBytes();
    const int steps = 600;
    for (int i = 1; i <= steps; ++i)
        playback.FindByTime(1, times[times.size() / 2] + static_cast<uint64_t>(i) * kTicks, entry);
    const double playbackBytes = static_cast<double>(ReadBytes() - before) / steps;

    // Capped at 20 because a scan reads everything from the start of the file up to T.
    const int linearSearches = searches < 20 ? searches : 20;
    before = ReadBytes();
    auto start = std::chrono::steady_clock::now();
    int linearFound = 0;
    for (int i = 0; i < linearSearches; ++i) {
        SLocationHistoryEntry e;
        const auto& [device, T] = queries[static_cast<size_t>(i)];
        linearFound += LinearScan(path, device, T, e);
    }
    const double linearSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double linearBytes = static_cast<double>(ReadBytes() - before) / linearSearches;

    std::printf("file: %zu MB, %zu lines\n", megabytes, times.size());
    // searchSeconds is the total of one round: 0.01 s over 200 searches prints as 50 us.
    std::printf("FindByTime:      %10.1f reads per search,      %8.1f us per search (%d of %d found)\n", searchReads,
                searchSeconds * 1e6 / searches, found, searches);
    std::printf("pread bisection:                                    %8.1f us per search (same answers)\n",
                peerSearchSeconds * 1e6 / searches);
    std::printf("playback:        %10.0f bytes read per 1 s step\n", playbackBytes);
    std::printf("linear scan:     %10.0f bytes read per search, %8.1f us per search (%d of %d found)\n", linearBytes,
                linearSeconds * 1e6 / linearSearches, linearFound, linearSearches);
    // Time per search is the inverse of the rate, so the peer's time goes on top: 2.00 means that
    // FindByTime needs half the peer's time.
    std::printf("ratio location_search_vs_pread_bisection %.2f\n", peerSearchSeconds / searchSeconds);
    // The file goes first, since remove() deletes a folder only when it is empty.
    std::remove(path.c_str());
    std::remove(folder.c_str());
    return 0;
}
