// CPU of the relay's threads per delivered Mbit when one device's live
// video (30 fps, 2 then 8 Mbit/s) fans out to 1, 10 and 50 monitors, beside
// nginx with its RTMP module relaying the same stream (`ffmpeg -re -c copy`)
// to as many `ffmpeg -f null` readers.
//
// Ours: the relay core runs in this process; the device and the monitor
// emulators run in a child (this program again, "--peers"), so the CPU of
// this process's threads but the main one (/proc/self/task) is the relay's.
// The device paces its packets at its capture rate. Delivered is what the
// monitors received. nginx runs as one process (no master), its CPU read
// from /proc/<pid>/stat; delivered is what its readers report they copied.
// Printed per case: both CPU figures in ms per delivered Mbit, their ratio
// (ours over nginx's), the packets the relay dropped for monitors that could
// not take them (-799) and the pool's highest occupancy.
// Arguments: [seconds of video, default 5]. Exit code 1 when a step fails.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text/DateTime.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketsPool.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorIdentification.h"
#include "records/xml/SharedEnumerations.h"
#include "relay/tests/LoginTestSupport.h"
#include "streams/MonitorChannel.h"
#include "testing/DeviceEmulator.h"
#include "testing/LoopbackTcpPorts.h"
#include "testing/MediaFixtures.h"
#include "testing/MonitorEmulator.h"
#include "testing/RunTool.h"

