// Many links that each hold a large unfinished message, every one within
// its own bound, are held to one budget for all of them: past it the link
// that asks for more is closed, while a device streams to a monitor beside
// them with every packet in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ConnectionsSet.h"
#include "messaging/context/MessagingConnectionContext.h"
#include "messaging/PartialInputBudget.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/xml/SharedEnumerations.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "relay/tests/WebLinkTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/LoopbackTcpClient.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/peers/PeerStreamParser.h"

namespace partial_input_budget_test {

using namespace login_test;
using relay_test::kWaitMs;
using relay_test::WaitFor;

namespace {

constexpr int32_t kDevice = 4502;
constexpr int64_t kMiB = 1024 * 1024;

// A peer that begins a large message and stops short of its end.
class CHostilePeer : public CLoopbackTcpClient {
public:
    explicit CHostilePeer(int iPort) : CLoopbackTcpClient(iPort) {}

    // True once the relay has closed the link.
    bool IsClosedWithin(int iMilliseconds) { return !Fill(SIZE_MAX, iMilliseconds) && m_bClosed; }
    bool Receive(size_t size, std::string& bytes)
    {
        if (!Fill(size, kWaitMs))
            return false;
        bytes = m_buffer.substr(0, size);
        m_buffer.erase(0, size);
        return true;
    }
    bool ReceiveHead(std::string& head)
    {
        size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill(m_buffer.size() + 1, kWaitMs))
                return false;
        }
        head = m_buffer.substr(0, end + 4);
        m_buffer.erase(0, end + 4);
        return true;
    }
};

std::string LittleEndian32(uint32_t dwValue)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>(dwValue >> (8 * i));
    return bytes;
}

// A binary frame that announces iLength bytes, with iSent of them.
std::string BinaryFrameStart(uint32_t dwLength, size_t sent)
{
    return std::string("\x01\x2A\x53\xE8", 4) + LittleEndian32(dwLength) + std::string(sent, 'b');
}

// An XML message of that many bytes with no end tag.
std::string XmlMessageStart(size_t size)
{
    const std::string start = "<cvn:Message><cvn:Note>";
    return start + std::string(size - start.size(), 'x');
}

// A masked binary WebSocket frame that announces qwLength bytes, with
// sent of them.
std::string WebSocketFrameStart(uint64_t qwLength, size_t sent)
{
    std::string frame = "\x82\xFF";
    for (int i = 7; i >= 0; --i)
        frame += static_cast<char>(qwLength >> (8 * i));
    frame += std::string("\x11\x22\x33\x44", 4);
    return frame + std::string(sent, 'w');
}

enum class EKind { Binary, Xml, WebSocket, Rtmp };

// Opens the peer's link and sends the start of a message of about
// llSize bytes; false when the link could not be opened.
bool BeginLargeMessage(CHostilePeer& peer, EKind kind, int64_t llSize)
{
    if (!peer.IsConnected())
        return false;
    switch (kind) {
    case EKind::Binary:
        // Sends may fail once the relay has closed the link.
        peer.Send(BinaryFrameStart(static_cast<uint32_t>(llSize), static_cast<size_t>(llSize) - 1));
        return true;
    case EKind::Xml:
        peer.Send(XmlMessageStart(static_cast<size_t>(llSize) - 1));
        return true;
    case EKind::WebSocket: {
        std::string head;
        if (!peer.Send(web_link_test::Get("/websocket", web_link_test::kUpgradeHeaders)) || !peer.ReceiveHead(head) ||
            head.rfind("HTTP/1.1 101", 0) != 0)
            return false;
        peer.Send(WebSocketFrameStart(static_cast<uint64_t>(llSize), static_cast<size_t>(llSize) - 1));
        return true;
    }
    case EKind::Rtmp: {
        std::string s0s1s2;
        if (!peer.Send(std::string(1, '\x03') + std::string(1536, '\0')) || !peer.Receive(1 + 1536 + 1536, s0s1s2))
            return false;
        // C2 echoes S1; then a type 0 chunk header of a video message on
        // chunk stream 4 and its first chunk.
        std::string chunk = s0s1s2.substr(1, 1536);
        chunk += '\x04';
        chunk += std::string(3, '\0');
        for (int i = 2; i >= 0; --i)
            chunk += static_cast<char>(llSize >> (8 * i));
        chunk += '\x09';
        chunk += LittleEndian32(1);
        chunk += std::string(128, 'r');
        return peer.Send(chunk);
    }
    }
    return false;
}

