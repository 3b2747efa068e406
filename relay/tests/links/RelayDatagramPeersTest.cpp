// Devices on the two datagram sessions log in and their records reach a
// monitor on TCP.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/DatagramRelay.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/LegacySessionDevice.h"
#include "testing/LoopbackTcpClient.h"
#include "testing/MediaFixtures.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/NetworkNamespace.h"
#include "testing/peers/PacketStreamDevice.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace relay_datagram_peers_test {

using relay_test::WaitFor;

namespace {

using relay_test::kWaitMs;

using relay_test::Status;
using relay_test::User;

bool WaitStatusName(CRunningRelay<>& relay, int32_t iDeviceID, const std::wstring& name)
{
    return WaitFor(
        [&] {
            CCaptureDeviceStatus status;
            return relay->GetDeviceStatus(iDeviceID, status) && status.Name == name;
        },
        kWaitMs);
}

bool WaitConfiguration(CRunningRelay<>& relay, int32_t iDeviceID)
{
    return WaitFor(
        [&] {
            CCaptureDeviceConfiguration configuration;
            return relay->GetDeviceConfiguration(iDeviceID, configuration);
        },
        kWaitMs);
}

// 5 % loss, 20 ms delay and some duplicates.
SRelayConditions LossyPath()
{
    SRelayConditions conditions;
    conditions.dLossPercent = 5;
    conditions.delayMicroseconds = 20000;
    conditions.dDuplicatePercent = 2;
    return conditions;
}

SMaintenanceMessage NodeAttributes()
{
    SMaintenanceMessage attributes;
    attributes.m_eType = MaintenanceMessageNodeAttributes;
    attributes.m_applicationName = L"Datagram Device";
    attributes.m_version = L"1.0.0.0";
    attributes.m_eTransportProtocol = TransportProtocolUDP;
    attributes.m_eApplicationType = ApplicationTypeDeviceApplication;
    return attributes;
}

bool IsSendFeatures(const SPeerMessage& message)
{
    return message.MaintenanceType() == MaintenanceMessageSendFeatures;
}

// The names of the status records the monitor got, in arrival order.
std::vector<std::wstring> StatusNames(CMonitorEmulator& monitor)
{
    std::vector<std::wstring> names;
    for (const SPeerMessage& message : monitor.Link().Messages()) {
        CCaptureDeviceStatus status;
        if (message.Read(L"cvn:CaptureDeviceStatus", status))
            names.push_back(status.Name);
    }
    return names;
}

// Datagrams with any IPv4 source address and port, through a raw socket
// (root, in the test's own network namespace).
class CForger {
public:
    CForger() : m_fd(socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}
    ~CForger()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    CForger(const CForger&) = delete;
    CForger& operator=(const CForger&) = delete;
    bool IsOpen() const { return m_fd >= 0; }
    // Towards 127.0.0.1 at the port; the source in host byte order.
    bool Send(uint32_t dwSource, int iSourcePort, int iPort, const std::string& payload)
    {
        std::vector<uint8_t> datagram(sizeof(iphdr) + sizeof(udphdr) + payload.size());
        auto* pIp = reinterpret_cast<iphdr*>(datagram.data());
        pIp->version = 4;
        pIp->ihl = 5;
        pIp->ttl = 64;
        pIp->protocol = IPPROTO_UDP;
        pIp->tot_len = htons(static_cast<uint16_t>(datagram.size()));
        pIp->saddr = htonl(dwSource);
        pIp->daddr = htonl(INADDR_LOOPBACK);
        auto* pUdp = reinterpret_cast<udphdr*>(datagram.data() + sizeof(iphdr));
        pUdp->source = htons(static_cast<uint16_t>(iSourcePort));
        pUdp->dest = htons(static_cast<uint16_t>(iPort));
        pUdp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
        std::copy(payload.begin(), payload.end(), datagram.begin() + sizeof(iphdr) + sizeof(udphdr));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
               static_cast<ssize_t>(datagram.size());
    }

private:
    int m_fd;
};

std::string StreamPacket(int iType, uint8_t bySession)
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = iType;
    packet.m_bySession = bySession;
    packet.m_wFrames = 256;
    packet.m_wFrameSize = 1100;
    if (!packet.CreatePacketFromInfo())
        return {};
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

long ResidentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
    return 0;
}

