// The relay's CPU time per delivered megabit when one device feeds 1, 10
// and 50 guests: RTMP players (`ffmpeg -i rtmp://... -c copy -f null -`)
// and HTTP-FLV players (`curl -o /dev/null`), beside nginx with its RTMP
// module serving as many RTMP players the same stream, pushed by
// `ffmpeg -re -c copy -f flv` from the device's own fixtures. Each run
// lasts the given seconds of live media; the CPU time is that of the relay
// process (its threads, the device emulator's thread included) or of
// nginx's master and worker; the megabits are what the players report
// they received. The ratio is ours over nginx's (below 1: we use less).
// Arguments: [seconds per run, default 10] ["large": the device's noise
// frames of about 74 KiB instead of its small test pattern]. Exit code 1
// when a step fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/NginxRtmp.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/RunTool.h"
#include "testing/StreamingDevice.h"

namespace {

const char kStream[] = "device_1_camera_1_mic_1";

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// User and system time of a process in seconds, from /proc.
double ProcessCpuSeconds(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The process and its children (nginx's worker).
double TreeCpuSeconds(pid_t pid)
{
    double d = ProcessCpuSeconds(pid);
    std::istringstream children(ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                         "/children"));
    for (pid_t child; children >> child;)
        d += ProcessCpuSeconds(child);
    return d;
}

// Megabits a reader reports it copied ("video:..kB audio:..kB").
double CopiedMegabits(const std::string& log)
{
    static const std::regex line("video:\\s*([0-9]+)kB audio:\\s*([0-9]+)kB");
    double dKilobytes = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        dKilobytes = std::stod((*it)[1]) + std::stod((*it)[2]);
    return dKilobytes * 1024 * 8 / 1e6;
}

// Starts the players, waits for all, and gives the megabits they received.
double RunPlayers(const std::vector<std::string>& commands, const std::string& folder, bool bCurl)
{
    std::vector<std::future<SToolResult>> players;
    for (size_t i = 0; i < commands.size(); ++i)
        players.push_back(std::async(std::launch::async, [&, i] { return RunTool(commands[i], ""); }));
    double dMegabits = 0;
    for (size_t i = 0; i < players.size(); ++i) {
        const SToolResult result = players[i].get();
        if (bCurl)
            dMegabits += std::atof(result.output.c_str()) * 8 / 1e6;
        else
            dMegabits += CopiedMegabits(ReadFile(folder + "/player-" + std::to_string(i) + ".log"));
    }
    return dMegabits;
}

std::vector<std::string> RtmpPlayers(int iCount, const std::string& url, int iSeconds, const std::string& folder)
{
    std::vector<std::string> commands;
    for (int i = 0; i < iCount; ++i)
        commands.push_back("timeout " + std::to_string(iSeconds + 20) + " ffmpeg -nostdin -nostats -i " + url +
                           " -t " + std::to_string(iSeconds) + " -c copy -f null - > " + folder + "/player-" +
                           std::to_string(i) + ".log 2>&1");
    return commands;
}

std::vector<std::string> CurlPlayers(int iCount, const std::string& url, int iSeconds)
{
    std::vector<std::string> commands;
    for (int i = 0; i < iCount; ++i)
        commands.push_back("curl -s -m " + std::to_string(iSeconds) + " -o /dev/null -w '%{size_download}' " + url);
    return commands;
}

struct SRun {
    double dCpuSeconds = 0;
    double dMegabits = 0;
    double PerMegabit() const { return dMegabits > 0 ? dCpuSeconds / dMegabits : 0; }
};

// A folder of its own for the logs of one run's players.
std::string RunFolder(const std::string& folder, const char* szName, int iCount)
{
    const std::string run = folder + "/" + szName + "-" + std::to_string(iCount);
    std::filesystem::create_directories(run);
    return run;
}

SRun ThroughRelay(int iPort, int iCount, bool bHttp, int iSeconds, const std::string& parent)
{
    const std::string folder = RunFolder(parent, bHttp ? "http" : "rtmp", iCount);
    const std::string port = std::to_string(iPort);
    const std::vector<std::string> commands =
        bHttp ? CurlPlayers(iCount, "http://127.0.0.1:" + port + "/stream/" + kStream + ".flv", iSeconds)
              : RtmpPlayers(iCount, "rtmp://127.0.0.1:" + port + "/live/" + kStream, iSeconds, folder);
    SRun run;
    const double dBefore = ProcessCpuSeconds(getpid());
    run.dMegabits = RunPlayers(commands, folder, bHttp);
    run.dCpuSeconds = ProcessCpuSeconds(getpid()) - dBefore;
    return run;
}

SRun ThroughNginx(const std::string& flv, int iPort, int iCount, int iSeconds, const std::string& parent)
{
    const std::string folder = RunFolder(parent, "nginx", iCount);
    CNginxRtmp nginx;
    SRun run;
    const std::string nginxFolder = folder + "/nginx-" + std::to_string(iPort);
    std::filesystem::create_directories(nginxFolder + "/logs");
    if (!nginx.Start(nginxFolder, iPort))
        return run;
    const std::string url = "rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/x";
    // The publisher runs until the players are done.
    const pid_t publisher = fork();
    if (publisher == 0) {
        execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", flv.c_str(), "-c",
               "copy", "-f", "flv", url.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    if (publisher < 0)
        return run;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double dBefore = TreeCpuSeconds(nginx.Pid());
    run.dMegabits = RunPlayers(RtmpPlayers(iCount, url, iSeconds, folder), folder, false);
    run.dCpuSeconds = TreeCpuSeconds(nginx.Pid()) - dBefore;
    kill(publisher, SIGTERM);
    waitpid(publisher, nullptr, 0);
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int iSeconds = argc > 1 ? std::atoi(argv[1]) : 10;
    const std::string folder = "/tmp/corvane-fanout-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    CRunningRelay<> relay;
    SStreamingDeviceOptions options;
    options.bLargeFrames = argc > 2 && std::string(argv[2]) == "large";
    CStreamingDevice device(options);
    if (!device.Start(folder, relay.TcpPort())) {
        std::fprintf(stderr, "device failed: %s\n", device.Error().c_str());
        return 1;
    }
    // The same media for nginx, as one FLV file.
    const std::string flv = folder + "/device.flv";
    if (RunTool("ffmpeg -nostdin -v error -y -r 25 -i " + device.Video().Path() + " -i " + device.Audio().Path() +
                    " -c copy -f flv " + flv + " 2>&1",
                "")
            .exitCode != 0) {
        std::fprintf(stderr, "the FLV copy of the fixtures failed\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    int iPort = 49000 + getpid() % 1000;
    for (const int iCount : {1, 10, 50}) {
        const SRun rtmp = ThroughRelay(relay.TcpPort(), iCount, false, iSeconds, folder);
        const SRun http = ThroughRelay(relay.TcpPort(), iCount, true, iSeconds, folder);
        const SRun nginx = ThroughNginx(flv, iPort++, iCount, iSeconds, folder);
        if (rtmp.dMegabits <= 0 || http.dMegabits <= 0 || nginx.dMegabits <= 0) {
            std::fprintf(stderr, "a run delivered nothing (%d players): RTMP %.1f, HTTP-FLV %.1f, nginx %.1f Mbit\n",
                         iCount, rtmp.dMegabits, http.dMegabits, nginx.dMegabits);
            return 1;
        }
        std::printf("%2d players: RTMP %.2f CPU s for %.1f Mbit (%.4f s/Mbit), HTTP-FLV %.2f s for %.1f Mbit "
                    "(%.4f s/Mbit), nginx-rtmp %.2f s for %.1f Mbit (%.4f s/Mbit); RTMP ratio %.3f\n",
                    iCount, rtmp.dCpuSeconds, rtmp.dMegabits, rtmp.PerMegabit(), http.dCpuSeconds, http.dMegabits,
                    http.PerMegabit(), nginx.dCpuSeconds, nginx.dMegabits, nginx.PerMegabit(),
                    nginx.PerMegabit() > 0 ? rtmp.PerMegabit() / nginx.PerMegabit() : 0);
    }
    device.Stop();
    std::filesystem::remove_all(folder);
    return 0;
}
