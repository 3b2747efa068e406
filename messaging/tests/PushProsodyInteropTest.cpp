// The push client against Debian's prosody on loopback, with two small
// test modules standing in for the push service's accounts and behaviour.
// Port 5235 is fixed, so every test has its own address 127.0.52.N.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "messaging/tests/PushTestSupport.h"
#include "net/SocketTrafficListener.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/ProsodyStandIn.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestConnectionsProvider.h"

namespace {

using namespace prosody_stand_in;

// One test: prosody on 127.0.52.N and the push connections with
// application "app" (sender 1234) on a polling thread.
class CProsodyBench {
public:
    // The number n gives the last part of the address, so bench 3 runs on 127.0.52.3. With
    // bWrongName the certificate names another host and address; with bNoAnchors the certificate
    // fits but the client gets a different anchor folder. Each flag thus spoils one condition of
    // the certificate check and leaves the other intact.
    explicit CProsodyBench(int n, bool bWrongName = false, bool bNoAnchors = false)
        : address("127.0.52." + std::to_string(n)), provider(&listener)
    {
        certificates = MakeCertificates(folder.Native(), bWrongName ? "DNS:other.example,IP:127.0.52.250"
                                                                    : "IP:" + address);
        // The && starts prosody only when the certificates were made. A failure is kept in
        // bStarted, since a constructor cannot fail the test with ASSERT; each test checks it
        // first.
        bStarted = certificates.bMade &&
                   prosody.Start(folder.Native(), address, certificates, CORVANE_SOURCE_DIR "/messaging/tests/prosody");
        // This thread serves the sockets while the test's thread waits for results. The 2 ms sleep
        // after an idle or failed wait keeps the loop from spinning.
        polling = std::thread([this] {
            while (!bStop.load()) {
                const int iResult = listener.Wait(5);
                if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        connections.SetCallback(&callback);
        connections.SetLogger(&log);
        SFCMServiceSettings settings;
        settings.endpointHost = address;
        settings.senderDomain = "fcm.test";
        // The settings, callback and logger are all in place before a test calls Connect.
        settings.trustAnchorFolder = bNoAnchors ? folder.Native() + "/no-anchors" : certificates.anchors;
        connections.SetServiceSettings(settings);
        connections.AddApplication("app", 1234, "secret-key");
    }
    // The order matters. Connections are closed while the polling thread still serves their
    // sockets; then the thread is told to stop and joined, because destroying a joinable
    // std::thread ends the process. The server goes last, after its client.
    ~CProsodyBench()
    {
        connections.DisconnectAll();
        bStop = true;
        polling.join();
        prosody.Stop();
    }
    // Asks for one entry, as the bench has one application, and returns a fresh snapshot at each
    // call.
    SFCMClientStatus Status()
    {
        SFCMClientStatus status;
        connections.GetStatus(&status, 1);
        return status;
    }
    // Compares a new snapshot at each check, so a state that is left again between two checks can
    // go unseen.
    bool WaitForState(const char* szState)
    {
        return WaitFor([&] { return Status().stateName == szState; });
    }
    // The token doubles as the order to the server's test module: "ack-me", "nack-me" or
    // "close-me" picks how it reacts to the message.
    bool Send(const std::string& token)
    {
        CJSONObject data;
        data.SetMemberString(L"text", "hi");
        return connections.EnqueueDownstreamMessage("app", token, nullptr, &data);
    }
    // Joins the server's log and the client's. Streamed into an assertion, it is built only when
    // that assertion fails.
    std::string Diagnosis() { return ReadText(prosody.logPath) + "\n--- client log\n" + Joined(log.Lines()); }
    static std::string Joined(const std::vector<std::string>& lines)
    {
        std::string all;
        for (const std::string& line : lines)
            all += line + "\n";
        return all;
    }

    std::string address;
    CScratchFolder folder;
    SCertificates certificates;
    CProsody prosody;
    bool bStarted = false;
    CSocketTrafficListener listener;
    CTestConnectionsProvider provider;
    // Written by the test's thread and read by the polling thread, hence atomic.
    std::atomic<bool> bStop{false};
    std::thread polling;
    CCapturingXMLLogger log{0};
    CFakeFCMAppCallback callback;
    // Declared last and so destroyed first, before the callback, log and provider whose addresses
    // it holds.
    CFCMConnections connections;
};

// The do/while(0) makes the two checks one statement that takes a semicolon like a call.
#define REQUIRE_PROSODY()          \
    do {                           \
        REQUIRE_TOOL("prosody");   \
        REQUIRE_TOOL("openssl");   \
    } while (0)

std::string MessageID(const std::string& json)
{
    return Member(ParseJson(json), L"message_id");
}

} // namespace

TEST(Interop_prosody, QueuedMessagesGoOutNumberedAtReadyAndTheTwentyFirstIsRefused)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(1);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    // These sends follow Connect without waiting for Ready, so messages can queue up; twenty are
    // taken and one more is refused.
    for (int i = 0; i < 20; ++i)
        ASSERT_TRUE(bench.Send("ack-me"));
    EXPECT_FALSE(bench.Send("ack-me"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    // Twenty acks mean that the server has seen all twenty messages, so its list can be read now.
    ASSERT_TRUE(WaitFor([&] { return bench.Status().dwAcks == 20; })) << bench.Diagnosis();
    const std::vector<std::string> down = bench.prosody.Downstream();
    ASSERT_EQ(down.size(), 20u);
    const std::string first = MessageID(down[0]);
    ASSERT_GT(first.size(), 1u);
    // The first ID ends in its counter, 1, and dropping that digit leaves the shared prefix. Index
    // 0 must then be prefix plus "1", index 9 prefix plus "10" and index 19 prefix plus "20",
    // which checks the order as well.
    const std::string prefix = first.substr(0, first.size() - 1);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(MessageID(down[i]), prefix + std::to_string(i + 1));
    // The server key went only into the SASL exchange.
    for (const std::string& line : bench.log.Lines())
        EXPECT_EQ(line.find("secret-key"), std::string::npos) << line;
}

TEST(Interop_prosody, ANackReportsTheDeviceFailure)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(2);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    // The receipt message goes first, so its receipt is expected to be counted by the time the
    // failure for the second message shows.
    ASSERT_TRUE(bench.Send("receipt-me"));
    ASSERT_TRUE(bench.Send("nack-me"));
    ASSERT_TRUE(WaitFor([&] { return !bench.callback.Failures().empty(); })) << bench.Diagnosis();
    EXPECT_EQ(bench.Status().dwNacks, 1u);
    EXPECT_EQ(bench.Status().dwReceipts, 1u);
    EXPECT_EQ(bench.callback.Failures(), (std::vector<std::string>{"app nack-me"}));
}

TEST(Interop_prosody, AnUpstreamMessageReachesTheCallbackAndIsAcknowledged)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(3);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("upstream-me"));
    // Two entries are expected: the message sent above, then the client's own ack for the upstream
    // message it received.
    ASSERT_TRUE(WaitFor([&] { return bench.prosody.Downstream().size() == 2; })) << bench.Diagnosis();
    // The > inside the value must come through both the XML and the JSON reading unchanged.
    EXPECT_EQ(bench.callback.Upstream(), (std::vector<std::string>{"app device-up { \"hello\":\"wor>ld\" }"}));
    const CJSONObject ack = ParseJson(bench.prosody.Downstream()[1]);
    EXPECT_EQ(Member(ack, L"message_type"), "ack");
    // The ack repeats the ID of the upstream message and is addressed to the device that sent it.
    EXPECT_EQ(Member(ack, L"message_id"), "up-1");
    EXPECT_EQ(Member(ack, L"to"), "device-up");
    EXPECT_EQ(bench.Status().dwUpstreamMessages, 1u);
}

TEST(Interop_prosody, DrainingThenALossStaysDraining)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(4);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("drain-me"));
    ASSERT_TRUE(bench.WaitForState("Draining")) << bench.Diagnosis();
    ASSERT_TRUE(WaitFor([&] { return bench.log.Count("Disconnected from FCM XMPP server.") > 0; }))
        << bench.Diagnosis();
    // That no reconnect happens can only be seen by giving it time, so the test waits before
    // checking state and counter.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bench.Status().stateName, "Draining");
    EXPECT_EQ(bench.Status().dwReconnections, 0u);
}

