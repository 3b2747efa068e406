// The registry of links: serial ids, membership and its references,
// lookups by address, the poll and its count listeners, the traffic tally
// and the disconnection filters; and, under ThreadSanitizer, disconnection
// by provider and membership while readable events look the set up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "core/MutualExclusionLock.h"
#include "messaging/ActiveConnectionsCountProbe.h"
#include "messaging/ConnectionsSet.h"
#include "messaging/tests/MessagingLinkTestSupport.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// Exercises a CConnectionsSet with links on in-memory connections that share one provider. The
// fixture starts four links but adds none; each test adds the ones it needs, looks them up into a
// CStickyPtr holder, polls or disconnects them, and then checks membership, reference counts and
// results. This recorder collects the connected counts the set reports, for the poll test. The
// last test instead runs lookups on three threads while a fourth disconnects and adds the same
// links again.
class CCountRecorder : public IActiveConnectionsCountProbe {
public:
    void HandleActiveConnectionsCount(int32_t iConnected) override { counts.push_back(iConnected); }
    std::vector<int32_t> counts;
};

// Links on memory connections, all of one provider, outgoing unless asked.
class ConnectionsSet : public ::testing::Test {
protected:
    static constexpr int kLinks = 4;

    // Starting a link does not make it a member, so the set is still empty when a test begins.
    void SetUp() override
    {
        for (int i = 0; i < kLinks; ++i)
            Start(i, false);
    }
    // Disconnects the remaining members while their connections, provider and relay still exist.
    void TearDown() override
    {
        m_set.DisconnectAll();
        m_relay.AbortSchedulers();
    }

    // Can be called again for the same index to replace the link, as the poll test does to get an
    // accepted one. The TCP port 4000 + i differs per link, which lets a lookup name a single one.
    void Start(int i, bool bAccepted)
    {
        m_links[i] = NewLink();
        m_links[i]->StartTcpClientProtocol(&m_relay, &m_connections[i], bAccepted, "127.0.0.5", "127.0.0.5",
                                           4000 + i, false, &m_logger, &m_provider, ConnectionFormatXml, false);
    }

    CFakeRelayMessaging m_relay;
    CCapturingXMLLogger m_logger{3};
    CTestConnectionsProvider m_provider{nullptr};
    CMemoryConnection m_connections[kLinks];
    LinkPtr m_links[kLinks];
    // Declared last and destroyed first, before the links and connections its members use.
    CConnectionsSet m_set;
};

}  // namespace

TEST_F(ConnectionsSet, SerialIdsStartAtOneAndAreNeverReused)
{
    m_set.AddContext(m_links[0].get());
    m_set.AddContext(m_links[1].get());
    EXPECT_EQ(m_links[0]->GetSerialId(), 1);
    EXPECT_EQ(m_links[1]->GetSerialId(), 2);
    // Frees id 2, yet the next link gets 3, so an old id can never lead to a different link.
    m_set.RemoveContext(m_links[1].get());
    m_set.AddContext(m_links[2].get());
    EXPECT_EQ(m_links[2]->GetSerialId(), 3);
    CStickyPtr<CMessagingConnectionContext> found;
    EXPECT_EQ(m_set.FindContextById(3, found), m_links[2].get());
    EXPECT_EQ(found.Get(), m_links[2].get());
    EXPECT_EQ(m_set.FindContextById(2, found), nullptr);
    EXPECT_EQ(found.Get(), m_links[2].get()) << "a miss leaves the holder alone";
    EXPECT_EQ(m_set.GetContextByToken(m_links[0]->GetConnectionToken(), found), m_links[0].get());
    EXPECT_EQ(m_set.FindContextByConnection(&m_connections[2], found), m_links[2].get());
}

TEST_F(ConnectionsSet, NonMembersAreNeitherReleasedNorDisconnected)
{
    CMessagingConnectionContext* pLink = m_links[0].get();
    // The count before any membership is the baseline. Removing or disconnecting a non-member must
    // not change it, or the set would give up a reference it never took.
    const int iBefore = RefCount(pLink);
    m_set.RemoveContext(pLink);
    m_set.DisconnectIfMember(pLink);
    EXPECT_EQ(RefCount(pLink), iBefore);
    EXPECT_TRUE(pLink->IsActive());
    EXPECT_EQ(m_connections[0].GetDisconnectCount(), 0);

    m_set.AddContext(pLink);
    // Membership holds exactly one reference, which DisconnectIfMember gives back as it takes the
    // link out.
    EXPECT_EQ(RefCount(pLink), iBefore + 1);
    m_set.DisconnectIfMember(pLink);
    EXPECT_EQ(RefCount(pLink), iBefore);
    EXPECT_FALSE(pLink->IsActive());
    EXPECT_EQ(m_set.GetCount(), 0);
}

