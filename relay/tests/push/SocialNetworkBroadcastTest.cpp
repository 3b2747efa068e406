// The broadcast request to the social-network service, against a python3
// stand-in on 127.0.0.1:80. The port is fixed, so the tests run only in a
// network namespace of their own (CTest starts them under unshare -n).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "messaging/ConnectionsSet.h"
#include "core/AutoDeleteObject.h"
#include "records/console/ConnectionParameterRecords.h"
#include "records/console/MonitorConnectionParameters.h"
#include "records/history/DeviceLocation.h"
#include "relay/links/ApplicationConnectivity.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "relay/tests/TestDeviceHandler.h"
#include "testing/NetworkNamespace.h"
#include "testing/ProsodyStandIn.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace social_network_broadcast_test {

namespace {

using relay_test::kWaitMs;
constexpr int32_t kDevice = 7;
const std::wstring kUrl = L"rtmp://127.0.0.1/live/broadcast-1";

// The stand-in as a child, gone with the test.
class CStandIn {
public:
    CStandIn(const std::string& folder, const std::string& body)
        : recordPath(folder + "/requests.txt"), bodyPath(folder + "/body.xml")
    {
        // The reply has to be on disk before the fork, because the script gets only its path.
        std::ofstream(bodyPath, std::ios::binary) << body;
        const std::string script = CORVANE_SOURCE_DIR "/relay/tests/scripts/social_network_stand_in.py";
        // A failed fork leaves m_pid at -1. The constructor then skips the wait and bListening
        // stays false, which the tests assert on.
        m_pid = fork();
        if (m_pid == 0) {
            // Covers a test process that dies without running the destructor. The setting survives
            // execl, so the kernel kills the python process as well.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            execl("/usr/bin/python3", "python3", script.c_str(), recordPath.c_str(), bodyPath.c_str(),
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the exit handlers the
            // child inherited from the test process.
            _exit(127);
        }
        // Waits until the port accepts a connection, so that the relay's request can't come before
        // the server is up.
        bListening =
            m_pid > 0 && prosody_stand_in::WaitFor([] { return prosody_stand_in::CanConnect("127.0.0.1", 80); });
    }
    ~CStandIn()
    {
        // The guard matters: kill with -1 would signal every process this one may signal.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    // Reads the file anew on each call, so a polling test sees requests recorded since the last
    // one.
    std::string Records() { return prosody_stand_in::ReadText(recordPath); }

    std::string recordPath;
    std::string bodyPath;
    bool bListening = false;

private:
    pid_t m_pid = -1;
};

// The relay with its local device, and the broadcast settings.
class CBroadcastBench {
public:
    explicit CBroadcastBench(const CCaptureDeviceRules& rules = CCaptureDeviceRules())
        : device(new AutoDeleteThreadObjectImpl<CTestDeviceHandler>())
    {
        device->configuration.DeviceID = kDevice;
        device->status.DeviceID = kDevice;
        // The rules have to be in place before the handler is registered in the next step, so that
        // the relay meets the device with them.
        device->rules = rules;
        bReady = relay->RegisterCaptureDeviceHandler(device.Get());
        settings.Enable = true;
        settings.ServerAddress = L"127.0.0.1";
        // The blank is deliberate: it has to appear as %20 in the query.
        settings.ChannelIdentifier = L"chan 1";
        settings.TransportProtocol = TransportProtocolTCP;
    }
    // Members go in reverse order, the device before the relay, so the relay is stopped while both
    // still exist.
    ~CBroadcastBench() { relay.Stop(); }
    bool Start()
    {
        // The holder ends with this call. A started request therefore has to live on without the
        // test, which afterwards sees only its effects: the command, the log and the link count.
        CStickyHolder<IDisconnectable> request(relay->StartRequestToSocialNetwork1(&relay.Provider(), settings));
        return request.Get() != nullptr;
    }
    int WebRequestLinks()
    {
        // The number holds only for the moment of the call. A test that expects the link to go has
        // to poll.
        int n = 0;
        CMessagingContextsVector snapshot(*relay->GetConnectionsSet());
        for (CMessagingConnectionContext* pContext : snapshot.Contexts())
            n += pContext->GetConnectionFormat() == ConnectionFormatWebRequest1 ? 1 : 0;
        return n;
    }