const char* KindName(EKind kind)
{
    switch (kind) {
    case EKind::Binary:
        return "binary frame";
    case EKind::Xml:
        return "xml message";
    case EKind::WebSocket:
        return "websocket payload";
    case EKind::Rtmp:
        return "rtmp message";
    }
    return "";
}

int64_t ResidentBytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoll(line.substr(6)) * 1024;
    }
    return -1;
}

class PartialInputBudget : public ::testing::Test {
protected:
    static CRelay::SOptions Options()
    {
        CRelay::SOptions options;
        options.iPoolPackets = 512;
        return options;
    }
    void SetUp() override
    {
        ASSERT_TRUE(relay.IsServing());
        ASSERT_TRUE(LoadTables(relay, OpenDevicesAndUserTables("alice", "alice-secret")));
        // The budget alone: no deadline closes the unfinished messages, and
        // no cap holds back the links of one address.
        relay->SetSlowSenderLimits({.iHeadDeadline = 0, .iFirstMessageDeadline = 0, .iFloorWindow = 0,
                                    .iFloorBytes = 0});
        relay->SetPendingLinksPerAddress(0);
        heldBefore = CPartialInputBudget::Process().GetHeld();
    }
    void TearDown() override { relay->SetPartialInputBudget(CPartialInputBudget::kDefaultLimit); }

    // A device streaming video to a logged-in monitor.
    void StartPair()
    {
        ASSERT_TRUE(device.Connect(relay.TcpPort()));
        ASSERT_TRUE(device.CompleteHandshake(CMonitorEmulator::Identification(L"owner", L"pw"), kWaitMs));
        device.Configuration().VideoChannels = 1;
        ASSERT_TRUE(device.LogIn());
        ASSERT_TRUE(WaitDevice(relay, kDevice, true, kWaitMs));
        CCaptureDeviceStatus status = relay_test::VideoStatus(kDevice, L"Budget road", CodecH264);
        ASSERT_TRUE(device.SendRecord(status));
        ASSERT_TRUE(WaitFor([&] {
            CCaptureDeviceStatus kept;
            return relay->GetDeviceStatus(kDevice, kept) && kept.Name == status.Name;
        }, kWaitMs));
        ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
        ASSERT_TRUE(monitor.CompleteHandshake(CMonitorEmulator::Identification(L"alice", L"alice-secret"), kWaitMs));
        int iMonitorID = 0;
        ASSERT_TRUE(monitor.WaitMonitorID(kWaitMs, iMonitorID));
        ASSERT_TRUE(monitor.Link().WaitElement(L"cvn:CaptureDeviceStatus", kWaitMs));
        ASSERT_TRUE(monitor.SendCommand(CaptureDeviceCommandStartStreaming, kDevice, 1, 0, iMonitorID));
        ASSERT_TRUE(device.WaitCommand(CaptureDeviceCommandStartStreaming, kWaitMs));
    }
    // The next few video packets of the device, one frame each.
    void SendPackets(int iCount)
    {
        std::vector<SMediaPacket> packets;
        std::vector<uint8_t> payload(800);
        for (int i = 0; i < iCount; ++i, ++dwNextPacket) {
            SMediaPacket packet;
            packet.dwDeviceID = kDevice;
            packet.iMediaType = 1;
            packet.dwPacketIndex = dwNextPacket;
            packet.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT |
                             (dwNextPacket % 25 == 0 ? uint32_t{MEDIA_FLAG_KEY_FRAME} : 0u);
            packet.qwTimestamp = 1000000 + uint64_t{dwNextPacket} * 40000;
            std::memset(payload.data(), static_cast<int>(dwNextPacket & 0xFF), payload.size());
            packet.pPayload = payload.data();
            packet.iPayloadLength = static_cast<int>(payload.size());
            packets.push_back(packet);
        }
        ASSERT_EQ(device.SendMediaPackets(packets, false), packets.size());
    }
    // The numbers of the device's video packets the monitor received, in
    // the order they came.
    std::vector<uint32_t> ReceivedNumbers()
    {
        std::vector<uint32_t> numbers;
        for (const SPeerPacket& each : monitor.Link().Packets()) {
            SBinaryPacketFields fields;
            SMediaPacket record;
            if (each.Parse(fields) && fields.GetMediaPacket(record) && record.dwDeviceID == kDevice &&
                record.iMediaType == 1)
                numbers.push_back(record.dwPacketIndex);
        }
        return numbers;
    }
    void ExpectEveryPacketInOrder()
    {
        EXPECT_TRUE(WaitFor([&] { return ReceivedNumbers().size() >= dwNextPacket; }, kWaitMs))
            << ReceivedNumbers().size() << " of " << dwNextPacket;
        const std::vector<uint32_t> numbers = ReceivedNumbers();
        ASSERT_EQ(numbers.size(), dwNextPacket);
        for (uint32_t i = 0; i < dwNextPacket; ++i)
            ASSERT_EQ(numbers[i], i) << "packet " << i;
    }
    bool WaitHeldBack(int64_t llSlack)
    {
        return WaitFor([&] { return CPartialInputBudget::Process().GetHeld() <= heldBefore + llSlack; }, kWaitMs);
    }

