// MB/s of FLV media to an RTMP player, `ffmpeg -i rtmp://... -c copy -f null
// -`: through an accepted loopback link, whose fake relay core answers the
// player's commands and then sends the file's tags with the link's RTMP
// senders, beside nginx with its RTMP module relaying the same file, pushed
// by `ffmpeg -c copy -f flv` as fast as it reads, to the same reader, in the
// same run (the ratio is our rate over nginx's). The media is what the
// reader reports it copied ("video:..kB audio:..kB"); each time runs from
// the launch of the one ffmpeg that starts the media (the reader for the
// link, the publisher for nginx, whose reader already waits) to the
// reader's exit at the file's last video frame, so each includes one
// ffmpeg start and one RTMP handshake. nginx gets a deeper queue per
// player (out_queue 4096): with its default of 256 messages it drops most
// of a file pushed faster than real time.
// The link paces its sends on the reader's acknowledgements so that its
// bounded output queue never drops a frame; nginx may drop for a slow
// reader, which the byte counts printed would show. Median of three runs.
// Arguments: [seconds of 1920x1080 noisy video, default 8]. Exit code 1
// when a step fails.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "messaging/tests/FakeRtmpRelay.h"
#include "bench/NginxRtmp.h"
#include "testing/RunTool.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"
#include "testing/fake_relay/messaging/FlvFixture.h"
#include "testing/fake_relay/messaging/LoopbackLinkServer.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bytes in flight past the reader's last acknowledgement; with the largest
// frame it stays inside the link's 8 MiB output queue.
constexpr int64_t kWindow = 4 * 1024 * 1024;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// The scripted answers, then the tags as the reader's acknowledgements
// open room, then the end of the stream.
class CPacedRtmpRelay : public CFakeRelayMessaging {
public:
    explicit CPacedRtmpRelay(const std::vector<SFlvTag>& media) : m_media(media) {}

    bool HandleRtmpPacket(CMessagingConnectionContext*, SRtmpChunkReader& message) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (message.header.type == 3 && message.header.length >= 4) {
            const uint8_t* p = message.pPayload;
            const int64_t llSeen = (int64_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
            m_llAcked = std::max(m_llAcked, llSeen);
            return SendMore(message.writer);
        }
        const size_t played = m_script.playedStream.size();
        if (!m_script.Answer(message.writer, message.header, message.pPayload))
            return false;
        if (played == 0 && !m_script.playedStream.empty()) {
            m_bPlaying = true;
            return SendMore(message.writer);
        }
        return true;
    }
    bool IsDone()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bDone;
    }

private:
    bool SendMore(CRtmpMessageWriter& writer)
    {
        if (!m_bPlaying || m_bDone)
            return true;
        while (m_next < m_media.size() && m_llSent - m_llAcked < kWindow) {
            const SFlvTag& tag = m_media[m_next++];
            if (tag.iType != 8 && tag.iType != 9)
                continue;
            const int iLength = static_cast<int>(tag.data.size());
            const SRtmpChunkHeader header(tag.iType == 9 ? 6 : 5, tag.dwTimestamp, iLength, tag.iType, 1);
            if (!writer.SendRtmpMessage(header, tag.data.data(), iLength))
                return false;
            m_llSent += iLength;
        }
        if (m_next == m_media.size()) {
            m_bDone = true;
            return writer.SendOnStatus("x", 1, "NetStream.Play.Stop", "Stopped playing.");
        }
        return true;
    }

    const std::vector<SFlvTag>& m_media;
    CFakeRtmpRelay m_script;
    std::mutex m_mutex;
    size_t m_next = 0;
    bool m_bPlaying = false;
    bool m_bDone = false;
    int64_t m_llSent = 0;
    // The reader's count also holds the handshake, answers and chunk
    // headers: a few kilobytes of slack inside the window.
    int64_t m_llAcked = 0;
};

struct SRun {
    double dSeconds = -1;
    double dMegabytes = 0;
};

// The megabytes the reader reports it copied, from its last stats line.
double CopiedMegabytes(const std::string& log)
{
    static const std::regex line("video:\\s*([0-9]+)kB audio:\\s*([0-9]+)kB");
    double dKilobytes = -1;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        dKilobytes = std::stod((*it)[1]) + std::stod((*it)[2]);
    return dKilobytes < 0 ? 0 : dKilobytes / 1024;
}

// The reader ends at the file's last video frame: nginx's end of stream
// leaves it waiting for its read timeout.
std::string Reader(int iPort, const std::string& log, int iFrames)
{
    return "timeout 120 ffmpeg -nostdin -nostats -rw_timeout 10000000 -i rtmp://127.0.0.1:" + std::to_string(iPort) +
           "/live/x -c copy -frames:v " + std::to_string(iFrames) + " -f null - > '" + log + "' 2>&1";
}

