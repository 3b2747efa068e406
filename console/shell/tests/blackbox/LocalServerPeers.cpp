// A device and a monitor for the black-box tests of the console serving as
// the local server. The device logs in on 127.0.0.1, sends its status and,
// once it is asked to stream, feeds an ffmpeg fixture at its capture rate;
// the monitor logs in, checks that the status reached it as the device sent
// it and that every video packet came in order with its bytes unchanged.
// Then the device goes on streaming the fixture until stdin closes, so that
// outside players can read the console's streams.
//
// Usage: local_server_peers PORT FOLDER DEVICE_ID (relay | device | publish | locations | refused)
// "device" leaves the monitor out and streams at once; "publish" has the
// device publish a document instead ("PUBLISHED <result> <address>");
// "locations" has it send a location at one place every half second
// ("LOCATION <packet in hex>" each); "refused" makes CORVANE_REFUSED_LOGINS
// logins that must be refused: by turns an id never seen without a password
// and DEVICE_ID with a wrong one ("REFUSED <count>", then "CLOSED" when the
// first refused link was closed by the server). The device's password is
// CORVANE_DEVICE_PASSWORD, the monitor's user and password
// CORVANE_MONITOR_LOGIN ("user:password"), when set. Prints one line per
// finding ("DEVICE ok", "STATUS ok", "PACKETS ok 54", "NOPACKETS",
// "STREAMING", "FAIL <why>"); exits 0 unless something failed.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/text/DateTime.h"
#include "core/text/HexText.h"
#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MessageText.h"
#include "records/messages/MonitorIdentification.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/MediaFixtures.h"
#include "testing/peers/MonitorEmulator.h"

namespace {

constexpr int kWaitMs = 10000;
constexpr int kFixtureFrames = 50;
constexpr int kFrameRate = 25;
constexpr int kAudioRate = 44100;
constexpr int32_t kH264Codec = 7;
constexpr int32_t kAacCodec = 5;
constexpr int kVideoType = 1;
constexpr int kAudioType = 2;

int Fail(const std::string& why)
{
    std::printf("FAIL %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

void Say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::wstring Wide(const std::string& text)
{
    return std::wstring(text.begin(), text.end());
}

std::string Setting(const char* szName, const char* szDefault)
{
    const char* szValue = std::getenv(szName);
    return szValue != nullptr ? szValue : szDefault;
}

CMonitorIdentification User(const wchar_t* wszName)
{
    CMonitorIdentification identification;
    identification.m_userName = wszName;
    identification.m_password = L"peer-secret";
    return identification;
}

CMonitorIdentification MonitorUser()
{
    const std::string login = Setting("CORVANE_MONITOR_LOGIN", "operator:peer-secret");
    const size_t colon = login.find(':');
    CMonitorIdentification identification;
    identification.m_userName = Wide(login.substr(0, colon));
    identification.m_password = colon != std::string::npos ? Wide(login.substr(colon + 1)) : std::wstring();
    return identification;
}

std::wstring DevicePassword()
{
    return Wide(Setting("CORVANE_DEVICE_PASSWORD", "device-secret"));
}

CCaptureDeviceStatus Status(int32_t iDeviceID, const wchar_t* wszName)
{
    CCaptureDeviceStatus status;
    status.DeviceID = iDeviceID;
    status.Name = wszName;
    SVideoChannelStatus video;
    video.Enable = true;
    video.BroadcastEncoder.Width = 160;
    video.BroadcastEncoder.Height = 120;
    video.BroadcastEncoder.FrameRate = kFrameRate;
    video.BroadcastEncoder.Bitrate = 200000;
    video.BroadcastEncoder.CompressionAlgorithm = kH264Codec;
    video.AudioChannel = 0;
    status.VideoChannels.push_back(video);
    SAudioChannelStatus audio;
    audio.Enable = true;
    audio.SampleRate = kAudioRate;
    audio.CompressionAlgorithm = kAacCodec;
    status.AudioChannels.push_back(audio);
    return status;
}

bool StdinClosed()
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0)
        return false;
    char buffer[256];
    return read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0;
}

constexpr uint64_t kRoundMicroseconds = kFixtureFrames * 1000000ull / kFrameRate;

// The fixture's video and audio records of one round, in time order; the
// audio stops where the video ends, so rounds follow each other.
struct SRound {
    std::vector<SMediaPacket> packets;
};

// Times run from the first round's start on the system clock, as a device's
// clock runs with the console's.
SRound MakeRound(const CMediaFixture& video, const CMediaFixture& audio, uint32_t dwDeviceID, int iRound,
                 uint64_t qwStartTime)
{
    SMediaCutOptions options;
    options.dwDeviceID = dwDeviceID;
    options.bMarkParameterSets = true;
    options.qwFirstTime = qwStartTime + static_cast<uint64_t>(iRound) * kRoundMicroseconds;
    options.iMediaType = kVideoType;
    const std::vector<SMediaPacket> videoPackets = video.CutIntoPackets(options);
    options.iMediaType = kAudioType;
    std::vector<SMediaPacket> audioPackets;
    for (const SMediaPacket& packet : audio.CutIntoPackets(options))
        if (packet.qwTimestamp < options.qwFirstTime + kRoundMicroseconds)
            audioPackets.push_back(packet);
    SRound round;
    size_t v = 0;
    size_t a = 0;
    while (v < videoPackets.size() || a < audioPackets.size()) {
        const bool bVideo = a >= audioPackets.size() ||
                            (v < videoPackets.size() && videoPackets[v].qwTimestamp <= audioPackets[a].qwTimestamp);
        SMediaPacket packet = bVideo ? videoPackets[v++] : audioPackets[a++];
        packet.dwPacketIndex += static_cast<uint32_t>(iRound * (bVideo ? videoPackets.size() : audioPackets.size()));
        round.packets.push_back(packet);
    }
    return round;
}

// Sends the round at its capture rate from the start time on.
bool SendRound(CDeviceEmulator& device, const SRound& round, std::chrono::steady_clock::time_point start,
               uint64_t qwStartTime)
{
    for (const SMediaPacket& record : round.packets) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(record.qwTimestamp - qwStartTime));
        SBinaryPacketFields packet;
        if (!packet.SetMediaPacket(record) || !device.SendPacket(packet))
            return false;
    }
    return true;
}

