// MD5 throughput beside md5sum on the same 256 MiB file.
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench/DigestVersusTool.h"
#include "core/digest/MD5.h"
#include "core/text/HexText.h"

namespace {

bool DigestFile(const std::string& path, std::string& hex)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<uint8_t> buffer(digest_bench::kChunkSize);
    SMD5Context context;
    MD5Init(context);
    // Declared outside the loop because its last value decides the result: 0 is the end of the
    // file, a negative value is a failed read, for which no digest is returned.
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

} // namespace

int main()
{
    // size_t{256} << 20 is 268,435,456 bytes, the 256 MiB of the input.
    return RunDigestBenchmark({"MD5", "md5sum", size_t{256} << 20, 32, DigestFile});
}