    login_test::CRelay relay;
    CStickyPtr<CTestDeviceHandler> device;
    bool bReady = false;
    SSocialNetworkParameters settings;
    CScratchFolder folder;
};

// Puts both arguments in unescaped, so white space around the URL reaches the relay as written.
// The tests use "response" as the accepted root and "answer" as a refused one.
std::string Reply(const std::string& root, const std::string& url)
{
    return "<" + root + "><broadcastURL>" + url + "</broadcastURL></" + root + ">";
}

// A macro because GTEST_SKIP returns from the function it stands in; in a helper the test body
// would go on. Loopback is down in a new namespace and has to be raised first. The || keeps the ip
// command from running outside such a namespace.
#define REQUIRE_NETNS_PYTHON()                                                                          \
    if (!InFreshNetworkNamespace() || std::system("ip link set lo up > /dev/null 2>&1") != 0)           \
        GTEST_SKIP() << "runs only in a network namespace of its own (CTest starts it under unshare -n as root)"; \
    REQUIRE_TOOL("python3")

} // namespace

TEST(Labeled_NetnsSocialNetwork, TheQueryHoldsTheKeysInOrderAndTheTrimmedUrlBecomesCommand80)
{
    REQUIRE_NETNS_PYTHON();
    CBroadcastBench bench;
    ASSERT_TRUE(bench.bReady);
    CStandIn standIn(bench.folder.Native(), Reply("response", "\r\n  rtmp://127.0.0.1/live/broadcast-1\r\n\n"));
    ASSERT_TRUE(standIn.bListening);
    // Longer than the query takes: of the 150 letters the expected request line holds 100.
    bench.settings.Name = std::wstring(150, L'n');
    bench.settings.Description = L"a b&c";
    // The slash stays as it is in the query, while the comma of the location below becomes %2C.
    bench.settings.Category = L"cat/1";
    bench.settings.Location = L"51.5,-0.1";
    // The escape takes exactly four hex digits, so this is g, é and 1. In UTF-8 é is C3 A9, which
    // gives g%C3%A91.
    bench.settings.GroupID = L"g\u00e91";
    bench.settings.RecordChannel = true;
    ASSERT_TRUE(bench.Start());

    SCaptureDeviceCommand command;
    ASSERT_TRUE(bench.device->WaitCommand(CaptureDeviceCommandSetMediaOutputStream, kWaitMs, &command))
        << standIn.Records();
    // Compares the whole first line, so order counts as well as content: the keys come sorted by
    // name, not in the order set above.
    EXPECT_EQ(standIn.Records().substr(0, standIn.Records().find('\n')),
              "GET /commonapi/StartBroadcastFromQuarnell?broadcastCategory=cat/1&broadcastDescription=a%20b%26c"
              "&broadcastName=" + std::string(100, 'n') +
                  "&channelID=chan%201&currentGPSLocation=51.5%2C-0.1&toRecord=1&uchgId=g%C3%A91 HTTP/1.1");
    // The line break right after the address rules out a port in the header.
    EXPECT_NE(standIn.Records().find("Host: 127.0.0.1\n"), std::string::npos) << standIn.Records();
    EXPECT_EQ(command.m_iDeviceID, kDevice);
    EXPECT_EQ(command.m_iIndex, 0);
    EXPECT_TRUE(command.m_bEnable);
    EXPECT_EQ(command.m_name, L"Social Network 1");
    EXPECT_EQ(command.m_address, kUrl);
    EXPECT_EQ(command.m_iTransportProtocol, static_cast<int32_t>(TransportProtocolTCP));
}

TEST(Labeled_NetnsSocialNetwork, TheDevicesCurrentEnabledUrlGivesNoCommandAndClosesTheLink)
{
    REQUIRE_NETNS_PYTHON();
    CCaptureDeviceRules rules;
    // Index 0, the name and the URL are those the command of the test above carries, so the reply
    // would change nothing.
    ASSERT_TRUE(rules.SetMediaOutputStream(0, true, L"Social Network 1", kUrl, L"", L"", 0, 0, TransportProtocolTCP));
    CBroadcastBench bench(rules);
    ASSERT_TRUE(bench.bReady);
    CStandIn standIn(bench.folder.Native(), Reply("response", MakeUTF8String(kUrl)));
    ASSERT_TRUE(standIn.bListening);
    ASSERT_TRUE(bench.Start());
    ASSERT_TRUE(login_test::WaitLog(bench.relay, "Disconnecting social network 1 API connection", 1, kWaitMs));
    EXPECT_TRUE(relay_test::WaitFor([&] { return standIn.Records().find("closed") != std::string::npos; }, kWaitMs));
    // The closed link leaves the connections set on its own thread.
    EXPECT_TRUE(relay_test::WaitFor([&] { return bench.WebRequestLinks() == 0; }, kWaitMs)) << bench.WebRequestLinks();
    // Asked last, when the log has shown that the reply was handled. The short wait is spent in
    // full whenever the test passes.
    EXPECT_FALSE(bench.device->WaitCommand(CaptureDeviceCommandSetMediaOutputStream, 300));
}

TEST(Labeled_NetnsSocialNetwork, AnotherRootOrAnEmptyUrlChangesNothing)
{
    REQUIRE_NETNS_PYTHON();
    struct SCase {
        std::string body;
        const char* szLog;
    };
    // In order: a good URL under the wrong root, a URL of white space only, no URL element, and
    // XML that is never closed.
    const SCase cases[] = {
        {Reply("answer", "rtmp://127.0.0.1/live/broadcast-1"), "Unexpected social network 1 web reply root"},
        {Reply("response", " \r\n\t "), "No broadcast URL found in social network 1 web reply"},
        {"<response><other/></response>", "No broadcast URL found in social network 1 web reply"},
        {"<response>", "XML parsing of social network 1 web response failed"},
    };
    for (const SCase& c : cases) {
        CBroadcastBench bench;
        ASSERT_TRUE(bench.bReady);
        CStandIn standIn(bench.folder.Native(), c.body);
        ASSERT_TRUE(standIn.bListening);
        ASSERT_TRUE(bench.Start());
        EXPECT_TRUE(login_test::WaitLog(bench.relay, c.szLog, 1, kWaitMs)) << c.body;
        EXPECT_FALSE(bench.device->WaitCommand(CaptureDeviceCommandSetMediaOutputStream, 300)) << c.body;
    }
}

TEST(SocialNetworkBroadcast, WithoutAServiceHostOrALocalDeviceNothingStarts)
{
    CBroadcastBench withDevice;
    ASSERT_TRUE(withDevice.bReady);
    withDevice.settings.ServerAddress.clear();
    EXPECT_FALSE(withDevice.Start());
    login_test::CRelay withoutDevice;
    // The host is put back so that the missing device is the only reason left for the refusal.
    withDevice.settings.ServerAddress = L"127.0.0.1";
    EXPECT_EQ(withoutDevice->StartRequestToSocialNetwork1(&withoutDevice.Provider(), withDevice.settings), nullptr);
    EXPECT_EQ(withDevice.relay->GetConnectionsSet()->GetCount() + withoutDevice->GetConnectionsSet()->GetCount(), 0);
}

TEST(Labeled_NetnsSocialNetwork, AValidPositionOfTheDeviceGoesBeforeTheLocationSetting)
{
    REQUIRE_NETNS_PYTHON();
    CBroadcastBench bench;
    ASSERT_TRUE(bench.bReady);
    SDeviceLocation location;
    location.DeviceID = kDevice;
    location.Flags = SDeviceLocation::PositionValid;
    // Has seven decimals, while the query carries six: 48.1234567 becomes 48.123457 and -11.5
    // becomes -11.500000.
    location.Latitude = 48.1234567;
    location.Longitude = -11.5;
    // Has to come before Start, so that the relay knows the position when it makes the request.
    bench.relay->DistributeDeviceLocation(location, nullptr, false);
    bench.settings.Location = L"51.5,-0.1";
    CStandIn standIn(bench.folder.Native(), Reply("response", "rtmp://127.0.0.1/live/broadcast-1"));
    ASSERT_TRUE(standIn.bListening);
    ASSERT_TRUE(bench.Start());
    ASSERT_TRUE(bench.device->WaitCommand(CaptureDeviceCommandSetMediaOutputStream, kWaitMs)) << standIn.Records();
    // The ampersands on both sides pin the whole value, so further digits or the setting's 51.5
    // would not match.
    EXPECT_NE(standIn.Records().find("&currentGPSLocation=48.123457%2C-11.500000&"), std::string::npos)
        << standIn.Records();
}

TEST(Labeled_NetnsSocialNetwork, TheApplicationConnectivityStartsTheRequestWhenTheSettingsEnableIt)
{
    REQUIRE_NETNS_PYTHON();
    CBroadcastBench bench;
    ASSERT_TRUE(bench.bReady);
    CStandIn standIn(bench.folder.Native(), Reply("response", "rtmp://127.0.0.1/live/broadcast-1"));
    ASSERT_TRUE(standIn.bListening);
    CMonitorConnectionParameters settings;
    settings.ConnectionType = ConnectionTypeNone;
    // Enable is already true here, set by the bench. The test doesn't call the bench's own Start;
    // the request has to come from the connectivity object.
    settings.SocialNetwork = bench.settings;
    CApplicationConnectivity connectivity;
    connectivity.SetProtocolManagement(bench.relay.Get());
    connectivity.SetLogger(&bench.relay.Logger());
    connectivity.SetConnectionSettings(&settings);
    connectivity.SetNetworkConnectionsProvider(&bench.relay.Provider());
    connectivity.SetNetworkTimeSwitch(false);
    connectivity.Start();
    // Counted without waiting, so the line has to be logged before Start returns.
    EXPECT_EQ(bench.relay.Logger().Count("Started connection to social network"), 1);
    EXPECT_TRUE(bench.device->WaitCommand(CaptureDeviceCommandSetMediaOutputStream, kWaitMs)) << standIn.Records();
    // Stopped while the settings, the relay and its logger, which it was given by pointer, still
    // exist.
    connectivity.Stop();
}

}  // namespace social_network_broadcast_test
// Not for the files compiled after this one in the same batch.
#undef REQUIRE_NETNS_PYTHON