bool IsStartStreaming(const SPeerMessage& message)
{
    return message.text.find("cvn:Type=\"Start Streaming\"") != std::string::npos;
}

// The device logged in with its first status sent; else why not.
const char* LogInWithStatus(CDeviceEmulator& device, int iPort, int32_t iDeviceID)
{
    if (!device.Connect(iPort, kWaitMs) || !device.CompleteHandshake(User(L"device"), kWaitMs) || !device.LogIn())
        return "the device did not log in";
    CCaptureDeviceStatus first = Status(iDeviceID, L"Emulated device");
    if (!device.SendRecord(first))
        return "the device could not send its status";
    return nullptr;
}

int Run(int iPort, const std::string& folder, int iDeviceID, bool bMonitor)
{
    CMediaFixture video;
    CMediaFixture audio;
    if (!video.MakeH264(folder, kFixtureFrames, kFrameRate))
        return Fail("video fixture: " + video.Error());
    if (!audio.MakeAac(folder, kAudioRate, 1, kFixtureFrames * 2))
        return Fail("audio fixture: " + audio.Error());

    CDeviceEmulator device(iDeviceID, DevicePassword(), EPeerFraming::Binary);
    if (const char* szWhy = LogInWithStatus(device, iPort, iDeviceID))
        return Fail(szWhy);
    Say("DEVICE ok");

    std::unique_ptr<CMonitorEmulator> monitor;
    int iMonitorID = 0;
    if (bMonitor) {
        monitor = std::make_unique<CMonitorEmulator>(EPeerFraming::Binary);
        if (!monitor->Connect(iPort, kWaitMs) || !monitor->CompleteHandshake(MonitorUser(), kWaitMs))
            return Fail("the monitor did not complete its handshake");
        if (!monitor->WaitMonitorID(kWaitMs, iMonitorID))
            return Fail("the monitor got no monitor id");
        if (!monitor->Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs))
            return Fail("the monitor did not get the device's configuration");
        // A status sent now must reach the monitor as it was sent.
        CCaptureDeviceStatus second = Status(iDeviceID, L"Emulated device, second status");
        if (!device.SendRecord(second))
            return Fail("the device could not send its second status");
        std::string sent;
        BuildMessageText(second, sent);
        SPeerMessage received;
        bool bSame = false;
        while (!bSame && monitor->Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs, &received))
            bSame = received.text == sent;
        if (!bSame)
            return Fail("the monitor did not get the device's status byte for byte");
        Say("STATUS ok");

        for (int iType : {kVideoType, kAudioType}) {
            SCaptureDeviceCommand command;
            command.m_eType = CaptureDeviceCommandStartStreaming;
            command.m_iDeviceID = iDeviceID;
            command.m_iMediaType = iType;
            command.m_iIndex = 0;
            command.m_monitorsChain = std::to_wstring(iMonitorID);
            if (!monitor->SendRecord(command))
                return Fail("the monitor could not ask for the stream");
        }
        if (!device.Link().WaitMessage(IsStartStreaming, kWaitMs))
            return Fail("the device was not asked to stream");
    }

    // Round 0 is the one the monitor checks; the rest keep the streams up.
    const auto start = std::chrono::steady_clock::now();
    const uint64_t qwStartTime = GetSystemTimeMicroseconds();
    SRound round = MakeRound(video, audio, static_cast<uint32_t>(iDeviceID), 0, qwStartTime);
    if (!SendRound(device, round, start, qwStartTime))
        return Fail("the device's link closed while streaming");
    if (monitor) {
        auto isVideo = [](const SPeerPacket& packet) {
            SBinaryPacketFields fields;
            return packet.Parse(fields) && fields.m_bptPacketType == SBinaryPacketFields::MediaTypeOfChannel(kVideoType);
        };
        std::vector<SMediaPacket> sentVideo;
        for (const SMediaPacket& record : round.packets)
            if (record.iMediaType == kVideoType)
                sentVideo.push_back(record);
        size_t matched = 0;
        SPeerPacket received;
        while (matched < sentVideo.size() && monitor->Link().WaitPacket(isVideo, 3000, &received)) {
            SBinaryPacketFields fields;
            received.Parse(fields);
            const SMediaPacket& expected = sentVideo[matched];
            if (fields.m_dwPacketIndex != expected.dwPacketIndex ||
                fields.m_iPayloadLength != expected.iPayloadLength ||
                !std::equal(expected.pPayload, expected.pPayload + expected.iPayloadLength, fields.m_pPayloadPtr))
                return Fail("video packet " + std::to_string(matched) + " differs (index " +
                            std::to_string(fields.m_dwPacketIndex) + ", " + std::to_string(fields.m_iPayloadLength) +
                            " bytes)");
            ++matched;
        }
        if (matched == 0)
            Say("NOPACKETS");
        else if (matched != sentVideo.size())
            return Fail("the monitor got " + std::to_string(matched) + " of " + std::to_string(sentVideo.size()) +
                        " video packets");
        else
            Say("PACKETS ok " + std::to_string(matched));
    }

    Say("STREAMING");
    for (int iRound = 1; !StdinClosed(); ++iRound) {
        const SRound next = MakeRound(video, audio, static_cast<uint32_t>(iDeviceID), iRound, qwStartTime);
        if (!SendRound(device, next, start, qwStartTime))
            return Fail("the device's link closed while streaming");
    }
    return 0;
}

}  // namespace