TEST_F(ConnectionsSet, ThePollRemovesOnlyLinksThatAreNoLongerLiveAndReportsConnectedCountChanges)
{
    CCountRecorder probe;
    m_set.AddCountProbe(&probe);
    for (int i = 0; i < 3; ++i)
        m_set.AddContext(m_links[i].get());
    // A peer that is refused: its poll fails while it stays live.
    CFakeRelayMessaging::SSettings settings = m_relay.GetSettings();
    // Changed before link 3 is started again as an accepted one, since the refusal depends on this
    // setting.
    settings.bAcceptsInsecureLinks = false;
    m_relay.SetSettings(settings);
    Start(3, true);
    m_set.AddContext(m_links[3].get());
    // One byte is enough input for the poll to examine the new peer and refuse it.
    m_connections[3].AddInput("<");

    EXPECT_EQ(m_set.Poll(), 1);
    EXPECT_EQ(m_set.GetCount(), 4);
    EXPECT_TRUE(probe.counts.empty()) << "nothing connected, as before";

    // Two links now count as connected, so the next poll should report 2 to the probe.
    m_links[0]->ReportConnectionState(true);
    m_links[1]->ReportConnectionState(true);
    m_links[2]->ReleaseResources();
    // Link 2 is released, and the refused peer's closed link is let go.
    EXPECT_EQ(m_set.Poll(), 2);
    EXPECT_EQ(m_set.GetCount(), 2);
    EXPECT_EQ(m_set.Poll(), 1);
    m_links[1]->ReportConnectionState(false);
    m_set.Poll();
    // The poll between these two reports found the count still at 2 and reported nothing; 1
    // follows once link 1 is down.
    EXPECT_EQ(probe.counts, (std::vector<int32_t>{2, 1}));
    // The probe lives on the stack, so it is taken off the set before it goes out of scope.
    m_set.RemoveCountProbe(&probe);
}

TEST_F(ConnectionsSet, EntriesWithoutArrayCountAndWithMaximumZeroWriteNothing)
{
    for (int i = 0; i < 3; ++i)
        m_set.AddContext(m_links[i].get());
    // A null array asks for the number of members. With an array the result is the number of
    // entries written, at most the given maximum, so 0 and 2 below.
    EXPECT_EQ(m_set.GetConnectionEntries(nullptr, 0), 3);
    SMessagingConnectionInfo entries[3];
    EXPECT_EQ(m_set.GetConnectionEntries(entries, 0), 0);
    EXPECT_EQ(m_set.GetConnectionEntries(entries, 2), 2);
    EXPECT_EQ(entries[0].remoteAddress, "127.0.0.5");
    EXPECT_EQ(entries[0].description, L"CVN Any");
    char text[8192];
    const int iWritten = m_set.WriteStatusText(text, sizeof(text));
    EXPECT_GT(iWritten, 0);
    EXPECT_EQ(std::string(text, static_cast<size_t>(iWritten)).find("MCC "), 0u);
}

TEST_F(ConnectionsSet, AddressLookupsTakeTheLastMatchAndEveryMatchCountsTheDatagram)
{
    for (int i = 0; i < 3; ++i) {
        m_set.AddContext(m_links[i].get());
        // All three share the UDP address and port, so a lookup by them matches every member,
        // while their TCP ports remain different.
        m_links[i]->SetUdpRemoteAddress("127.0.0.5", 5000, false);
    }
    // Members are ordered by identity: the last is the highest address.
    CMessagingConnectionContext* pLast =
        std::max({m_links[0].get(), m_links[1].get(), m_links[2].get()}, std::less<CMessagingConnectionContext*>());
    CStickyPtr<CMessagingConnectionContext> found;
    // The TCP port is passed as 0 and does not keep links with ports 4000 to 4002 from matching.
    EXPECT_EQ(m_set.FindMatchingContext(&m_provider, nullptr, nullptr, "127.0.0.5", 0, 5000, found), pLast);
    // Port 4001 belongs to link 1 alone. Empty interface and local address texts restrict as
    // little as null ones.
    EXPECT_EQ(m_set.FindMatchingContext(&m_provider, L"", "", "127.0.0.5", 4001, 0, found), m_links[1].get());
    EXPECT_EQ(m_set.FindMatchingContext(&m_provider, nullptr, nullptr, "127.0.0.6", 4001, 5000, found), nullptr);
    // Address and port would fit link 1, but without a provider nothing matches.
    EXPECT_EQ(m_set.FindMatchingContext(nullptr, nullptr, nullptr, "127.0.0.5", 4001, 0, found), nullptr);

    // Only the last match is returned, but the datagram is booked on each of the three. 100 bytes
    // count as 128, because 20 bytes of IP header and 8 of UDP header are added.
    EXPECT_EQ(m_set.FindContextForDatagram(&m_provider, L"eth9", nullptr, "127.0.0.5", 5000, 100, found), pLast);
    for (int i = 0; i < 3; ++i) {
        const STrafficCounter received = m_links[i]->GetReceivedTrafficCounter();
        EXPECT_EQ(received.qwTotalPackets, 1u);
        EXPECT_EQ(received.qwTotalBytes, 128u);
    }
}