// The namespace's UDP counters: datagrams read and sent by sockets, and
// those the kernel dropped for want of receive buffer.
struct SUdpCounters {
    long long llReceived = 0;
    long long llSent = 0;
    long long llBufferDrops = 0;
};

SUdpCounters ReadUdpCounters()
{
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    SUdpCounters counters;
    while (std::getline(snmp, names) && std::getline(snmp, values)) {
        if (names.rfind("Udp:", 0) != 0)
            continue;
        std::istringstream nameWords(names);
        std::istringstream valueWords(values);
        std::string name;
        std::string value;
        while (nameWords >> name && valueWords >> value) {
            if (name == "InDatagrams")
                counters.llReceived = std::stoll(value);
            else if (name == "OutDatagrams")
                counters.llSent = std::stoll(value);
            else if (name == "RcvbufErrors")
                counters.llBufferDrops = std::stoll(value);
        }
        break;
    }
    return counters;
}

#define REQUIRE_NETNS_RAW()                                                                                  \
    if (!InFreshNetworkNamespace() || std::system("ip link set lo up > /dev/null 2>&1") != 0)                 \
        GTEST_SKIP() << "runs only in a network namespace of its own (CTest starts it under unshare -n as root)"; \
    CForger forger;                                                                                          \
    if (!forger.IsOpen())                                                                                    \
        GTEST_SKIP() << "no raw socket"

// A device logged in over the packet stream and a monitor on TCP.
struct SStreamingPair {
    explicit SStreamingPair(CRunningRelay<>& relay) : device(64, L"pw")
    {
        bReady = monitor.Connect(relay.TcpPort()) && monitor.CompleteHandshake(User(L"alice"), kWaitMs) &&
                 device.Connect(relay.UdpPort(), kWaitMs);
        SMaintenanceMessage attributes = NodeAttributes();
        bReady = bReady && device.SendRecord(attributes) && device.Inbox().WaitMessage(IsSendFeatures, kWaitMs) &&
                 device.LogIn() && WaitConfiguration(relay, 64) &&
                 monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs);
    }
    bool SendStatus(int i)
    {
        sent.push_back(L"Forged " + std::to_wstring(i));
        CCaptureDeviceStatus status = Status(64, sent.back().c_str());
        return device.SendRecord(status);
    }
    CMonitorEmulator monitor;
    CPacketStreamDevice device;
    std::vector<std::wstring> sent;
    bool bReady = false;
};

}  // namespace

TEST(RelayDatagramPeers, ALegacySessionDeviceLogsInAndItsStatusReachesTheMonitor)
{
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));

    CLegacySessionDevice device(61, L"pw");
    ASSERT_TRUE(device.Open(relay.UdpPort()));
    // The relay's answers come back on the session too.
    SMaintenanceMessage attributes = NodeAttributes();
    ASSERT_TRUE(device.SendRecord(attributes));
    ASSERT_TRUE(device.Inbox().WaitMessage(IsSendFeatures, kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 61));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));
    CCaptureDeviceStatus status = Status(61, L"Legacy 61");
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(WaitStatusName(relay, 61, L"Legacy 61"));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs));
    EXPECT_EQ(StatusNames(monitor), std::vector<std::wstring>{L"Legacy 61"});
    EXPECT_EQ(relay.Logger().CountStartingWith("Traditional Packet Session Beginning"), 1);
}

