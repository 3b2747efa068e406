/*
 * Tests the channel that stands between a monitor and its link: which access level its logged-in
 * users give it, how its calls are ended, and how messages and media packets leave on the link.
 * The fixture's permission tables give two users different levels for device 5, and its relay
 * supplies pool packets whose completions go to a recorder. Packet tests follow one packet from
 * the pool through the channel, either onto a link or into a drop, and check that it is completed
 * once and returned to the pool.
 */
#include "streams/MonitorChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/AutoDeleteObject.h"
#include "core/io/MediaPacket.h"
#include "messaging/HasPreferredConnectionContext.h"
#include "messaging/MediaPacketLink.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/CaptureDeviceChannel.h"
#include "streams/tests/LinkTestSupport.h"

namespace {

// Identifications are told apart by name and password together, so tests vary the password to get
// a second entry for the same name.
CMonitorIdentification User(const std::wstring& name, const std::wstring& password = L"secret")
{
    CMonitorIdentification identification;
    identification.m_userName = name;
    identification.m_password = password;
    return identification;
}

// A monitor link that carries media packets, with a switch for whether it
// can take them now.
class CMediaMonitorLink : public CMessagingConnectionContext {
public:
    bool IsActive() override { return true; }
    bool CarriesPlainDatagrams() override { return false; }
    bool CanSendFileData() override { return m_bCanSend.load(); }
    // Completes the packet with result 0 before it returns, so the recorder already has the result
    // when the channel's send comes back.
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override
    {
        ++m_iSent;
        pHandler->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
        return true;
    }
    std::atomic<bool> m_bCanSend{true};
    std::atomic<int> m_iSent{0};
};

// Keeps the results in the order they arrive, so a packet completed twice shows as an extra entry.
// The vector has no lock: completions must not come from several threads at once.
class CCompletionRecorder : public IDataTransportHandler {
public:
    bool OnTransported(const void*, int, int iResult) override
    {
        results.push_back(iResult);
        return true;
    }
    std::vector<int> results;
};

class MonitorChannelTest : public ::testing::Test {
protected:
    // Each row is added with a Grow call and then filled by its index, 0 and 1. The default level
    // differs from what both users get for device 5, so an answer taken from the default instead
    // of a row would be noticed.
    MonitorChannelTest()
    {
        tables.SetDefaultDeviceAccessLevel(AccessLevelAdministrative);
        tables.GrowUserDeviceAccessTable();
        tables.SetUserDeviceAccessEntry(0, L"alice", 5, AccessLevelAware);
        tables.GrowUserDeviceAccessTable();
        tables.SetUserDeviceAccessEntry(1, L"bob", 5, AccessLevelActive);
    }

    // A pool packet marked for one send, with the recorder as its target.
    SBinaryPacketFields* NewMediaPacket()
    {
        SBinaryPacketFields* pPacket = relay.AllocateBinaryPacket(1);
        pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
        // One pending transport means that a single completion ends the use of the packet;
        // together with the send-once status, that returns it to the pool.
        pPacket->m_iPendingTransports.store(1);
        pPacket->m_pCompletionHandler = &completions;
        return pPacket;
    }

    // The order matters: members are destroyed from the last to the first, so the channel goes
    // before the links, the recorder and the relay it works with.
    CFakeRelayStreams relay;
    CAccessPermissionTables tables;
    CCompletionRecorder completions;
    CTestLinks links{relay};
    CStickyPtr<CMonitorChannel> channel{new AutoDeleteThreadObjectImpl<CMonitorChannel>()};
};

}  // namespace

TEST_F(MonitorChannelTest, AMonitorLoggedInAsTwoUsersGetsTheHigherLevel)
{
    channel->AddIdentification(User(L"alice"));
    channel->AddIdentification(User(L"bob"));
    // The rows for device 5 give Aware to alice and Active to bob; the higher one wins, whatever
    // the other user has. Active is therefore met and Advanced is not.
    EXPECT_EQ(channel->GetDeviceAccessLevel(5, tables), AccessLevelActive);
    EXPECT_TRUE(channel->IsDeviceAccessLevelSufficient(5, tables, AccessLevelActive));
    EXPECT_FALSE(channel->IsDeviceAccessLevelSufficient(5, tables, AccessLevelAdvanced));
    // Drops both users, so the next answers rest on alice's row alone.
    channel->Logout();
    channel->AddIdentification(User(L"alice"));
    EXPECT_EQ(channel->GetDeviceAccessLevel(5, tables), AccessLevelAware);
    EXPECT_FALSE(channel->IsDeviceAccessLevelSufficient(5, tables, AccessLevelActive));
}