TEST_F(ConnectionsSet, OnePushLinkPerApplicationAndToken)
{
    m_set.FindOrAddFcmConnectionContext(&m_relay, &m_logger, "app", "token");
    // The same pair again finds the existing link, so the count stays 1; a different token makes a
    // second link.
    m_set.FindOrAddFcmConnectionContext(&m_relay, &m_logger, "app", "token");
    EXPECT_EQ(m_set.GetCount(), 1);
    m_set.FindOrAddFcmConnectionContext(&m_relay, &m_logger, "app", "other");
    EXPECT_EQ(m_set.GetCount(), 2);
    CStickyPtr<CMessagingConnectionContext> found;
    ASSERT_NE(m_set.GetFcmConnectionContext("app", "token", found), nullptr);
    EXPECT_EQ(found->GetConnectionFormat(), ConnectionFormatFcm);
    // Kept to show that the failed lookup below leaves the holder as it was.
    CMessagingConnectionContext* pHeld = found.Get();
    EXPECT_EQ(m_set.GetFcmConnectionContext("app", "nobody", found), nullptr);
    EXPECT_EQ(found.Get(), pHeld);
}

TEST_F(ConnectionsSet, DisconnectByPrioritySparesTheExcludedAndTheDefaultPriority)
{
    for (int i = 0; i < 3; ++i) {
        m_set.AddContext(m_links[i].get());
        m_links[i]->SetUdpRemoteAddress("127.0.0.5", 5000, false);
    }
    // Links 0 and 1 get the same number, so only the exclusion can spare link 0. The call with 0
    // closes link 1 and leaves link 2 alone.
    m_links[0]->SetConnectionNumber(5);
    m_links[1]->SetConnectionNumber(5);
    // Link 2 keeps -1.
    EXPECT_EQ(m_set.DisconnectByPriority(&m_provider, 0, "127.0.0.5", 0, 5000, m_links[0].get()), 1);
    EXPECT_TRUE(m_links[0]->IsActive());
    EXPECT_FALSE(m_links[1]->IsActive());
    EXPECT_TRUE(m_links[2]->IsActive());
    // Asked with -1, the call reaches the default number too: link 2 is closed, and only the
    // excluded link 0 stays a member.
    EXPECT_EQ(m_set.DisconnectByPriority(&m_provider, -1, "127.0.0.5", 0, 5000, m_links[0].get()), 1);
    EXPECT_FALSE(m_links[2]->IsActive());
    EXPECT_EQ(m_set.GetCount(), 1);
}

TEST_F(ConnectionsSet, FiltersCloseWhatTheyName)
{
    for (int i = 0; i < 3; ++i)
        m_set.AddContext(m_links[i].get());
    m_links[1]->SetLocalAddress("127.0.0.7");
    EXPECT_EQ(m_set.DisconnectByLocalAddress(&m_provider, "127.0.0.7"), 1);
    EXPECT_FALSE(m_links[1]->IsActive());
    // All links here are outgoing, so asking for the server side closes none.
    EXPECT_EQ(m_set.DisconnectIfServer(true), 0);
    // Unlike the filter by local address, which took link 1 out at once, this leaves the closed
    // links in the set until the next poll.
    m_set.DisconnectByProvider(&m_provider);
    EXPECT_FALSE(m_links[0]->IsActive());
    EXPECT_EQ(m_set.GetCount(), 2) << "the poll removes them";
    EXPECT_EQ(m_set.Poll(), 2);
    EXPECT_EQ(m_set.GetCount(), 0);
}