TEST(RelayDatagramPeers, APacketStreamDeviceOverALossyPathDeliversEveryStatusInOrder)
{
    CRunningRelay<> relay({.iPoolPackets = 512});
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor;
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));

    CDatagramRelay path(0x5EED, LossyPath());
    ASSERT_TRUE(path.Start(relay.UdpPort()));
    CPacketStreamDevice device(62, L"pw");
    ASSERT_TRUE(device.Connect(path.GetFrontPort(), kWaitMs));
    SMaintenanceMessage attributes = NodeAttributes();
    ASSERT_TRUE(device.SendRecord(attributes));
    ASSERT_TRUE(device.Inbox().WaitMessage(IsSendFeatures, kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 62));
    ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceConfig", kWaitMs));

    std::vector<std::wstring> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(L"Stream " + std::to_wstring(i));
        CCaptureDeviceStatus status = Status(62, sent.back().c_str());
        ASSERT_TRUE(device.SendRecord(status));
    }
    ASSERT_TRUE(WaitFor([&] { return StatusNames(monitor).size() >= sent.size(); }, 20000))
        << StatusNames(monitor).size();
    EXPECT_EQ(StatusNames(monitor), sent);
    EXPECT_TRUE(WaitStatusName(relay, 62, sent.back()));
    // The path really lost and doubled datagrams.
    const CDatagramRelay::SCounts counts = path.GetCounts(RELAY_TO_TARGET);
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_EQ(relay.Logger().CountStartingWith("Binary Packet Stream Session Beginning"), 1);
    device.Close();
    path.Stop();
}

// Peers that have nothing to say keep their links with alive messages and
// alive packets: the relay drops a link that stays silent for its
// connection time-out, and these stay well past it.
TEST(RelayDatagramPeers, QuietPeersThatKeepAliveOutlastTheRelaysConnectionTimeout)
{
    constexpr int kTimeoutSeconds = 5;
    CRunningRelay<> relay({.iPoolPackets = 512, .iConnectionTimeout = kTimeoutSeconds, .iLogLevel = 2});
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor;
    monitor.Link().KeepAlive(1000);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));
    CPacketStreamDevice streamDevice(63, L"pw");
    streamDevice.Peer().KeepAlive(1000);
    ASSERT_TRUE(streamDevice.Connect(relay.UdpPort(), kWaitMs));
    ASSERT_TRUE(streamDevice.LogIn());
    CDeviceEmulator tcpDevice(64, L"pw");
    tcpDevice.Link().KeepAlive(1000);
    ASSERT_TRUE(tcpDevice.Connect(relay.TcpPort()));
    ASSERT_TRUE(tcpDevice.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 63));
    ASSERT_TRUE(WaitConfiguration(relay, 64));

    std::this_thread::sleep_for(std::chrono::seconds(kTimeoutSeconds * 5 / 2));
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 3);
    EXPECT_EQ(relay.Logger().CountStartingWith("Connection Receive Timeouts (UDP)"), 0);
    EXPECT_EQ(relay.Logger().CountStartingWith("TCP Connection Receive Timeout"), 0);
    EXPECT_FALSE(monitor.Link().WaitPeerClosed(0));
    EXPECT_FALSE(tcpDevice.Link().WaitPeerClosed(0));
    // Both devices are still heard on the links they logged in on.
    CCaptureDeviceStatus status = Status(63, L"Still here");
    ASSERT_TRUE(streamDevice.SendRecord(status));
    status = Status(64, L"Still here");
    ASSERT_TRUE(tcpDevice.SendRecord(status));
    EXPECT_TRUE(WaitStatusName(relay, 63, L"Still here"));
    EXPECT_TRUE(WaitStatusName(relay, 64, L"Still here"));
    EXPECT_EQ(relay.Logger().CountStartingWith("Binary Packet Stream Session Beginning"), 1);
}