TEST(Interop_prosody, ALossInReadyReconnectsAndRestartsTheCounter)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(5);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(bench.WaitForState("Ready")) << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("close-me"));
    // Ready alone would prove nothing, as the client was Ready before the loss too; the counter
    // shows that the loss lies behind it.
    ASSERT_TRUE(WaitFor([&] { return bench.Status().dwReconnections == 1 && bench.Status().stateName == "Ready"; }))
        << bench.Diagnosis();
    ASSERT_TRUE(bench.Send("ack-me"));
    ASSERT_TRUE(WaitFor([&] { return bench.Status().dwAcks == 1; })) << bench.Diagnosis();
    const std::vector<std::string> down = bench.prosody.Downstream();
    ASSERT_EQ(down.size(), 2u);
    // The entries are "close-me" and "ack-me". Both carry number 1 with the same prefix, since
    // numbering began again on the new connection.
    EXPECT_EQ(MessageID(down[0]), MessageID(down[1]));
    EXPECT_EQ(MessageID(down[0]).back(), '1');
}

TEST(Interop_prosody, ACertificateForAnotherNameStopsTheClientBeforeSasl)
{
    REQUIRE_PROSODY();
    CProsodyBench bench(6, true);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(WaitFor([&] { return bench.log.Count("Server certificate not accepted") > 0; })) << bench.Diagnosis();
    // Leaves time for an authentication reply that must not come; the log count and the server's
    // log are checked after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bench.log.Count("Sending authentication reply"), 0);
    const std::string state = bench.Status().stateName;
    // Either state will do, as both lie before authentication.
    EXPECT_TRUE(state == "Connected" || state == "Connecting") << state;
    // prosody saw no authentication attempt.
    EXPECT_EQ(ReadText(bench.prosody.logPath).find("sasl"), std::string::npos);
}

TEST(Interop_prosody, WithoutTrustAnchorsNoEndpointIsTrusted)
{
    REQUIRE_PROSODY();
    // The certificate names the right address here, so the refusal comes from the missing anchors
    // alone.
    CProsodyBench bench(7, false, true);
    ASSERT_TRUE(bench.bStarted) << bench.Diagnosis();
    ASSERT_TRUE(bench.connections.Connect(&bench.provider, "app"));
    ASSERT_TRUE(WaitFor([&] { return bench.log.Count("Server certificate not accepted") > 0; })) << bench.Diagnosis();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(bench.log.Count("Sending authentication reply"), 0);
    EXPECT_EQ(ReadText(bench.prosody.logPath).find("sasl"), std::string::npos);
}

#undef REQUIRE_PROSODY
