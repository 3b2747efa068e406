// Many light RTMP readers (testing/'s, 1,000 by default) on one device's
// live stream, served by the relay core on several polling threads: how the
// relay's work spreads over those threads, and whether every reader keeps up.
//
// The device (an H.264 file made with ffmpeg at the start, 25 fps, looped)
// streams from a thread of this process; the readers run in a child process
// on a few threads of their own, so neither counts as the relay's. The
// figure per polling thread is its CPU (user + system) from
// /proc/self/task/*/stat over the run, and its share of all polling
// threads' CPU; a thread "carries" the run when its share is at least 10 %.
//
// The readers connect at once; the counted run starts when every one
// plays. Every reader is checked: it played, stayed open, got no media
// before its sequence header nor video from a frame other than a key
// frame, no timestamp went back, and in the counted run it got at least
// 90 % of the video frames the run's length holds. Readers that got more
// than 110 % still caught up on a backlog from the joining (catching_up,
// for information). Exit code 1 when a step failed, a reader fell behind or, with
// more than one polling thread, fewer than two carried the run.
//
// Flags: --readers N (1000), --seconds N (20), --threads N (the program's
// default count), --kbit N (1000), --size WxH (640x360), --reader-threads N
// (4).
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchChild.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/MediaFixtures.h"
#include "testing/RtmpReader.h"
#include "testing/peers/StreamingDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameRate = 25;
constexpr int kLoopSeconds = 10;
constexpr int32_t kDevice = 1;
constexpr char kStream[] = "device_1_camera_1";
constexpr int kSettleMs = 5000;

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// utime + stime of a /proc stat line, in clock ticks.
long long TicksOfStat(const std::string& stat)
{
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long llTicks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            llTicks += std::atoll(field.c_str());
    }
    return llTicks;
}

double TicksToMs(long long llTicks)
{
    return static_cast<double>(llTicks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The CPU ticks of every polling thread of this process, by thread id.
std::map<std::string, long long> PollingThreadTicks()
{
    std::map<std::string, long long> ticks;
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr)
        return ticks;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + pEntry->d_name;
        std::string name = ReadFile(task + "/comm");
        name.erase(name.find_last_not_of("\n") + 1);
        if (name == "CVN Polling")
            ticks[pEntry->d_name] = TicksOfStat(ReadFile(task + "/stat"));
    }
    closedir(pDir);
    return ticks;
}

void RaiseOpenFilesLimit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---- The readers' child. ----