    CRelay relay{Options()};
    CDeviceEmulator device{kDevice, L"pw", EPeerFraming::Binary};
    CMonitorEmulator monitor{EPeerFraming::Binary};
    uint32_t dwNextPacket = 0;
    int64_t heldBefore = 0;
};

// The memory measurement, apart: its figures mean nothing under a
// sanitizer, which keeps freed memory.
class Labeled_large : public PartialInputBudget {};

}  // namespace

TEST_F(PartialInputBudget, LinksPastTheBudgetAreClosedForEachKindWhileTheDeviceStreamsToItsMonitorInOrder)
{
    constexpr int64_t kBudget = 8 * kMiB;
    relay->SetPartialInputBudget(kBudget);
    ASSERT_NO_FATAL_FAILURE(StartPair());
    struct SCase {
        EKind kind;
        int64_t llSize;  // within the link's own bound
    };
    for (const SCase& c : {SCase{EKind::Binary, 1048576 + 65535}, SCase{EKind::Xml, 1048576},
                           SCase{EKind::WebSocket, 1048576}, SCase{EKind::Rtmp, 3 * kMiB}}) {
        SCOPED_TRACE(KindName(c.kind));
        const int iRefused = relay.Logger().Count("Partial input over the budget");
        std::vector<std::unique_ptr<CHostilePeer>> peers;
        // Enough to pass the budget twice over.
        const int iPeers = static_cast<int>(2 * kBudget / c.llSize) + 2;
        for (int i = 0; i < iPeers; ++i) {
            peers.push_back(std::make_unique<CHostilePeer>(relay.TcpPort()));
            ASSERT_TRUE(BeginLargeMessage(*peers.back(), c.kind, c.llSize)) << i;
            ASSERT_NO_FATAL_FAILURE(SendPackets(5));
        }
        // What fits stays held; every link past the budget is closed.
        const int iFits = static_cast<int>(kBudget / c.llSize);
        auto countClosed = [&] {
            int iClosed = 0;
            for (const std::unique_ptr<CHostilePeer>& peer : peers)
                iClosed += peer->IsClosedWithin(0) ? 1 : 0;
            return iClosed;
        };
        EXPECT_TRUE(WaitFor([&] { return countClosed() >= iPeers - iFits; }, kWaitMs)) << countClosed();
        const int iClosed = countClosed();
        EXPECT_LT(iClosed, iPeers);
        EXPECT_LE(CPartialInputBudget::Process().GetHeld(), kBudget + CPartialInputBudget::kSmallHolding);
        EXPECT_GE(relay.Logger().Count("Partial input over the budget") - iRefused, iClosed);
        peers.clear();
        // The links that went gave their part back.
        EXPECT_TRUE(WaitHeldBack(CPartialInputBudget::kSmallHolding)) << CPartialInputBudget::Process().GetHeld();
        ASSERT_NO_FATAL_FAILURE(SendPackets(5));
        ASSERT_NO_FATAL_FAILURE(ExpectEveryPacketInOrder());
    }
}

