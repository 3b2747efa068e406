// Peers that open links and send what they owe too slowly, or open too
// many links that owe it at once, are closed or refused; a logged-in device
// beside them keeps its link, and its stream to a monitor.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "messaging/ConnectionsSet.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/SteppingRawClock.h"

namespace slow_senders_test {

using relay_test::WaitFor;

namespace {

// A raw TCP peer from a chosen loopback source address.
class CRawPeer {
public:
    CRawPeer(int iPort, const char* szSource = "127.0.0.1")
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, szSource, &source.sin_addr);
        bind(m_fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(iPort));
        inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        m_bConnected = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~CRawPeer() { close(m_fd); }
    CRawPeer(const CRawPeer&) = delete;
    CRawPeer& operator=(const CRawPeer&) = delete;

    bool IsConnected() const { return m_bConnected; }
    bool Send(const std::string& text)
    {
        return send(m_fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // True once the relay has closed the link (end of stream or reset);
    // what it sent before is kept.
    bool IsClosedWithin(int iMilliseconds)
    {
        int iRead;
        while ((iRead = ReadSome(iMilliseconds)) > 0) {
        }
        return iRead == 0;
    }
    // Reads until a reply head has come; false when none came in the time.
    bool WaitReplyHead(int iMilliseconds)
    {
        while (m_received.find("\r\n\r\n") == std::string::npos) {
            if (ReadSome(iMilliseconds) <= 0)
                return false;
        }
        return true;
    }
    const std::string& Received() const { return m_received; }

private:
    // 1 when bytes came within the time, 0 at the end of the stream (or a
    // reset), -1 when nothing came.
    int ReadSome(int iMilliseconds)
    {
        pollfd entry{m_fd, POLLIN, 0};
        if (poll(&entry, 1, iMilliseconds) <= 0)
            return -1;
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n <= 0)
            return 0;
        m_received.append(buffer, static_cast<size_t>(n));
        return 1;
    }

    int m_fd;
    bool m_bConnected = false;
    std::string m_received;
};

// A whole first message or head, then the next one trickled.
struct STrickledAfterFirst {
    const char* szName;
    const char* szFirst;
    std::string trickle;  // one byte of it per second
    int iSeconds;         // more than the limit needs
    const char* szLogged;
};
const STrickledAfterFirst kTrickledAfterFirst[] = {
    {"xml", "<cvn:Message></cvn:Message>", "<cvn:Message><cvn:CaptureDeviceStatus><cvn:DeviceID>9</cvn:DeviceID>", 25,
     "Message arriving too slowly"},
    {"http", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nAccept: */*\r\n", 40,
     "Request head not complete in time"},
};

class SlowSenders : public ::testing::Test {
protected:
    // One poll of every link: the clock moves a second, and the polling
    // thread runs the every-second jobs. The clock moves only once the last
    // run has put the job back, else its next run would be a second later.
    void Step()
    {
        ASSERT_TRUE(WaitFor([&] { return relay->IsEverySecondJobWaiting(); }, 10000));
        const uint32_t dwSeconds = relay->GetSecondsCounter();
        clock.Advance(1000000);
        ASSERT_TRUE(WaitFor([&] { return relay->GetSecondsCounter() > dwSeconds; }, 10000));
    }
    bool WaitLinks(int iCount)
    {
        return WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == iCount; }, 10000);
    }
    // A closed link leaves the set at a later poll.
    bool StepUntilLinks(int iCount, int iMaxSteps = 10)
    {
        for (int i = 0; i < iMaxSteps && relay->GetConnectionsSet()->GetCount() != iCount; ++i)
            Step();
        return relay->GetConnectionsSet()->GetCount() == iCount;
    }

    CSteppingRawClock clock;  // before the relay, whose schedulers read it
    CRunningRelay<> relay;
};

}  // namespace

TEST_F(SlowSenders, ALinkThatOwesItsFirstMessageOrRequestHeadIsClosedAtItsDeadline)
{
    struct SCase {
        const char* szName;
        std::string trickle;  // one byte of it per second
        int iDeadline;
        const char* szLogged;
    };
    const std::string xml = "<cvn:Message><cvn:CaptureDeviceConfig><cvn:DeviceID>1</cvn:DeviceID>";
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: slow\r\nAccept: */*\r\n";
    for (const SCase& c : {SCase{"xml", xml, 10, "First message not complete in time"},
                           SCase{"http head", head, 30, "Request head not complete in time"},
                           SCase{"silent", "", 30, "Request head not complete in time"}}) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(relay.IsServing());
        const int iLogged = relay.Logger().Count(c.szLogged);
        CRawPeer peer(relay.TcpPort());
        ASSERT_TRUE(peer.IsConnected());
        ASSERT_TRUE(WaitLinks(1));
        for (int iSecond = 1; iSecond < c.iDeadline; ++iSecond) {
            if (!c.trickle.empty()) {
                ASSERT_TRUE(peer.Send(c.trickle.substr(static_cast<size_t>(iSecond - 1) % c.trickle.size(), 1)));
            }
            Step();
        }
        EXPECT_FALSE(peer.IsClosedWithin(0)) << "closed before its deadline";
        Step();
        EXPECT_TRUE(peer.IsClosedWithin(10000));
        ASSERT_TRUE(StepUntilLinks(0));
        EXPECT_EQ(relay.Logger().Count(c.szLogged), iLogged + 1);
    }
}

TEST_F(SlowSenders, AMessageOrHeadTrickledAfterTheFirstIsClosedWhileALoggedInDeviceKeepsSending)
{
    CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
    tables.SetAllowUnlistedDevices(true);
    CDeviceEmulator device(7, L"pw");
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitFor([&] { return relay->IsKnownDevice(7); }, 10000));

