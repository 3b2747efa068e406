// The automatic outgoing connection against a server relay on loopback,
// over a wired (127.0.0.1, priority 1) and a wireless (127.0.0.2, priority
// 2) local address.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "relay/links/LocalAddressConnectionsMap.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"

namespace automatic_connection_test {

using namespace relay_test;

namespace {

// The limit for waits on a link coming up. Waits for a link to go use the default of WaitFor.
constexpr int kConnectMs = 15000;

using Addresses = std::vector<std::string>;

bool Contains(const std::vector<std::string>& list, const std::string& entry)
{
    return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace

TEST(AutomaticConnectionTest, TheWirelessLinkServesUntilTheWiredOneConnects)
{
    CStateRecorder states;  // outlives the connection that tells it
    CConsoleAndServer net;
    net.SetAddresses({kWireless}, false);
    CAutomaticConnection* pAutomatic = net.Connect(&states);
    ASSERT_NE(pAutomatic, nullptr);
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses() == Addresses{"127.0.0.2"}; }, kConnectMs));
    // The lower number is the better priority, so 2 here means that the wireless link serves for
    // want of a wired one.
    EXPECT_EQ(pAutomatic->GetCurrentPriority(), 2);

    // The wireless address stays listed, so what ends its link is the better wired one and not the
    // loss of its address.
    net.SetAddresses({kWired, kWireless});
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses() == Addresses{"127.0.0.1"}; }, kConnectMs));
    EXPECT_EQ(pAutomatic->GetCurrentPriority(), 1);
    // Waited for separately, since the own addresses can already show the wired link while the old
    // one is still closing.
    EXPECT_TRUE(WaitFor([&] { return net.CountActiveLinksFrom("127.0.0.2") == 0; }));
    // Copied after the waits, when both reports are in. Only their presence is checked, because
    // other changes may be recorded between them.
    const std::vector<std::string> changes = states.Changes();
    EXPECT_TRUE(Contains(changes, "up 127.0.0.2 2"));
    EXPECT_TRUE(Contains(changes, "up 127.0.0.1 1"));
}

TEST(AutomaticConnectionTest, WithBothAddressesAtStartOnlyTheWiredLinkStays)
{
    CConsoleAndServer net;
    net.SetAddresses({kWired, kWireless}, false);
    // No recorder is needed: the order in which the two links came up is left open, and only the
    // final state counts.
    CAutomaticConnection* pAutomatic = net.Connect(nullptr);
    ASSERT_NE(pAutomatic, nullptr);
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses() == Addresses{"127.0.0.1"}; }, kConnectMs));
    // Whichever link came first, the wireless one went.
    EXPECT_TRUE(WaitFor([&] { return net.CountActiveLinksFrom("127.0.0.2") == 0; }));
    EXPECT_EQ(pAutomatic->GetCurrentPriority(), 1);
}

TEST(AutomaticConnectionTest, OfTwoLinksOfEqualPriorityOneStays)
{
    CConsoleAndServer net;
    // The second address gets the same priority 1 as the first, so priority cannot decide between
    // them.
    const SFakeInterface secondWired{L"eth1", "127.0.0.2", 1, EInterfaceTypeWired};
    net.SetAddresses({kWired, secondWired}, false);
    CAutomaticConnection* pAutomatic = net.Connect(nullptr);
    ASSERT_NE(pAutomatic, nullptr);
    ASSERT_TRUE(WaitFor([&] { return pAutomatic->GetOwnCount() >= 1; }, kConnectMs));
    // Whichever came first or second, one link is left, and it is the one
    // in use.
    EXPECT_TRUE(WaitFor([&] {
        // Which of the two wins is open, so the active links from both addresses are added up. The
        // counts are checked in one condition, so that the wait goes on through the moments in
        // which they do not yet agree.
        return net.CountActiveLinksFrom("127.0.0.1") + net.CountActiveLinksFrom("127.0.0.2") == 1 &&
               pAutomatic->GetOwnCount() == 1 && pAutomatic->GetNumberOfConnections() == 1;
    }));
    const Addresses own = net.OwnAddresses();
    ASSERT_EQ(own.size(), 1u);
    // The address that the automatic connection reports must be that of the link left, not that of
    // the one dropped.
    EXPECT_EQ(net.CountActiveLinksFrom(own[0]), 1);
}

