// A long run of many devices and monitors against one relay core: every
// media packet a streaming device sends reaches its monitor, once and in
// order; every monitor link stays up; the memory stays level; the relay's
// threads stay within one core; and afterwards every pool packet and
// descriptor is back. Registered only with -DCORVANE_SOAK=ON (label soak).
#include <gtest/gtest.h>

#include <dirent.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io/MediaPacket.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorIdentification.h"
#include "records/messages/MonitorMessage.h"
#include "streams/MediaStream.h"
#include "streams/MediaStreamsMap.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/MonitorChannel.h"
#include "streams/CaptureDeviceChannel.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/MediaFixtures.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/peers/PacketStreamDevice.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace relay_soak_test {

using relay_test::WaitFor;
using Clock = std::chrono::steady_clock;

namespace {

// Together with the packet-stream devices this makes 1000, with ids from 1000 to 1999. Indices 0
// to 99 use the packet stream and the rest TCP.
constexpr int kTcpDevices = 900;
constexpr int kStreamDevices = 100;
constexpr int kMonitors = 100;
// Every tenth device from index 0 to 190 streams, so ten of them send over the packet stream and
// ten over TCP. Streamer i feeds monitor i, which needs at least as many monitors as streamers.
constexpr int kStreamingDevices = 20;
// Given to the relay as its pool size and expected back in full, all available, at the end.
constexpr int kPoolPackets = 8192;
constexpr int kFirstDevice = 1000;
// Each connect and handshake, on a machine shared with other work.
constexpr int kSetupMilliseconds = 30000;
constexpr int kConnectWorkers = 8;
// A login takes the relay a fan-out to every monitor.
constexpr int kLoginMilliseconds = 120000;
// The peers speak up after this long without sending, as the console's
// own links do (the relay gives a silent link 60 s).
constexpr int kKeepAliveMilliseconds = 15000;

// Counts the entries of the descriptor folder except "." and "..". The descriptor that opendir
// itself uses is included in each count, so it cancels out when two counts are compared.
int OpenDescriptors()
{
    int n = 0;
    if (DIR* pDir = opendir("/proc/self/fd")) {
        while (dirent* pEntry = readdir(pDir))
            n += pEntry->d_name[0] != '.' ? 1 : 0;
        closedir(pDir);
    }
    return n;
}

// The resident memory of the whole process, peers included, in the kB of the VmRSS line; 0 when
// there is no such line. atol skips the blanks before the number.
long ResidentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// Reads up to the end of the stream instead of asking for a size first, as files under /proc
// report a size of zero. A file that cannot be opened gives an empty string.
std::string ReadText(const std::string& path)
{
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// CPU ticks (user + system) of this process's threads that carry a name of
// their own: the relay core's (the test's peers run on unnamed threads,
// which keep the program's name).
long RelayThreadTicks()
{
    const std::string program = ReadText("/proc/self/comm");
    long ticks = 0;
    if (DIR* pDir = opendir("/proc/self/task")) {
        while (dirent* pEntry = readdir(pDir)) {
            if (pEntry->d_name[0] == '.')
                continue;
            const std::string task = std::string("/proc/self/task/") + pEntry->d_name;
            // Both texts end in the same newline, so they compare as they are. A thread that ended
            // since the folder was read gives empty texts; it gets past this line and is dropped
            // below, where no bracket is found.
            if (ReadText(task + "/comm") == program)
                continue;
            const std::string stat = ReadText(task + "/stat");
            // The thread name stands in brackets and may hold blanks, as "CVN Polling" does, so
            // fields can be counted only from the last closing bracket on.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos)
                continue;
            // Skips the bracket and the blank after it, so the first word read is field 3 of the
            // line.
            std::istringstream fields(stat.substr(close + 2));
            std::string field;
            // Fields 14 and 15 are the user and system time in clock ticks; the ones before are
            // read just to get there.
            for (int i = 3; i <= 15 && fields >> field; ++i)
                if (i == 14 || i == 15)
                    ticks += std::atol(field.c_str());
        }
        closedir(pDir);
    }
    // Covers the threads alive at this moment. The caller subtracts two such sums, which holds as
    // long as the relay's threads live through both.
    return ticks;
}

// What one monitor received of its device's video: each packet number
// once, one after the other.
struct SDeliveryTally {
    // The number expected next; it means nothing until bStarted is set.
    uint32_t dwNext = 0;
    long lPackets = 0;
    long lOutOfOrder = 0;
    bool bStarted = false;

    // Counts the device's media packets and the breaks in their numbering. Other packets, and
    // those of other devices, are passed over. With 5, 6, 8, 9 the total is four and the 8 counts
    // as one break; a repeated number is a break too and also raises the total.
    void Add(const std::vector<SPeerPacket>& packets, uint32_t dwDeviceID)
    {
        for (const SPeerPacket& each : packets) {
            SBinaryPacketFields fields;
            SMediaPacket record;
            if (!each.Parse(fields) || !fields.GetMediaPacket(record) || record.dwDeviceID != dwDeviceID)
                continue;
            // The first packet sets the starting point, so its number is not checked here. A loss
            // at the very start shows in the total instead.
            if (bStarted && record.dwPacketIndex != dwNext)
                ++lOutOfOrder;
            bStarted = true;
            // Goes on from the number that came, not the one expected, so one gap is counted once
            // and not again for each packet after it.
            dwNext = record.dwPacketIndex + 1;
            ++lPackets;
        }
    }
};

// The first failed sends, for the report.
class CFailureNotes {
public:
    void Note(const std::string& text)
    {
        // Many worker threads may report at once. The first three notes are kept, since later
        // failures often follow from the first and would swamp the report.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_notes.size() < 3)
            m_notes.push_back(text);
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string text;
        for (const std::string& note : m_notes)
            text += "\n  " + note;
        return text;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_notes;
};

// One device of either transport, with what it sends.
struct SSoakDevice {
    int iDeviceID = 0;
    // One of the two pointers is set, and the methods go by whether stream is. Calling them with
    // neither set would go through a null pointer.
    std::unique_ptr<CDeviceEmulator> tcp;
    std::unique_ptr<CPacketStreamDevice> stream;

    // What failed, empty when the device is in.
    std::string Connect(int iTcpPort, int iUdpPort)
    {
        // An empty result means that the login was written, not that the relay took it; the setup
        // loop waits for that separately.
        if (stream) {
            if (!stream->Connect(iUdpPort, kSetupMilliseconds))
                return "no stream session: " + stream->Peer().GetStatus();
            return stream->LogIn() ? "" : "login not written: " + stream->Peer().GetStatus();
        }
        if (!tcp->Connect(iTcpPort, kSetupMilliseconds))
            return "no TCP link";
        // A zero wait just asks whether the relay has already closed the link, which tells a
        // refusal from a write that failed.
        if (!tcp->LogIn())
            return tcp->Link().WaitPeerClosed(0) ? "link closed before the login" : "login not written";
        return "";
    }
    bool Send(IXMLAble& record) { return stream ? stream->SendRecord(record) : tcp->SendRecord(record); }
    bool Send(SBinaryPacketFields& packet) { return stream ? stream->SendPacket(packet) : tcp->SendPacket(packet); }
    void Close()
    {
        if (stream)
            stream->Close();
        else
            tcp->Close();
    }
};

CMonitorIdentification User(int i)
{
    CMonitorIdentification identification;
    identification.m_userName = L"soak" + std::to_wstring(i);
    identification.m_password = L"secret";
    return identification;
}

}  // namespace

// Sets up monitors, then devices, then the streams; runs the load for the given minutes with a
// memory sample each minute; then stops the senders, compares what was sent with what arrived, and
// closes everything. The checks on sent and delivered packets need the senders joined first.
TEST(Labeled_soak, ThousandDevicesAndHundredMonitorsKeepTheRelayLevel)
{
    REQUIRE_TOOL("ffmpeg");
    const char* szMinutes = std::getenv("CORVANE_SOAK_MINUTES");
    // Three minutes are the least: the second sample is the base for memory, and a third is needed
    // to compare with it. Text that is no number reads as 0 and becomes 3 as well; without the
    // variable it is ten minutes.
    const int iMinutes = szMinutes != nullptr ? std::max(3, std::atoi(szMinutes)) : 10;
    CScratchFolder scratch;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeH264(scratch.Native(), 250)) << fixture.Error();

    // Taken before the relay and the peers exist. They live in the block that follows, so its end
    // destroys them before the descriptors are counted again.
    const int iDescriptorsBefore = OpenDescriptors();
    {
        CRunningRelay<> relay({.iPoolPackets = kPoolPackets, .iLogLevel = 3});
        ASSERT_TRUE(relay.IsServing());

        std::vector<std::unique_ptr<CMonitorEmulator>> monitors;
        // The monitors come in first, so each device login below has all of them to be announced
        // to.
        for (int i = 0; i < kMonitors; ++i) {
            monitors.push_back(std::make_unique<CMonitorEmulator>(EPeerFraming::Binary));
            monitors.back()->Link().KeepAlive(kKeepAliveMilliseconds);
            ASSERT_TRUE(monitors.back()->Connect(relay.TcpPort(), kSetupMilliseconds)) << i;
            ASSERT_TRUE(monitors.back()->CompleteHandshake(User(i), kSetupMilliseconds)) << i;
        }
        // Every monitor's link takes media.
        {
            // Lists the links open at this moment. No device has connected yet, so these are the
            // monitors' links. The inner block lets the list go before the devices arrive.
            CMessagingContextsVector links(*relay->GetConnectionsSet());
            for (CMessagingConnectionContext* pLink : links.Contexts())
                pLink->SetFileDataAllowed(true);
        }
        // Sized once and not changed in length afterwards; the threads below keep references to
        // its elements.
        std::vector<SSoakDevice> devices(kTcpDevices + kStreamDevices);
        for (size_t i = 0; i < devices.size(); ++i) {
            SSoakDevice& device = devices[i];
            device.iDeviceID = kFirstDevice + static_cast<int>(i);
            if (i < static_cast<size_t>(kStreamDevices)) {
                device.stream = std::make_unique<CPacketStreamDevice>(device.iDeviceID, L"pw", EPeerFraming::Binary);
                device.stream->Peer().KeepAlive(kKeepAliveMilliseconds);
            } else {
                device.tcp = std::make_unique<CDeviceEmulator>(device.iDeviceID, L"pw", EPeerFraming::Binary);
                device.tcp->Link().KeepAlive(kKeepAliveMilliseconds);
            }
        }
        // The devices come in side by side, as a fleet does, so that the
        // setup stays short on a loaded machine.
        const auto setupStart = Clock::now();
        {
            CFailureNotes refused;
            std::atomic<int> iRefused{0};
            std::vector<std::thread> connecting;
            for (int w = 0; w < kConnectWorkers; ++w) {
                connecting.emplace_back([&, w] {
                    // Each worker takes every eighth device from its own number on: worker 3 has
                    // 3, 11, 19 and so on. No device belongs to two workers, so the vector needs
                    // no lock.
                    for (size_t i = static_cast<size_t>(w); i < devices.size(); i += kConnectWorkers) {
                        std::string failure = devices[i].Connect(relay.TcpPort(), relay.UdpPort());
                        // Each worker waits for the relay to take its device in before
                        // the next one, so that a relay slowed by the machine's load
                        // never finds more links at its door than the workers.
                        const int32_t iDeviceID = devices[i].iDeviceID;
                        auto known = [&] { return relay->GetCaptureDeviceChannelsMap()->HasDevice(iDeviceID); };
                        if (failure.empty() && !WaitFor(known, kLoginMilliseconds))
                            failure = "login not taken in";
                        if (failure.empty())
                            continue;
                        ++iRefused;
                        // The descriptor and link counts show whether the process ran out of
                        // descriptors or the relay had fallen behind when the device failed.
                        refused.Note("device " + std::to_string(devices[i].iDeviceID) + ": " + failure +
                                     ", descriptors " +
                                     std::to_string(OpenDescriptors()) + ", relay links " +
                                     std::to_string(relay->GetConnectionsSet()->GetCount()));
                    }
                });
            }
            // The threads use the locals of this block by reference, so they are joined before the
            // results are read and before the block ends.
            for (std::thread& each : connecting)
                each.join();
            // Keeps the failure text readable: lines are cut to 300 characters, and no more are
            // added once the text has reached 4000.
            std::string log;
            for (const std::string& line : relay.Logger().Lines())
                if (log.size() < 4000)
                    log += "\n  " + line.substr(0, 300);
            ASSERT_EQ(iRefused.load(), 0) << "devices that could not connect and log in" << refused.Text()
                                          << "\nthe relay's log:" << log;
        }
        // Shows where the pool's packets are. It counts anew at each call, after the setup and
        // then once a minute, so a slow leak shows as a falling number of available packets.
        auto poolText = [&] {
            const std::array<int, 5> states = relay_test::CountPoolStates(relay.Get());
            return "pool: avail " + std::to_string(states[BPS_AVAIL]) + ", lock " + std::to_string(states[BPS_LOCK]) +
                   ", send reserve " + std::to_string(states[BPS_SEND_RESERVE]) + ", send once " +
                   std::to_string(states[BPS_SEND_ONCE]) + ", reserved " + std::to_string(states[BPS_RESERVED]);
        };
        std::printf("%zu devices connected and logged in in %.1f s, %s\n", devices.size(),
                    std::chrono::duration<double>(Clock::now() - setupStart).count(), poolText().c_str());
        // Without the flush, progress would stay in the buffer for a long time when the output
        // goes to a file or a pipe.
        std::fflush(stdout);
        // A command for a device the relay does not know yet is refused
        // ("Device Command Rejected"): the streams start once every device
        // is in, and each start is seen to take.
        ASSERT_TRUE(WaitFor(
            [&] {
                // Asks for all devices in one pass: one that logged in earlier but has dropped out
                // since would be found here.
                for (const SSoakDevice& device : devices)
                    if (!relay->GetCaptureDeviceChannelsMap()->HasDevice(device.iDeviceID))
                        return false;
                return true;
            },
            120000));
        // The streaming devices' video goes to one monitor each.
        std::vector<int> streamingMonitorIDs;
        for (int i = 0; i < kStreamingDevices; ++i) {
            CMonitorEmulator& monitor = *monitors[static_cast<size_t>(i)];
            int iMonitorID = 0;
            // The relay gives the monitor its id; the start command below needs it to name the
            // receiver.
            ASSERT_TRUE(monitor.WaitMonitorID(10000, iMonitorID));
            streamingMonitorIDs.push_back(iMonitorID);
            CCaptureDeviceStatus status;
            // Streamer 3, for example, is the device at index 30 with id 1030, on the packet
            // stream; streamer 12 is at index 120 with id 1120, on TCP.
            status.DeviceID = devices[static_cast<size_t>(i * 10)].iDeviceID;
            // One video channel is announced, and the relay must have kept that status before the
            // start command is sent. Command and status travel on different links, so their order
            // is not given without the wait.
            status.VideoChannels.resize(1);
            ASSERT_TRUE(devices[static_cast<size_t>(i * 10)].Send(status));
            ASSERT_TRUE(WaitFor([&] {
                CCaptureDeviceStatus kept;
                return relay->GetDeviceStatus(status.DeviceID, kept) && kept.VideoChannels.size() == 1;
            }, 30000)) << status.DeviceID;
            SCaptureDeviceCommand start;
            start.m_eType = CaptureDeviceCommandStartStreaming;
            start.m_iDeviceID = status.DeviceID;
            start.m_iMediaType = 1;
            // The monitor names itself as the receiver of the stream.
            start.m_monitorsChain = std::to_wstring(iMonitorID);
            ASSERT_TRUE(monitor.SendRecord(start));
            ASSERT_TRUE(WaitFor([&] {
                // Holds the stream while its targets are counted, as the relay's threads work on
                // the same map. One remote target means that the command has taken effect and this
                // monitor is attached.
                CStickyPtr<CMediaStream> stream;
                return relay->GetMediaStreamsMap()->GetMediaStream(SMediaStreamKey{status.DeviceID, 1, 0}, stream) !=
                           nullptr &&
                       stream->GetNumberOfTargets(STREAM_TARGET_REMOTE) == 1;
            }, 30000)) << status.DeviceID;
            // By now the stream has its target, so a zero wait is enough to see whether a
            // rejection came as well.
            EXPECT_FALSE(monitor.Link().WaitMonitorMessage(MonitorMessageDeviceCommandRejected, 0)) << status.DeviceID;
        }

        std::atomic<bool> bStop{false};
        // Failed sends of the TCP devices and of the packet-stream ones.
        std::atomic<long> lFailures{0};
        // Kept apart from the TCP failures because the two transports fail for different reasons,
        // and the final checks name the transport.
        std::atomic<long> lStreamFailures{0};
        CFailureNotes notes;
        const auto runStart = Clock::now();
        // The relay's end of a device's link, for a stream that stops.
        auto relaySide = [&](int32_t iDeviceID) -> std::string {
            // Both holders keep their object alive while the report is written, even if the
            // device's link closes in the meantime.
            CStickyPtr<CCaptureDeviceChannel> channel;
            CStickyPtr<CMessagingConnectionContext> link;
            if (relay->FindDevice(iDeviceID, channel) == nullptr || channel->GetDefaultConnection(link) == nullptr)
                return ", no relay link";
            std::vector<char> text(16384);
            link->WriteStatusReport(text.data(), static_cast<int>(text.size()));
            return std::string("\n  the relay's end: ") + text.data();
        };
        // Counts a failed send under its transport and notes when it happened, in seconds since
        // the run began. For a packet-stream device the note adds the state of both ends. It is
        // called from several threads, which the atomic counters and the lock in the notes allow.
        auto count = [&](const SSoakDevice& device, bool bSent, const char* szWhat) {
            if (bSent)
                return;
            ++(device.stream ? lStreamFailures : lFailures);
            notes.Note(std::string(szWhat) + " of device " + std::to_string(device.iDeviceID) + " at " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - runStart).count()) +
                       " s" +
                       (device.stream ? ", stream: " + device.stream->Peer().GetStatus() + ", free packets " +
                                            std::to_string(device.stream->Peer().Pool().GetNumAvailable()) +
                                            relaySide(device.iDeviceID)
                                      : std::string()));
        };
        std::vector<std::thread> workers;
        // Records: every device a status each 10 s, an event and a location
        // each 30 s, spread over the period.
        constexpr int kWorkers = 8;
        for (int w = 0; w < kWorkers; ++w) {
            workers.emplace_back([&, w] {
                for (int tick = 0; !bStop.load(); ++tick) {
                    // The end of the period is fixed before the sends, so their time is part of
                    // the ten seconds. If they take longer, sleep_until returns at once and the
                    // next round follows directly.
                    const auto next = Clock::now() + std::chrono::seconds(10);
                    // The same split as in the setup: 1000 devices over eight workers make 125 for
                    // each. The stop flag is looked at before every device, so a slow round does
                    // not hold up the end.
                    for (size_t i = static_cast<size_t>(w); i < devices.size() && !bStop.load(); i += kWorkers) {
                        SSoakDevice& device = devices[i];
                        CCaptureDeviceStatus status;
                        status.DeviceID = device.iDeviceID;
                        status.Name = L"tick " + std::to_wstring(tick);
                        count(device, device.Send(status), "status");
                        // Events and locations go out at ticks 0, 3, 6 and so on, which is every
                        // 30 seconds.
                        if (tick % 3 != 0)
                            continue;
                        SCaptureDeviceEvent event;
                        event.m_eType = CaptureDeviceEventUserEvent;
                        event.m_iDeviceID = device.iDeviceID;
                        event.m_llValue = tick;
                        count(device, device.Send(event), "event");
                        SLocationRecord location;
                        location.dwDeviceID = static_cast<uint32_t>(device.iDeviceID);
                        location.dLatitude = 48.1;
                        location.dLongitude = 11.5;
                        location.qwLocationTime = static_cast<uint64_t>(tick);
                        SBinaryPacketFields packet;
                        // The packet is sent only if it could be built; a failure of either counts
                        // as a failed send.
                        count(device, packet.SetLocationPacket(location) && device.Send(packet), "location");
                    }
                    // A worker asleep here sees the stop flag only on waking, so the join at the
                    // end can take up to ten seconds.
                    std::this_thread::sleep_until(next);
                }
            });
        }
        // The fixture at its frame rate, over and over; what each streamer
        // sent.
        std::vector<long> sent(kStreamingDevices, 0);
        workers.emplace_back([&] {
            uint32_t dwNumber = 0;
            while (!bStop.load()) {
                SMediaCutOptions cut;
                // The numbering runs on from one pass of the fixture to the next. If it began
                // again at 0, the tally would see a break at the start of every pass.
                cut.dwFirstPacket = dwNumber;
                const auto start = Clock::now();
                for (const SMediaPacket& each : fixture.CutIntoPackets(cut)) {
                    // Leaves the pass through the fixture; the outer loop then ends by the same
                    // flag.
                    if (bStop.load())
                        break;
                    for (int i = 0; i < kStreamingDevices; ++i) {
                        SSoakDevice& streamer = devices[static_cast<size_t>(i * 10)];
                        // Each streamer gets its own copy with its own device id. The packet
                        // number is the same for all of them, as each monitor counts one device.
                        SMediaPacket record = each;
                        record.dwDeviceID = static_cast<uint32_t>(streamer.iDeviceID);
                        SBinaryPacketFields packet;
                        const bool bSent = packet.SetMediaPacket(record) && streamer.Send(packet);
                        count(streamer, bSent, "media");
                        // Only sends that succeeded are expected at the monitor; the failed ones
                        // are reported through count.
                        sent[static_cast<size_t>(i)] += bSent ? 1 : 0;
                    }
                    dwNumber = each.dwPacketIndex + 1;
                    // The wait is measured from the start of the pass and not from the last
                    // packet, so small delays do not add up. The timestamps are taken as
                    // microseconds.
                    std::this_thread::sleep_until(start + std::chrono::microseconds(each.qwTimestamp));
                }
            }
        });