    for (const STrickledAfterFirst& c : kTrickledAfterFirst) {
        SCOPED_TRACE(c.szName);
        CRawPeer slow(relay.TcpPort());
        ASSERT_TRUE(slow.Send(c.szFirst));
        ASSERT_TRUE(WaitLinks(2));
        bool bClosed = false;
        for (int iSecond = 0; iSecond < c.iSeconds && !bClosed; ++iSecond) {
            ASSERT_TRUE(slow.Send(c.trickle.substr(static_cast<size_t>(iSecond) % c.trickle.size(), 1)));
            // Every record of the device arrives, in order, meanwhile.
            const std::wstring name = L"cam " + std::to_wstring(iSecond);
            CCaptureDeviceStatus status = relay_test::Status(7, name.c_str());
            ASSERT_TRUE(device.SendRecord(status));
            ASSERT_TRUE(WaitFor([&] {
                CCaptureDeviceStatus kept;
                return relay->GetDeviceStatus(7, kept) && kept.Name == name;
            }, 10000)) << iSecond;
            Step();
            bClosed = slow.IsClosedWithin(0);
        }
        EXPECT_TRUE(bClosed || slow.IsClosedWithin(10000));
        EXPECT_EQ(relay.Logger().Count(c.szLogged), 1);
        ASSERT_TRUE(StepUntilLinks(1));
        EXPECT_TRUE(relay->IsKnownDevice(7));
    }
}

// A logged-in device streams video to a monitor while links trickle
// their first message or head: the trickling links are closed and the
// monitor gets every media packet of the device, in order.
TEST_F(SlowSenders, ADeviceAndMonitorPairKeepsStreamingInOrderWhileTricklingLinksAreClosed)
{
    constexpr int kDevice = 7;
    relay->GetAccessPermissionTables()->SetAllowUnlistedDevices(true);
    // The monitor first: its link is then the only one to open to media.
    CMonitorEmulator monitor(EPeerFraming::Binary);
    ASSERT_TRUE(monitor.Connect(relay.TcpPort()));
    ASSERT_TRUE(monitor.CompleteHandshake(relay_test::User(L"alice"), 10000));
    int iMonitorID = 0;
    ASSERT_TRUE(monitor.WaitMonitorID(10000, iMonitorID));
    {
        CMessagingContextsVector links(*relay->GetConnectionsSet());
        ASSERT_EQ(links.Contexts().size(), 1u);
        links.Contexts()[0]->SetFileDataAllowed(true);
    }
    CDeviceEmulator device(kDevice, L"pw", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    ASSERT_TRUE(device.LogIn());
    ASSERT_TRUE(WaitFor([&] { return relay->IsKnownDevice(kDevice); }, 10000));
    CCaptureDeviceStatus status = relay_test::Status(kDevice, L"cam");
    status.VideoChannels.resize(1);
    ASSERT_TRUE(device.SendRecord(status));
    ASSERT_TRUE(WaitFor([&] {
        CCaptureDeviceStatus kept;
        return relay->GetDeviceStatus(kDevice, kept) && kept.Name == status.Name;
    }, 10000));
    ASSERT_TRUE(monitor.SendCommand(CaptureDeviceCommandStartStreaming, kDevice, 1, 0, iMonitorID));
    ASSERT_TRUE(device.WaitCommand(CaptureDeviceCommandStartStreaming, 10000));

    auto received = [&] { return media_test::ReceivedVideoIndexes(monitor.Link()); };
    std::vector<uint32_t> sent;
    auto sendSome = [&] {
        std::vector<SMediaPacket> packets;
        for (int i = 0; i < 4; ++i) {
            const uint32_t dwIndex = static_cast<uint32_t>(sent.size()) + 1;
            packets.push_back(media_test::CMediaRelayFixture::Record(kDevice, 1, dwIndex, dwIndex * 40000ull));
            sent.push_back(dwIndex);
        }
        return device.SendMediaPackets(packets, false) == packets.size();
    };
    for (const STrickledAfterFirst& c : kTrickledAfterFirst) {
        SCOPED_TRACE(c.szName);
        CRawPeer slow(relay.TcpPort());
        ASSERT_TRUE(slow.Send(c.szFirst));
        ASSERT_TRUE(WaitLinks(3));
        bool bClosed = false;
        for (int iSecond = 0; iSecond < c.iSeconds && !bClosed; ++iSecond) {
            ASSERT_TRUE(slow.Send(c.trickle.substr(static_cast<size_t>(iSecond) % c.trickle.size(), 1)));
            ASSERT_TRUE(sendSome());
            ASSERT_TRUE(WaitFor([&] { return received().size() >= sent.size(); }, 10000)) << iSecond;
            Step();
            bClosed = slow.IsClosedWithin(0);
        }
        EXPECT_TRUE(bClosed || slow.IsClosedWithin(10000));
        ASSERT_TRUE(StepUntilLinks(2));
        // And on after the close.
        ASSERT_TRUE(sendSome());
    }
    ASSERT_TRUE(WaitFor([&] { return received().size() >= sent.size(); }, 10000)) << received().size();
    EXPECT_EQ(received(), sent);
    EXPECT_TRUE(relay->IsKnownDevice(kDevice));
}

TEST_F(SlowSenders, TheCapRefusesTheNextWaitingLinkFromOneAddressButNotFromAnother)
{
    constexpr int kCap = 3;
    relay->SetPendingLinksPerAddress(kCap);
    std::vector<std::unique_ptr<CRawPeer>> waiting;
    for (int i = 0; i < kCap; ++i) {
        waiting.push_back(std::make_unique<CRawPeer>(relay.TcpPort()));
        ASSERT_TRUE(waiting.back()->IsConnected());
        ASSERT_TRUE(WaitLinks(i + 1));
    }
    CRawPeer refused(relay.TcpPort());
    EXPECT_TRUE(refused.IsClosedWithin(10000));
    EXPECT_EQ(relay.Logger().Count("Too many waiting connections from one address"), 1);

    CRawPeer other(relay.TcpPort(), "127.0.0.2");
    ASSERT_TRUE(other.IsConnected());
    ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(other.WaitReplyHead(10000));
    EXPECT_EQ(other.Received().rfind("HTTP/1.1 ", 0), 0u) << other.Received();
    EXPECT_EQ(relay.Logger().Count("Too many waiting connections from one address"), 1);

    // A waiting link that sends its head no longer counts: the address may
    // open another.
    ASSERT_TRUE(waiting[0]->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(waiting[0]->WaitReplyHead(10000));
    CRawPeer next(relay.TcpPort());
    ASSERT_TRUE(next.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(next.WaitReplyHead(10000));
    EXPECT_EQ(next.Received().rfind("HTTP/1.1 ", 0), 0u) << next.Received();
}

TEST_F(SlowSenders, StressLinksOpenedAndTrickledFromManyThreadsAreAllCappedOrClosed)
{
    relay->SetPendingLinksPerAddress(4);
    relay->SetSlowSenderLimits({.iHeadDeadline = 3, .iFirstMessageDeadline = 2, .iFloorWindow = 2, .iFloorBytes = 64});
    constexpr int kThreads = 4;
    constexpr int kPeersEach = 8;
    // Per thread: what each of its peers sends whole first, and what it
    // then trickles (never a whole message or head).
    struct SPlan {
        const char* szFirst;
        std::string trickle;
    };
    const SPlan plans[kThreads] = {{"", "<cvn:Message><cvn:Capture"},
                                   {"", "GET / HTTP/1.1\r\nHost: x\r\n"},
                                   {"<cvn:Message></cvn:Message>", "<cvn:Message><cvn:Capture"},
                                   {"", ""}};
    std::vector<std::unique_ptr<CRawPeer>> peers[kThreads];
    std::atomic<bool> bStop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string source = "127.0.0." + std::to_string(t + 1);
            const std::string& trickle = plans[t].trickle;
            for (int i = 0; i < kPeersEach; ++i) {
                peers[t].push_back(std::make_unique<CRawPeer>(relay.TcpPort(), source.c_str()));
                peers[t].back()->Send(plans[t].szFirst);
            }
            for (size_t at = 0; !bStop.load(); ++at) {
                for (std::unique_ptr<CRawPeer>& peer : peers[t]) {
                    if (!trickle.empty())
                        peer->Send(trickle.substr(at % trickle.size(), 1));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    for (int i = 0; i < 20; ++i)
        Step();
    bStop = true;
    for (std::thread& thread : threads)
        thread.join();
    // What the relay had not read yet still counts as coming in.
    EXPECT_TRUE(StepUntilLinks(0, 60)) << relay->GetConnectionsSet()->GetCount();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kPeersEach; ++i)
            EXPECT_TRUE(peers[t][static_cast<size_t>(i)]->IsClosedWithin(10000)) << t << " " << i;
    }
}

}  // namespace slow_senders_test
