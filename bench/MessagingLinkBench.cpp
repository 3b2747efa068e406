// Status messages per second through an accepted loopback link into the
// fake relay core, as XML on the stream and as compressed binary frames,
// beside the same bytes sent by socat to a socat listener writing into
// /dev/null, in the same run (the ratio is our rate over socat's). Every
// figure is the median of three runs.
// Arguments: [messages, default 100000]. Exit code 1 when a step fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "core/io/BufferCompression.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"
#include "testing/fake_relay/messaging/LoopbackLinkServer.h"

namespace {

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

std::string StatusMessage(int i)
{
    return "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:CaptureDeviceStatus cvn:DeviceID=\"" +
           std::to_string(1000 + i % 50) + "\" cvn:Battery=\"87\" cvn:Signal=\"-71\" cvn:Latitude=\"48.8566\" "
           "cvn:Longitude=\"2.3522\" cvn:Speed=\"12.5\" cvn:Time=\"2026-12-17T05:00:00Z\"/></cvn:Message>";
}

std::string Frame(const std::string& body)
{
    std::string frame("\x01\x2A\x53\xE8", 4);
    const uint32_t n = static_cast<uint32_t>(body.size());
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<char>(n >> (8 * i)));
    return frame + body;
}

std::string Compressed(const std::string& text)
{
    std::string out(text.size() + 100, '\0');
    int iSize = static_cast<int>(out.size());
    DeflateBuffer(out.data(), iSize, text.data(), static_cast<int>(text.size()));
    out.resize(static_cast<size_t>(iSize));
    return out;
}

// Seconds until the fake has had every message, or -1.
double ThroughLink(const std::string& path, int iMessages)
{
    CFakeRelayMessaging relay;
    CLoopbackLinkServer server(relay, 3);
    if (!server.Start())
        return -1;
    const auto start = Clock::now();
    const std::string command =
        "socat -u OPEN:" + path + " TCP:127.0.0.1:" + std::to_string(server.GetPort()) + " &";
    if (std::system(command.c_str()) != 0)
        return -1;
    const auto deadline = start + std::chrono::seconds(120);
    while (relay.CountCalls("HandleCaptureDeviceStatusMessage") < iMessages) {
        if (Clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Seconds for socat to send the file to a socat listener into /dev/null.
double ThroughSocat(const std::string& path, int iPort)
{
    const std::string listener =
        "socat -u TCP-LISTEN:" + std::to_string(iPort) + ",bind=127.0.0.1,reuseaddr OPEN:/dev/null & sleep 0.3";
    if (std::system(listener.c_str()) != 0)
        return -1;
    const auto start = Clock::now();
    const std::string sender = "socat -u OPEN:" + path + " TCP:127.0.0.1:" + std::to_string(iPort);
    if (std::system(sender.c_str()) != 0)
        return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int iMessages = argc > 1 ? std::atoi(argv[1]) : 100000;
    std::string xml, frames;
    for (int i = 0; i < iMessages; ++i) {
        const std::string text = StatusMessage(i);
        xml += text;
        frames += Frame(Compressed(text));
    }
    const std::string folder = "/tmp/corvane-messaging-bench-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    const std::pair<const char*, std::string> inputs[] = {{"XML stream", xml}, {"compressed frames", frames}};
    int iPort = 47000 + getpid() % 1000;
    std::printf("%d status messages per run, median of 3\n", iMessages);
    for (const auto& [szName, bytes] : inputs) {
        const std::string path = folder + "/input";
        std::ofstream(path, std::ios::binary) << bytes;
        std::vector<double> ours, peer;
        for (int run = 0; run < 3; ++run) {
            const double dOurs = ThroughLink(path, iMessages);
            const double dPeer = ThroughSocat(path, iPort++);
            if (dOurs <= 0 || dPeer <= 0) {
                std::fprintf(stderr, "%s: a run failed\n", szName);
                return 1;
            }
            ours.push_back(dOurs);
            peer.push_back(dPeer);
        }
        const double dOurs = iMessages / Median(ours);
        const double dPeer = iMessages / Median(peer);
        std::printf("%-18s %8zu bytes: link %10.0f msg/s, socat to /dev/null %10.0f msg/s, ratio %.3f\n", szName,
                    bytes.size(), dOurs, dPeer, dOurs / dPeer);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