// A monitor asks for the packet-stream device's video; the device streams
// the fixture over a lossy path and the monitor gets every frame in order.
TEST(RelayDatagramPeers, TheFixtureStreamedOverALossyPathReachesTheMonitorWhole)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder scratch;
    CMediaFixture fixture;
    ASSERT_TRUE(fixture.MakeH264(scratch.Native(), 50)) << fixture.Error();
    SMediaCutOptions cut;
    cut.dwDeviceID = 63;
    cut.iMaxFragment = 900;
    const std::vector<SMediaPacket> records = fixture.CutIntoPackets(cut);
    ASSERT_FALSE(records.empty());

    CRunningRelay<> relay({.iPoolPackets = 1024});
    ASSERT_TRUE(relay.IsServing());
    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(User(L"alice"), kWaitMs));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));
    // The monitor's link takes media (nothing in the handshake allows it).
    {
        CMessagingContextsVector links(*relay->GetConnectionsSet());
        ASSERT_EQ(links.Contexts().size(), 1u);
        links.Contexts()[0]->SetFileDataAllowed(true);
    }

    CDatagramRelay path(0xF1C5, LossyPath());
    ASSERT_TRUE(path.Start(relay.UdpPort()));
    CPacketStreamDevice device(63, L"pw", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(path.GetFrontPort(), kWaitMs));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitConfiguration(relay, 63));
    CCaptureDeviceStatus status = Status(63, L"Camera 63");
    status.VideoChannels.resize(1);
    status.VideoChannels[0].BroadcastEncoder.FrameRate = 25;
    status.VideoChannels[0].BroadcastEncoder.CompressionAlgorithm = 7;
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(WaitStatusName(relay, 63, L"Camera 63"));

    SCaptureDeviceCommand start;
    start.m_eType = CaptureDeviceCommandStartStreaming;
    start.m_iDeviceID = 63;
    start.m_iMediaType = 1;
    start.m_iIndex = 0;
    start.m_monitorsChain = std::to_wstring(iMonitorID);
    ASSERT_TRUE(monitor.SendRecord(start));
    ASSERT_TRUE(device.Inbox().WaitMessage(
        [](const SPeerMessage& m) { return m.HasChild(L"cvn:CaptureDeviceCommand"); }, kWaitMs));

    for (const SMediaPacket& record : records) {
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetMediaPacket(record));
        ASSERT_TRUE(device.SendPacket(packet));
    }
    auto received = [&] { return media_test::ReceivedVideoIndexes(monitor.Link()); };
    ASSERT_TRUE(WaitFor([&] { return received().size() >= records.size(); }, 30000)) << received().size();
    std::vector<uint32_t> expected;
    for (const SMediaPacket& record : records)
        expected.push_back(record.dwPacketIndex);
    EXPECT_EQ(received(), expected);
    EXPECT_GT(path.GetCounts(RELAY_TO_TARGET).dropped, 0u);
    // The end of the stream is sent once: it crosses a clear path (which
    // datagram the loss hits depends on how many resends went before).
    path.SetConditions(SRelayConditions{});
    device.Close();
    monitor.Close();
    EXPECT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 0; }, 10000));
    path.Stop();
    const bool bFull = WaitFor([&] { return relay_test::CountPoolStates(relay.Get())[BPS_AVAIL] == 1024; }, 10000);
    EXPECT_TRUE(bFull) << relay_test::CountPoolStates(relay.Get())[BPS_AVAIL];
}

// Another host that knows the device's address and port, but not its
// session, sends starts, ends and resets of every session byte from that
// address (the open session's last, as a sweep that does not know it hits
// it); the device's stream stays the one session and every status it sends
// meanwhile reaches the monitor in order.
TEST(Labeled_NetnsForgery, StartsEndsAndResetsFromTheDevicesAddressLeaveItsSessionAlone)
{
    REQUIRE_NETNS_RAW();
    CRunningRelay<> relay({.iPoolPackets = 512});
    ASSERT_TRUE(relay.IsServing());
    SStreamingPair pair(relay);
    ASSERT_TRUE(pair.bReady);
    const int iDevicePort = pair.device.Peer().GetPort();
    const uint8_t bySession = pair.device.Peer().Stream()->GetSession();
    int iStatus = 0;
    for (const int iType : {BIPS_CLIENT_START, BIPS_END, BIPS_RESET}) {
        SCOPED_TRACE(iType);
        for (int i = 1; i <= 256; ++i) {
            ASSERT_TRUE(forger.Send(INADDR_LOOPBACK, iDevicePort, relay.UdpPort(),
                                    StreamPacket(iType, static_cast<uint8_t>(bySession + i))));
            if (i % 32 == 0) {
                ASSERT_TRUE(pair.SendStatus(iStatus++));
            }
        }
    }
    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE(pair.SendStatus(iStatus++));
    ASSERT_TRUE(WaitFor([&] { return StatusNames(pair.monitor).size() >= pair.sent.size(); }, 20000))
        << StatusNames(pair.monitor).size();
    EXPECT_EQ(StatusNames(pair.monitor), pair.sent);
    EXPECT_TRUE(WaitStatusName(relay, 64, pair.sent.back()));
    EXPECT_EQ(pair.device.Peer().Stream()->GetSession(), bySession);
    EXPECT_EQ(pair.device.Peer().Stream()->GetConnectionState(), CONNECTION_STATE_CONNECTED);
    EXPECT_EQ(relay.Logger().CountStartingWith("Binary Packet Stream Session Beginning"), 1);
    EXPECT_EQ(relay->GetConnectionsSet()->GetCount(), 2);
}

