// Bytes read per FindByTime on a generated locations log, beside a linear
// scan that reads from the start to the first line after the time.
// Usage: location_search_bench [megabytes] [searches]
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

constexpr uint64_t kTicks = 10000000ULL;
constexpr int64_t kUnixToFileTime = 11644473600LL;

// Bytes this process has read through read() so far.
long long ReadBytes()
{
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

std::vector<uint64_t> Generate(const std::string& path, size_t bytes, int devices)
{
    std::vector<uint64_t> times;
    std::mt19937 random(7);
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return times;
    size_t written = 0;
    int64_t second = 1709596800;
    std::vector<int64_t> last(static_cast<size_t>(devices), -1000);
    char buffer[256];
    while (written < bytes) {
        SDateTime utc{};
        utc.FromSeconds(second);
        for (int d = 0; d < devices; ++d) {
            if (second - last[static_cast<size_t>(d)] < 55 && random() % static_cast<uint32_t>(devices) != 0)
                continue;
            last[static_cast<size_t>(d)] = second;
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
        pending.erase(0, start);
    }
    std::fclose(file);
    return bFound;
}

} // namespace

int main(int argc, char** argv)
{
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
    for (int i = 0; i < searches; ++i)
        queries.emplace_back(1 + static_cast<int>(random() % 8),
                             times[random() % times.size()] + random() % 3 * kTicks);

    // Each search on a fresh cursor: no place kept from the one before.
    long long before = ReadBytes();
    auto start = std::chrono::steady_clock::now();
    int found = 0;
    for (const auto& [device, T] : queries) {
        CLocationsHistory cursor;
        cursor.OpenForSearch(std::wstring(path.begin(), path.end()));
        SLocationHistoryEntry entry;
        found += cursor.FindByTime(device, T, entry) == LOCATION_SEARCH_FOUND;
    }
    const double searchSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double searchBytes = static_cast<double>(ReadBytes() - before) / searches;

    // Playback: one cursor moving forward a second at a time.
    CLocationsHistory playback;
    playback.OpenForSearch(std::wstring(path.begin(), path.end()));
    SLocationHistoryEntry entry;
    playback.FindByTime(1, times[times.size() / 2], entry);
    before = ReadBytes();
    const int steps = 600;
    for (int i = 1; i <= steps; ++i)
        playback.FindByTime(1, times[times.size() / 2] + static_cast<uint64_t>(i) * kTicks, entry);
    const double playbackBytes = static_cast<double>(ReadBytes() - before) / steps;

    const int linearSearches = searches < 20 ? searches : 20;
    before = ReadBytes();
    start = std::chrono::steady_clock::now();
    int linearFound = 0;
    for (int i = 0; i < linearSearches; ++i) {
        SLocationHistoryEntry e;
        const auto& [device, T] = queries[static_cast<size_t>(i)];
        linearFound += LinearScan(path, device, T, e);
    }
    const double linearSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double linearBytes = static_cast<double>(ReadBytes() - before) / linearSearches;

    std::printf("file: %zu MB, %zu lines\n", megabytes, times.size());
    std::printf("FindByTime:   %10.0f bytes read per search, %8.1f us per search (%d of %d found)\n", searchBytes,
                searchSeconds * 1e6 / searches, found, searches);
    std::printf("playback:     %10.0f bytes read per 1 s step\n", playbackBytes);
    std::printf("linear scan:  %10.0f bytes read per search, %8.1f us per search (%d of %d found)\n", linearBytes,
                linearSeconds * 1e6 / linearSearches, linearFound, linearSearches);
    std::printf("ratio linear / FindByTime: bytes %.1f, time %.1f\n", linearBytes / searchBytes,
                (linearSeconds / linearSearches) / (searchSeconds / searches));
    std::remove(path.c_str());
    std::remove(folder.c_str());
    return 0;
}
