// The network changes test against a veth pair whose address the test
// changes. It only runs in a network namespace of its own (CTest starts it
// under unshare -n, as root); anywhere else it skips, so it never touches
// the machine's own interfaces.
#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/StickyHolder.h"
#include "net/PacketParser.h"
#include "net/PacketsReceiver.h"
#include "net/ReturnablePacket.h"
#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "net/interfaces/NetworkProvidersMap.h"
#include "net/interfaces/NetworkRelatedEntities.h"
#include "net/tests/NetworkEntitiesFakes.h"
#include "net/tests/ResolverTestSupport.h"
#include "net/tests/NetnsTestSupport.h"
#include "testing/NetworkNamespace.h"

namespace {

// Counts the packets that arrive and keeps none of their content, so the test can tell that a
// listener really receives.
class CCountingParser : public IPacketParser {
public:
    int ParsePacket(IPacketsReceiver*, INetworkConnectionsProvider*, const char*, int, const uint8_t*, int,
                    IReturnablePacket* pPacket) override
    {
        // The packet goes back before the count rises, so once the test sees the new count the
        // packet has already been returned.
        if (pPacket != nullptr)
            pPacket->GiveBack();
        ++m_iPackets;
        return 0;
    }
    // Offers no buffer of its own; ParsePacket accordingly accepts a call without a packet object.
    IReturnablePacket* AllocatePacket(uint8_t**, int*) override { return nullptr; }
    int Packets() const { return m_iPackets.load(); }

private:
    // Atomic because the count may rise on another thread than the one waiting for it.
    std::atomic<int> m_iPackets{0};
};

} // namespace

TEST(Labeled_NetnsChanges, LostAddressClosesItsListenerAndNewAddressGetsOne)
{
    const bool bCI = std::getenv("CI") != nullptr;
    // This check has to come before the first ip command, since those commands change the
    // interfaces of whatever namespace the process is in.
    if (!InFreshNetworkNamespace())
        GTEST_SKIP() << "not in a network namespace of its own (run under unshare -n)";
    if (geteuid() != 0 || !RunCommand("ip -V")) {
        // On a CI machine missing root or a missing tool is a failure, so the test cannot drop out
        // there unnoticed.
        if (bCI)
            FAIL() << "needs root and the ip tool (iproute2)";
        GTEST_SKIP() << "needs root and the ip tool (iproute2)";
    }
    ASSERT_TRUE(RunCommand("ip link set lo up"));
    ASSERT_TRUE(RunCommand("ip link add cvc0 type veth peer name cvc1"));
    ASSERT_TRUE(RunCommand("ip link set cvc0 up"));
    ASSERT_TRUE(RunCommand("ip link set cvc1 up"));
    ASSERT_TRUE(WaitForCarrier("cvc0"));
    ASSERT_TRUE(RunCommand("ip addr add 10.78.0.1/24 dev cvc0"));

    // Locals are destroyed in reverse order, so the listener outlives the loop that was built on
    // it.
    CSocketTrafficListener traffic;
    CPollingLoop loop(traffic);
    CSocketConnectionsProvider provider;
    provider.SetSocketTrafficListener(&traffic);
    provider.FindLocalIPAddresses();
    CFakeConnectionsSet connections;
    // The fake reports one disconnected context, which must reappear as the number in the log line
    // checked below.
    connections.iResult = 1;
    CCapturingXMLLogger logger(1);
    CRecordingAddressListener listener;
    CCountingParser parser;
    CNetworkProvidersMap map;
    map.SetLogger(&logger);
    map.SetConnectionsSet(&connections);
    map.AddAddressChangesListener(&provider, &listener);
    int iPort = 0;
    ASSERT_TRUE(map.StartDatagramListener(&provider, nullptr, "", &iPort, &parser));
    ASSERT_GT(map.GetDatagramListenerPortForAddress(&provider, L"cvc0", "10.78.0.1"), 0);
    // Holds the listener beyond the inner block, which lets go of the entities and the entry. Its
    // port can then still be asked for after the address is lost.
    CStickyPtr<IPacketsReceiver> oldListener;
    {
        CStickyHolder<CNetworkRelatedEntities> entities(map.FindEntities(&provider));
        CStickyPtr<SNetworkAddressEntry> entry;
        ASSERT_NE(entities->GetAddresses().Find("10.78.0.1", L"cvc0", entry), nullptr);
        CStickyHolder<IPacketsReceiver> held(entry->GetListener());
        oldListener.Assign(held.Get());
    }
    ASSERT_TRUE(oldListener);

    // Both changes are made before the single check, so one pass has to report the new and the
    // lost address. They lie in different subnets, so deleting the first does not take the second
    // along.
    ASSERT_TRUE(RunCommand("ip addr add 10.79.0.2/24 dev cvc0"));
    ASSERT_TRUE(RunCommand("ip addr del 10.78.0.1/24 dev cvc0"));
    map.TestNetworkChanges();

    EXPECT_EQ(listener.Events(), (std::vector<std::string>{"new 10.79.0.2", "lost 10.78.0.1"}));
    // A port of -1 shows that the listener itself was closed, not merely dropped from the map.
    EXPECT_EQ(oldListener->GetPort(), -1);
    ASSERT_EQ(connections.Calls().size(), 1u);
    EXPECT_EQ(connections.Calls()[0].first, &provider);
    EXPECT_EQ(connections.Calls()[0].second, "10.78.0.1");
    EXPECT_EQ(logger.CountStartingWith("Network changes detected"), 1);
    EXPECT_EQ(logger.CountStartingWith("Connection contexts disconnected Number of contexts=\"1\""), 1);
    EXPECT_FALSE(provider.IsLocalAddress("10.78.0.1"));
    EXPECT_TRUE(provider.IsLocalAddress("10.79.0.2"));

    // The new address listens, and what is sent to it arrives.
    const int iNewPort = map.GetDatagramListenerPortForAddress(&provider, L"cvc0", "10.79.0.2");
    ASSERT_GT(iNewPort, 0);
    // The sender binds to the address it sends to, so the kernel delivers the datagram locally
    // over lo, which was brought up at the start.
    CUdpPeer sender("10.79.0.2", 0);
    ASSERT_TRUE(sender.IsOpen());
    ASSERT_TRUE(sender.SendTo("10.79.0.2", iNewPort, Bytes{1, 2, 3}));
    EXPECT_TRUE(WaitUntil([&] { return parser.Packets() == 1; }));

    // The recording listener never deletes itself, so a count of zero after this call shows that
    // every reference taken was handed back.
    map.DisconnectAll();
    EXPECT_EQ(listener.Refs(), 0);
}
