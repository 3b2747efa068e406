// One device's live video (H.264 1280x720 at 4 Mbit/s, 25 fps, made with
// ffmpeg at the start) fanned out to 1, 10, 50 and 200 players, side by
// side in one run: nginx with its RTMP module to RTMP players, and the
// relay core to RTMP, HTTP-FLV and RTSP-over-TCP players (real ffmpeg
// processes, `-c copy -f framemd5`) and to monitors on the own protocol
// (the monitor emulators, in a child process).
//
// The figure is server CPU (user + system, from /proc) per megabit of
// media payload the players received: for nginx its one process
// (master_process off), for the relay the threads of this process but the
// main one; the device and the monitors run in children, so neither counts.
// Every player is checked: its frames come in order with no gap (pts steps
// of one frame; the monitors' packet numbers one by one; a pts equal to
// the one before is counted apart, as pts_repeats) and it kept up
// (at least 90 % of the frames the run's length holds; a monitor at least
// 90 % of the packets of the best one, min_frames counting its packets).
// The frames' md5 are matched against the source's, as information.
//
// Printed: one line per run, then per case the range and median over the
// repetitions, and one `ratio=` line per case: the relay's median ms/Mbit
// over nginx-rtmp's RTMP median at the same player count.
//
// Flags: --seconds N (20), --reps N (3), --players 1,10,50,200,
// --protocols nginx,rtmp,flv,rtsp,monitor (and "reader": light RTMP
// readers of testing/ on one thread in a child, at 200 players and more,
// e.g. --players 1000), --server-cpus LIST and
// --player-cpus LIST (taskset lists; the server side is this process and
// nginx, the other side the players, the device and the monitors),
// --hold-ms N (how long a link's small output waits for more, instead of
// the relay's default), --keep (keep the scratch folder). Exit code 1 when a step fails or a
// player lost frames.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/io/MediaPacket.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/OutputPass.h"
#include "net/packets/BinaryPacketFields.h"
#include "messaging/IMonitorChannel.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "bench/BenchChild.h"
#include "relay/tests/LoginTestSupport.h"
#include "testing/LoopbackTcpPorts.h"
#include "testing/MediaFixtures.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RtmpReader.h"
#include "testing/RunTool.h"
#include "testing/peers/StreamingDevice.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFrameRate = 25;
constexpr int kKilobits = 4000;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// The source holds 250 frames. The device and the nginx publisher both repeat it, so a small set
// of digests covers a run of any length.
constexpr int kLoopSeconds = 10;
constexpr int32_t kDevice = 1;
constexpr char kStream[] = "device_1_camera_1";
constexpr int kWaitMs = 15000;

// A missing file gives an empty string, which the callers read as zero ticks or zero frames.
// Reading to the end also suits /proc files, which report a size of 0.
std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Empty parts are dropped, so "1,,10" gives two parts, and callers may look at the first character
// of a part without a check.
std::vector<std::string> Split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

// utime + stime of a /proc stat line, in clock ticks.
long long TicksOfStat(const std::string& stat)
{
    // The program name in field 2 is in parentheses and may itself hold spaces and parentheses, so
    // counting fields starts after the last ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Skipping ") " makes the first word read field 3, the process state, which is why the loop
    // counts from 3. Fields 14 and 15 are the user and system time.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0;
    long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atoll(field.c_str());
        if (i == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// This process's threads but the main one: the relay core's.
long long RelayThreadTicks()
{
    // The main thread's ID equals the process ID, which is how it is left out. Only threads alive
    // at this moment are counted, so the difference of two calls holds only for threads that live
    // through both.
    long long ticks = 0;
    const std::string self = std::to_string(getpid());
    DIR* pDir = opendir("/proc/self/task");
    if (pDir == nullptr)
        return 0;
    while (dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] == '.' || self == pEntry->d_name)
            continue;
        ticks += TicksOfStat(ReadFile(std::string("/proc/self/task/") + pEntry->d_name + "/stat"));
    }
    closedir(pDir);
    return ticks;
}

// The stat file of a process sums its threads but not its running children. nginx runs as one
// process here, so this covers all of its work.
long long ProcessTicks(pid_t pid)
{
    return TicksOfStat(ReadFile("/proc/" + std::to_string(pid) + "/stat"));
}