TEST_F(MonitorChannelTest, WithoutIdentificationsUnlistedUsersDecideBetweenTheDefaultLevelAndOne)
{
    struct SCase {
        bool bAllowUnlisted;
        AccessLevel expected;
        bool bSufficientAtTwo;
    };
    // Device 9 has no row and no user is logged in, so the switch for unlisted users decides
    // alone: the default level when it is on, Forbidden when it is off.
    const SCase cases[] = {{true, AccessLevelAdministrative, true}, {false, AccessLevelForbidden, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.bAllowUnlisted);
        tables.SetAllowUnlistedUsers(c.bAllowUnlisted);
        // Also on an accepted link: only links this side opened pass.
        channel->SetConnectionContext(links.Add(true));
        EXPECT_EQ(channel->GetDeviceAccessLevel(9, tables), c.expected);
        EXPECT_EQ(channel->IsDeviceAccessLevelSufficient(9, tables, AccessLevelSearchable), c.bSufficientAtTwo);
        // The default is Administrative, so this highest request in the test passes exactly when
        // unlisted users are allowed.
        EXPECT_EQ(channel->IsDeviceAccessLevelSufficient(9, tables, AccessLevelAdministrative), c.bAllowUnlisted);
        // Asking for Forbidden passes in both rows, since a level satisfies a request for itself.
        EXPECT_TRUE(channel->IsDeviceAccessLevelSufficient(9, tables, AccessLevelForbidden));
    }
}

TEST_F(MonitorChannelTest, ALinkThisSideOpenedPassesEveryCheck)
{
    // With unlisted users off and the default Forbidden, the tables refuse device 9. Only the
    // direction of the link can make the check pass.
    tables.SetAllowUnlistedUsers(false);
    tables.SetDefaultDeviceAccessLevel(AccessLevelForbidden);
    channel->SetConnectionContext(links.Add(false));
    EXPECT_TRUE(channel->IsDeviceAccessLevelSufficient(9, tables, AccessLevelAdministrative));
    channel->AddIdentification(User(L"alice"));
    // Logging in does not narrow this: alice's row gives her Aware for device 5, yet
    // Administrative still passes.
    EXPECT_TRUE(channel->IsDeviceAccessLevelSufficient(5, tables, AccessLevelAdministrative));
}

TEST_F(MonitorChannelTest, IdentificationsAreKeptOnceAndLogoutEmptiesThem)
{
    EXPECT_FALSE(channel->HasIdentification());
    channel->AddIdentification(User(L"alice"));
    channel->AddIdentification(User(L"alice"));
    EXPECT_EQ(channel->GetIdentificationsCount(), 1);
    // The same name with another password is a new entry, while the exact repeat above was not.
    channel->AddIdentification(User(L"alice", L"other"));
    EXPECT_EQ(channel->GetIdentificationsCount(), 2);
    EXPECT_TRUE(channel->FindUserByName(L"alice"));
    // Names are compared with their case.
    EXPECT_FALSE(channel->FindUserByName(L"Alice"));
    channel->Logout();
    EXPECT_EQ(channel->GetIdentificationsCount(), 0);
    EXPECT_FALSE(channel->HasIdentification());
    // Logout sets a mark besides emptying the list, and the next identification added takes it
    // away.
    EXPECT_TRUE(channel->IsLoggedOut());
    channel->AddIdentification(User(L"bob"));
    EXPECT_FALSE(channel->IsLoggedOut());
}

TEST_F(MonitorChannelTest, ClearingOrRemovingUsersLeavesTheLoggedOutMarkAndTheOthers)
{
    channel->AddIdentification(User(L"alice", L""));
    channel->AddIdentification(User(L"alice", L"pw"));
    // Removal needs name and password to match. Of the two entries for alice, only the one with
    // the empty password goes, and the name can still be found through the other.
    EXPECT_FALSE(channel->RemoveIdentification(User(L"alice", L"other")));
    EXPECT_TRUE(channel->RemoveIdentification(User(L"alice", L"")));
    EXPECT_EQ(channel->GetIdentificationsCount(), 1);
    EXPECT_TRUE(channel->FindUserByName(L"alice"));
    channel->Logout();
    // Clearing leaves the mark as it is in both directions: still set after a logout, still unset
    // after bob was added.
    channel->ClearIdentifications();
    EXPECT_TRUE(channel->IsLoggedOut());
    channel->AddIdentification(User(L"bob"));
    channel->ClearIdentifications();
    EXPECT_FALSE(channel->HasIdentification());
    EXPECT_FALSE(channel->IsLoggedOut());
}

