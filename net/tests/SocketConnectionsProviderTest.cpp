// The built-in provider with an injected interface list and resolver
// configuration: local addresses, DNS servers, and the objects it makes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "net/ConnectionsListener.h"
#include "net/InternetConnection.h"
#include "net/NetworkProviderEntry.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"

namespace {

// Builds one record of the injected interface list, marked up and running, with address and
// netmask in the network byte order that inet_addr returns. TwoInterfaces passes two of these to
// the fixture's provider, so the expected counts and indexes do not depend on the host's real
// interfaces.
SPlatformInterfaceAddress Entry(const char* szName, const char* szAddress)
{
    SPlatformInterfaceAddress entry;
    entry.name = szName;
    entry.dwAddress = inet_addr(szAddress);
    entry.dwNetmask = inet_addr("255.0.0.0");
    entry.bUp = true;
    entry.bRunning = true;
    return entry;
}

bool TwoInterfaces(std::vector<SPlatformInterfaceAddress>& addresses)
{
    addresses = {Entry("lo", "127.0.0.1"), Entry("test0", "127.0.0.2")};
    return true;
}

class SocketConnectionsProvider : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkstemp overwrites the X characters with the name it picks;
        // m_path is copied only after that.
        char pattern[] = "/tmp/corvane-resolv-XXXXXX";
        const int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        m_path = pattern;
        std::ofstream(m_path) << "# comment\nsearch example\nnameserver 127.0.0.53\nnameserver ::1\n"
                                 "nameserver 0.0.0.0\nnameserver 255.255.255.255\n  nameserver   127.0.0.54  # x\n"
                                 "nameserverx 127.0.0.9\nnameserver\n";
        m_provider.SetResolverConfigPath(m_path);
    }
    void TearDown() override { unlink(m_path.c_str()); }

    CSocketConnectionsProvider m_provider{TwoInterfaces};
    std::string m_path;
};

} // namespace

TEST_F(SocketConnectionsProvider, LocalAddressesComeFromTheInterfaceList)
{
    ASSERT_EQ(m_provider.FindLocalIPAddresses(), 2);
    EXPECT_TRUE(m_provider.IsLocalAddress("127.0.0.2"));
    // The trailing space checks that an address must match as exact text.
    EXPECT_FALSE(m_provider.IsLocalAddress("127.0.0.2 "));
    EXPECT_FALSE(m_provider.IsLocalAddress("10.1.1.1"));
    EXPECT_FALSE(m_provider.IsLocalAddress(nullptr));
    char buffer[kLocalAddressTextSize];
    ASSERT_TRUE(m_provider.GetLocalIPAddress(0, buffer));
    EXPECT_STREQ(buffer, "127.0.0.1");
    // A marker text: the indexes just outside 0 to 1 must fail and leave the caller's buffer as it
    // was.
    strcpy(buffer, "untouched");
    EXPECT_FALSE(m_provider.GetLocalIPAddress(-1, buffer));
    EXPECT_FALSE(m_provider.GetLocalIPAddress(2, buffer));
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(SocketConnectionsProvider, DNSServersAreTheIPv4NameserverLines)
{
    struct {
        const wchar_t* wszName;
        const char* szLocal;
        int iExpected;
    } cases[] = {
        {L"", "", 2}, {nullptr, nullptr, 2}, {L"test0", "", 2}, {L"test0", "127.0.0.2", 2},
        {L"lo", "127.0.0.2", 0}, {L"nothing", "", 0}, {L"", "10.9.9.9", 0},
    };
    for (const auto& one : cases) {
        std::vector<std::string> servers;
        EXPECT_EQ(m_provider.GetDNSServerAddresses(one.wszName, one.szLocal, &servers), one.iExpected);
        if (one.iExpected == 2) {
            EXPECT_EQ(servers, (std::vector<std::string>{"127.0.0.53", "127.0.0.54"}));
        }
    }
    m_provider.SetResolverConfigPath("/nonexistent/resolv.conf");
    std::vector<std::string> none;
    EXPECT_EQ(m_provider.GetDNSServerAddresses(L"", "", &none), 0);
}

TEST_F(SocketConnectionsProvider, MakesRegisteredServersReceiversAndConnections)
{
    CSocketTrafficListener listener;
    m_provider.SetSocketTrafficListener(&listener);
    // Zero asks for any free port, and the call writes the chosen one back.
    int iPort = 0;
    IConnectionsListener* pServer = m_provider.CreateConnectionsServer("127.0.0.1", &iPort, nullptr);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    EXPECT_GT(iPort, 0);
    EXPECT_EQ(pServer->GetPort(), iPort);
    EXPECT_EQ(listener.GetHandlerCount(), 1);
    // Asks for the port the first server still holds, so creation must give null.
    int iSame = iPort;
    EXPECT_EQ(m_provider.CreateConnectionsServer("127.0.0.1", &iSame, nullptr), nullptr);

    int iUdpPort = 0;
    IPacketsReceiver* pReceiver = m_provider.CreatePacketsReceiver(L"", "127.0.0.1", &iUdpPort, false, nullptr);
    ASSERT_NE(pReceiver, nullptr);
    pReceiver->AddRef();
    EXPECT_GT(iUdpPort, 0);
    EXPECT_EQ(listener.GetHandlerCount(), 2);

    IInternetConnection* pConnection = m_provider.CreateReliableConnection();
    ASSERT_NE(pConnection, nullptr);
    pConnection->AddRef();
    EXPECT_EQ(pConnection->GetConnectionState(), CONNECTION_STATE_DISCONNECTED);
    pConnection->Release();

    IPacketsSender* pSender = m_provider.CreatePacketsSender();
    ASSERT_NE(pSender, nullptr);
    pSender->AddRef();
    pSender->Release();

    pServer->Disconnect();
    pServer->Release();
    pReceiver->Disconnect();
    pReceiver->Release();
    EXPECT_EQ(listener.GetHandlerCount(), 0);
    // The listener is a local and dies before the fixture's provider, which must not keep a
    // pointer to it.
    m_provider.SetSocketTrafficListener(nullptr);
}

TEST(SocketConnectionsProviderEntry, OneProcessWideProvider)
{
    INetworkConnectionsProvider* p = GetSocketConnectionsProvider();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, GetSocketConnectionsProvider());
    EXPECT_EQ(p->GetProviderStatus(), 3);
    EXPECT_NE(p->GetNetworkInterfaces(), nullptr);
}