// The device publishes a document (a name no storage rule knows), says the
// address it got and keeps its link until stdin closes.
int PublishDocument(int iPort, int iDeviceID)
{
    CDeviceEmulator device(iDeviceID, DevicePassword(), EPeerFraming::Binary);
    if (const char* szWhy = LogInWithStatus(device, iPort, iDeviceID))
        return Fail(szWhy);
    std::string text = "Report of the emulated device\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    SMaintenanceMessage request;
    request.m_eType = MaintenanceMessagePublishFile;
    request.m_iDeviceID = iDeviceID;
    request.m_address = L"127.0.0.1";
    request.m_fileName = L"report.pdf";
    request.m_iReceiveToken = 1;
    request.SetAttachedData(bytes.data(), static_cast<int32_t>(bytes.size()));
    SMaintenanceMessage answer;
    if (!device.SendMaintenance(request) ||
        !device.Link().WaitMaintenance(MaintenanceMessageFilePublished, kWaitMs, &answer))
        return Fail("no answer to the publish request");
    Say("PUBLISHED " + std::to_string(answer.m_iResult) + " " + std::string(answer.m_address.begin(),
                                                                            answer.m_address.end()));
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

// The device sends a location at one place (each with its own time) every
// half second until stdin closes.
int SendLocations(int iPort, int iDeviceID)
{
    CDeviceEmulator device(iDeviceID, DevicePassword(), EPeerFraming::Binary);
    if (const char* szWhy = LogInWithStatus(device, iPort, iDeviceID))
        return Fail(szWhy);
    Say("DEVICE ok");
    for (int i = 0; !StdinClosed(); ++i) {
        SLocationRecord location;
        location.dwDeviceID = static_cast<uint32_t>(iDeviceID);
        location.dwFlags = LOCATION_FLAG_TIME | static_cast<uint32_t>(SDeviceLocation::PositionValid);
        location.dLatitude = 48.8584;
        location.dLongitude = 2.2945;
        location.qwLocationTime = GetSystemTimeMicroseconds();
        SBinaryPacketFields packet;
        if (!packet.SetLocationPacket(location) || !device.SendPacket(packet))
            return Fail("the device could not send location " + std::to_string(i));
        std::string hex;
        BytesToHexString(packet.m_pBuffer, static_cast<size_t>(packet.m_iPacketLength), 0, hex);
        Say("LOCATION " + hex);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return 0;
}

// Each refused login is answered "Device not allowed"; the first link
// stays open on this side, sending its status as keep-alives, until the
// server closes it.
int RefusedLogins(int iPort, int iDeviceID, int iCount)
{
    constexpr int kCloseWaitMs = 30000;
    std::unique_ptr<CDeviceEmulator> first;
    for (int i = 0; i < iCount; ++i) {
        const bool bStranger = i % 2 == 0;
        const int32_t iClaimed = bStranger ? 4242 + i : iDeviceID;
        auto device = std::make_unique<CDeviceEmulator>(
            iClaimed, bStranger ? std::wstring() : L"guess-" + std::to_wstring(i), EPeerFraming::Binary);
        if (const char* szWhy = LogInWithStatus(*device, iPort, iClaimed))
            return Fail(std::string(szWhy) + " (login " + std::to_string(i) + ")");
        SMaintenanceMessage error;
        if (!device->Link().WaitMaintenance(MaintenanceMessageError, kWaitMs, &error) ||
            error.m_error != L"Device not allowed")
            return Fail("login " + std::to_string(i) + " of device " + std::to_string(iClaimed) +
                        " was not told it is not allowed");
        if (!first)
            first = std::move(device);
    }
    Say("REFUSED " + std::to_string(iCount));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseWaitMs);
    while (first && !first->Link().WaitPeerClosed(1000)) {
        if (std::chrono::steady_clock::now() > deadline)
            return Fail("the first refused link stayed open");
        CCaptureDeviceStatus status = Status(first->GetDeviceID(), L"Stranger");
        first->SendRecord(status);
    }
    Say("CLOSED");
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s PORT FOLDER DEVICE_ID (relay | device | publish | locations | refused)\n",
                     argv[0]);
        return 2;
    }
    const std::string mode = argv[4];
    if (mode == "publish")
        return PublishDocument(std::atoi(argv[1]), std::atoi(argv[3]));
    if (mode == "locations")
        return SendLocations(std::atoi(argv[1]), std::atoi(argv[3]));
    if (mode == "refused")
        return RefusedLogins(std::atoi(argv[1]), std::atoi(argv[3]),
                             std::atoi(Setting("CORVANE_REFUSED_LOGINS", "1").c_str()));
    if (mode != "relay" && mode != "device") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    return Run(std::atoi(argv[1]), argv[2], std::atoi(argv[3]), mode == "relay");
}