TEST_F(ConnectionsSet, TrafficTotalsAddPeriodsZeroExtended)
{
    m_set.AddContext(m_links[0].get());
    // Two receptions of 1 GiB (plus the 40 bytes of each) pass 2^31.
    m_links[0]->CountReceived(1 << 30);
    m_links[0]->CountReceived(1 << 30);
    m_set.UpdateTrafficTotals();
    uint64_t qwBytes = 0;
    uint64_t qwTransfers = 0;
    uint32_t dwIntervalBytes = 0;
    uint32_t dwIntervalTransfers = 0;
    m_set.GetReceivedTrafficTotals(qwBytes, qwTransfers, dwIntervalBytes, dwIntervalTransfers);
    EXPECT_EQ(qwBytes, (1ull << 31) + 80);
    EXPECT_EQ(qwTransfers, 2u);
    EXPECT_EQ(dwIntervalBytes, (1u << 31) + 80);
    // Nothing arrived since the last update, so the new interval is 0 and the total must not take
    // in the old period twice.
    m_set.UpdateTrafficTotals();
    m_set.GetReceivedTrafficTotals(qwBytes, qwTransfers, dwIntervalBytes, dwIntervalTransfers);
    EXPECT_EQ(qwBytes, (1ull << 31) + 80);
    EXPECT_EQ(dwIntervalBytes, 0u);
    m_set.GetSentTrafficTotals(qwBytes, qwTransfers, dwIntervalBytes, dwIntervalTransfers);
    EXPECT_EQ(qwBytes, 0u);
}

TEST(ConnectionsSetStress, DisconnectingByProviderAndMembershipWhileReadableEventsLookTheSetUp)
{
    constexpr int kLinks = 8;
    constexpr int kRounds = 300;
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger(3);
    CTestConnectionsProvider provider(nullptr);
    CMemoryConnection connections[kLinks];
    CConnectionsSet set;
    std::vector<LinkPtr> links;
    for (int i = 0; i < kLinks; ++i) {
        links.push_back(NewLink());
        links.back()->StartTcpClientProtocol(&relay, &connections[i], true, "127.0.0.5", "127.0.0.5", 4000 + i,
                                             false, &logger, &provider, ConnectionFormatXml, false);
        set.AddContext(links.back().get());
    }
    std::atomic<bool> bStop{false};
    std::atomic<int> iLookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            // Each reader has its own fixed seed, so the picks of links repeat from run to run
            // while the threads still interleave freely.
            std::mt19937 random(static_cast<uint32_t>(77 + t));
            while (!bStop.load()) {
                const int i = static_cast<int>(random() % kLinks);
                // A readable event: the link's main lock, then the set.
                CMutualExclusionLock lock(links[i]->MainLock(), kInfiniteWait);
                CStickyPtr<CMessagingConnectionContext> found;
                // Looks up a neighbour while holding the main lock of link i, so the lock order is
                // link first, then set. Code in the set that waited for a main lock while holding
                // the set's own lock could deadlock with this.
                set.FindContextByConnection(&connections[(i + 1) % kLinks], found);
                // The ids run from 0 to 9; real ids start at 1, so 0 is a sure miss.
                set.FindContextById(static_cast<int32_t>(random() % (kLinks + 2)), found);
                ++iLookups;
            }
        });
    }
    std::thread disconnector([&] {
        // The rounds run while the readers are at work.
        while (iLookups.load() == 0)
            std::this_thread::yield();
        std::mt19937 random(5);
        for (int round = 0; round < kRounds; ++round) {
            CMessagingConnectionContext* pLink = links[random() % kLinks].get();
            // Every third round closes the links of the provider, which is all of them; the others
            // close one chosen link.
            if (round % 3 == 0)
                set.DisconnectByProvider(&provider);
            else
                set.DisconnectIfMember(pLink);
            // The link may still be a member, since disconnecting by provider does not remove it.
            // Adding it twice must not take a second reference, which the final count checks.
            set.AddContext(pLink);
            set.HandleDeviceDisconnection(round);
            // Closed links left in the set are cleared only now and then, so the readers also meet
            // members that are already disconnected.
            if (round % 10 == 0)
                set.Poll();
        }
    });
    // Joined before the readers are told to stop, so that lookups go on through the last round.
    disconnector.join();
    bStop = true;
    for (std::thread& reader : readers)
        reader.join();
    EXPECT_GT(iLookups.load(), 0);
    set.DisconnectAll();
    EXPECT_EQ(set.GetCount(), 0);
    // Only the vector's own reference may be left: a higher count means the set or a lookup kept
    // one.
    for (const LinkPtr& link : links)
        EXPECT_EQ(RefCount(link.get()), 1);
    relay.AbortSchedulers();
}