TEST_F(MonitorChannelTest, TheSessionIdentificationIsTheFirstWithAUserName)
{
    CMonitorIdentification found;
    EXPECT_FALSE(channel->GetSessionMonitorIdentification(found));
    // An entry without a user name counts as an identification but cannot stand for the session,
    // so it is passed over.
    channel->AddIdentification(User(L"", L"nobody"));
    EXPECT_FALSE(channel->GetSessionMonitorIdentification(found));
    channel->AddIdentification(User(L"bob", L"pw-bob"));
    channel->AddIdentification(User(L"alice", L"pw-alice"));
    ASSERT_TRUE(channel->GetSessionMonitorIdentification(found));
    // Bob was added first, though alice would come first by name: the order of adding decides.
    EXPECT_EQ(found.m_userName, L"bob");
    EXPECT_EQ(found.m_password, L"pw-bob");
}

TEST_F(MonitorChannelTest, DetachAllDevicesEndsEveryCall)
{
    channel->AddCallDevice(9);
    channel->AddCallDevice(5);
    // Device 9 is added twice but gets one command, and the commands go out by ascending device
    // number, 5 before 9, not in the order of adding.
    channel->AddCallDevice(9);
    channel->DetachAllDevices(&relay);
    const std::vector<SCaptureDeviceCommand> sent = relay.SentCommands();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].m_iDeviceID, 5);
    EXPECT_EQ(sent[1].m_iDeviceID, 9);
    for (const SCaptureDeviceCommand& command : sent) {
        EXPECT_EQ(command.m_eType, CaptureDeviceCommandCallRequest);
        // A call request with the enable flag off is what ends a call.
        EXPECT_FALSE(command.m_bEnable);
    }
}

TEST_F(MonitorChannelTest, ABusyMonitorsPacketIsDroppedAndCompletedWithMinus799)
{
    auto* pLink = new AutoDeleteThreadObjectImpl<CMediaMonitorLink>();
    links.Add(true, 1, pLink);
    channel->SetConnectionContext(pLink);

    pLink->m_bCanSend = false;
    EXPECT_FALSE(channel->CanSendFileData());
    // The link is never asked to send; the channel completes the packet itself with -799. A false
    // result therefore does not leave the packet with the caller, who must not complete or release
    // it again.
    EXPECT_FALSE(channel->SendDataPacketToMonitor(NewMediaPacket()));
    EXPECT_EQ(channel->GetDroppedPackets(), 1);
    EXPECT_EQ(pLink->m_iSent.load(), 0);

    pLink->m_bCanSend = true;
    EXPECT_TRUE(channel->CanSendFileData());
    EXPECT_TRUE(channel->SendDataPacketToMonitor(NewMediaPacket()));
    EXPECT_EQ(pLink->m_iSent.load(), 1);
    EXPECT_EQ(channel->GetDroppedPackets(), 1);

    // Each completed once; both went back to the pool.
    EXPECT_EQ(completions.results, (std::vector<int>{-799, 0}));
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
}

TEST_F(MonitorChannelTest, WithoutALinkSendsFailAndPacketsAreDropped)
{
    EXPECT_FALSE(channel->SendMessageToMonitor("<x/>", 4, 0));
    EXPECT_FALSE(channel->CanSendFileData());
    // Having no link is treated like a busy one: the packet is counted as dropped and still
    // completed, so whoever waits for it is told.
    EXPECT_FALSE(channel->SendDataPacketToMonitor(NewMediaPacket()));
    EXPECT_EQ(channel->GetDroppedPackets(), 1);
    EXPECT_EQ(completions.results, (std::vector<int>{-799}));
}

TEST_F(MonitorChannelTest, TheLinkIsCountedSentOnAndDetachedOnlyWhenItIsTheChannels)
{
    // A link this side opened speaks XML from the start.
    CMessagingConnectionContext* pLink = links.Add(false, 1);
    CMessagingConnectionContext* pOther = links.Add(false, 2);
    channel->SetConnectionContext(pLink);
    EXPECT_TRUE(channel->SendMessageToMonitor("<x/>", 4, 0));
    EXPECT_EQ(links.Connection(0).TakeOutput(), "<x/>");

    CStickyPtr<CCaptureDeviceChannel> device(new AutoDeleteThreadObjectImpl<CCaptureDeviceChannel>());
    // The channel and the device count as connected when the channel's link is among the device's
    // connections, so the answer changes as soon as the link is added there.
    EXPECT_FALSE(channel->IsConnectedToDevice(device.Get()));
    device->AddConnection(pLink);
    EXPECT_TRUE(channel->IsConnectedToDevice(device.Get()));
    device->RemoveConnection(pLink);

    // Detaching some other link must change nothing, so that a late notice about an old link
    // cannot cut off the current one.
    channel->DetachConnectionContext(pOther);
    CStickyPtr<CMessagingConnectionContext> held;
    EXPECT_EQ(channel->GetConnectionContext(held), pLink);
    channel->DetachConnectionContext(pLink);
    EXPECT_EQ(channel->GetConnectionContext(held), nullptr);
}