        // The relay runs in this process: what the peers collect is dropped
        // as it comes, so that the samples measure the relay.
        std::vector<SDeliveryTally> delivered(kStreamingDevices);
        // Moves the streamers' packets into the tallies and empties what else the peers have
        // collected. It runs on the test's thread only, so the tallies need no lock.
        auto dropCollected = [&] {
            for (int i = 0; i < kStreamingDevices; ++i)
                delivered[static_cast<size_t>(i)].Add(
                    monitors[static_cast<size_t>(i)]->Link().TakePackets(),
                    static_cast<uint32_t>(devices[static_cast<size_t>(i * 10)].iDeviceID));
            // The streaming monitors keep what came after the take: it is
            // counted at the next one.
            for (size_t m = 0; m < monitors.size(); ++m) {
                // A streaming monitor drops its messages but not its packets: one that arrived
                // after TakePackets would otherwise be lost and later look like a loss in the
                // relay.
                if (m < static_cast<size_t>(kStreamingDevices))
                    monitors[m]->Link().DropReceivedMessages();
                else
                    monitors[m]->Link().DropReceived();
            }
            for (SSoakDevice& device : devices)
                if (device.tcp)
                    device.tcp->Link().DropReceived();
        };
        std::vector<long> samples;
        // Read after the setup, so the cost of a thousand logins is not part of the measured load.
        const long lTicksBefore = RelayThreadTicks();
        const auto cpuStart = Clock::now();
        int iMonitorsClosed = 0;
        for (int minute = 1; minute <= iMinutes; ++minute) {
            const auto end = Clock::now() + std::chrono::minutes(1);
            while (Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::seconds(5));
                // Emptied every five seconds, and so also right before the memory sample, which
                // then holds little that the peers have piled up.
                dropCollected();
            }
            samples.push_back(ResidentKilobytes());
            // Counted anew each minute, as a closed link stays closed and would be added again.
            // The value of the last minute is the one checked.
            iMonitorsClosed = 0;
            for (std::unique_ptr<CMonitorEmulator>& monitor : monitors)
                iMonitorsClosed += monitor->Link().WaitPeerClosed(0) ? 1 : 0;
            long lDelivered = 0;
            for (const SDeliveryTally& tally : delivered)
                lDelivered += tally.lPackets;
            std::printf("minute %d: %ld kB, %ld media packets delivered, %d monitor links closed, %s\n", minute,
                        samples.back(), lDelivered, iMonitorsClosed, poolText().c_str());
            std::fflush(stdout);
        }
        // The flag comes before the joins, or they would never return. After them the counters and
        // the sent numbers are final.
        bStop = true;
        for (std::thread& worker : workers)
            worker.join();
        // Includes the time spent joining, since the tick count is read after it too.
        const double dSeconds = std::chrono::duration<double>(Clock::now() - cpuStart).count();
        // Ticks over ticks per second give CPU seconds, and those over the elapsed seconds give
        // cores. With 100 ticks per second, 30000 ticks in 600 seconds are 300 CPU seconds, or 0.5
        // cores.
        const double dCores = static_cast<double>(RelayThreadTicks() - lTicksBefore) /
                              static_cast<double>(sysconf(_SC_CLK_TCK)) / dSeconds;
        std::printf("relay threads: %.2f cores over %.0f s\n", dCores, dSeconds);
        std::fflush(stdout);
        EXPECT_LE(dCores, 1.0) << "the relay's threads for the devices";
        EXPECT_EQ(iMonitorsClosed, 0) << "monitor links the relay closed";
        EXPECT_EQ(relay.Logger().CountStartingWith("Connection Receive Timeouts (UDP)") +
                      relay.Logger().CountStartingWith("TCP Connection Receive Timeout"),
                  0)
            << "links the relay found silent";
        // The rest in flight, then every packet sent is there, in order.
        WaitFor([&] {
            bool bAll = true;
            for (int i = 0; i < kStreamingDevices; ++i) {
                SDeliveryTally& tally = delivered[static_cast<size_t>(i)];
                // Added before the comparison, so every monitor is emptied in each round, even
                // after an earlier one was found short.
                tally.Add(monitors[static_cast<size_t>(i)]->Link().TakePackets(),
                          static_cast<uint32_t>(devices[static_cast<size_t>(i * 10)].iDeviceID));
                // At least as many is enough to stop waiting. Too many, or too few after 30
                // seconds, is caught by the exact comparison below.
                bAll = bAll && tally.lPackets >= sent[static_cast<size_t>(i)];
            }
            return bAll;
        }, 30000);
        for (int i = 0; i < kStreamingDevices; ++i) {
            const SDeliveryTally& tally = delivered[static_cast<size_t>(i)];
            const int32_t iDevice = devices[static_cast<size_t>(i * 10)].iDeviceID;
            // What the relay dropped for the monitor's link, and why, for a
            // count that falls short.
            CStickyPtr<CMonitorChannel> channel;
            // -1 in the message means that the monitor's channel no longer exists, as opposed to 0
            // dropped packets.
            const int iDropped =
                relay->GetMonitorChannelsMap()->FindMonitorChannel(streamingMonitorIDs[static_cast<size_t>(i)],
                                                                   channel) != nullptr
                    ? channel->GetDroppedPackets()
                    : -1;
            EXPECT_EQ(tally.lPackets, sent[static_cast<size_t>(i)])
                << "device " << iDevice << ", dropped for its monitor's link " << iDropped << ", no room "
                << relay.Logger().CountStartingWith("Write queue not long enough") << ", skipped "
                << relay.Logger().CountStartingWith("Skipping media stream packets");
            EXPECT_EQ(tally.lOutOfOrder, 0) << "device " << iDevice;
        }
        int iClosed = 0;
        // Just for the message below: it shows whether failed TCP sends go together with links
        // that were closed.
        for (SSoakDevice& device : devices)
            iClosed += device.tcp && device.tcp->Link().WaitPeerClosed(0) ? 1 : 0;
        EXPECT_EQ(lFailures.load(), 0) << "over TCP; links the relay closed: " << iClosed << notes.Text();
        EXPECT_EQ(lStreamFailures.load(), 0) << "over the packet stream" << notes.Text();
        // The second minute is the base; the first is left out, as buffers and caches are still
        // filling then.
        const long lBase = samples[1];
        // Allows five percent either way, in whole numbers: with a base of 400000 kB a later
        // sample may differ by up to 20000 kB. A fall beyond that fails as well as a rise.
        for (size_t m = 2; m < samples.size(); ++m)
            EXPECT_LE(std::labs(samples[m] - lBase) * 100, lBase * 5) << "minute " << m + 1 << ": " << samples[m]
                                                                       << " kB against " << lBase << " kB";

        // All peers are closed before the relay is checked, as packets still queued for an open
        // link would be missing from the pool.
        for (SSoakDevice& device : devices)
            device.Close();
        for (std::unique_ptr<CMonitorEmulator>& monitor : monitors)
            monitor->Close();
        EXPECT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 0; }, 120000))
            << relay->GetConnectionsSet()->GetCount();
        // The links have to be gone first. Packets may still be on their way back after that, so
        // the count gets time to reach the full size.
        const bool bFull = WaitFor(
            [&] { return relay_test::CountPoolStates(relay.Get())[BPS_AVAIL] == kPoolPackets; }, 30000);
        // Counted again for the message, which names the state the missing packets are stuck in.
        const std::array<int, 5> states = relay_test::CountPoolStates(relay.Get());
        EXPECT_TRUE(bFull) << "avail " << states[BPS_AVAIL] << ", lock " << states[BPS_LOCK] << ", send reserve "
                           << states[BPS_SEND_RESERVE] << ", send once " << states[BPS_SEND_ONCE] << ", reserved "
                           << states[BPS_RESERVED];
    }
    // The relay and the peers are destroyed by now. Fewer descriptors than before is fine; more,
    // after 30 seconds, means that something stayed open.
    EXPECT_TRUE(WaitFor([&] { return OpenDescriptors() <= iDescriptorsBefore; }, 30000))
        << OpenDescriptors() << " against " << iDescriptorsBefore;
}

}  // namespace relay_soak_test
