/*
 * Checks how CMonitorChannelsMap numbers, finds and removes monitors, and which of them it picks
 * for device messages, media packets and device introductions. The fixture registers monitor
 * channels over links of a fake relay, and each test reads back what was written on those links or
 * queued there. Who is reached depends on state the tests set up beforehand: the access tables or
 * outside user rules, the sets in the fake services, the device's own connections, and whether the
 * link was accepted or opened from this side. Device messages also depend on order, since a
 * monitor must have received the device's intro before it gets them.
 */
#include "relay/monitors/MonitorChannelsMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/DevicePermission.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/devices/ExternalUserRules.h"
#include "relay/monitors/MonitorChannelsVector.h"
#include "relay/tests/RegistryTestSupport.h"
#include "streams/MonitorChannel.h"

namespace monitor_channels_map_test {

namespace {

constexpr int32_t kDevice = 5;
const std::string kIntro = "<cvn:Message><cvn:Intro/></cvn:Message>";
const std::string kText = "<cvn:Message><cvn:Status/></cvn:Message>";

// A monitor link that takes media packets when told it can.
class CPacketMonitorLink : public CMessagingConnectionContext {
public:
    // The link is active and refuses plain datagrams, so the only thing a test varies is whether
    // it can take file data now.
    bool IsActive() override { return true; }
    bool CarriesPlainDatagrams() override { return false; }
    bool CanSendFileData() override { return m_bCanSend.load(); }
    bool SendPacketWithHandler(SBinaryPacketFields* pPacket, IDataTransportHandler* pHandler) override
    {
        ++m_iSent;
        // Completion is reported before the call returns, so a packet's pending count has already
        // dropped when the send is over and the pool can be checked without waiting.
        pHandler->OnTransported(pPacket->m_pBuffer, pPacket->m_iPacketLength, 0);
        return true;
    }
    // A test sets this to false to make a busy link, which the map must pass over both when
    // choosing packet receivers and when queueing a device.
    std::atomic<bool> m_bCanSend{true};
    std::atomic<int> m_iSent{0};
};

// Rules that let user 5 see every device and receive its View Signal
// packets only.
class CFakeUserRules : public IExternalUserRules {
public:
    // The count is kept for the test to read, and reaching zero deletes nothing, because the
    // object lives on the test's stack.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    bool CheckDevice(int32_t, const std::wstring&, std::string&) override { return false; }
    bool CheckUser(const std::wstring&, const std::wstring&, SExternalUserDecision&) override { return false; }
    bool CheckDevicePermission(int32_t iUserID, int32_t, int32_t iPermission) override
    {
        // User 5 asking for DevicePermissionViewSignal gets true, while user 5 asking for
        // DevicePermissionWatchVideo, or user 7 asking for either, gets false.
        return iUserID == 5 && iPermission == DevicePermissionViewSignal;
    }
    bool CheckDeviceAccess(int32_t iUserID, int32_t) override { return iUserID == 5; }
    bool GetAllowedDeviceFeatures(int32_t, const std::wstring&, std::set<int32_t>&) override { return false; }
    std::atomic<int> m_iRefs{0};
};

// Holds one registry, one device with a link, and three users of different levels. Members are
// built in the order they are declared, and several initializers use earlier ones: links needs
// relay, deviceLink needs links, and registry needs services. Moving a member can therefore break
// construction.
class MonitorChannelsMapTest : public ::testing::Test {
protected:
    struct SMonitor {
        CMessagingConnectionContext* pLink = nullptr;
        // Position of the link inside links, used to read its output. It is not the monitor id,
        // which the registry hands out.
        size_t index = 0;
        CStickyPtr<CMonitorChannel> channel;
    };