TEST_F(PartialInputBudget, StressLinksOfEveryKindBeginLargeMessagesFromManyThreadsAtOnce)
{
    constexpr int64_t kBudget = 6 * kMiB;
    relay->SetPartialInputBudget(kBudget);
    ASSERT_NO_FATAL_FAILURE(StartPair());
    constexpr int kPeersEach = 6;
    const EKind kinds[] = {EKind::Binary, EKind::Xml, EKind::WebSocket, EKind::Rtmp};
    std::vector<std::unique_ptr<CHostilePeer>> peers[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPeersEach; ++i) {
                peers[t].push_back(std::make_unique<CHostilePeer>(relay.TcpPort()));
                BeginLargeMessage(*peers[t].back(), kinds[t], kMiB);
            }
        });
    }
    for (int i = 0; i < 10; ++i)
        ASSERT_NO_FATAL_FAILURE(SendPackets(5));
    for (std::thread& thread : threads)
        thread.join();
    // Some links hold their message and the rest are closed; what is held
    // stays within the budget.
    EXPECT_TRUE(WaitFor([&] {
        return relay.Logger().Count("Partial input over the budget") >= 4 * kPeersEach - kBudget / kMiB;
    }, kWaitMs)) << relay.Logger().Count("Partial input over the budget");
    EXPECT_LE(CPartialInputBudget::Process().GetHeld(), kBudget + CPartialInputBudget::kSmallHolding);
    for (std::vector<std::unique_ptr<CHostilePeer>>& each : peers)
        each.clear();
    EXPECT_TRUE(WaitHeldBack(CPartialInputBudget::kSmallHolding)) << CPartialInputBudget::Process().GetHeld();
    ASSERT_NO_FATAL_FAILURE(SendPackets(5));
    ExpectEveryPacketInOrder();
}

// 200 binary frames one byte short of their bound and 200 XML messages one
// byte short of theirs, under the default budget; the figures are printed.
TEST_F(Labeled_large, ResidentMemoryUnderTheDefaultBudgetComesBackAfterTheAttack)
{
    ASSERT_EQ(relay->GetPartialInputBudget(), CPartialInputBudget::kDefaultLimit);
    ASSERT_NO_FATAL_FAILURE(StartPair());
    ASSERT_NO_FATAL_FAILURE(SendPackets(25));
    ExpectEveryPacketInOrder();
    const int64_t llBefore = ResidentBytes();
    int64_t llPeak = llBefore;
    int64_t llSent = 0;
    {
        std::vector<std::unique_ptr<CHostilePeer>> peers;
        for (int i = 0; i < 400; ++i) {
            const bool bBinary = i % 2 == 0;
            const int64_t llSize = bBinary ? 1048576 + 65536 : 1048576;
            peers.push_back(std::make_unique<CHostilePeer>(relay.TcpPort()));
            ASSERT_TRUE(BeginLargeMessage(*peers.back(), bBinary ? EKind::Binary : EKind::Xml, llSize)) << i;
            llSent += llSize - 1;
            if (i % 10 == 9) {
                ASSERT_NO_FATAL_FAILURE(SendPackets(2));
                llPeak = std::max(llPeak, ResidentBytes());
            }
        }
        // Until the relay has read what it will.
        WaitFor([&] { return CPartialInputBudget::Process().GetHeld() >= CPartialInputBudget::kDefaultLimit - 2 * kMiB; },
                kWaitMs);
        llPeak = std::max(llPeak, ResidentBytes());
        EXPECT_LE(CPartialInputBudget::Process().GetHeld(),
                  CPartialInputBudget::kDefaultLimit + CPartialInputBudget::kSmallHolding);
    }
    ASSERT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 2; }, kWaitMs))
        << relay->GetConnectionsSet()->GetCount();
    EXPECT_TRUE(WaitHeldBack(CPartialInputBudget::kSmallHolding));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t llAfter = ResidentBytes();
    std::printf("partial input attack: %lld MiB sent, %d links closed; resident %lld MiB before, %lld MiB at the "
                "peak, %lld MiB 5 s after\n",
                static_cast<long long>(llSent / kMiB), relay.Logger().Count("Partial input over the budget"),
                static_cast<long long>(llBefore / kMiB), static_cast<long long>(llPeak / kMiB),
                static_cast<long long>(llAfter / kMiB));
    EXPECT_LE(llAfter - llBefore, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(SendPackets(5));
    ExpectEveryPacketInOrder();
}