TEST(AutomaticConnectionTest, AWorseAddressIsOnlyLoggedAndLosingTheWiredOneMovesToTheRest)
{
    CStateRecorder states;  // outlives the connection that tells it
    CConsoleAndServer net;
    net.SetAddresses({kWired}, false);
    CAutomaticConnection* pAutomatic = net.Connect(&states);
    ASSERT_NE(pAutomatic, nullptr);
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses() == Addresses{"127.0.0.1"}; }, kConnectMs));

    net.SetAddresses({kWired, kWireless});
    // Checked without a wait: the worse address is judged within the call that announces it, and
    // no link from it is expected.
    EXPECT_EQ(net.Console().Logger().Count("Automatic connection found new lower priority network address"), 1);
    EXPECT_EQ(net.CountActiveLinksFrom("127.0.0.2"), 0);

    net.SetAddresses({kWireless});
    // The loss is reported before the call returns, so no wait is needed here. The new link over
    // the wireless address takes time and is waited for below.
    EXPECT_TRUE(Contains(states.Changes(), "down 127.0.0.1 1"));
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses() == Addresses{"127.0.0.2"}; }, kConnectMs));
    EXPECT_EQ(pAutomatic->GetCurrentPriority(), 2);
    EXPECT_EQ(net.CountActiveLinksFrom("127.0.0.1"), 0);
}

TEST(AutomaticConnectionTest, AllTogetherKeepsBothLinksAndPrefersOneOfThem)
{
    CConsoleAndServer net;
    // Set on the relay before the connection is made, so that the connection starts out under this
    // policy.
    net.Console()->SetInterfaceUtilizationPolicy(CAutomaticConnection::kAllTogether);
    net.SetAddresses({kWired}, false);
    CAutomaticConnection* pAutomatic = net.Connect(nullptr);
    ASSERT_NE(pAutomatic, nullptr);
    ASSERT_TRUE(WaitFor([&] { return pAutomatic->GetNumberOfConnections() == 1; }, kConnectMs));
    CLocalAddressConnectionsMap::CSnapshot one;
    pAutomatic->CopyConnections(one);
    CStickyPtr<CMessagingConnectionContext> held;
    // With one link the caller sends on its own.
    EXPECT_EQ(pAutomatic->GetPreferredConnectionContext(one[0].Get(), held), one[0].Get());
    EXPECT_EQ(held.Get(), nullptr);

    // A worse address still gets its link, and nothing goes by priority.
    net.SetAddresses({kWired, kWireless});
    ASSERT_TRUE(WaitFor([&] { return net.OwnAddresses() == Addresses{"127.0.0.1", "127.0.0.2"}; }, kConnectMs));
    // Under this policy priorities decide nothing, so no message about them may appear.
    EXPECT_EQ(net.Console().Logger().Count("by priority"), 0);
    CLocalAddressConnectionsMap::CSnapshot both;
    pAutomatic->CopyConnections(both);
    // Either link is a valid answer, as the choice depends on their figures of the moment. With
    // two links the held pointer keeps a reference to the chosen one, which need not be the
    // caller.
    CMessagingConnectionContext* pChosen = pAutomatic->GetPreferredConnectionContext(both[1].Get(), held);
    EXPECT_TRUE(pChosen == both[0].Get() || pChosen == both[1].Get());
    EXPECT_EQ(held.Get(), pChosen);
    // The links send through the choice.
    CStickyPtr<CMessagingConnectionContext> sending;
    CMessagingConnectionContext* pSending = both[0]->GetSendingConnection(sending);
    EXPECT_TRUE(pSending == both[0].Get() || pSending == both[1].Get());

    // An address whose link is up gets no second one.
    const int iLinks = net.Console()->GetConnectionsSet()->GetCount();
    // Replays the same two addresses. Each already has its link, so the log gets one message per
    // address, 2 in all, and the number of links stays as taken before.
    net.Console()->ChangeUsedLocalAddress(&net.Provider(), pAutomatic);
    EXPECT_EQ(net.Console().Logger().Count("Automatic connection ignoring existing context"), 2);
    EXPECT_EQ(net.Console()->GetConnectionsSet()->GetCount(), iLinks);
}

TEST(AutomaticConnectionTest, DisconnectEndsTheLinksAndTheAttempts)
{
    CConsoleAndServer net;
    net.Console()->SetInterfaceUtilizationPolicy(CAutomaticConnection::kAllTogether);
    net.SetAddresses({kWired, kWireless}, false);
    CAutomaticConnection* pAutomatic = net.Connect(nullptr);
    ASSERT_NE(pAutomatic, nullptr);
    ASSERT_TRUE(WaitFor([&] { return pAutomatic->GetNumberOfConnections() == 2; }, kConnectMs));
    // The checks that follow do not wait: the links must be gone when this call returns.
    pAutomatic->Disconnect();
    EXPECT_EQ(pAutomatic->GetNumberOfConnections(), 0);
    EXPECT_EQ(net.CountActiveLinksFrom("127.0.0.1") + net.CountActiveLinksFrom("127.0.0.2"), 0);
    // Address changes no longer reach it.
    net.SetAddresses({kWired});
    // The list first shrinks to the wired address and then grows again, so the wireless one
    // appears as new. A connection that still listened for changes would start a link for it.
    net.SetAddresses({kWired, kWireless});
    EXPECT_EQ(net.CountActiveLinksFrom("127.0.0.2"), 0);
}