    MonitorChannelsMapTest()
    {
        registry.SetAccessPermissionTables(&tables);
        // The default level is Forbidden, so a user gets access to the device through an explicit
        // table entry and not by being left out.
        tables.SetDefaultDeviceAccessLevel(AccessLevelForbidden);
        const std::pair<const wchar_t*, AccessLevel> users[] = {
            {L"alice", AccessLevelAware}, {L"bob", AccessLevelPassive}, {L"carol", AccessLevelForbidden}};
        for (const auto& user : users) {
            // The table grows by one row before each entry is written. The pointer difference
            // gives the row number, so alice fills row 0, bob row 1 and carol row 2.
            tables.GrowUserDeviceAccessTable();
            tables.SetUserDeviceAccessEntry(static_cast<int32_t>(&user - users), user.first, kDevice, user.second);
        }
        CFakeRelayMessaging::SSettings settings = relay.GetSettings();
        settings.bOutgoingMonitorMessages = false;
        relay.SetSettings(settings);
        // These are the texts a link writes for the device once it is queued there and the link
        // becomes writable, which SendIntro relies on.
        relay.SetDeviceMessages(kDevice, {kIntro});
        device->AddConnection(deviceLink);
    }
    ~MonitorChannelsMapTest() override
    {
        // Monitors and device connections let go of each other here, while the links, the device
        // and the relay still exist; the members are destroyed after this body.
        registry.ReleaseAllMonitors();
        device->Connections().ReleaseAll();
    }

    // A monitor logged in as the user on a new link (or the one given).
    SMonitor AddMonitor(bool bAccepted, const wchar_t* wszUser, CMessagingConnectionContext* pLink = nullptr)
    {
        SMonitor monitor;
        // The counter must move in step with links.Add. The device's link took position 0, so the
        // first monitor is at 1. A link added without raising the counter would make Output read
        // another monitor's text.
        monitor.index = m_iLinks++;
        monitor.pLink = links.Add(bAccepted, -1, pLink);
        if (bAccepted)
            links.Detect(monitor.index, '<');
        // The link and the user name are set before the insert, so the registry never sees a
        // half-prepared channel. The id is read after the insert.
        monitor.channel.Assign(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        monitor.channel->SetConnectionContext(monitor.pLink);
        CMonitorIdentification identification;
        // A name without a password is enough, because no login takes place here; the name is what
        // ties the channel to its row in the access tables.
        identification.m_userName = wszUser;
        monitor.channel->AddIdentification(identification);
        registry.InsertMonitorChannel(monitor.channel.Get());
        return monitor;
    }
    // The device's connection messages went out on the monitor's link.
    void SendIntro(SMonitor& monitor)
    {
        // Queueing writes nothing by itself. The intro comes out when the link is told that it is
        // writable, and reading it here also removes it from the output that later checks compare.
        monitor.pLink->QueueDeviceToSend(kDevice);
        monitor.pLink->OnWritable();
        ASSERT_EQ(Output(monitor), kIntro);
    }
    // Takes the text away as it reads it, so each call returns what was written since the previous
    // one.
    std::string Output(SMonitor& monitor) { return links.Connection(monitor.index).TakeOutput(); }

    CFakeRelayStreams relay;
    CTestLinks links{relay};
    size_t m_iLinks = 0;
    CMessagingConnectionContext* deviceLink = links.Add(true);
    // Takes position 0 for the device's link, which leaves the numbers from 1 on to the monitors.
    size_t m_iDeviceLinkIndex = m_iLinks++;
    CStickyPtr<CCaptureDeviceChannel> device = NewDeviceChannel(kDevice, nullptr);
    CAccessPermissionTables tables;
    CFakeRegistryServices services;
    CMonitorChannelsMap registry{&services};
};

TEST_F(MonitorChannelsMapTest, ChannelsOfSeveralIdsComeInTheirOrderEachHeldAndUnknownOnesEmpty)
{
    SMonitor first = AddMonitor(true, L"alice");
    SMonitor second = AddMonitor(true, L"bob");
    // The ids become {2, 99, 1}: reversed against the order of registration and with an unknown
    // one in between, so a result that followed the map's order or skipped the gap would fail.
    const int32_t ids[] = {second.channel->GetMonitorId(), 99, first.channel->GetMonitorId()};
    std::vector<CStickyPtr<CMonitorChannel>> found;
    registry.FindMonitorChannels(ids, 3, found);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].Get(), second.channel.Get());
    EXPECT_EQ(found[1].Get(), nullptr);
    EXPECT_EQ(found[2].Get(), first.channel.Get());
    // Each entry holds its channel past its leaving the map.
    const int iRefs = first.channel->AddRef() - 1;
    // AddRef returns the count including the new reference, so one less is the count before the
    // probe, and this Release takes the probe back.
    first.channel->Release();
    EXPECT_TRUE(registry.RemoveMonitorChannel(&relay, first.channel->GetMonitorId()));
    // Exactly one reference has gone, the map's own; the entry in found still counts.
    EXPECT_EQ(first.channel->AddRef() - 1, iRefs - 1);
    first.channel->Release();
    // Asking for zero ids must empty the vector, not leave the three entries of the previous call
    // in it.
    registry.FindMonitorChannels(ids, 0, found);
    EXPECT_TRUE(found.empty());
}

TEST_F(MonitorChannelsMapTest, IdsCountFromOneAndAreNotReused)
{
    SMonitor first = AddMonitor(true, L"alice");
    EXPECT_EQ(first.channel->GetMonitorId(), 1);
    // Gives the monitor a running call, so that its removal has something to end and a command can
    // be observed below.
    first.channel->AddCallDevice(kDevice);
    CStickyPtr<CMonitorChannel> found;
    EXPECT_EQ(registry.FindMonitorChannel(1, found), first.channel.Get());
    EXPECT_FALSE(registry.RemoveMonitorChannel(&relay, 7));
    EXPECT_TRUE(registry.RemoveMonitorChannel(&relay, 1));
    EXPECT_EQ(registry.FindMonitorChannel(1, found), nullptr);
    // The holder still had the channel from the successful lookup, so a failed lookup must also
    // clear it.
    EXPECT_EQ(found.Get(), nullptr);

    // The leaving monitor's call ended and it lost its link.
    const std::vector<SCaptureDeviceCommand> commands = relay.SentCommands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].m_eType, CaptureDeviceCommandCallRequest);
    // A call request with enable off is how the end of the call is passed to the device.
    EXPECT_FALSE(commands[0].m_bEnable);
    CStickyPtr<CMessagingConnectionContext> link;
    EXPECT_EQ(first.channel->GetConnectionContext(link), nullptr);

    SMonitor second = AddMonitor(true, L"alice");
    // The map was empty again after the removal, yet the next id is 2 and not 1, so an old id
    // cannot come to mean a different monitor.
    EXPECT_EQ(second.channel->GetMonitorId(), 2);
    EXPECT_EQ(registry.GetCount(), 1);
}