namespace {

// Names one link to send on for every link of a group.
class CPreferredLink : public IHasPreferredConnectionContext {
public:
    explicit CPreferredLink(CMessagingConnectionContext* pLink) : m_pLink(pLink) {}
    // Gives the same link whichever one asks. The caller's holder is assigned first and the
    // pointer is read from it, so the caller holds the link while using it.
    CMessagingConnectionContext* GetPreferredConnectionContext(CMessagingConnectionContext*,
                                                               CStickyPtr<CMessagingConnectionContext>& holder) override
    {
        holder.Assign(m_pLink);
        return holder.Get();
    }
    double GetAverageQueueSaturation() override { return 0; }
    int64_t GetShortestOutputQueueDelay() override { return 0; }
    int GetNumberOfConnections() override { return 1; }
    // The counts are fixed because the object lives on the test's stack and must not be deleted by
    // a release.
    int AddRef() override { return 1; }
    int Release() override { return 1; }

private:
    CMessagingConnectionContext* m_pLink;
};

}  // namespace

TEST_F(MonitorChannelTest, AMediaPacketGoesOutFramedOnTheSendingLinkAndCompletesOnce)
{
    // Two binary links accepted over TCP; with a group, the second sends for the
    // first.
    CMessagingConnectionContext* pLinks[2];
    for (size_t i = 0; i < 2; ++i) {
        pLinks[i] = links.Add(true, static_cast<int32_t>(i + 1));
        // As a TCP listener hands it over: this side serves it.
        pLinks[i]->SetListenerKind(ListenerKindTcp);
        // Makes the link settle on the binary format, on which the frame checked below depends.
        links.Detect(i, '\x01');
        ASSERT_EQ(pLinks[i]->GetConnectionFormat(), ConnectionFormatBinary);
    }
    channel->SetConnectionContext(pLinks[0]);
    CPreferredLink group(pLinks[1]);
    const std::string media = "media bytes";
    struct SCase {
        IHasPreferredConnectionContext* pGroup;
        size_t iSentOn;
    };
    const SCase cases[] = {{nullptr, 0}, {&group, 1}};
    for (const SCase& c : cases) {
        // The group is set on the channel's own link; the channel itself is not told that another
        // link may do the sending.
        pLinks[0]->SetSendingContextProvider(c.pGroup);
        // Media wait for file data to be allowed on the link.
        pLinks[0]->SetFileDataAllowed(false);
        // In the second round link 1 is still allowed from the first, yet the answer is false: the
        // permission of the channel's own link counts even when the other one sends.
        EXPECT_FALSE(channel->CanSendFileData());
        pLinks[0]->SetFileDataAllowed(true);
        pLinks[1]->SetFileDataAllowed(true);
        ASSERT_TRUE(channel->CanSendFileData());

        completions.results.clear();
        SBinaryPacketFields* pPacket = NewMediaPacket();
        SMediaPacket record;
        record.dwDeviceID = 5;
        record.iMediaType = 2;
        record.pPayload = reinterpret_cast<const uint8_t*>(media.data());
        record.iPayloadLength = static_cast<int>(media.size());
        ASSERT_TRUE(pPacket->SetMediaPacket(record));
        // The bytes are copied before the send, because the packet is back in the pool afterwards
        // and its buffer is no longer the test's to read.
        std::string packet(reinterpret_cast<const char*>(pPacket->m_pBuffer),
                           static_cast<size_t>(pPacket->m_iPacketLength));
        const void* pTrailing = nullptr;
        int iTrailing = 0;
        // Part of the packet may lie in a separate trailing buffer; it is appended so that the
        // copy holds the whole packet in sending order.
        if (pPacket->GetTrailingBuffer(1, pTrailing, iTrailing))
            packet.append(static_cast<const char*>(pTrailing), static_cast<size_t>(iTrailing));
        ASSERT_NE(packet.find(media), std::string::npos);
        EXPECT_TRUE(channel->SendDataPacketToMonitor(pPacket));
        EXPECT_EQ(channel->GetDroppedPackets(), 0);
        // One binary frame: its 8-byte header, then the packet.
        const std::string output = links.Connection(c.iSentOn).TakeOutput();
        ASSERT_EQ(output.size(), 8 + packet.size());
        EXPECT_EQ(output.substr(8), packet);
        // The index is flipped to look at the other link, 1 for 0 and 0 for 1: nothing may go out
        // twice.
        EXPECT_EQ(links.Connection(1 - c.iSentOn).TakeOutput(), "");
        // Completed once, by the link, and nothing left waiting to
        // complete it again.
        EXPECT_EQ(links.Connection(c.iSentOn).CompleteAllSends(TRANSPORT_RESULT_SENT), 0);
        EXPECT_EQ(completions.results, (std::vector<int>{0}));
        EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
    }
    // The group is a local and ends with this test body, while the link belongs to the fixture and
    // lives on, so its pointer has to be cleared first.
    pLinks[0]->SetSendingContextProvider(nullptr);
}