// Video tags that carry a frame (not the sequence header).
int CountVideoFrames(const std::vector<SFlvTag>& media)
{
    int n = 0;
    for (const SFlvTag& tag : media)
        n += tag.iType == 9 && tag.data.size() > 1 && tag.data[1] == 1 ? 1 : 0;
    return n;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

SRun ThroughLink(const std::vector<SFlvTag>& media, const std::string& folder)
{
    CPacedRtmpRelay relay(media);
    CLoopbackLinkServer server(relay, 2);
    SRun run;
    if (!server.Start())
        return run;
    const std::string log = folder + "/link-reader.log";
    const auto start = Clock::now();
    const int iExit = std::system(Reader(server.GetPort(), log, CountVideoFrames(media)).c_str());
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (iExit != 0 || !relay.IsDone()) {
        std::fprintf(stderr, "link reader failed (%d):\n%s\n", iExit, ReadFile(log).c_str());
        return run;
    }
    run.dSeconds = dSeconds;
    run.dMegabytes = CopiedMegabytes(ReadFile(log));
    return run;
}

SRun ThroughNginx(const std::string& file, int iFrames, const std::string& folder, int iPort)
{
    SRun run;
    const std::string nginxFolder = folder + "/nginx-" + std::to_string(iPort);
    std::filesystem::create_directories(nginxFolder + "/logs");
    CNginxRtmp nginx;
    if (!nginx.Start(nginxFolder, iPort)) {
        std::fprintf(stderr, "nginx did not start:\n%s\n", ReadFile(nginxFolder + "/error.log").c_str());
        return run;
    }
    const std::string log = folder + "/nginx-reader.log";
    const std::string reader = Reader(iPort, log, iFrames);
    std::thread readerThread([&] { run.dSeconds = std::system(reader.c_str()) == 0 ? 0 : -1; });
    // The reader has played and waits for the stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto start = Clock::now();
    const std::string publisher = "timeout 120 ffmpeg -nostdin -v error -i '" + file +
                                  "' -c copy -f flv rtmp://127.0.0.1:" + std::to_string(iPort) + "/live/x";
    const int iPublished = std::system(publisher.c_str());
    readerThread.join();
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (iPublished != 0 || run.dSeconds < 0) {
        std::fprintf(stderr, "nginx run failed (publisher %d):\n%s\n", iPublished, ReadFile(log).c_str());
        run.dSeconds = -1;
        return run;
    }
    run.dSeconds = dSeconds;
    run.dMegabytes = CopiedMegabytes(ReadFile(log));
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int iSeconds = argc > 1 ? std::atoi(argv[1]) : 8;
    const std::string folder = "/tmp/corvane-rtmp-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    std::vector<SFlvTag> media;
    std::string error;
    if (!MakeFlvFixture(folder, iSeconds, media, error, true)) {
        std::fprintf(stderr, "fixture failed: %s\n", error.c_str());
        return 1;
    }
    const std::string file = folder + "/fixture.flv";
    double dFileMegabytes = 0;
    for (const SFlvTag& tag : media)
        dFileMegabytes += static_cast<double>(tag.data.size()) / (1024 * 1024);
    std::vector<double> ours, peer;
    int iPort = 48000 + getpid() % 1000;
    double dOursMegabytes = 0, dPeerMegabytes = 0;
    for (int i = 0; i < 3; ++i) {
        const SRun link = ThroughLink(media, folder);
        const SRun nginx = ThroughNginx(file, CountVideoFrames(media), folder, iPort++);
        if (link.dSeconds <= 0 || nginx.dSeconds <= 0 || link.dMegabytes <= 0 || nginx.dMegabytes <= 0)
            return 1;
        std::printf("run %d: link %.1f MB in %.3f s, nginx %.1f MB in %.3f s\n", i + 1, link.dMegabytes,
                    link.dSeconds, nginx.dMegabytes, nginx.dSeconds);
        ours.push_back(link.dMegabytes / link.dSeconds);
        peer.push_back(nginx.dMegabytes / nginx.dSeconds);
        dOursMegabytes = link.dMegabytes;
        dPeerMegabytes = nginx.dMegabytes;
    }
    const double dOurs = Median(ours);
    const double dPeer = Median(peer);
    std::printf("FLV %.1f MB in %zu tags, %d s of 1920x1080; reader copied %.1f MB (link) / %.1f MB (nginx)\n",
                dFileMegabytes, media.size(), iSeconds, dOursMegabytes, dPeerMegabytes);
    std::printf("link %.1f MB/s, nginx-rtmp %.1f MB/s, ratio %.3f (median of 3)\n", dOurs, dPeer, dOurs / dPeer);
    std::filesystem::remove_all(folder);
    return 0;
}
