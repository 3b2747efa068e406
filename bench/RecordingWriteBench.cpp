// Recording writers beside dd: each writes the same frames into a set in a
// private temporary folder and ends with Flush (data and index to the disk);
// dd then copies the finished plain data file into the same folder with
// bs=1M conv=fsync. Best of three rounds each; MB/s = 1048576 bytes/s of
// media handed to the writer, and of bytes copied for dd.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/wait.h>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "platform/FileSystem.h"
#include "recording/MediaIndexRecord.h"
#include "recording/writers/AVIFileFormatWriter.h"
#include "recording/writers/FLVFileFormatWriter.h"
#include "recording/writers/MP4FileFormatWriter.h"
#include "recording/writers/RawFileFormatWriter.h"
#include "recording/writers/WAVFileFormatWriter.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 3;
constexpr size_t kTotalBytes = size_t{192} << 20;

struct SFrame {
    uint64_t time;
    uint32_t flags;
    std::vector<uint8_t> bytes;
};

// A stream at 25 frames per second: a 96 KiB key frame every 50 frames,
// 12 KiB frames between, each starting with a 4-byte start code (so the MP4
// writer, which splits H.264 units, sees one unit per frame).
std::vector<SFrame> MakeFrames()
{
    std::vector<SFrame> frames;
    uint64_t state = 0x9E3779B97F4A7C15ull;
    size_t total = 0;
    for (int i = 0; total < kTotalBytes; ++i) {
        const bool bKey = i % 50 == 0;
        std::vector<uint8_t> bytes(bKey ? 96 * 1024 : 12 * 1024);
        for (uint8_t& b : bytes) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            b = static_cast<uint8_t>(state);
        }
        bytes[0] = bytes[1] = bytes[2] = 0;
        bytes[3] = 1;
        bytes[4] = bKey ? 0x65 : 0x41;
        total += bytes.size();
        frames.push_back({static_cast<uint64_t>(i) * 40'000, bKey ? uint32_t(MEDIA_FLAG_KEY_FRAME) : 0u,
                          std::move(bytes)});
    }
    return frames;
}

struct SRow {
    const char* szName;
    const wchar_t* wszExtension;
    bool bScramble;
    bool bSign;
    std::function<CFileFormatStreamWriter*()> create;
    bool bAudio = false;  // the frames go in as one PCM audio channel
};

template <class TWriter>
CFileFormatStreamWriter* Make()
{
    return new AutoDeleteSimpleObjectImpl<TWriter>();
}

double Seconds(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One set written, flushed and closed; seconds, or a negative value on
// failure.
double WriteSet(const SRow& row, const std::vector<SFrame>& frames, const std::string& base)
{
    CFileFormatStreamWriter* pWriter = row.create();
    pWriter->AddRef();
    const Clock::time_point start = Clock::now();
    bool bOk = pWriter->Create(std::wstring(base.begin(), base.end()), row.wszExtension, L".mif");
    // JPEG video and PCM audio need no codec header, so no relay is asked.
    pWriter->SetStreamIds(1, row.bAudio ? 0 : -1, row.bAudio ? -1 : 0);
    SAudioChannelParameters audio;
    audio.CompressionAlgorithm = 4;
    audio.SampleRate = 44100;
    audio.NumberOfChannels = 2;
    audio.ChannelSampleSize = 2;
    SVideoChannelParameters video;
    video.CompressionAlgorithm = 6;
    video.FrameRate = 25;
    video.Width = 1280;
    video.Height = 720;
    pWriter->SetParameters(video, audio);
    pWriter->SetSign(row.bSign);
    pWriter->SetEncryption(row.bScramble, L"bench scrambling key");
    pWriter->Prepare();
    bOk = bOk && pWriter->WriteFileHeader();
    for (const SFrame& f : frames) {
        pWriter->SetCurrentBlock(row.bAudio ? MEDIA_INDEX_KIND_AUDIO : MEDIA_INDEX_KIND_VIDEO, f.time, f.flags);
        pWriter->Write(f.bytes.data(), static_cast<int>(f.bytes.size()));
    }
    bOk = bOk && pWriter->Flush() && pWriter->GetWriteErrors() == 0;
    pWriter->Close();
    const double seconds = Seconds(start);
    pWriter->Release();
    return bOk ? seconds : -1.0;
}

double RunDd(const std::string& from, const std::string& to)
{
    const Clock::time_point start = Clock::now();
    const std::string command = "dd if='" + from + "' of='" + to + "' bs=1M conv=fsync status=none";
    const int status = std::system(command.c_str());
    const double seconds = Seconds(start);
    std::remove(to.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

int RemoveEntry(const char* szPath, const struct stat*, int, struct FTW*)
{
    std::remove(szPath);
    return 0;
}

int Run(const std::string& folder)
{
    const std::vector<SFrame> frames = MakeFrames();
    size_t total = 0;
    for (const SFrame& f : frames)
        total += f.bytes.size();
    const double mib = static_cast<double>(total) / (1 << 20);
    std::printf("%zu frames, %.1f MiB\n", frames.size(), mib);

    const SRow rows[] = {
        {"raw_plain", L".JPEG", false, false, Make<CRawFileFormatWriter>},
        {"raw_scrambled", L".JPEG", true, false, Make<CRawFileFormatWriter>},
        {"raw_signed", L".JPEG", false, true, Make<CRawFileFormatWriter>},
        {"flv", L".flv", false, false, Make<CFLVFileFormatWriter>, true},
        {"mp4", L".mp4", false, false, Make<CMP4FileFormatWriter>},
        {"avi", L".avi", false, false, Make<CAVIFileFormatWriter>},
        {"wav", L".WAV", false, false, Make<CWAVFileFormatWriter>, true},
    };
    std::vector<std::string> ratios;
    for (const SRow& row : rows) {
        const std::string base = folder + "/" + row.szName;
        const std::string data = base + std::string(row.wszExtension, row.wszExtension + wcslen(row.wszExtension));
        double ownBest = 1e30;
        double ddBest = 1e30;
        for (int round = 0; round < kRounds; ++round) {
            const double own = WriteSet(row, frames, base);
            if (own < 0) {
                std::fprintf(stderr, "%s: writing the set failed\n", row.szName);
                return 1;
            }
            ownBest = std::min(ownBest, own);
            const double dd = RunDd(data, folder + "/dd-copy");
            if (dd < 0) {
                std::fprintf(stderr, "dd failed\n");
                return 1;
            }
            ddBest = std::min(ddBest, dd);
        }
        int64_t fileSize = 0;
        {
            FILE* f = std::fopen(data.c_str(), "rb");
            if (f != nullptr) {
                std::fseek(f, 0, SEEK_END);
                fileSize = std::ftell(f);
                std::fclose(f);
            }
        }
        const double ownRate = mib / ownBest;
        const double ddRate = static_cast<double>(fileSize) / (1 << 20) / ddBest;
        std::printf("%-16s%9.1f MB/s   dd%9.1f MB/s\n", row.szName, ownRate, ddRate);
        char line[96];
        std::snprintf(line, sizeof(line), "ratio %s %.3f", row.szName, ownRate / ddRate);
        ratios.push_back(line);
    }
    for (const std::string& line : ratios)
        std::printf("%s\n", line.c_str());
    return 0;
}

}  // namespace

int main()
{
    std::string folder;
    if (!PlatformMakePrivateTempFolder("corvane-bench-", folder)) {
        std::perror("mkdtemp");
        return 1;
    }
    const int result = Run(folder);
    nftw(folder.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    return result;
}