// 30 RTMP links, each with a video message of 8 MiB all but its last
// chunk, under the default budget (which they fit); the figures are
// printed.
TEST_F(Labeled_large, ResidentMemoryComesBackAfterThirtyRtmpLinksHoldEightMiBMessages)
{
    constexpr int kPeers = 30;
    constexpr int64_t kMessage = 8 * kMiB;
    constexpr int kChunk = 128;  // the chunk size a link starts with
    ASSERT_EQ(relay->GetPartialInputBudget(), CPartialInputBudget::kDefaultLimit);
    ASSERT_NO_FATAL_FAILURE(StartPair());
    ASSERT_NO_FATAL_FAILURE(SendPackets(25));
    ExpectEveryPacketInOrder();
    // The message's chunks after the first (which the start sends), but the
    // last: type 3 headers of chunk stream 4.
    std::string rest;
    {
        std::string chunk = '\xC4' + std::string(kChunk, 'r');
        const int64_t llChunks = kMessage / kChunk - 2;
        rest.reserve(static_cast<size_t>(llChunks) * chunk.size());
        for (int64_t i = 0; i < llChunks; ++i)
            rest += chunk;
    }
    const int64_t llBefore = ResidentBytes();
    int64_t llPeak = llBefore;
    {
        std::vector<std::unique_ptr<CHostilePeer>> peers;
        for (int i = 0; i < kPeers; ++i) {
            peers.push_back(std::make_unique<CHostilePeer>(relay.TcpPort()));
            ASSERT_TRUE(BeginLargeMessage(*peers.back(), EKind::Rtmp, kMessage)) << i;
            ASSERT_TRUE(peers.back()->Send(rest)) << i;
            ASSERT_NO_FATAL_FAILURE(SendPackets(2));
            llPeak = std::max(llPeak, ResidentBytes());
        }
        // Until the relay has read what it will.
        WaitFor([&] { return CPartialInputBudget::Process().GetHeld() >= kPeers * (kMessage - 2 * kChunk); },
                kWaitMs);
        llPeak = std::max(llPeak, ResidentBytes());
        EXPECT_LE(CPartialInputBudget::Process().GetHeld(),
                  CPartialInputBudget::kDefaultLimit + CPartialInputBudget::kSmallHolding);
        ASSERT_NO_FATAL_FAILURE(SendPackets(5));
        ExpectEveryPacketInOrder();
    }
    ASSERT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 2; }, kWaitMs))
        << relay->GetConnectionsSet()->GetCount();
    EXPECT_TRUE(WaitHeldBack(CPartialInputBudget::kSmallHolding));
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const int64_t llAfter = ResidentBytes();
    std::printf("rtmp partial messages: %d links of %lld MiB, %d closed; resident %lld MiB before, %lld MiB at the "
                "peak, %lld MiB 5 s after\n",
                kPeers, static_cast<long long>(kMessage / kMiB),
                relay.Logger().Count("Partial input over the budget"), static_cast<long long>(llBefore / kMiB),
                static_cast<long long>(llPeak / kMiB), static_cast<long long>(llAfter / kMiB));
    EXPECT_LE(llAfter - llBefore, 64 * kMiB);
    ASSERT_NO_FATAL_FAILURE(SendPackets(5));
    ExpectEveryPacketInOrder();
}

}  // namespace partial_input_budget_test