namespace {

using Clock = std::chrono::steady_clock;

// The same id goes into the device login, its status record, the monitors' start commands and the
// media packets, so all of them must use this constant.
constexpr int32_t kDevice = 9001;
constexpr int kFrameRate = 30;
// Limits one wait in the child, not the whole run; the parent gives ReadLine its own, longer
// times.
constexpr int kWaitMs = 10000;
std::string ReadFile(const std::string& path)
{
    // Reads to the end of the stream rather than by size, because /proc files report a size of
    // zero. A file that cannot be opened gives an empty string, which TicksOfStat turns into 0.
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// utime + stime of a /proc stat line, in clock ticks.
long long TicksOfStat(const std::string& stat)
{
    // The second field is the command name in parentheses and may itself hold spaces or
    // parentheses, so splitting is only reliable after the last ')'. Skipping ") " lands on field
    // 3, the state letter.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    // Counting starts at 3 because the pid and the name, fields 1 and 2, are already behind. With
    // i equal to 14 the word is utime, with 15 it is stime; a line that ends early leaves the rest
    // at 0.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// This process's threads but the main one.
long long RelayThreadTicks()
{
    long long ticks = 0;
    const std::string self = std::to_string(getpid());
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr)
        return 0;
    while (dirent* pEntry = readdir(pDir)) {
        // The main thread's id equals the process id. It is left out because it runs the benchmark
        // itself, including the polling and pool sampling in ReadLine. The dot test skips "." and
        // "..".
        if (pEntry->d_name[0] == '.' || self == pEntry->d_name)
            continue;
        // A thread that ends between readdir and this read gives an empty string and adds 0.
        ticks += TicksOfStat(ReadFile(std::string("/proc/self/task/") + pEntry->d_name + "/stat"));
    }
    closedir(pDir);
    return ticks;
}

double TicksToMs(long long ticks)
{
    // At 100 ticks per second, 250 ticks become 2500 ms, and a single tick is 10 ms, the finest
    // step a result can show.
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- The child: one device and the monitors, talking line by line. ----

int RunPeers(int iPort, int iMonitors, const std::string& file, int iKilobits)
{
    // Return codes 2 to 8 mark the stage that failed. The parent does not read them: it sees the
    // output pipe close, and ReadLine returns false.
    CMediaFixture video;
    if (!video.LoadH264(file, kFrameRate))
        return 2;
    CDeviceEmulator device(kDevice, L"pw", EPeerFraming::Binary);
    device.Configuration().VideoChannels = 1;
    if (!device.Connect(iPort) ||
        !device.CompleteHandshake(CMonitorEmulator::Identification(L"device", L"pw"), kWaitMs) || !device.LogIn())
        return 3;
    // The device announces its status before any monitor connects, since each monitor below waits
    // for a status element before it counts as ready.
    CCaptureDeviceStatus status;
    status.DeviceID = kDevice;
    SVideoChannelStatus channel;
    channel.BroadcastEncoder.CompressionAlgorithm = CodecH264;
    channel.BroadcastEncoder.FrameRate = kFrameRate;
    channel.BroadcastEncoder.Bitrate = iKilobits * 1000;
    status.VideoChannels.push_back(channel);
    if (!device.SendRecord(status))
        return 3;
    std::vector<std::unique_ptr<CMonitorEmulator>> monitors;
    std::vector<int> ids;
    for (int i = 0; i < iMonitors; ++i) {
        monitors.push_back(std::make_unique<CMonitorEmulator>(EPeerFraming::Binary));
        CMonitorEmulator& monitor = *monitors.back();
        int iID = 0;
        if (!monitor.Connect(iPort) ||
            !monitor.CompleteHandshake(CMonitorEmulator::Identification(L"viewer", L"viewer-secret"), kWaitMs) ||
            !monitor.WaitMonitorID(kWaitMs, iID) || !monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs))
            return 4;
        // Kept in the order of the monitors, because each start command must carry the id given to
        // the monitor that sends it.
        ids.push_back(iID);
    }
    std::printf("READY\n");
    // Standard output is a pipe here and therefore fully buffered; without the flush the parent
    // would wait for READY until its time ran out.
    std::fflush(stdout);
    char line[64];
    // Holds the child until the parent has taken its first CPU reading, which keeps connecting and
    // logging in out of the measurement. Null means the parent closed the pipe.
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 5;
    for (int i = 0; i < iMonitors; ++i)
        monitors[static_cast<size_t>(i)]->SendCommand(CaptureDeviceCommandStartStreaming, kDevice, 1, 0,
                                                      ids[static_cast<size_t>(i)]);
    // One start command is enough to go on, however many monitors sent theirs; the pause below
    // leaves time for the others.
    if (!device.WaitCommand(CaptureDeviceCommandStartStreaming, kWaitMs))
        return 6;
    // The monitors' further requests reach the stream before the media.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    SMediaCutOptions options;
    options.dwDeviceID = kDevice;
    options.qwFirstTime = GetSystemTimeMicroseconds();
    const std::vector<SMediaPacket> packets = video.CutIntoPackets(options);
    if (device.SendMediaPackets(packets, true) != packets.size())
        return 7;
    size_t received = 0;
    for (auto& monitor : monitors) {
        // Each link is waited on before its count is read, so that packets still on their way are
        // included in the total.
        monitor->Link().WaitQuiet(300, kWaitMs);
        received += monitor->Link().GetReceivedByteCount();
    }
    std::printf("RESULT %zu\n", received);
    std::fflush(stdout);
    // The parent reads the relay's counters while the links are still up.
    return std::fgets(line, sizeof line, stdin) != nullptr ? 0 : 8;
}

// ---- The parent. ----

struct SCase {
    // Stays negative until a run has reached its CPU reading; main takes a negative value as a
    // failed run.
    double dCpuMs = -1;
    double dMegabits = 0;
    int iDrops = 0;
    int iMaxPoolUsed = 0;
};

// Runs a second copy of this program with its standard input and output on pipes. The exchange is
// fixed: the child prints READY, the parent sends GO, the child prints RESULT with a byte count,
// and the parent sends EXIT once it has read the relay's counters.
class CChild {
public:
    bool Start(const std::vector<std::string>& arguments)
    {
        int toChild[2];
        int fromChild[2];
        if (pipe(toChild) != 0 || pipe(fromChild) != 0)
            return false;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            // If the child kept the write end of its own input, it would never see end of file
            // when the parent closes its side, and fgets would block on.
            close(toChild[1]);
            close(fromChild[0]);
            std::vector<char*> argv;
            for (const std::string& a : arguments)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // Starts the same executable whatever its path; the first argument is just the name
            // shown, and "--peers" in the second selects RunPeers.
            execv("/proc/self/exe", argv.data());
            // Reached only if execv fails. Unlike exit, _exit does not flush the stdio buffers
            // copied from the parent, which would print their text twice.
            _exit(127);
        }
        // The parent must drop the child's ends as well, or reading would not report end of file
        // after the child is gone.
        close(toChild[0]);
        close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
        return m_pid > 0;
    }
    // The next line within the time, while the idle work runs.
    bool ReadLine(std::string& line, int iMilliseconds, const std::function<void()>& idle)
    {
        const auto until = Clock::now() + std::chrono::milliseconds(iMilliseconds);
        for (;;) {
            // Looks in the buffer before the clock and the pipe, so a line that has already
            // arrived is returned even when time is up. One read may bring more than a line:
            // "READY\nRES" returns "READY" and keeps "RES" for the next call.
            const size_t end = m_buffer.find('\n');
            if (end != std::string::npos) {
                line = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return true;
            }
            if (Clock::now() > until)
                return false;
            pollfd ready{m_out, POLLIN, 0};
            // The 5 ms limit also sets the pace of the idle work, which runs after every poll,
            // with or without data.
            if (poll(&ready, 1, 5) > 0) {
                char chunk[256];
                const ssize_t n = read(m_out, chunk, sizeof chunk);
                if (n <= 0)
                    return false;
                m_buffer.append(chunk, static_cast<size_t>(n));
            }
            if (idle)
                idle();
        }
    }
    bool WriteLine(const std::string& line)
    {
        const std::string text = line + "\n";
        // With SIGPIPE ignored in main, writing to a child that has exited returns -1 here instead
        // of ending the benchmark.
        return write(m_in, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }
    ~CChild()
    {
        // Closing the child's input comes first: a child blocked in fgets then gets null and
        // leaves by itself.
        if (m_in >= 0)
            close(m_in);
        if (m_out >= 0)
            close(m_out);
        if (m_pid > 0) {
            int status = 0;
            // Allows up to 200 × 25 ms, or 5 seconds, for the child to finish by itself.
            for (int i = 0; i < 200 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

SCase ThroughRelay(const std::string& file, int iMonitors, int iKilobits)
{
    SCase result;
    CRunningRelay<>::SOptions options;
    options.iPoolPackets = 2048;
    login_test::CRelay relay(options);
    // The user loaded here must match the name and password the monitors present in RunPeers.
    if (!relay.IsServing() || !login_test::LoadTables(relay, login_test::OpenDevicesAndUserTables("viewer", "viewer-secret")))
        return result;
    // Declared after the relay and so destroyed before it: the peers are gone before the relay
    // shuts down.
    CChild child;
    if (!child.Start({"relay_fanout_bench", "--peers", std::to_string(relay.TcpPort()), std::to_string(iMonitors),
                      file, std::to_string(iKilobits)}))
        return result;
    std::string line;
    if (!child.ReadLine(line, 60000, nullptr) || line != "READY") {
        std::fprintf(stderr, "peers not ready: %s\n", line.c_str());
        return result;
    }
    // Nothing in the relay opens a monitor's link to file data by itself.
    {
        CMessagingContextsVector links(*relay->GetConnectionsSet());
        // This has to follow READY, when the monitors' links exist. Links without a monitor
        // channel are passed over.
        for (CMessagingConnectionContext* pLink : links.Contexts()) {
            CStickyPtr<IMonitorChannel> monitor;
            if (pLink->GetMonitorChannel(monitor) != nullptr)
                pLink->SetFileDataAllowed(true);
        }
    }
    CBinaryPacketsPool* pPool = relay->GetBinaryPacketsPool();
    // Read just before GO, so that the difference covers the streaming and not the logins.
    const long long start = RelayThreadTicks();
    child.WriteLine("GO");
    auto sample = [&] {
        // Packets in use are capacity minus available: 2048 with 2000 free gives 48. Being
        // sampled, the maximum can miss a shorter peak.
        result.iMaxPoolUsed = std::max(result.iMaxPoolUsed, pPool->GetCapacity() - pPool->GetNumAvailable());
    };
    if (!child.ReadLine(line, 120000, sample) || line.rfind("RESULT ", 0) != 0) {
        std::fprintf(stderr, "peers failed: %s\n", line.c_str());
        return result;
    }
    result.dCpuMs = TicksToMs(RelayThreadTicks() - start);
    // Skips the seven characters of "RESULT " and turns bytes into megabits: 1250000 bytes are 10
    // Mbit.
    result.dMegabits = static_cast<double>(std::atoll(line.c_str() + 7)) * 8.0 / 1e6;
    // The list is taken afresh while the child still waits for EXIT, because the drop counters
    // belong to the links' monitor channels.
    CMessagingContextsVector links(*relay->GetConnectionsSet());
    for (CMessagingConnectionContext* pLink : links.Contexts()) {
        CStickyPtr<IMonitorChannel> holder;
        if (auto* pMonitor = dynamic_cast<CMonitorChannel*>(pLink->GetMonitorChannel(holder)))
            result.iDrops += pMonitor->GetDroppedPackets();
    }
    child.WriteLine("EXIT");
    return result;
}

// The megabytes a reader reports it copied, from its last stats line.
double CopiedMegabits(const std::string& log)
{
    static const std::regex line("video:\\s*([0-9]+)kB audio:\\s*([0-9]+)kB");
    double dKilobytes = -1;
    // Later matches overwrite earlier ones, so the last one counts. "video:1220kB audio:0kB" gives
    // 1220 × 1024 × 8 / 1e6, about 9.99 Mbit; a log without a match gives 0.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        dKilobytes = std::stod((*it)[1]) + std::stod((*it)[2]);
    return dKilobytes < 0 ? 0 : dKilobytes * 1024 * 8 / 1e6;
}

SCase ThroughNginx(const std::string& flv, int iFrames, int iReaders, const std::string& folder)
{
    SCase result;
    const int iPort = FreeLoopbackTcpPort();
    // The port in the name keeps the configuration and logs of runs on different ports apart.
    const std::string home = folder + "/nginx-" + std::to_string(iPort);
    std::filesystem::create_directories(home + "/logs");
    const std::string conf = home + "/nginx.conf";
    // The temporary stream is closed at the end of this statement, so the configuration is
    // complete on disk before nginx starts.
    std::ofstream(conf) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                           "master_process off;\n"
                           "error_log "
                        << home << "/error.log;\n"
                        << "pid " << home << "/nginx.pid;\n"
                        << "events { worker_connections 256; }\n"
                           "rtmp { server { listen 127.0.0.1:"
                        << iPort
                        << "; chunk_size 4096; max_message 16M; out_queue 4096;\n"
                           "  application live { live on; } } }\n";
    const pid_t pid = fork();
    if (pid == 0) {
        // "daemon off" keeps nginx in the forked process; otherwise it would move to another pid,
        // and the CPU reading, the signal and the wait would miss it.
        execl("/usr/sbin/nginx", "nginx", "-p", home.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    bool bUp = false;
    for (int i = 0; i < 100 && !bUp; ++i) {
        bUp = IsLoopbackTcpListening(iPort);
        if (!bUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::vector<std::thread> readers;
    if (bUp) {
        for (int i = 0; i < iReaders; ++i) {
            const std::string log = home + "/reader-" + std::to_string(i) + ".log";
            const std::string reader = "timeout 120 ffmpeg -nostdin -nostats -rw_timeout 10000000 -i rtmp://127.0.0.1:" +
                                       std::to_string(iPort) + "/live/x -c copy -frames:v " + std::to_string(iFrames) +
                                       " -f null - > '" + log + "' 2>&1";
            // The command is captured by value because the string goes out of scope before the
            // thread is done with it.
            readers.emplace_back([reader] { std::system(reader.c_str()); });
        }
        // The readers have played and wait for the stream.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        const long long start = TicksOfStat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
        const std::string publisher = "timeout 120 ffmpeg -nostdin -v error -re -i '" + flv +
                                      "' -c copy -f flv rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/x";
        const int iPublished = std::system(publisher.c_str());
        // Joined before the second reading so that the delivery to the slowest reader is counted,
        // and before the logs are read so that they are complete.
        for (std::thread& reader : readers)
            reader.join();
        // Must precede the shutdown below, since the /proc entry disappears once the process is
        // reaped.
        const long long end = TicksOfStat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
        if (iPublished == 0) {
            result.dCpuMs = TicksToMs(end - start);
            for (int i = 0; i < iReaders; ++i)
                result.dMegabits += CopiedMegabits(ReadFile(home + "/reader-" + std::to_string(i) + ".log"));
        }
    } else {
        std::fprintf(stderr, "nginx did not start:\n%s\n", ReadFile(home + "/error.log").c_str());
    }
    // SIGQUIT asks nginx for a graceful stop; the wait then reaps it before the next case starts.
    kill(pid, SIGQUIT);
    waitpid(pid, nullptr, 0);
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    // Checked before the seconds are parsed, because the child's first argument is not a number.
    // The six entries are program name, "--peers", port, monitors, file and kbit/s.
    if (argc >= 6 && std::string(argv[1]) == "--peers")
        return RunPeers(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atoi(argv[5]));
    // Text that is not a number parses as 0 and is raised to 1 second.
    const int iSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    for (const char* szTool : {"ffmpeg", "/usr/sbin/nginx"}) {
        if (!HasTool(szTool) && access(szTool, X_OK) != 0) {
            std::fprintf(stderr, "%s is not installed\n", szTool);
            return 1;
        }
    }
    const std::string folder = "/tmp/corvane-fanout-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    int iExit = 0;
    std::printf("%-6s %-8s %12s %12s %8s %8s %10s\n", "Mbit/s", "monitors", "relay ms/Mb", "nginx ms/Mb", "ratio",
                "drops", "pool max");
    for (const int iKilobits : {2000, 8000}) {
        CMediaFixture video;
        if (!video.MakeH264AtBitrate(folder, iSeconds * kFrameRate, kFrameRate, iKilobits, 1280, 720)) {
            std::fprintf(stderr, "%s\n", video.Error().c_str());
            return 1;
        }
        const std::string flv = folder + "/fixture-" + std::to_string(iKilobits) + "k.flv";
        // Repackages the same encoded stream without re-encoding, so both relays carry equal
        // video. A raw H.264 file has no container timestamps, hence the explicit frame rate.
        const SToolResult remux = RunTool("ffmpeg -nostdin -v error -y -framerate " + std::to_string(kFrameRate) +
                                              " -i '" + video.Path() + "' -c copy '" + flv + "' 2>&1",
                                          "");
        if (remux.exitCode != 0) {
            std::fprintf(stderr, "remux failed: %s\n", remux.output.c_str());
            return 1;
        }
        for (const int iMonitors : {1, 10, 50}) {
            const SCase ours = ThroughRelay(video.Path(), iMonitors, iKilobits);
            // The frame count tells each reader when to stop.
            const SCase peer = ThroughNginx(flv, static_cast<int>(video.Frames().size()), iMonitors, folder);
            // A failed case sets the exit code but does not stop the remaining ones.
            if (ours.dCpuMs < 0 || peer.dCpuMs < 0 || ours.dMegabits <= 0 || peer.dMegabits <= 0) {
                std::fprintf(stderr, "%d kbit/s to %d: a run failed\n", iKilobits, iMonitors);
                iExit = 1;
                continue;
            }
            // Dividing by what was delivered makes runs comparable when one side drops packets.
            // For example, 300 ms over 500 Mbit is 0.6; against 0.8 for nginx the ratio is 0.75.
            const double dOurs = ours.dCpuMs / ours.dMegabits;
            const double dPeer = peer.dCpuMs / peer.dMegabits;
            // If nginx used less than one clock tick its figure is 0, and the ratio is printed as
            // 0 instead of dividing by it.
            std::printf("%-6d %-8d %12.3f %12.3f %8.3f %8d %10d   (%.1f / %.1f Mbit delivered)\n", iKilobits / 1000,
                        iMonitors, dOurs, dPeer, dPeer > 0 ? dOurs / dPeer : 0.0, ours.iDrops, ours.iMaxPoolUsed,
                        ours.dMegabits, peer.dMegabits);
            std::fflush(stdout);
        }
    }
    std::filesystem::remove_all(folder);
    return iExit;
}
