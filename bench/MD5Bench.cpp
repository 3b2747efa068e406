// MD5 throughput beside md5sum: both digest the same 256 MiB file (made here
// in a private temporary folder and removed afterwards), read from the page
// cache. Prints MB/s (1 MB = 1048576 bytes) for each, best of three rounds,
// and their ratio. Exit code 1 when the digests differ or a step fails.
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

#include "core/digest/MD5.h"
#include "core/text/HexText.h"

namespace {

constexpr size_t kFileSize = size_t{256} << 20;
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

bool DigestFile(const std::string& path, std::string& hex)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buffer(kChunkSize);
    SMD5Context context;
    MD5Init(context);
    ssize_t n;
    while ((n = read(fd, buffer.data(), buffer.size())) > 0)
        MD5Update(context, buffer.data(), static_cast<size_t>(n));
    close(fd);
    if (n < 0)
        return false;
    uint8_t digest[16];
    MD5Final(context, digest);
    BytesToHexString(digest, sizeof(digest), 2, hex);
    return true;
}

bool RunMd5sum(const std::string& path, std::string& hex)
{
    FILE* pipe = popen(("md5sum '" + path + "'").c_str(), "r");
    if (pipe == nullptr)
        return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    const int status = pclose(pipe);
    if (!read || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    hex.assign(line, 32);
    return true;
}

int Run(const std::string& path)
{
    std::printf("writing %zu MiB of random bytes...\n", kFileSize >> 20);
    if (!WriteRandomFile(path)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }
    double ownBest = 1e30, toolBest = 1e30;
    std::string ownHex, toolHex;
    for (int round = 0; round < kRounds; ++round) {
        Clock::time_point start = Clock::now();
        if (!DigestFile(path, ownHex)) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        ownBest = std::min(ownBest, Seconds(start));

        start = Clock::now();
        if (!RunMd5sum(path, toolHex)) {
            std::fprintf(stderr, "md5sum failed (is coreutils installed?)\n");
            return 1;
        }
        toolBest = std::min(toolBest, Seconds(start));
        if (ownHex != toolHex) {
            std::fprintf(stderr, "digests differ: %s against md5sum's %s\n", ownHex.c_str(), toolHex.c_str());
            return 1;
        }
    }
    const double mib = static_cast<double>(kFileSize) / (1 << 20);
    const double ownRate = mib / ownBest, toolRate = mib / toolBest;
    std::printf("digest  %s (equal)\n", ownHex.c_str());
    std::printf("MD5     %8.1f MB/s\n", ownRate);
    std::printf("md5sum  %8.1f MB/s\n", toolRate);
    std::printf("ratio   %8.3f (MD5 / md5sum)\n", ownRate / toolRate);
    return 0;
}

} // namespace

int main()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/corvane-md5-XXXXXX";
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