// At the usual 100 ticks per second one tick is 10 ms, so short runs with little load give coarse
// figures.
double TicksToMs(long long ticks)
{
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes a list in the form of taskset: "0-3,8" sets CPUs 0, 1, 2, 3 and 8. An empty list changes
// nothing and counts as success. With pid 0 it pins the calling thread; threads and processes
// started from it later inherit the mask, also across exec.
bool PinTo(pid_t pid, const std::string& list)
{
    if (list.empty())
        return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const std::string& range : Split(list, ',')) {
        const size_t dash = range.find('-');
        // atoi stops at the dash, so "4-7" gives 4 here and the part after the dash gives 7.
        const int iFirst = std::atoi(range.c_str());
        const int iLast = dash == std::string::npos ? iFirst : std::atoi(range.c_str() + dash + 1);
        for (int i = iFirst; i <= iLast && i < CPU_SETSIZE; ++i)
            CPU_SET(i, &set);
    }
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

// ---- The children. ----

// The device: streams the file in a loop until its stdin closes.
int RunDevice(int iPort, const std::string& file, const std::string& folder)
{
    SStreamingDeviceOptions options;
    options.videoFile = file;
    options.iFrameRate = kFrameRate;
    options.iBitrate = kKilobits * 1000;
    options.iWidth = kWidth;
    options.iHeight = kHeight;
    CStreamingDevice device(options);
    if (!device.Start(folder, iPort)) {
        std::fprintf(stderr, "device: %s\n", device.Error().c_str());
        return 2;
    }
    std::printf("READY\n");
    // Standard output is a pipe here and thus fully buffered; without the flush the parent would
    // wait for READY until its timeout.
    std::fflush(stdout);
    char line[64];
    // Lines are read and dropped, the parent's EXIT included. Only the end of input leads on to
    // Stop.
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    device.Stop();
    return 0;
}

// What one monitor received of the device's video.
struct SMonitorTally {
    // The first packet sets the starting number, so joining in the middle of a stream is no gap. A
    // gap counts once however many packets are missing: after 5, 6, 9 there is one gap and 10 is
    // expected next.
    uint64_t qwPayloadBytes = 0;
    uint64_t qwPackets = 0;
    uint64_t qwGaps = 0;
    bool bFirst = true;
    uint32_t dwNext = 0;

    void Add(const std::vector<SPeerPacket>& packets)
    {
        for (const SPeerPacket& each : packets) {
            // Packets that do not parse, carry no media, or belong to another device or media type
            // are passed over and touch neither the numbers nor the bytes.
            SBinaryPacketFields fields;
            SMediaPacket record;
            if (!each.Parse(fields) || !fields.GetMediaPacket(record) ||
                record.dwDeviceID != static_cast<uint32_t>(kDevice) || record.iMediaType != 1)
                continue;
            if (!bFirst && record.dwPacketIndex != dwNext)
                ++qwGaps;
            bFirst = false;
            dwNext = record.dwPacketIndex + 1;
            ++qwPackets;
            // A negative length counts as 0; cast directly to unsigned it would add a huge number.
            qwPayloadBytes += static_cast<uint64_t>(std::max(0, record.iPayloadLength));
        }
    }
};

// The monitors: log in, say READY, and on GO ask for the device's video
// and count it for the seconds; then "RESULT bytes minPackets maxPackets
// gaps" and wait for the parent's EXIT.
int RunMonitors(int iPort, int iMonitors, int iSeconds)
{
    // The monitors log in one after another and keep their connections for the whole run. ids
    // holds the ID each one was given, at the same index, since the start and stop commands carry
    // it.
    std::vector<std::unique_ptr<CMonitorEmulator>> monitors;
    std::vector<int> ids;
    for (int i = 0; i < iMonitors; ++i) {
        monitors.push_back(std::make_unique<CMonitorEmulator>(EPeerFraming::Binary));
        CMonitorEmulator& monitor = *monitors.back();
        int iID = 0;
        if (!monitor.Connect(iPort) ||
            !monitor.CompleteHandshake(CMonitorEmulator::Identification(L"viewer", L"viewer-secret"), kWaitMs) ||
            !monitor.WaitMonitorID(kWaitMs, iID))
            return 4;
        ids.push_back(iID);
    }
    // READY comes only after the last login, so the relay's work for logging in falls before the
    // parent's first CPU reading. Between READY and GO the parent opens the links to media.
    std::printf("READY\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 5;
    for (int i = 0; i < iMonitors; ++i)
        monitors[static_cast<size_t>(i)]->SendCommand(CaptureDeviceCommandStartStreaming, kDevice, 1, 0,
                                                      ids[static_cast<size_t>(i)]);
    std::vector<SMonitorTally> tallies(static_cast<size_t>(iMonitors));
    const auto end = Clock::now() + std::chrono::seconds(iSeconds);
    while (Clock::now() < end) {
        // Taking the packets about five times a second keeps the received ones from piling up in
        // memory over the whole run.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (int i = 0; i < iMonitors; ++i)
            tallies[static_cast<size_t>(i)].Add(monitors[static_cast<size_t>(i)]->Link().TakePackets());
    }
    // The streams stop before the count ends, so that each tally is whole.
    for (int i = 0; i < iMonitors; ++i)
        monitors[static_cast<size_t>(i)]->SendCommand(CaptureDeviceCommandStopStreaming, kDevice, 1, 0,
                                                      ids[static_cast<size_t>(i)]);
    // Packets still on their way after the stop command are collected here, once the link has gone
    // quiet, and added to the same tallies.
    for (int i = 0; i < iMonitors; ++i) {
        monitors[static_cast<size_t>(i)]->Link().WaitQuiet(300, kWaitMs);
        tallies[static_cast<size_t>(i)].Add(monitors[static_cast<size_t>(i)]->Link().TakePackets());
    }
    uint64_t qwBytes = 0;
    // Starts at the largest value so that the first tally replaces it; the parent asks for at
    // least one monitor.
    uint64_t qwMin = UINT64_MAX;
    uint64_t qwMax = 0;
    uint64_t qwGaps = 0;
    for (const SMonitorTally& tally : tallies) {
        qwBytes += tally.qwPayloadBytes;
        qwMin = std::min(qwMin, tally.qwPackets);
        qwMax = std::max(qwMax, tally.qwPackets);
        qwGaps += tally.qwGaps;
    }
    std::printf("RESULT %llu %llu %llu %llu\n", static_cast<unsigned long long>(qwBytes),
                static_cast<unsigned long long>(qwMin), static_cast<unsigned long long>(qwMax),
                static_cast<unsigned long long>(qwGaps));
    std::fflush(stdout);
    // The connections stay open until the parent answers. It reads the relay's CPU time between
    // RESULT and EXIT, so the cost of closing the links stays out of the figure.
    return std::fgets(line, sizeof line, stdin) != nullptr ? 0 : 8;
}

// Light RTMP readers of the relay's stream on this one thread, for runs with
// more players than ffmpeg processes fit: on GO they play for the seconds;
// then "RESULT bytes minVideoMessages backwards outOfOrder closed".
int RunReaders(int iPort, int iReaders, int iSeconds)
{
    // Unlike the monitors, the readers connect only after GO, so the relay's work for their
    // connections and handshakes is part of the measured CPU time.
    std::printf("READY\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr)
        return 5;
    std::vector<std::unique_ptr<CRtmpReader>> readers;
    std::vector<CRtmpReader*> pointers;
    for (int i = 0; i < iReaders; ++i) {
        readers.push_back(std::make_unique<CRtmpReader>(iPort, "live", kStream));
        if (!readers.back()->Start())
            return 6;
        // The plain pointers stay valid while the vector grows, since it moves the owning pointers
        // and not the readers.
        pointers.push_back(readers.back().get());
    }
    RunRtmpReaders(pointers, iSeconds * 1000);
    unsigned long long bytes = 0, minVideo = UINT64_MAX, backwards = 0, disorder = 0, closed = 0;
    for (const std::unique_ptr<CRtmpReader>& reader : readers) {
        const SRtmpReaderCounts& counts = reader->Counts();
        bytes += reader->GetMediaBytes();
        minVideo = std::min<unsigned long long>(minVideo, counts.qwVideoMessages);
        backwards += counts.qwBackwards;
        disorder += counts.qwOutOfOrder;
        // A reader whose connection is no longer open after the run counts as closed, and the
        // parent adds these to iShort.
        closed += reader->IsOpen() ? 0 : 1;
    }
    std::printf("RESULT %llu %llu %llu %llu %llu\n", bytes, minVideo, backwards, disorder, closed);
    std::fflush(stdout);
    return std::fgets(line, sizeof line, stdin) != nullptr ? 0 : 8;
}

// ---- The parent. ----


// The md5 of every packet of the source, in both forms players get.
std::set<std::string> g_sourceDigests;

struct SPlayerCheck {
    uint64_t qwBytes = 0;
    uint64_t qwFrames = 0;
    uint64_t qwGaps = 0;       // a pts step of more than one frame, or backwards
    uint64_t qwRepeats = 0;    // a pts equal to the one before
    uint64_t qwUnmatched = 0;  // an md5 the source does not have
};

// One framemd5 file: "stream, dts, pts, duration, size, md5" per packet.
SPlayerCheck CheckFrames(const std::string& text)
{
    // Walks the packets in file order and compares each pts with the one before. A missing or
    // empty file gives zero frames, which the caller then counts as a player that fell short.
    SPlayerCheck check;
    bool bFirst = true;
    long long llLast = 0;
    long long llStep = 0;
    for (const std::string& line : Split(text, '\n')) {
        if (line[0] == '#')
            continue;
        const std::vector<std::string> fields = Split(line, ',');
        if (fields.size() < 6)
            continue;
        const long long llPts = std::atoll(fields[2].c_str());
        // The step between frames comes from the file's own durations, so the check works in
        // whatever time base the file uses. Until a duration above 0 is seen, only backward steps
        // count as gaps.
        const long long llDuration = std::atoll(fields[3].c_str());
        if (llDuration > 0)
            llStep = llDuration;
        // With a step of 40, going from 80 to 140 passes, as 60 is not above one and a half steps,
        // while 80 to 160 counts as a gap. The half step leaves room for rounded timestamps.
        if (!bFirst && llPts == llLast)
            ++check.qwRepeats;
        else if (!bFirst && (llPts < llLast || (llStep > 0 && llPts - llLast > llStep + llStep / 2)))
            ++check.qwGaps;
        bFirst = false;
        llLast = llPts;
        ++check.qwFrames;
        check.qwBytes += static_cast<uint64_t>(std::atoll(fields[4].c_str()));
        // The fields are padded with spaces; they are cut here as in AddSourceDigests, or no
        // digest would ever match.
        std::string digest = fields[5];
        digest.erase(0, digest.find_first_not_of(' '));
        if (!g_sourceDigests.empty() && g_sourceDigests.count(digest) == 0)
            ++check.qwUnmatched;
    }
    return check;
}

// Adds to the set and never clears it, so it can be called once for each form of the source. The
// digest is the last field of a line, hence the search for the last comma.
bool AddSourceDigests(const std::string& input)
{
    const SToolResult result = RunTool("ffmpeg -nostdin -v error " + input + " -c copy -f framemd5 - 2>/dev/null", "");
    for (const std::string& line : Split(result.output, '\n')) {
        const size_t comma = line.rfind(',');
        if (line[0] != '#' && comma != std::string::npos)
            g_sourceDigests.insert(line.substr(line.find_first_not_of(' ', comma + 1)));
    }
    return result.exitCode == 0;
}

// bOk starts as false, so a run that returns early is reported as FAILED and stays out of the
// medians.
struct SRun {
    bool bOk = false;
    double dCpuMs = 0;
    double dMegabits = 0;
    uint64_t qwMinFrames = 0;
    uint64_t qwGaps = 0;
    uint64_t qwUnmatched = 0;
    uint64_t qwRepeats = 0;
    int iShort = 0;  // players below 90 % of the frames
    // For example, 10 players at 4 Mbit/s for 20 seconds receive about 800 Mbit; 400 ms of server
    // CPU then give 0.5 ms per Mbit. A run without payload gives 0 instead of a division by zero.
    double PerMegabit() const { return dMegabits > 0 ? dCpuMs / dMegabits : 0; }
};

struct SConfig {
    int iSeconds = 20;
    int iReps = 3;
    std::vector<int> players{1, 10, 50, 200};
    std::vector<std::string> protocols{"nginx", "rtmp", "flv", "rtsp", "monitor"};
    std::string serverCpus;
    std::string playerCpus;
    bool bKeep = false;
    int iHoldMilliseconds = -1;  // the default
};

// The players' commands run at once; CPU of the server between the start
// of the first and the end of the last.
SRun RunPlayers(const SConfig& config, const std::string& input, int iCount, const std::string& folder,
                const std::function<long long()>& serverTicks)
{
    std::filesystem::create_directories(folder);
    const std::string pin = config.playerCpus.empty() ? "" : "taskset -c " + config.playerCpus + " ";
    std::vector<std::string> outputs;
    std::vector<std::thread> players;
    // The player threads below belong to this process and would count as relay threads. Both
    // readings are taken while none of them exists, the second after the joins, so their CPU time
    // drops out.
    const long long llStart = serverTicks();
    for (int i = 0; i < iCount; ++i) {
        outputs.push_back(folder + "/player-" + std::to_string(i) + ".framemd5");
        // A player that hangs is ended 30 seconds after its planned length, so the joins below
        // return. Its file then holds what it got and is judged like the others.
        const std::string command = "timeout " + std::to_string(config.iSeconds + 30) + " " + pin +
                                    "ffmpeg -nostdin -v error " + input + " -t " +
                                    std::to_string(config.iSeconds) + " -map 0:v -c copy -f framemd5 -y '" +
                                    outputs.back() + "' > '" + outputs.back() + ".log' 2>&1";
        // system blocks until its command ends, so each player needs a thread of its own. The
        // command is captured by value because the string ends with this pass of the loop. The
        // exit code is ignored, as the frames written decide.
        players.emplace_back([command] { (void)std::system(command.c_str()); });
    }
    for (std::thread& player : players)
        player.join();
    SRun run;
    run.dCpuMs = TicksToMs(serverTicks() - llStart);
    // Multiplied before dividing to stay exact: 20 seconds at 25 fps are 500 frames, of which 450
    // are wanted.
    const uint64_t qwWanted = static_cast<uint64_t>(config.iSeconds) * kFrameRate * 9 / 10;
    run.qwMinFrames = UINT64_MAX;
    for (const std::string& output : outputs) {
        const SPlayerCheck check = CheckFrames(ReadFile(output));
        run.dMegabits += static_cast<double>(check.qwBytes) * 8 / 1e6;
        run.qwMinFrames = std::min(run.qwMinFrames, check.qwFrames);
        run.qwGaps += check.qwGaps;
        run.qwUnmatched += check.qwUnmatched;
        run.qwRepeats += check.qwRepeats;
        run.iShort += check.qwFrames < qwWanted ? 1 : 0;
    }
    // Repeated timestamps and unmatched digests are only reported; they do not fail the run.
    run.bOk = run.dMegabits > 0 && run.qwGaps == 0 && run.iShort == 0;
    return run;
}

SRun ThroughMonitors(const SConfig& config, login_test::CRelay& relay, int iCount)
{
    SRun run;
    CBenchChild child;
    // The first argument becomes argv[0], which main skips; the role and its three values are what
    // it looks at. The child inherits the server's CPU mask and moves itself to the players' CPUs
    // before the program starts again.
    if (!child.Start({"fanout_table_bench", "--monitors-child", std::to_string(relay.TcpPort()),
                      std::to_string(iCount), std::to_string(config.iSeconds)},
                     [&] { PinTo(0, config.playerCpus); }))
        return run;
    std::string line;
    if (!child.ReadLine(line, 120000) || line != "READY") {
        std::fprintf(stderr, "monitors not ready: %s\n", line.c_str());
        return run;
    }
    // Nothing in the relay opens a monitor's link to media by itself.
    {
        // The list of links lives only in this block and is gone before the timed part starts.
        // Links without a monitor channel, such as the device's, are left as they are.
        CMessagingContextsVector links(*relay->GetConnectionsSet());
        for (CMessagingConnectionContext* pLink : links.Contexts()) {
            CStickyPtr<IMonitorChannel> monitor;
            if (pLink->GetMonitorChannel(monitor) != nullptr)
                pLink->SetFileDataAllowed(true);
        }
    }
    // Read after the logins and just before GO, so that the measured span starts with the
    // streaming commands.
    const long long llStart = RelayThreadTicks();
    child.WriteLine("GO");
    if (!child.ReadLine(line, (config.iSeconds + 60) * 1000) || line.rfind("RESULT ", 0) != 0) {
        std::fprintf(stderr, "monitors failed: %s\n", line.c_str());
        return run;
    }
    // Read before EXIT is sent, while the monitors still hold their connections open.
    run.dCpuMs = TicksToMs(RelayThreadTicks() - llStart);
    unsigned long long bytes = 0, minPackets = 0, maxPackets = 0, gaps = 0;
    std::sscanf(line.c_str(), "RESULT %llu %llu %llu %llu", &bytes, &minPackets, &maxPackets, &gaps);
    run.dMegabits = static_cast<double>(bytes) * 8 / 1e6;
    run.qwMinFrames = minPackets;
    run.qwGaps = gaps;
    // The 90 % test in whole numbers: 90 packets against 100 passes, since 900 is not below 900,
    // and 89 fails. The best monitor sets the mark because packets are counted here, not frames.
    // The result is 0 or 1, not a number of monitors.
    run.iShort = minPackets * 10 < maxPackets * 9 ? 1 : 0;
    run.bOk = run.dMegabits > 0 && gaps == 0 && run.iShort == 0;
    child.WriteLine("EXIT");
    return run;
}

SRun ThroughReaders(const SConfig& config, login_test::CRelay& relay, int iCount)
{
    SRun run;
    CBenchChild child;
    if (!child.Start({"fanout_table_bench", "--readers-child", std::to_string(relay.TcpPort()), std::to_string(iCount),
                      std::to_string(config.iSeconds)},
                     [&] { PinTo(0, config.playerCpus); }))
        return run;
    std::string line;
    if (!child.ReadLine(line, 60000) || line != "READY")
        return run;
    // The readers have not connected yet at this point, so their handshakes are included, as the
    // wanted frame count below allows for.
    const long long llStart = RelayThreadTicks();
    child.WriteLine("GO");
    if (!child.ReadLine(line, (config.iSeconds + 60) * 1000) || line.rfind("RESULT ", 0) != 0) {
        std::fprintf(stderr, "readers failed: %s\n", line.c_str());
        return run;
    }
    run.dCpuMs = TicksToMs(RelayThreadTicks() - llStart);
    unsigned long long bytes = 0, minVideo = 0, backwards = 0, disorder = 0, closed = 0;
    std::sscanf(line.c_str(), "RESULT %llu %llu %llu %llu %llu", &bytes, &minVideo, &backwards, &disorder, &closed);
    run.dMegabits = static_cast<double>(bytes) * 8 / 1e6;
    run.qwMinFrames = minVideo;
    run.qwGaps = backwards + disorder;
    // The readers count from their start, the handshake included.
    run.iShort = static_cast<int>(closed) +
                 (minVideo < static_cast<unsigned long long>(config.iSeconds - 2) * kFrameRate * 9 / 10 ? 1 : 0);
    // Two seconds are left out of the wanted count above: a run of 20 seconds needs 18 * 25 * 9 /
    // 10 = 405 video messages from the slowest reader. A closed connection fails the run as well.
    run.bOk = run.dMegabits > 0 && run.qwGaps == 0 && run.iShort == 0;
    child.WriteLine("EXIT");
    return run;
}

// Owns two child processes: nginx itself and an ffmpeg that publishes the source to it. Start has
// to succeed before Url and Pid are of use, and EnsurePublisher is called again before each nginx
// run.
class CNginx {
public:
    bool Start(const std::string& home, const std::string& cpus, const std::string& flv)
    {
        m_iPort = FreeLoopbackTcpPort();
        std::filesystem::create_directories(home + "/logs");
        const std::string conf = home + "/nginx.conf";
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before nginx is started. With no master process, the worker's load falls on the one
        // process that is measured.
        std::ofstream(conf) << "load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;\n"
                               "master_process off;\n"
                               "error_log "
                            << home << "/error.log;\n"
                            << "pid " << home << "/nginx.pid;\n"
                            << "events { worker_connections 1024; }\n"
                               "rtmp { server { listen 127.0.0.1:"
                            << m_iPort
                            << "; chunk_size 4096; max_message 16M; out_queue 4096;\n"
                               "  application live { live on; } } }\n";
        m_pid = fork();
        if (m_pid == 0) {
            PinTo(0, cpus);
            // "daemon off" keeps nginx in the forked process. Otherwise it would detach into
            // another one, and m_pid would no longer name the process to measure and to stop.
            execl("/usr/sbin/nginx", "nginx", "-p", home.c_str(), "-c", conf.c_str(), "-g", "daemon off;",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        bool bUp = false;
        // Asks up to 100 times with 50 ms between, about 5 seconds. A failed fork skips the loop
        // and ends in the error below.
        for (int i = 0; i < 100 && !bUp && m_pid > 0; ++i) {
            bUp = IsLoopbackTcpListening(m_iPort);
            if (!bUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!bUp) {
            std::fprintf(stderr, "nginx did not start:\n%s\n", ReadFile(home + "/error.log").c_str());
            return false;
        }
        // Set before EnsurePublisher, which reads it now and on each later restart.
        m_flv = flv;
        return EnsurePublisher();
    }
    // The publisher plays the device's part until the end; one that ended
    // (nginx may drop it) starts again before the next run.
    bool EnsurePublisher()
    {
        // With WNOHANG, waitpid gives 0 while the publisher still runs. Otherwise this call has
        // already reaped it, and a new one can take its place.
        if (m_publisher > 0 && waitpid(m_publisher, nullptr, WNOHANG) == 0)
            return true;
        if (m_publisher > 0)
            std::fprintf(stderr, "the nginx publisher ended; starting it again\n");
        m_publisher = fork();
        if (m_publisher == 0) {
            const std::string url = Url();
            // -re sends at the file's own pace, as a live source would, and -stream_loop -1
            // repeats it without end. The frames are copied, not encoded again, so their digests
            // can match the source's.
            execlp("ffmpeg", "ffmpeg", "-nostdin", "-v", "error", "-re", "-stream_loop", "-1", "-i", m_flv.c_str(),
                   "-c", "copy", "-f", "flv", url.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Gives ffmpeg time to connect and publish before players ask for the stream. The result
        // says only that the fork worked; an ffmpeg that ends at once is noticed at the next call.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return m_publisher > 0;
    }
    std::string Url() const { return "rtmp://127.0.0.1:" + std::to_string(m_iPort) + "/live/x"; }
    pid_t Pid() const { return m_pid; }
    ~CNginx()
    {
        // The publisher goes first, so nginx, which shuts down gracefully on SIGQUIT, has no
        // publishing connection left to wait for. Each process is reaped before the next is
        // signalled.
        for (const pid_t pid : {m_publisher, m_pid}) {
            if (pid > 0) {
                kill(pid, pid == m_pid ? SIGQUIT : SIGTERM);
                waitpid(pid, nullptr, 0);
            }
        }
    }

private:
    int m_iPort = 0;
    std::string m_flv;
    pid_t m_pid = -1;
    pid_t m_publisher = -1;
};

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the mean of the
// middle two: 1, 2, 3, 4 gives 2.5.
double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool Has(const std::vector<std::string>& list, const std::string& item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The table's cells: RTSP at 10 and 50, monitors up to 50.
bool InTable(const std::string& protocol, int iPlayers)
{
    // Pairs outside the table are skipped without a message, so asking for rtsp with 200 players
    // alone runs nothing. The readers start at 200 players; nginx, rtmp and flv run at any count.
    if (protocol == "rtsp")
        return iPlayers == 10 || iPlayers == 50;
    if (protocol == "monitor")
        return iPlayers <= 50;
    return protocol != "reader" || iPlayers >= 200;
}

std::string Load()
{
    const std::string text = ReadFile("/proc/loadavg");
    // Cuts at the third space, which leaves the three load averages: "0.50 0.40 0.30 1/200 999"
    // gives "0.50 0.40 0.30".
    return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

int Bench(const SConfig& config)
{
    if (config.iHoldMilliseconds >= 0)
        COutputPass::SetHoldMilliseconds(config.iHoldMilliseconds);
    for (const char* szTool : {"ffmpeg", "timeout"}) {
        if (!HasTool(szTool)) {
            std::fprintf(stderr, "%s is not installed\n", szTool);
            return 1;
        }
    }
    if (Has(config.protocols, "nginx") && access("/usr/sbin/nginx", X_OK) != 0) {
        std::fprintf(stderr, "/usr/sbin/nginx is not installed\n");
        return 1;
    }
    // Done before the relay is created, because its threads take over the mask of the thread that
    // starts them.
    if (!PinTo(0, config.serverCpus)) {
        std::fprintf(stderr, "cannot pin to %s\n", config.serverCpus.c_str());
        return 1;
    }
    const std::string folder = "/tmp/corvane-fanout-table-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    CMediaFixture video;
    if (!video.MakeH264AtBitrate(folder, kLoopSeconds * kFrameRate, kFrameRate, kKilobits, kWidth, kHeight)) {
        std::fprintf(stderr, "%s\n", video.Error().c_str());
        return 1;
    }
    // The raw H.264 file goes to the device; this FLV copy of the same frames feeds the nginx
    // publisher.
    const std::string flv = folder + "/source.flv";
    const SToolResult remux = RunTool("ffmpeg -nostdin -v error -y -framerate " + std::to_string(kFrameRate) +
                                          " -i '" + video.Path() + "' -c copy '" + flv + "' 2>&1",
                                      "");
    if (remux.exitCode != 0) {
        std::fprintf(stderr, "remux failed: %s\n", remux.output.c_str());
        return 1;
    }
    // The results are not checked, as the digests only feed the md5_unmatched figure. With no
    // digests at all, CheckFrames leaves the matching out.
    AddSourceDigests("-i '" + flv + "'");
    AddSourceDigests("-framerate " + std::to_string(kFrameRate) + " -i '" + video.Path() + "'");

    CRunningRelay<>::SOptions options;
    options.iPoolPackets = 4096;
    // The relay runs inside this process, which is why its CPU time can be read from the process's
    // own threads.
    login_test::CRelay relay(options);
    if (!relay.IsServing() ||
        !login_test::LoadTables(relay, login_test::OpenDevicesAndUserTables("viewer", "viewer-secret"))) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    CBenchChild device;
    std::string line;
    if (!device.Start({"fanout_table_bench", "--device-child", std::to_string(relay.TcpPort()), video.Path(), folder},
                      [&] { PinTo(0, config.playerCpus); }) ||
        !device.ReadLine(line, 60000) || line != "READY") {
        std::fprintf(stderr, "the device did not start: %s\n", line.c_str());
        return 1;
    }
    // Stays null unless nginx was asked for. Declared after the device, it is also destroyed
    // before it on an early return.
    std::unique_ptr<CNginx> nginx;
    if (Has(config.protocols, "nginx")) {
        nginx = std::make_unique<CNginx>();
        if (!nginx->Start(folder + "/nginx", config.serverCpus, flv))
            return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("fanout table: %d s per run, %d repetitions, %d kbit/s %dx%d H.264 at %d fps; load %s; %ld cores; "
                "server cpus %s, player cpus %s; output hold %d ms\n",
                config.iSeconds, config.iReps, kKilobits, kWidth, kHeight, kFrameRate, Load().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), config.serverCpus.empty() ? "any" : config.serverCpus.c_str(),
                config.playerCpus.empty() ? "any" : config.playerCpus.c_str(), COutputPass::GetHoldMilliseconds());
    std::fflush(stdout);

    const std::string relayBase = "127.0.0.1:" + std::to_string(relay.TcpPort());
    // Keyed by protocol and player count, and filled only by runs that passed. Entries are created
    // by adding a value, so no list in it is empty.
    std::map<std::pair<std::string, int>, std::vector<double>> figures;
    int iExit = 0;
    // Repetitions form the outer loop, so the runs of one case are spread over the whole time and
    // a passing load on the machine does not hit all of them.
    for (int rep = 1; rep <= config.iReps; ++rep) {
        for (const int iPlayers : config.players) {
            for (const std::string& protocol : config.protocols) {
                if (!InTable(protocol, iPlayers))
                    continue;
                // A folder for each run keeps a player's file from being mistaken for one left by
                // an earlier run.
                const std::string runFolder =
                    folder + "/" + protocol + "-" + std::to_string(iPlayers) + "-" + std::to_string(rep);
                SRun run;
                if (protocol == "monitor") {
                    run = ThroughMonitors(config, relay, iPlayers);
                } else if (protocol == "reader") {
                    run = ThroughReaders(config, relay, iPlayers);
                } else if (protocol == "nginx") {
                    // The publisher may have ended since the last run. If it cannot be started
                    // again, the players receive nothing and the run fails by itself.
                    nginx->EnsurePublisher();
                    const pid_t pid = nginx->Pid();
                    run = RunPlayers(config, "-rw_timeout 15000000 -i " + nginx->Url(), iPlayers, runFolder,
                                     [pid] { return ProcessTicks(pid); });
                } else {
                    // The ffmpeg timeouts are in microseconds, so a player whose stream stalls
                    // gives up after 15 seconds.
                    const std::string input =
                        protocol == "rtmp" ? "-rw_timeout 15000000 -i rtmp://" + relayBase + "/live/" + kStream
                        : protocol == "flv"
                            ? "-rw_timeout 15000000 -i http://" + relayBase + "/stream/" + kStream + ".flv"
                            : "-timeout 15000000 -rtsp_transport tcp -i rtsp://" + relayBase + "/stream/" + kStream +
                                  ".sdp";
                    run = RunPlayers(config, input, iPlayers, runFolder, RelayThreadTicks);
                }
                std::printf("run protocol=%s players=%d rep=%d cpu_ms=%.0f mbit=%.1f ms_per_mbit=%.3f "
                            "min_frames=%llu gaps=%llu short=%d pts_repeats=%llu md5_unmatched=%llu load=%s%s\n",
                            protocol.c_str(), iPlayers, rep, run.dCpuMs, run.dMegabits, run.PerMegabit(),
                            static_cast<unsigned long long>(run.qwMinFrames),
                            static_cast<unsigned long long>(run.qwGaps), run.iShort,
                            static_cast<unsigned long long>(run.qwRepeats),
                            static_cast<unsigned long long>(run.qwUnmatched), Load().c_str(),
                            run.bOk ? "" : " FAILED");
                std::fflush(stdout);
                // A failed run sets the exit code but does not stop the bench; the remaining cases
                // still run.
                if (!run.bOk)
                    iExit = 1;
                else
                    figures[{protocol, iPlayers}].push_back(run.PerMegabit());
            }
        }
    }
    for (const auto& [key, values] : figures) {
        const auto [lowest, highest] = std::minmax_element(values.begin(), values.end());
        std::printf("case protocol=%s players=%d ms_per_mbit=%.3f-%.3f median=%.3f runs=%zu\n", key.first.c_str(),
                    key.second, *lowest, *highest, Median(values), values.size());
    }
    for (const auto& [key, values] : figures) {
        if (key.first == "nginx")
            continue;
        // There is a ratio only where nginx ran well with the same number of players. Medians of
        // 0.30 for the relay and 0.60 for nginx give 0.50: half the CPU time for the same payload.
        const auto peer = figures.find({"nginx", key.second});
        if (peer == figures.end() || Median(peer->second) <= 0)
            continue;
        std::printf("ratio=%.2f protocol=%s players=%d corvane_ms_per_mbit=%.3f nginx_rtmp_ms_per_mbit=%.3f\n",
                    Median(values) / Median(peer->second), key.first.c_str(), key.second, Median(values),
                    Median(peer->second));
    }
    std::printf("load at the end %s\n", Load().c_str());
    // nginx and its publisher were forked while the device's input pipe was open and hold copies
    // of its write end. The device sees the end of its input only once they are gone, so they are
    // stopped first.
    nginx.reset();
    device.WriteLine("EXIT");
    if (!config.bKeep)
        std::filesystem::remove_all(folder);
    else
        std::printf("kept %s\n", folder.c_str());
    return iExit;
}

}  // namespace

int main(int argc, char** argv)
{
    // Writing to a child or connection that has ended then returns an error instead of ending the
    // whole bench.
    signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> args(argv + 1, argv + argc);
    // The child roles are told apart before the flags are parsed, as the parser below would reject
    // them. They need the role name and three values.
    if (args.size() >= 4 && args[0] == "--device-child")
        return RunDevice(std::atoi(args[1].c_str()), args[2], args[3]);
    if (args.size() >= 4 && args[0] == "--readers-child")
        return RunReaders(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    if (args.size() >= 4 && args[0] == "--monitors-child")
        return RunMonitors(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    SConfig config;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& flag = args[i];
        // A flag that needs a value but comes last matches no branch, so it ends in the usage text
        // and exit code 2.
        const bool bValue = i + 1 < args.size();
        if (flag == "--seconds" && bValue) {
            // At least 2, because ThroughReaders takes 2 from it and casts the result to unsigned;
            // a smaller value would turn into a huge wanted count.
            config.iSeconds = std::max(2, std::atoi(args[++i].c_str()));
        } else if (flag == "--reps" && bValue) {
            config.iReps = std::max(1, std::atoi(args[++i].c_str()));
        } else if (flag == "--players" && bValue) {
            config.players.clear();
            // Text that is not a number becomes 0 in atoi and is then raised to 1 player.
            for (const std::string& n : Split(args[++i], ','))
                config.players.push_back(std::max(1, std::atoi(n.c_str())));
        } else if (flag == "--protocols" && bValue) {
            config.protocols = Split(args[++i], ',');
        } else if (flag == "--server-cpus" && bValue) {
            config.serverCpus = args[++i];
        } else if (flag == "--player-cpus" && bValue) {
            config.playerCpus = args[++i];
        } else if (flag == "--hold-ms" && bValue) {
            // Not below 0, so a given value is never mistaken for the -1 that leaves the relay's
            // default in place.
            config.iHoldMilliseconds = std::max(0, std::atoi(args[++i].c_str()));
        } else if (flag == "--keep") {
            config.bKeep = true;
        } else {
            std::fprintf(stderr,
                         "usage: fanout_table_bench [--seconds N] [--reps N] [--players 1,10,50,200] "
                         "[--protocols nginx,rtmp,flv,rtsp,monitor] [--server-cpus LIST] [--player-cpus LIST] "
                         "[--hold-ms N] [--keep]\n");
            return 2;
        }
    }
    return Bench(config);
}
