// Recording hash throughput beside sha1sum on the same 128 MiB file; the
// recording hash reads it the way HashRecordingFile does, in 4096-byte blocks.
#include <cstdint>
#include <string>

#include "bench/DigestVersusTool.h"
#include "core/text/HexText.h"
#include "security/signature/RecordingSignature.h"

namespace {

bool DigestFile(const std::string& path, std::string& hex)
{
    uint8_t digest[kRecordingDigestSize];
    if (!HashRecordingFile(std::wstring(path.begin(), path.end()), digest))
        return false;
    BytesToHexString(digest, sizeof(digest), 2, hex);
    return true;
}

} // namespace

int main()
{
    return RunDigestBenchmark({"hash", "sha1sum", size_t{128} << 20, 40, DigestFile});
}