TEST_F(MonitorChannelsMapTest, PacketPermissionsNeedTheirLevels)
{
    // Pairs a permission code with the level it requires. The codes 32 and -1 stand for values
    // outside the known range, which must map to AccessLevelUndefined.
    const std::pair<int32_t, AccessLevel> rows[] = {
        {DevicePermissionUndefined, AccessLevelUndefined},      {DevicePermissionWatchVideo, AccessLevelPassive},
        {DevicePermissionViewFileTransfers, AccessLevelPassive}, {DevicePermissionMoveCamera, AccessLevelActive},
        {DevicePermissionViewMotionSensing, AccessLevelActive},  {DevicePermissionViewLog, AccessLevelAdministrative},
        {DevicePermissionViewLocation, AccessLevelLocationAware}, {DevicePermissionViewSignal, AccessLevelAware},
        {DevicePermissionViewTimeAlive, AccessLevelAware},       {32, AccessLevelUndefined},
        {-1, AccessLevelUndefined},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CMonitorChannelsMap::LookupLevelByCode(row.first), row.second) << row.first;
}

// Which monitors the two message fan-outs reach, one monitor per kind.
TEST_F(MonitorChannelsMapTest, MessagesReachTheMonitorsThatSeeTheDeviceAndWereIntroducedToIt)
{
    SMonitor sees = AddMonitor(true, L"alice");
    SMonitor own = AddMonitor(true, L"alice");
    // Puts the monitor's link among the device's own connections. Messages sent with the device
    // channel then skip it, while those sent by device id still reach it.
    device->AddConnection(own.pLink);
    SMonitor mediaOff = AddMonitor(true, L"alice");
    services.m_mediaOff.insert(mediaOff.pLink);
    SMonitor notIntroduced = AddMonitor(true, L"alice");
    // This link was opened from this side, and carol's Forbidden level does not keep it from the
    // device monitors, as the third case shows.
    SMonitor outgoing = AddMonitor(false, L"carol");
    SMonitor directPeer = AddMonitor(true, L"alice");
    services.m_directPeers.insert(directPeer.pLink);
    SMonitor forbidden = AddMonitor(true, L"carol");
    SMonitor* all[] = {&sees, &own, &mediaOff, &notIntroduced, &outgoing, &directPeer, &forbidden};
    for (SMonitor* pMonitor : all)
        if (pMonitor != &notIntroduced)
            SendIntro(*pMonitor);

    // When bByDevice is false, iDeviceID also selects the call: 0 means SendMessageToMonitors
    // without a device, and a negative value is turned into id 0 for SendMessageToDeviceMonitors.
    // The row with -1 therefore tests id 0, which addresses monitors regardless of device.
    struct SCase {
        const char* szName;
        bool bByDevice;   // SendMessageToMonitors with the device channel
        int32_t iDeviceID;  // else SendMessageToDeviceMonitors with this id
        std::vector<SMonitor*> reached;
    } cases[] = {
        {"device messages", true, kDevice, {&sees}},
        {"messages without a device", false, 0, {&sees, &own, &notIntroduced, &outgoing, &directPeer, &forbidden}},
        {"device monitors", false, kDevice, {&sees, &own, &outgoing}},
        {"all monitors", false, -1, {&sees, &own, &notIntroduced, &outgoing, &directPeer, &forbidden}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        int iSent = 0;
        if (c.bByDevice)
            iSent = registry.SendMessageToMonitors(kText.data(), static_cast<int>(kText.size()), device.Get(), 0);
        else if (c.iDeviceID == 0)
            iSent = registry.SendMessageToMonitors(kText.data(), static_cast<int>(kText.size()), nullptr, 0);
        else
            iSent = registry.SendMessageToDeviceMonitors(kText.data(), static_cast<int>(kText.size()),
                                                         c.iDeviceID < 0 ? 0 : c.iDeviceID, 0);
        EXPECT_EQ(iSent, static_cast<int>(c.reached.size()));
        // Looking at each monitor, reached or not, proves that nobody got the text by mistake and
        // also empties the outputs before the next case.
        for (SMonitor* pMonitor : all) {
            const bool bReached = std::find(c.reached.begin(), c.reached.end(), pMonitor) != c.reached.end();
            EXPECT_EQ(Output(*pMonitor), bReached ? kText : "") << "monitor " << pMonitor->channel->GetMonitorId();
        }
    }
    // The monitor not yet introduced had the device queued instead; once
    // introduced, the next device message reaches it.
    EXPECT_TRUE(IsQueuedOn(notIntroduced.pLink, kDevice));
    // The queued device had stayed unwritten during the loop, since nothing had called OnWritable;
    // this call brings the intro out.
    notIntroduced.pLink->OnWritable();
    EXPECT_EQ(Output(notIntroduced), kIntro);
    // The two receivers are sees, as in the first case, and notIntroduced, which now has its
    // intro.
    EXPECT_EQ(registry.SendMessageToMonitors(kText.data(), static_cast<int>(kText.size()), device.Get(), 0), 2);
    EXPECT_EQ(Output(notIntroduced), kText);
}

TEST_F(MonitorChannelsMapTest, DevicePacketsGoToMonitorsWhoseUsersHoldThePermissionsLevel)
{
    auto packetLink = [] { return new AutoDeleteThreadObjectImpl<CPacketMonitorLink>(); };
    SMonitor aware = AddMonitor(true, L"alice", packetLink());
    SMonitor passive = AddMonitor(true, L"bob", packetLink());
    SMonitor outgoing = AddMonitor(false, L"carol", packetLink());
    SMonitor busy = AddMonitor(true, L"bob", packetLink());
    // bob's level would be enough for both permissions, so busy is left out solely because its
    // link cannot take data at the moment.
    static_cast<CPacketMonitorLink*>(busy.pLink)->m_bCanSend = false;
    SMonitor own = AddMonitor(true, L"bob", packetLink());
    device->AddConnection(own.pLink);
    SMonitor directPeer = AddMonitor(true, L"bob", packetLink());
    services.m_directPeers.insert(directPeer.pLink);
    AddMonitor(true, L"bob");  // its link takes no packets now

    // DevicePermissionViewSignal needs AccessLevelAware, which alice has and bob's
    // AccessLevelPassive exceeds. DevicePermissionWatchVideo needs AccessLevelPassive, so alice
    // drops out. The outgoing link is chosen both times in spite of carol's level.
    struct SCase {
        int32_t iPermission;
        std::vector<SMonitor*> chosen;
    } cases[] = {
        {DevicePermissionViewSignal, {&aware, &passive, &outgoing}},
        {DevicePermissionWatchVideo, {&passive, &outgoing}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.iPermission);
        CMonitorChannelsVector chosen;
        EXPECT_EQ(registry.CollectPermittedMonitors(device.Get(), c.iPermission, chosen),
                  static_cast<int>(c.chosen.size()));
        ASSERT_EQ(chosen.GetCount(), c.chosen.size());
        // The chosen channels are compared by position, so they must come in the order in which
        // they were registered.
        for (size_t i = 0; i < c.chosen.size(); ++i)
            EXPECT_EQ(chosen.Get(i), c.chosen[i]->channel.Get());
    }

    SBinaryPacketFields* pPacket = relay.AllocateBinaryPacket(1);
    ASSERT_NE(pPacket, nullptr);
    pPacket->m_iPoolStatus.store(BPS_SEND_ONCE);
    // One completion per chosen monitor, as the relay core counts them.
    pPacket->m_iPendingTransports.store(2);
    // The pending count of 2 set above has to equal the number of monitors chosen, here passive
    // and outgoing. Each link reports one completion during the send, which uses the count up.
    EXPECT_EQ(registry.SendDevicePacketToPermittedMonitors(pPacket, device.Get(), DevicePermissionWatchVideo), 2);
    EXPECT_EQ(static_cast<CPacketMonitorLink*>(passive.pLink)->m_iSent.load(), 1);
    EXPECT_EQ(static_cast<CPacketMonitorLink*>(outgoing.pLink)->m_iSent.load(), 1);
    EXPECT_EQ(static_cast<CPacketMonitorLink*>(aware.pLink)->m_iSent.load(), 0);
    // An empty text means that the packet is back in the pool after both completions.
    EXPECT_EQ(relay.CheckAllAvailable(), "");
}

TEST_F(MonitorChannelsMapTest, ALoggedInDeviceIsQueuedOnMonitorsThatCanTakeItAndPeersAreIntroduced)
{
    auto packetLink = [] { return new AutoDeleteThreadObjectImpl<CPacketMonitorLink>(); };
    SMonitor aware = AddMonitor(true, L"alice", packetLink());
    SMonitor outgoing = AddMonitor(false, L"carol", packetLink());
    SMonitor forbidden = AddMonitor(true, L"carol", packetLink());
    SMonitor busy = AddMonitor(true, L"alice", packetLink());
    static_cast<CPacketMonitorLink*>(busy.pLink)->m_bCanSend = false;
    SMonitor directPeer = AddMonitor(true, L"alice", packetLink());
    services.m_directPeers.insert(directPeer.pLink);

    // aware and outgoing are counted. forbidden fails on its level, busy on its link, and
    // directPeer is left to the introduction that follows.
    EXPECT_EQ(registry.QueueDeviceForMonitors(device.Get()), 2);
    EXPECT_TRUE(IsQueuedOn(aware.pLink, kDevice));
    EXPECT_TRUE(IsQueuedOn(outgoing.pLink, kDevice));
    EXPECT_FALSE(IsQueuedOn(forbidden.pLink, kDevice));
    EXPECT_FALSE(IsQueuedOn(busy.pLink, kDevice));
    EXPECT_FALSE(IsQueuedOn(directPeer.pLink, kDevice));

    registry.ConnectMonitorPeersWithDevice(device.Get());
    ASSERT_EQ(services.m_peers.size(), 1u);
    // The direct peer is paired with the device's link, so the two can talk without the relay
    // queueing the device for that monitor.
    EXPECT_EQ(services.m_peers[0], CFakeRegistryServices::Pair(directPeer.pLink, deviceLink));
    // A device without a link meets nobody.
    CStickyPtr<CCaptureDeviceChannel> unlinked = NewDeviceChannel(6, nullptr);
    registry.ConnectMonitorPeersWithDevice(unlinked.Get());
    EXPECT_EQ(services.m_peers.size(), 1u);
}

TEST_F(MonitorChannelsMapTest, OutsideUserRulesDecideInPlaceOfTheTables)
{
    CFakeUserRules rules;
    registry.SetExternalUserRules(&rules);
    // The registry takes a reference of its own on the rules.
    EXPECT_EQ(rules.m_iRefs.load(), 1);
    auto packetLink = [] { return new AutoDeleteThreadObjectImpl<CPacketMonitorLink>(); };
    // The tables would let bob see everything: the rules decide.
    SMonitor allowed = AddMonitor(true, L"carol", packetLink());
    SMonitor anonymous = AddMonitor(true, L"bob", packetLink());
    SMonitor other = AddMonitor(true, L"bob", packetLink());
    // The outside rules judge by these user ids and not by the names. anonymous gets no entry, and
    // 7 is an id the rules refuse.
    services.m_userIDs[allowed.pLink] = 5;
    services.m_userIDs[other.pLink] = 7;
    for (SMonitor* pMonitor : {&allowed, &anonymous, &other})
        SendIntro(*pMonitor);

    // carol is Forbidden in the tables and still receives the message, because the rules accept
    // user 5.
    EXPECT_EQ(registry.SendMessageToMonitors(kText.data(), static_cast<int>(kText.size()), device.Get(), 0), 1);
    EXPECT_EQ(Output(allowed), kText);
    EXPECT_EQ(Output(anonymous), "");
    CMonitorChannelsVector signal, video;
    EXPECT_EQ(registry.CollectPermittedMonitors(device.Get(), DevicePermissionViewSignal, signal), 1);
    EXPECT_EQ(registry.CollectPermittedMonitors(device.Get(), DevicePermissionWatchVideo, video), 0);
    EXPECT_EQ(registry.QueueDeviceForMonitors(device.Get()), 1);
    // The registry is a fixture member and outlives rules, a local of this test, so it must give
    // up its reference before the test body ends.
    registry.SetExternalUserRules(nullptr);
    EXPECT_EQ(rules.m_iRefs.load(), 0);
}

TEST_F(MonitorChannelsMapTest, AnEmptyRegistrySendsNothing)
{
    EXPECT_EQ(registry.SendMessageToMonitors(kText.data(), static_cast<int>(kText.size()), device.Get(), 0), 0);
    EXPECT_EQ(registry.SendMessageToDeviceMonitors(kText.data(), static_cast<int>(kText.size()), 0, 0), 0);
    // A null packet does no harm here, since there is no monitor to hand it to and the result is
    // 0.
    EXPECT_EQ(registry.SendDevicePacketToPermittedMonitors(nullptr, device.Get(), DevicePermissionWatchVideo), 0);
    EXPECT_EQ(registry.QueueDeviceForMonitors(device.Get()), 0);
    CStickyPtr<CMonitorChannel> found;
    EXPECT_EQ(registry.FindMonitorChannel(1, found), nullptr);
}

}  // namespace

}  // namespace monitor_channels_map_test