TEST(AutomaticConnectionTest, AProviderWithoutAnInterfaceListGetsOneDirectLink)
{
    CConsoleAndServer net;
    // With no list of local addresses there is nothing to choose from, so the handle is the link
    // itself and not an automatic connection, as the cast below checks.
    net.Provider().SetNetworkInterfaces(nullptr);
    CStickyHolder<IDisconnectable> handle(net.Console()->StartConnectionToServer(
        &net.Provider(), "127.0.0.1", net.Server().TcpPort(), net.Server().UdpPort(), nullptr, false, 1, nullptr));
    ASSERT_TRUE(handle);
    auto* pLink = dynamic_cast<CMessagingConnectionContext*>(handle.Get());
    ASSERT_NE(pLink, nullptr);
    EXPECT_EQ(net.Console().Logger().Count("Connecting to server"), 1);
    EXPECT_TRUE(WaitFor([&] { return pLink->IsConnected(); }, kConnectMs));
    // This side opened the link, which tells it apart from links accepted by a server.
    EXPECT_FALSE(pLink->IsAccepted());
}

TEST(AutomaticConnectionTest, NothingStartsWhileTheRelayIsReleasing)
{
    CConsoleAndServer net;
    net.SetAddresses({kWired}, false);
    // Once this was called, both ways to start a link must give null: the one to a server and the
    // one to the reference server.
    net.Console()->ReleaseAllResources();
    EXPECT_EQ(net.Connect(nullptr), nullptr);
    EXPECT_EQ(net.Console()->StartConnectionToReferenceServer(&net.Provider(), "127.0.0.1", 80), nullptr);
}

// The choice of the sending link, by its figures (queue length, round trip,
// output-queue delay).
TEST(LocalAddressConnectionsMapTest, TheSendingLinkIsChosenByDelayThenLoadThenAtRandom)
{
    using F = CLocalAddressConnectionsMap::SFigures;
    // The random number is passed in, so the random stage has a fixed result. The stage name shows
    // which rule decided, since an index alone could be right by chance.
    struct SCase {
        const char* szName;
        std::vector<F> figures;
        uint32_t dwRandom;
        size_t expected;
        const char* szStage;
    };
    // If some link has an output-queue delay, the smallest round trip plus delay wins: 600, 400
    // and 550 give index 1. Otherwise, with queued data, length times round trip decides: 10 *
    // 4096 >> 10 is 40 and 30 * 1024 >> 10 is 30, so index 1. With long round trips the shift is
    // 20: 2 * 0x300000 and 3 * 0x200001 both give 6, and the earlier link stays. Idle links go by
    // the random number modulo their count: 7 % 3 is 1. An empty list gives 0, so a caller must
    // check for links first.
    const SCase cases[] = {
        {"smallest round trip plus delay", {{0, 500, 100}, {0, 100, 300}, {0, 50, 500}}, 0, 1, "queue-delay-time"},
        {"a link without delay can win on the sum", {{9, 900, 0}, {0, 100, 2000}}, 0, 0, "queue-delay-time"},
        {"equal sums keep the earlier", {{0, 300, 100}, {0, 200, 200}}, 1, 0, "queue-delay-time"},
        {"length times round trip >> 10", {{10, 4096, 0}, {30, 1024, 0}}, 0, 1, "queue-delay-size"},
        {"long round trips shift by 20", {{1, 0x300000, 0}, {2, 0x400000, 0}}, 0, 0, "queue-delay-size"},
        {"shift 20 ties keep the earlier", {{2, 0x300000, 0}, {3, 0x200001, 0}}, 1, 0, "queue-delay-size"},
        {"no round trip: length alone", {{5, 0, 0}, {3, 0, 0}, {4, 0, 0}}, 0, 1, "queue-delay-size"},
        {"idle links at random", {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, 7, 1, "random-connection"},
        {"round trips alone do not decide", {{0, 10, 0}, {0, 900, 0}}, 3, 1, "random-connection"},
        {"nothing to choose from", {}, 5, 0, "initial"},
    };
    for (const SCase& c : cases) {
        // Starts as null, so a stage that was not filled in shows up as a failed comparison below.
        const char* szStage = nullptr;
        EXPECT_EQ(CLocalAddressConnectionsMap::ChooseMostAppropriate(c.figures, c.dwRandom, &szStage), c.expected)
            << c.szName;
        EXPECT_STREQ(szStage, c.szStage) << c.szName;
    }
}

}  // namespace automatic_connection_test