// On GO the readers connect and play; once every one plays (or a minute
// went by) and a settling time passed, "WARM" and the counting run of the
// seconds; then "RESULT bytes
// videoMin videoMax backwards outOfOrder closed notPlaying", counted over
// that run.
int RunReaders(int iPort, int iReaders, int iSeconds, int iThreads)
{
    RaiseOpenFilesLimit();
    std::printf("READY\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 5;
    std::vector<std::unique_ptr<CRtmpReader>> readers;
    for (int i = 0; i < iReaders; ++i) {
        readers.push_back(std::make_unique<CRtmpReader>(iPort, "live", kStream));
        if (!readers.back()->Start())
            return 6;
    }
    auto serve = [&](bool bWarmUp) {
        std::vector<std::thread> threads;
        for (int t = 0; t < iThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<CRtmpReader*> own;
                for (size_t i = static_cast<size_t>(t); i < readers.size(); i += static_cast<size_t>(iThreads))
                    own.push_back(readers[i].get());
                if (!bWarmUp) {
                    RunRtmpReaders(own, iSeconds * 1000);
                    return;
                }
                const auto until = Clock::now() + std::chrono::seconds(60);
                while (Clock::now() < until &&
                       std::any_of(own.begin(), own.end(), [](CRtmpReader* p) {
                           return p->IsOpen() && p->Counts().qwVideoMessages == 0;
                       }))
                    RunRtmpReaders(own, 100);
                // What queued up for the readers while the others joined
                // drains before the count.
                RunRtmpReaders(own, kSettleMs);
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    };
    serve(true);
    std::vector<SRtmpReaderCounts> before;
    for (const std::unique_ptr<CRtmpReader>& reader : readers)
        before.push_back(reader->Counts());
    std::printf("WARM\n");
    std::fflush(stdout);
    serve(false);
    unsigned long long bytes = 0, videoMin = UINT64_MAX, videoMax = 0, backwards = 0, disorder = 0, closed = 0,
                       silent = 0, catching = 0;
    const unsigned long long qwMost = static_cast<unsigned long long>(iSeconds) * kFrameRate * 11 / 10;
    for (size_t i = 0; i < readers.size(); ++i) {
        const SRtmpReaderCounts& counts = readers[i]->Counts();
        const unsigned long long video = counts.qwVideoMessages - before[i].qwVideoMessages;
        bytes += counts.qwVideoBytes + counts.qwAudioBytes - before[i].qwVideoBytes - before[i].qwAudioBytes;
        videoMin = std::min(videoMin, video);
        videoMax = std::max(videoMax, video);
        backwards += counts.qwBackwards;
        disorder += counts.qwOutOfOrder;
        closed += readers[i]->IsOpen() && !readers[i]->IsBroken() ? 0 : 1;
        silent += counts.bPlaying ? 0 : 1;
        catching += video > qwMost ? 1 : 0;
    }
    std::printf("RESULT %llu %llu %llu %llu %llu %llu %llu %llu\n", bytes, videoMin, videoMax, backwards, disorder,
                closed, silent, catching);
    std::fflush(stdout);
    return std::fgets(line, sizeof line, stdin) != nullptr ? 0 : 8;
}


struct SConfig {
    int iReaders = 1000;
    int iSeconds = 20;
    int iThreads = CMessagingProtocolManagement::GetDefaultPollingThreadsCount();
    int iKilobits = 1000;
    int iWidth = 640;
    int iHeight = 360;
    int iReaderThreads = 4;
};

std::string Load()
{
    const std::string text = ReadFile("/proc/loadavg");
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

int Bench(const SConfig& config)
{
    RaiseOpenFilesLimit();
    const std::string folder = "/tmp/corvane-reader-spread-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    CMediaFixture video;
    if (!video.MakeH264AtBitrate(folder, kLoopSeconds * kFrameRate, kFrameRate, config.iKilobits, config.iWidth,
                                 config.iHeight)) {
        std::fprintf(stderr, "%s\n", video.Error().c_str());
        return 1;
    }
    CRunningRelay<>::SOptions options;
    options.iPoolPackets = 4096;
    options.iPollingThreads = config.iThreads;
    login_test::CRelay relay(options);
    if (!relay.IsServing() ||
        !login_test::LoadTables(relay, login_test::OpenDevicesAndUserTables("viewer", "viewer-secret"))) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    // Every reader comes from 127.0.0.1, all at once.
    relay->SetPendingLinksPerAddress(config.iReaders + 16);
    SStreamingDeviceOptions deviceOptions;
    deviceOptions.iDeviceID = kDevice;
    deviceOptions.videoFile = video.Path();
    deviceOptions.iFrameRate = kFrameRate;
    deviceOptions.iBitrate = config.iKilobits * 1000;
    deviceOptions.iWidth = config.iWidth;
    deviceOptions.iHeight = config.iHeight;
    CStreamingDevice device(deviceOptions);
    if (!device.Start(folder, relay.TcpPort())) {
        std::fprintf(stderr, "device: %s\n", device.Error().c_str());
        return 1;
    }
    CBenchChild readers;
    std::string line;
    if (!readers.Start({"reader_spread_bench", "--readers-child", std::to_string(relay.TcpPort()),
                        std::to_string(config.iReaders), std::to_string(config.iSeconds),
                        std::to_string(config.iReaderThreads)}) ||
        !readers.ReadLine(line, 60000) || line != "READY") {
        std::fprintf(stderr, "the readers did not start: %s\n", line.c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("reader spread: %d readers, %d s, %d kbit/s %dx%d H.264 at %d fps, %d polling threads; load %s; "
                "%ld cores\n",
                config.iReaders, config.iSeconds, config.iKilobits, config.iWidth, config.iHeight, kFrameRate,
                relay->GetPollingThreadsCount(), Load().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::fflush(stdout);

    readers.WriteLine("GO");
    if (!readers.ReadLine(line, 120000) || line != "WARM") {
        std::fprintf(stderr, "the readers did not start playing: %s\n", line.c_str());
        return 1;
    }
    const std::map<std::string, long long> before = PollingThreadTicks();
    if (!readers.ReadLine(line, (config.iSeconds + 120) * 1000) || line.rfind("RESULT ", 0) != 0) {
        std::fprintf(stderr, "the readers failed: %s\n", line.c_str());
        return 1;
    }
    const std::map<std::string, long long> after = PollingThreadTicks();
    readers.WriteLine("EXIT");
    device.Stop();

    unsigned long long bytes = 0, videoMin = 0, videoMax = 0, backwards = 0, disorder = 0, closed = 0, silent = 0,
                       catching = 0;
    std::sscanf(line.c_str(), "RESULT %llu %llu %llu %llu %llu %llu %llu %llu", &bytes, &videoMin, &videoMax,
                &backwards, &disorder, &closed, &silent, &catching);
    long long llTotal = 0;
    std::vector<long long> perThread;
    for (const auto& [id, ticks] : after) {
        const auto it = before.find(id);
        perThread.push_back(ticks - (it != before.end() ? it->second : 0));
        llTotal += perThread.back();
    }
    int iCarrying = 0;
    for (size_t i = 0; i < perThread.size(); ++i) {
        const double dShare = llTotal > 0 ? 100.0 * static_cast<double>(perThread[i]) / static_cast<double>(llTotal) : 0;
        iCarrying += dShare >= 10.0 ? 1 : 0;
        std::printf("thread %zu cpu_ms=%.0f share=%.1f%%\n", i + 1, TicksToMs(perThread[i]), dShare);
    }
    const double dMegabits = static_cast<double>(bytes) * 8 / 1e6;
    const double dCpuMs = TicksToMs(llTotal);
    const unsigned long long qwWanted = static_cast<unsigned long long>(config.iSeconds) * kFrameRate * 9 / 10;
    const bool bKeptUp = videoMin >= qwWanted && closed == 0 && silent == 0;
    const bool bInOrder = backwards == 0 && disorder == 0;
    const bool bSpread = perThread.size() < 2 || iCarrying >= 2;
    std::printf("readers=%d polling_threads=%zu carrying=%d cpu_ms=%.0f cores_used=%.2f mbit=%.1f ms_per_mbit=%.3f "
                "video_min=%llu video_max=%llu wanted=%llu catching_up=%llu backwards=%llu out_of_order=%llu "
                "closed=%llu not_playing=%llu load=%s%s\n",
                config.iReaders, perThread.size(), iCarrying, dCpuMs, dCpuMs / (config.iSeconds * 1000.0),
                dMegabits, dMegabits > 0 ? dCpuMs / dMegabits : 0, videoMin, videoMax, qwWanted, catching, backwards,
                disorder, closed, silent, Load().c_str(), bKeptUp && bInOrder && bSpread ? "" : " FAILED");
    std::filesystem::remove_all(folder);
    return bKeptUp && bInOrder && bSpread ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 5 && args[0] == "--readers-child")
        return RunReaders(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), std::atoi(args[3].c_str()),
                          std::max(1, std::atoi(args[4].c_str())));
    SConfig config;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        const bool bValue = i + 1 < args.size();
        if (flag == "--readers" && bValue) {
            config.iReaders = std::max(1, std::atoi(args[++i].c_str()));
        } else if (flag == "--seconds" && bValue) {
            config.iSeconds = std::max(3, std::atoi(args[++i].c_str()));
        } else if (flag == "--threads" && bValue) {
            config.iThreads = std::max(1, std::atoi(args[++i].c_str()));
        } else if (flag == "--kbit" && bValue) {
            config.iKilobits = std::max(50, std::atoi(args[++i].c_str()));
        } else if (flag == "--size" && bValue && std::sscanf(args[i + 1].c_str(), "%dx%d", &config.iWidth,
                                                             &config.iHeight) == 2) {
            ++i;
        } else if (flag == "--reader-threads" && bValue) {
            config.iReaderThreads = std::max(1, std::atoi(args[++i].c_str()));
        } else {
            std::fprintf(stderr, "usage: reader_spread_bench [--readers N] [--seconds N] [--threads N] [--kbit N] "
                                 "[--size WxH] [--reader-threads N]\n");
            return 2;
        }
    }
    return Bench(config);
}