// Stream starts from forged sources, each a new address and port, flood
// the relay for as long as 20 devices start for real and a logged-in
// device streams to a monitor, beside 2,000 idle TCP links: a start holds
// no link until its peer speaks again (so memory stays flat), finding a
// datagram's link does not cost more for each link there is,
// 19 of the 20 real starts open links that answer their devices while
// the flood runs (in a sanitizer build: at the latest once a flood of
// 10 s has passed), and the streaming pair loses nothing. The rates, the
// drops and the memory are printed.
TEST(Labeled_NetnsForgery, RealStartsAreAnsweredWhileForgedStartsFloodTheRelayAndNoneHoldsALink)
{
    REQUIRE_NETNS_RAW();
    constexpr int kDevices = 20;
    // Bounds of the flood alone; it ends as soon as the devices are done.
    // A sanitizer build reads several times slower than the flood comes:
    // there the flood lasts 10 s, and the devices, which repeat their
    // starts, must be answered at the latest once it has passed.
    constexpr uint32_t kMaxForged = 50000000;
#ifdef CORVANE_SANITIZER_BUILD
    constexpr auto kMaxFlood = std::chrono::seconds(10);
    constexpr bool bDuringFlood = false;
#else
    constexpr auto kMaxFlood = std::chrono::seconds(90);
    constexpr bool bDuringFlood = true;
#endif
    CRunningRelay<> relay({.iPoolPackets = 1024, .iLogLevel = 3});
    ASSERT_TRUE(relay.IsServing());
    SStreamingPair pair(relay);
    ASSERT_TRUE(pair.bReady);
    // The idle links stay: no deadline closes them and no cap holds back
    // the links of one address. Two descriptors each, within the limit.
    relay->SetSlowSenderLimits({.iHeadDeadline = 0, .iFirstMessageDeadline = 0, .iFloorWindow = 0,
                                .iFloorBytes = 0});
    relay->SetPendingLinksPerAddress(0);
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    const int iIdle = static_cast<int>(std::min<rlim_t>(2000, files.rlim_cur > 1000 ? (files.rlim_cur - 1000) / 2 : 0));
    std::vector<std::unique_ptr<CLoopbackTcpClient>> idle;
    for (int i = 0; i < iIdle; ++i)
        idle.push_back(std::make_unique<CLoopbackTcpClient>(relay.TcpPort()));
    ASSERT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() >= iIdle + 2; }, 30000))
        << relay->GetConnectionsSet()->GetCount();
    const long before = ResidentKiB();
    const std::string start = StreamPacket(BIPS_CLIENT_START, 1);
    std::atomic<bool> bFlooding{true};
    std::atomic<bool> bDevicesDone{false};
    std::atomic<int> iSent{0};
    const SUdpCounters countersBefore = ReadUdpCounters();
    SUdpCounters countersAfter;
    double seconds = 0;
    std::thread flood([&] {
        const auto floodStart = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < kMaxForged && !bDevicesDone.load(); ++i) {
            // 127.1.0.0/16 and every port from 1024 on: no two alike.
            const uint32_t dwSource = 0x7F010000u | (i % 65536);
            if (forger.Send(dwSource, 1024 + static_cast<int>((i / 65536) % 64000), relay.UdpPort(), start))
                ++iSent;
            if (i % 4096 == 0 && std::chrono::steady_clock::now() - floodStart > kMaxFlood)
                break;
        }
        bFlooding = false;
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
        countersAfter = ReadUdpCounters();
    });
    // The devices start once the flood has run for 2 s.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    WaitFor([&] { return iSent.load() >= 20000; }, 20000);
    // A device succeeds when its start is answered and its link then
    // answers its node attributes, all while the flood still runs. Like a
    // real device it sends them again when its session had to start anew
    // (a datagram of its dropped at the relay's full receive buffer can
    // cost it the session's first packets).
    std::atomic<int> iConnected{0};
    std::atomic<int> iSucceeded{0};
    std::atomic<int> iSucceededAtAll{0};
    auto logIn = [](CPacketStreamDevice& device) {
        SMaintenanceMessage attributes = NodeAttributes();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!device.SendRecord(attributes))
                std::this_thread::sleep_for(std::chrono::milliseconds(200));  // a write that timed out
            else if (device.Inbox().WaitMessage(IsSendFeatures, 3000))
                return true;
        }
        return false;
    };
    std::atomic<int> iFinished{0};
    std::vector<std::thread> devices;
    for (int d = 0; d < kDevices; ++d)
        devices.emplace_back([&, d] {
            CPacketStreamDevice device(100 + d, L"pw");
            const bool bConnected = device.Connect(relay.UdpPort(), 20000);
            if (bConnected)
                ++iConnected;
            if (bConnected && logIn(device)) {
                ++iSucceededAtAll;
                if (bFlooding.load())
                    ++iSucceeded;
            }
            ++iFinished;
            device.Close();
        });
    int iMaxLinks = 0;
    long during = 0;
    int iStatus = 0;
    bool bSent = true;
    size_t maxRecords = 0;
    while (iFinished.load() < kDevices) {
        iMaxLinks = std::max(iMaxLinks, relay->GetConnectionsSet()->GetCount());
        maxRecords = std::max(maxRecords, relay->GetHalfOpenStartCount());
        during = std::max(during, ResidentKiB());
        if (iStatus < 40)
            bSent = pair.SendStatus(iStatus++) && bSent;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // sampling pace
    }
    for (std::thread& device : devices)
        device.join();
    const bool bFloodOutlastedDevices = bFlooding.load();
    bDevicesDone = true;
    flood.join();
    while (iStatus < 40)
        bSent = pair.SendStatus(iStatus++) && bSent;
    EXPECT_TRUE(bSent);
    if (bDuringFlood) {
        EXPECT_TRUE(bFloodOutlastedDevices);
    }
    // The idle ones, the pair and the devices' own links; no forged start
    // holds one.
    EXPECT_LE(iMaxLinks, iIdle + kDevices + 2);
    EXPECT_LE(maxRecords, CMessagingProtocolManagement::kMaxHalfOpenStarts);
    EXPECT_GE((bDuringFlood ? iSucceeded : iSucceededAtAll).load(), kDevices - 1);
    ASSERT_TRUE(WaitFor([&] { return StatusNames(pair.monitor).size() >= pair.sent.size(); }, 30000))
        << StatusNames(pair.monitor).size();
    EXPECT_EQ(StatusNames(pair.monitor), pair.sent);
    std::this_thread::sleep_for(std::chrono::seconds(5));  // for the reading below only
    const long after = ResidentKiB();
    // Every socket of the namespace counts; the flood is nearly all of it.
    const double read = static_cast<double>(countersAfter.llReceived - countersBefore.llReceived);
    std::printf("forged starts sent %d in %.1f s (%.0f/s), read %.0f/s, answers sent %.0f/s, dropped at the receive "
                "buffer %lld; links at most %d (%d idle), answered starts held at most %zu, devices connected %d, answered while the flood ran %d and in all %d of %d; RSS KiB before %ld, "
                "during %ld, 5 s after %ld\n",
                iSent.load(), seconds, iSent.load() / seconds, read / seconds,
                static_cast<double>(countersAfter.llSent - countersBefore.llSent) / seconds,
                countersAfter.llBufferDrops - countersBefore.llBufferDrops, iMaxLinks, iIdle, maxRecords, iConnected.load(), iSucceeded.load(), iSucceededAtAll.load(), kDevices,
                before, during, after);
}

}  // namespace relay_datagram_peers_test
