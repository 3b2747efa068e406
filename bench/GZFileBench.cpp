// Gzip file throughput beside gzip: both compress the same 8 MiB text file
// (made here in a private temporary folder and removed afterwards) at the
// default level, and both decompress the other's output, so each also checks
// the other. Prints MB/s (1 MB = 1048576 bytes) of uncompressed data for each,
// best of three rounds, and the ratios. Exit code 1 when a step fails or the
// data differs.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <ftw.h>

#include "core/io/FileAccess.h"
#include "core/io/GZFile.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kDataSize = size_t{8} << 20;
constexpr int kRounds = 3;
constexpr int kPiece = 65536;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::wstring Wide(const std::string& path)
{
    return std::wstring(path.begin(), path.end());
}

// Log-like lines: compressible about as well as real logs and records.
std::string MakeText()
{
    std::string text;
    text.reserve(kDataSize + 128);
    uint64_t state = 0x9E3779B97F4A7C15ull;
    char line[128];
    while (text.size() < kDataSize) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        const int n = std::snprintf(line, sizeof(line), "%02u:%02u:%02u device %u packet %u size %u\r\n",
                                    unsigned(state % 24), unsigned(state >> 8 & 63) % 60, unsigned(state >> 16 & 63) % 60,
                                    unsigned(state >> 24 & 255), unsigned(state >> 32 & 0xFFFF),
                                    unsigned(state >> 48 & 0x3FF));
        text.append(line, static_cast<size_t>(n));
    }
    text.resize(kDataSize);
    return text;
}

bool WriteOurs(const std::string& path, const std::string& text)
{
    CGZFile gz;
    if (!gz.Open(Wide(path), FILE_ACCESS_CREATE_ALWAYS, false))
        return false;
    for (size_t at = 0; at < text.size(); at += kPiece)
        if (gz.Write(text.data() + at, kPiece) != kPiece)
            return false;
    gz.Close();
    return true;
}

bool ReadOurs(const std::string& path, const std::string& expected)
{
    CGZFile gz;
    if (!gz.Open(Wide(path), FILE_ACCESS_READ, true))
        return false;
    std::string data;
    data.reserve(expected.size());
    std::vector<char> buffer(kPiece);
    int got;
    while ((got = gz.Read(buffer.data(), kPiece)) > 0)
        data.append(buffer.data(), static_cast<size_t>(got));
    return data == expected;
}

bool Run(const std::string& command)
{
    return std::system(command.c_str()) == 0;
}

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
{
    return remove(szPath);
}

} // namespace

int main()
{
    std::string folder;
    if (!PlatformMakePrivateTempFolder("corvane-gzbench-", folder)) {
        std::fprintf(stderr, "no temporary folder\n");
        return 1;
    }
    const std::string plain = folder + "/data.txt";
    const std::string ours = folder + "/ours.gz";
    const std::string theirs = folder + "/theirs.gz";
    const std::string text = MakeText();
    bool ok = WriteBufferToFile(Wide(plain), text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size());

    double best[4] = {1e9, 1e9, 1e9, 1e9};  // our write, gzip, our read, zcat
    for (int round = 0; ok && round < kRounds; ++round) {
        auto start = Clock::now();
        ok = WriteOurs(ours, text);
        best[0] = std::min(best[0], Seconds(start));
        start = Clock::now();
        ok = ok && Run("gzip -6 -c '" + plain + "' > '" + theirs + "'");
        best[1] = std::min(best[1], Seconds(start));
        start = Clock::now();
        ok = ok && ReadOurs(theirs, text);
        best[2] = std::min(best[2], Seconds(start));
        start = Clock::now();
        ok = ok && Run("zcat '" + ours + "' | cmp -s - '" + plain + "'");
        best[3] = std::min(best[3], Seconds(start));
    }
    nftw(folder.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
    if (!ok) {
        std::fprintf(stderr, "a step failed or the data differs\n");
        return 1;
    }
    const double mb = double(kDataSize) / 1048576.0;
    std::printf("compress    CGZFile %8.1f MB/s   gzip -6 %8.1f MB/s   ratio %.2f\n", mb / best[0], mb / best[1],
                best[1] / best[0]);
    std::printf("decompress  CGZFile %8.1f MB/s   zcat|cmp %7.1f MB/s   ratio %.2f\n", mb / best[2], mb / best[3],
                best[3] / best[2]);
    return 0;
}
