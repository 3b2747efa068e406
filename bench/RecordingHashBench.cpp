// Recording hash throughput beside sha1sum: both digest the same 128 MiB
// file (made here in a private temporary folder and removed afterwards),
// read from the page cache; the recording hash reads it the way
// HashRecordingFile does, in 4096-byte blocks. Prints MB/s (1 MB = 1048576
// bytes) for each, best of three rounds, and their ratio. Exit code 1 when
// the digests differ or a step fails.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/text/HexText.h"
#include "security/signature/RecordingSignature.h"

namespace {

constexpr size_t kFileSize = size_t{128} << 20;
constexpr size_t kChunkSize = size_t{1} << 20;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool WriteRandomFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<uint64_t> chunk(kChunkSize / sizeof(uint64_t));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    bool ok = true;
    for (size_t written = 0; ok && written < kFileSize; written += kChunkSize) {
        for (uint64_t& word : chunk) {  // xorshift64
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        ok = write(fd, chunk.data(), kChunkSize) == static_cast<ssize_t>(kChunkSize);
    }
    return close(fd) == 0 && ok;
}

bool RunSha1sum(const std::string& path, std::string& hex)
{
    FILE* pipe = popen(("sha1sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    hex.assign(line, 40);
    return true;
}

int Run(const std::string& path)
{
    std::printf("writing %zu MiB of random bytes...\n", kFileSize >> 20);
    if (!WriteRandomFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    const std::wstring widePath(path.begin(), path.end());
    double ownBest = 1e30, toolBest = 1e30;
    std::string ownHex, toolHex;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        uint8_t digest[kRecordingDigestSize];
        if (!HashRecordingFile(widePath, digest)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        ownBest = std::min(ownBest, Seconds(start));
        BytesToHexString(digest, sizeof(digest), 2, ownHex);

        start = Clock::now();
        if (!RunSha1sum(path, toolHex)) {
            std::fprintf(stderr, "sha1sum failed (is coreutils installed?)\n");
            return 1;
        }
        toolBest = std::min(toolBest, Seconds(start));
        if (ownHex != toolHex) {
            std::fprintf(stderr, "digests differ: %s against sha1sum's %s\n", ownHex.c_str(), toolHex.c_str());
            return 1;
        }
    }
    const double mib = static_cast<double>(kFileSize) / (1 << 20);
    const double ownRate = mib / ownBest, toolRate = mib / toolBest;
    std::printf("digest          %s (equal)\n", ownHex.c_str());
    std::printf("recording hash  %8.1f MB/s\n", ownRate);
    std::printf("sha1sum         %8.1f MB/s\n", toolRate);
    std::printf("ratio           %8.3f (recording hash / sha1sum)\n", ownRate / toolRate);
    return 0;
}

} // namespace

int main()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-sha1-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = folder + "/data.bin";
    const int result = Run(path);
    unlink(path.c_str());
    rmdir(folder.c_str());
    return result;
}
