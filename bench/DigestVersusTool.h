#pragma once
// Throughput of one of our digests beside the coreutils program that computes
// the same digest: both read the same file of random bytes (made in a private
// temporary folder and removed afterwards) from the page cache. Prints MB/s
// (1 MB = 1048576 bytes) for each, best of three rounds, and their ratio.
// Returns the exit code: 1 when the digests differ or a step fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

struct SDigestBenchmark {
    const char* szOwnName;    // "MD5"
    const char* szToolName;   // "md5sum"
    size_t fileSize;
    size_t hexLength;         // digest length in hex digits
    // Digests the file at the path into lower-case hex; false on failure.
    std::function<bool(const std::string& path, std::string& hex)> digestFile;
};

namespace digest_bench {

constexpr size_t kChunkSize = size_t{1} << 20;
constexpr int kRounds = 3;
using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline bool WriteRandomFile(const std::string& path, size_t size)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<uint64_t> chunk(kChunkSize / sizeof(uint64_t));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (size_t written = 0; ok && written < size; written += kChunkSize) {
        for (uint64_t& word : chunk) {  // xorshift64: fast and incompressible enough
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        ok = write(fd, chunk.data(), kChunkSize) == static_cast<ssize_t>(kChunkSize);
    }
    return close(fd) == 0 && ok;
}

inline bool RunTool(const SDigestBenchmark& bench, const std::string& path, std::string& hex)
{
    FILE* pipe = popen((std::string(bench.szToolName) + " '" + path + "'").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    hex.assign(line, std::min(bench.hexLength, sizeof(line)));
    return true;
}

inline int RunInFolder(const SDigestBenchmark& bench, const std::string& path)
{
    std::printf("writing %zu MiB of random bytes...\n", bench.fileSize >> 20);
    if (!WriteRandomFile(path, bench.fileSize)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    double ownBest = 1e30, toolBest = 1e30;
    std::string ownHex, toolHex;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        if (!bench.digestFile(path, ownHex)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        ownBest = std::min(ownBest, Seconds(start));

        start = Clock::now();
        if (!RunTool(bench, path, toolHex)) {
            std::fprintf(stderr, "%s failed (is coreutils installed?)\n", bench.szToolName);
            return 1;
        }
        toolBest = std::min(toolBest, Seconds(start));
        if (ownHex != toolHex) {
            std::fprintf(stderr, "digests differ: %s against %s's %s\n", ownHex.c_str(), bench.szToolName,
                         toolHex.c_str());
            return 1;
        }
    }
    const double mib = static_cast<double>(bench.fileSize) / (1 << 20);
    const double ownRate = mib / ownBest, toolRate = mib / toolBest;
    std::printf("digest  %s (equal)\n", ownHex.c_str());
    std::printf("%-8s%8.1f MB/s\n", bench.szOwnName, ownRate);
    std::printf("%-8s%8.1f MB/s\n", bench.szToolName, toolRate);
    std::printf("ratio   %8.3f (%s / %s)\n", ownRate / toolRate, bench.szOwnName, bench.szToolName);
    return 0;
}

} // namespace digest_bench

inline int RunDigestBenchmark(const SDigestBenchmark& bench)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-bench-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = folder + "/data.bin";
    const int result = digest_bench::RunInFolder(bench, path);
    unlink(path.c_str());
    rmdir(folder.c_str());
    return result;
}
