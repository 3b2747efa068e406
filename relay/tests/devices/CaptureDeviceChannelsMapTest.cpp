/*
 * Checks the registry that maps device ids to their channels and links: logins, links that close,
 * push devices, and the walks that serve monitors, searches and summaries. A test logs devices in
 * over links from CTestLinks, calls the registry and then reads the outcome from the channel it
 * finds, the captured log or the fake services. The fakes are also inputs: the push devices,
 * access level and stream map set on them decide what the registry does. A device whose last link
 * closes is dropped unless it has a push registration, in which case it stays known without links.
 */
#include "relay/devices/CaptureDeviceChannelsMap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/text/TextSimilarity.h"
#include "records/console/AccessPermissionTables.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/messages/DevicesSummaryMessage.h"
#include "relay/devices/CaptureDeviceChannelsVector.h"
#include "relay/tests/RegistryTestSupport.h"
#include "streams/MediaStreamsMap.h"

namespace capture_device_channels_map_test {

namespace {

// Holds one registry with its fakes and the helpers that log devices in. Tests that run a table of
// cases often build a registry for each case instead, so that devices of one case do not count in
// the next.
class CaptureDeviceChannelsMapTest : public ::testing::Test {
protected:
    CaptureDeviceChannelsMapTest() { registry.SetLogger(&logger); }

    // A new channel for the device logs in on the link; the registry's
    // answer and the previous state.
    bool LogIn(int32_t iDeviceID, CMessagingConnectionContext* pLink, int32_t iLimit, int& iPrevious,
               bool bStreamingApplication = false)
    {
        // Every login brings a new channel object, as a reconnecting device would. For a device
        // already known the registry keeps its earlier channel, so a test has to look the device
        // up and not rely on this object.
        CStickyPtr<CCaptureDeviceChannel> channel = NewDeviceChannel(iDeviceID, pLink);
        channel->SetCountedAsStreamingApplication(bStreamingApplication);
        return registry.AddNewCaptureDeviceConnection(iLimit, channel.Get(), pLink, iPrevious);
    }
    // For tests that care only whether the login is accepted; the default limit of -1 refuses
    // nobody.
    bool LogIn(int32_t iDeviceID, CMessagingConnectionContext* pLink, int32_t iLimit = -1)
    {
        int iPrevious = -1;
        return LogIn(iDeviceID, pLink, iLimit, iPrevious);
    }
    // Tells apart three states: -1 for a device the registry does not know, 0 for one it knows
    // without a link, and otherwise the number of links.
    int LinkCount(int32_t iDeviceID)
    {
        CStickyPtr<CCaptureDeviceChannel> holder;
        CCaptureDeviceChannel* pChannel = registry.FindDevice(iDeviceID, holder);
        return pChannel == nullptr ? -1 : pChannel->Connections().GetCount();
    }

    // The order of these members matters: links refers to relay and registry to services, and as
    // members are destroyed in reverse, the registry goes before what it uses.
    CFakeRelayStreams relay;
    CTestLinks links{relay};
    CCapturingXMLLogger logger{0};
    CFakeRegistryServices services;
    CCaptureDeviceChannelsMap registry{&services};
};

// Each step is one login with the state expected after it. In the second case device 1 fills the
// limit of 1, device 2 is refused and stays unknown (-1), and device 1 is still accepted on
// another link, because a known device does not count as a new one.
TEST_F(CaptureDeviceChannelsMapTest, LoginsAgainstTheDevicesLimit)
{
    struct SStep {
        // The id is that of the device logging in; iLink below picks one of the three links of the
        // case.
        int32_t iDeviceID;
        int iLink;
        int32_t iLimit;
        bool bAccepted;
        // What the registry reports about the device before this login: 0 for unknown, 1 for
        // connected.
        int iPrevious;
        int iLinksAfter;
    };
    struct SCase {
        const char* szName;
        std::vector<SStep> steps;
        int iLimitLogs;
    } cases[] = {
        {"limit 0 and -1 never refuse", {{1, 0, 0, true, 0, 1}, {2, 1, 0, true, 0, 1}, {3, 2, -1, true, 0, 1}}, 0},
        {"limit 1 refuses a second device",
         {{1, 0, 1, true, 0, 1}, {2, 1, 1, false, 0, -1}, {1, 1, 1, true, 1, 2}},
         1},
        {"the same link again leaves the links as they are", {{1, 0, 1, true, 0, 1}, {1, 0, 1, true, 1, 1}}, 0},
    };
    // The relay, links, logger and registry are new for each case, so device counts and log counts
    // start from zero.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CFakeRelayStreams caseRelay;
        CTestLinks caseLinks{caseRelay};
        CCapturingXMLLogger caseLogger{0};
        CCaptureDeviceChannelsMap caseRegistry(&services);
        caseRegistry.SetLogger(&caseLogger);
        CMessagingConnectionContext* apLinks[3] = {caseLinks.Add(true), caseLinks.Add(true), caseLinks.Add(true)};
        for (const SStep& step : c.steps) {
            CStickyPtr<CCaptureDeviceChannel> channel = NewDeviceChannel(step.iDeviceID, apLinks[step.iLink]);
            int iPrevious = -1;
            EXPECT_EQ(caseRegistry.AddNewCaptureDeviceConnection(step.iLimit, channel.Get(), apLinks[step.iLink],
                                                                 iPrevious),
                      step.bAccepted);
            EXPECT_EQ(iPrevious, step.iPrevious);
            CStickyPtr<CCaptureDeviceChannel> found;
            CCaptureDeviceChannel* pFound = caseRegistry.FindDevice(step.iDeviceID, found);
            // A refused device must not be left in the registry, which shows here as -1 and not as
            // 0 links.
            EXPECT_EQ(pFound == nullptr ? -1 : pFound->Connections().GetCount(), step.iLinksAfter);
            if (pFound != nullptr) {
                EXPECT_TRUE(pFound->IsConnected());
            }
        }
        EXPECT_EQ(caseLogger.Count("Concurrent Devices Limit Reached"), c.iLimitLogs);
        caseRegistry.ReleaseAll();
    }
}

// A device kept by its push registration comes back on a new link. The earlier channel stays in
// the registry and takes over the configuration that the new one brought.
TEST_F(CaptureDeviceChannelsMapTest, AKnownDeviceTakesTheNewConfigurationAndASemiOnlineOneReportsState2)
{
    CMessagingConnectionContext* pFirst = links.Add(true);
    ASSERT_TRUE(LogIn(5, pFirst));
    // The push registration is what keeps the device when its link closes below; without it the
    // registry would drop the device.
    services.m_pushDevices.insert(5);
    std::vector<int32_t> left, semiOnline;
    int iStreaming = 0;
    registry.LeaveByConnectionDevices(pFirst, 1700000000, left, iStreaming, semiOnline);
    // 0 and not -1: the device has no link but is still known.
    ASSERT_EQ(LinkCount(5), 0);

    CStickyPtr<CCaptureDeviceChannel> again = NewDeviceChannel(5, links.Add(true));
    again->GetConfiguration()->DeviceModel = L"second";
    int iPrevious = -1;
    // The limit of 1 is already filled by this very device, so the login shows that a semi-online
    // device is let back in at the limit.
    EXPECT_TRUE(registry.AddNewCaptureDeviceConnection(1, again.Get(), again->Connections().Copy()[0].Get(), iPrevious));
    // State 2 stands for known without a link, beside 0 for unknown and 1 for connected.
    EXPECT_EQ(iPrevious, 2);
    CStickyPtr<CCaptureDeviceChannel> found;
    // The lookup must give another object than the one just passed in, yet with its model and its
    // link.
    ASSERT_NE(registry.FindDevice(5, found), again.Get());
    EXPECT_EQ(found->GetConfiguration()->DeviceModel, L"second");
    EXPECT_EQ(found->Connections().GetCount(), 1);

    // Without a link a known device is not attached.
    EXPECT_FALSE(registry.AddNewCaptureDeviceConnection(1, again.Get(), nullptr, iPrevious));
    // By now the device is connected, so the previous state is reported as 1 even though the call
    // is refused.
    EXPECT_EQ(iPrevious, 1);
}

// One link carries devices 1, 2 and 3. Closing it drops 1 and 3, while 2 stays through its second
// link. Device 9, alone on its own link, stays through its push registration.
TEST_F(CaptureDeviceChannelsMapTest, AClosedLinkTakesItsDevicesAlong)
{
    CMessagingConnectionContext* pShared = links.Add(true);
    CMessagingConnectionContext* pSecond = links.Add(true);
    CMessagingConnectionContext* pPush = links.Add(true);
    int iPrevious = 0;
    // Device 3 alone is marked as a streaming application, and it logs in before device 1 so that
    // the order of the result can be told from the order of login.
    ASSERT_TRUE(LogIn(3, pShared, -1, iPrevious, true));
    ASSERT_TRUE(LogIn(1, pShared, -1, iPrevious, false));
    ASSERT_TRUE(LogIn(2, pShared));
    ASSERT_TRUE(LogIn(2, pSecond));
    ASSERT_TRUE(LogIn(9, pPush));
    services.m_pushDevices.insert(9);

    // The lists start with a stray 77 to show that the call clears them and does not append.
    std::vector<int32_t> left{77}, semiOnline{77};
    int iStreaming = 0;
    registry.LeaveByConnectionDevices(pShared, 1700000000, left, iStreaming, semiOnline);
    // The ids come in ascending order, although 3 logged in first.
    EXPECT_EQ(left, (std::vector<int32_t>{1, 3}));
    EXPECT_TRUE(semiOnline.empty());
    // Counts the streaming applications among the devices that left, here device 3.
    EXPECT_EQ(iStreaming, 1);
    EXPECT_EQ(LinkCount(2), 1);
    EXPECT_FALSE(registry.HasDevice(1));

    // The device is reported as semi-online and not as left, so a caller can treat the two
    // differently.
    registry.LeaveByConnectionDevices(pPush, 1700000123, left, iStreaming, semiOnline);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(semiOnline, (std::vector<int32_t>{9}));
    CStickyPtr<CCaptureDeviceChannel> pushed;
    ASSERT_NE(registry.FindDevice(9, pushed), nullptr);
    // The time given to the call is stored as the device's online time.
    EXPECT_EQ(pushed->GetStatusExtension()->GetOnline(), 1700000123);
    EXPECT_EQ(logger.Count("Leaving a (semi-online) device channel with only an FCM entry"), 1);
    // Devices 2 and 9 remain.
    EXPECT_EQ(registry.GetCount(), 2);
}

// When a device loses one link but keeps another, the registry goes over its streams by its
// status: the stream of an enabled channel stays and that of a disabled one is removed.
TEST_F(CaptureDeviceChannelsMapTest, ADeviceKeepingALinkHasItsStreamsSetAgainFromItsStatus)
{
    CMediaStreamsMap streams(&relay);
    // The registry reaches the streams through the services, so the map has to be set before a
    // link leaves.
    services.m_pStreams = &streams;
    CMessagingConnectionContext* pFirst = links.Add(true);
    CMessagingConnectionContext* pSecond = links.Add(true);
    // Two links, so that the device is still connected after either of them goes.
    ASSERT_TRUE(LogIn(7, pFirst));
    ASSERT_TRUE(LogIn(7, pSecond));
    {
        CStickyPtr<CCaptureDeviceChannel> channel;
        registry.FindDevice(7, channel);
        channel->GetStatus()->DeviceID = 7;
        // The second channel is switched off, so its stream is the one expected to disappear.
        channel->GetStatus()->VideoChannels.resize(2);
        channel->GetStatus()->VideoChannels[1].Enable = false;
    }
    // The last number of the key is the index into VideoChannels: 0 is the enabled channel and 1
    // the disabled one.
    const SMediaStreamKey open{7, 1, 0}, disabled{7, 1, 1};
    for (const SMediaStreamKey& key : {open, disabled}) {
        CStickyPtr<CMediaStream> holder;
        bool bCreated = false, bFirst = false;
        streams.Connect(key, SMediaStreamTarget{STREAM_TARGET_REMOTE, 4}, nullptr, 3000000, holder, bCreated, bFirst);
    }
    ASSERT_EQ(streams.GetCount(), 2);

    struct SCase {
        const char* szName;
        bool bByDevice;
    } cases[] = {{"the link closes", false}, {"the link leaves the device", true}};
    // The cases run in order on the same device. The first closes pFirst, which then logs in
    // again, so the second can take pSecond away and still leave one link.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        int iStreaming = 0;
        if (c.bByDevice) {
            // False means that the device did not leave the registry, since pFirst still holds it.
            EXPECT_FALSE(registry.LeaveDeviceFromConnection(pSecond, 7, iStreaming));
            EXPECT_EQ(LinkCount(7), 1);
        } else {
            std::vector<int32_t> left, semiOnline;
            registry.LeaveByConnectionDevices(pFirst, 0, left, iStreaming, semiOnline);
            EXPECT_TRUE(left.empty());
        }
        CStickyPtr<CMediaStream> holder;
        EXPECT_NE(streams.GetMediaStream(open, holder), nullptr);
        EXPECT_EQ(streams.GetMediaStream(disabled, holder), nullptr);
        // Opened again for the next case.
        bool bCreated = false, bFirst = false;
        streams.Connect(disabled, SMediaStreamTarget{STREAM_TARGET_REMOTE, 4}, nullptr, 3000000, holder, bCreated,
                        bFirst);
        if (!c.bByDevice) {
            // Gives the device its two links back for the next case.
            ASSERT_TRUE(LogIn(7, pFirst));
        }
    }
    streams.DestroyAll();
}

// Removal succeeds just when nothing else holds the device: the only link leaves, or the push
// registration ends with no link open. In the other cases the device stays and the streaming count
// stays 0.
TEST_F(CaptureDeviceChannelsMapTest, LeavingOneDeviceOrAPushRegistration)
{
    struct SCase {
        const char* szName;
        bool bSecondLink;
        // Chooses the call under test: the end of the push registration, or one link leaving the
        // device.
        bool bRemovePush;   // else the link leaves the device
        bool bUnknownLink;  // another link leaves
        bool bLeft;
    } cases[] = {
        {"the only link leaves", false, false, false, true},
        {"one of two links leaves", true, false, false, false},
        {"a link the device does not have", false, false, true, false},
        {"push removal of a device with a link", false, true, false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CCaptureDeviceChannelsMap caseRegistry(&services);
        CMessagingConnectionContext* pLink = links.Add(true);
        CStickyPtr<CCaptureDeviceChannel> channel = NewDeviceChannel(4, pLink);
        // Marked as a streaming application so that a real departure shows as a count of 1.
        channel->SetCountedAsStreamingApplication(true);
        int iPrevious = 0;
        ASSERT_TRUE(caseRegistry.AddNewCaptureDeviceConnection(-1, channel.Get(), pLink, iPrevious));
        if (c.bSecondLink) {
            // The second link arrives with another channel object for device 4, and the registry
            // adds the link to the channel it already has.
            CStickyPtr<CCaptureDeviceChannel> more = NewDeviceChannel(4, links.Add(true));
            ASSERT_TRUE(caseRegistry.AddNewCaptureDeviceConnection(-1, more.Get(), more->Connections().Copy()[0].Get(),
                                                                   iPrevious));
        }
        int iStreaming = 0;
        const bool bLeft = c.bRemovePush ? caseRegistry.HandleFcmDeviceRemoval(4, iStreaming)
                                         : caseRegistry.LeaveDeviceFromConnection(
                                               c.bUnknownLink ? links.Add(true) : pLink, 4, iStreaming);
        EXPECT_EQ(bLeft, c.bLeft);
        EXPECT_EQ(caseRegistry.HasDevice(4), !c.bLeft);
        EXPECT_EQ(iStreaming, c.bLeft ? 1 : 0);
        // The first channel is the one the registry keeps, so its own connection state shows
        // whether the device was let go.
        EXPECT_EQ(channel->IsConnected(), !c.bLeft);
        caseRegistry.ReleaseAll();
    }

    // A push registration of a device whose links all closed removes it.
    CMessagingConnectionContext* pLink = links.Add(true);
    ASSERT_TRUE(LogIn(6, pLink));
    services.m_pushDevices.insert(6);
    std::vector<int32_t> left, semiOnline;
    int iStreaming = 0;
    registry.LeaveByConnectionDevices(pLink, 0, left, iStreaming, semiOnline);
    EXPECT_TRUE(registry.HasDevice(6));
    // Device 8 was never registered, and its removal is reported as false.
    EXPECT_FALSE(registry.HandleFcmDeviceRemoval(8, iStreaming));
    // With no link left, the push registration was all that kept device 6, so ending it removes
    // the device.
    EXPECT_TRUE(registry.HandleFcmDeviceRemoval(6, iStreaming));
    EXPECT_FALSE(registry.HasDevice(6));
}

// Push devices are rebuilt at start from the stored configuration and status. Device 12 gets no
// status on purpose, and the walk has to pass over it without stopping.
TEST_F(CaptureDeviceChannelsMapTest, RestoringPushDevicesStopsAtEitherLimit)
{
    for (int32_t iDeviceID : {11, 12, 13}) {
        CCaptureDeviceConfiguration configuration;
        configuration.DeviceID = iDeviceID;
        relay.SetDeviceConfiguration(iDeviceID, configuration);
        if (iDeviceID != 12) {
            CCaptureDeviceStatus status;
            status.DeviceID = iDeviceID;
            status.Name = L"device " + std::to_wstring(iDeviceID);
            relay.SetDeviceStatus(iDeviceID, status);
        }
    }
    // With a devices limit of 1, device 11 is restored and the walk stops there. A streaming limit
    // of 0 stops it before the first device. With -1 for both, 11 and 13 come back, which makes 2.
    struct SCase {
        const char* szName;
        int32_t iDevicesLimit;
        int32_t iStreamingLimit;
        int iRestored;
        const char* szLog;
    } cases[] = {
        {"devices limit 1, streaming limit 2", 1, 2, 1, "Concurrent devices limit reached while restoring FCM devices."},
        {"streaming limit 0", -1, 0, 0, "Concurrent streaming apps limit reached while restoring FCM devices."},
        {"no limits: a device without status is skipped", -1, -1, 2, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CCapturingXMLLogger caseLogger{0};
        CCaptureDeviceChannelsMap caseRegistry(&services);
        caseRegistry.SetLogger(&caseLogger);
        EXPECT_EQ(caseRegistry.RestorePushDevices({11, 12, 13}, &relay, c.iDevicesLimit, c.iStreamingLimit),
                  c.iRestored);
        EXPECT_EQ(caseRegistry.GetCount(), c.iRestored);
        if (c.szLog != nullptr) {
            EXPECT_EQ(caseLogger.Count(c.szLog), 1);
        }
        EXPECT_FALSE(caseRegistry.HasDevice(12));
        CStickyPtr<CCaptureDeviceChannel> restored;
        // In the case with the streaming limit of 0 nothing is restored, so the details are
        // checked only where device 11 is present.
        if (caseRegistry.FindDevice(11, restored) != nullptr) {
            EXPECT_EQ(restored->GetStatus()->Name, L"device 11");
            // A restored device counts as a streaming application, which is why the streaming
            // limit applies to this walk. It has no link until it logs in.
            EXPECT_TRUE(restored->IsCountedAsStreamingApplication());
            EXPECT_FALSE(restored->HasConnections());
        }
        caseRegistry.ReleaseAll();
    }
    // Without a store to read from, nothing can be restored and the result is 0.
    EXPECT_EQ(registry.RestorePushDevices({11}, nullptr, -1, -1), 0);
}

// A monitor's link may carry devices of its own, and these must not be offered back to it, neither
// as queued messages nor as peers.
TEST_F(CaptureDeviceChannelsMapTest, MonitorWalksLeaveOutTheLinksOwnDevices)
{
    CMessagingConnectionContext* pMonitor = links.Add(true);
    CMessagingConnectionContext* pOther = links.Add(true);
    ASSERT_TRUE(LogIn(1, pMonitor));
    ASSERT_TRUE(LogIn(2, pOther));
    ASSERT_TRUE(LogIn(3, pOther));
    // The fake builds messages for devices 1 and 2. So 1 is left out for being the monitor's own,
    // and 3 because there is nothing to queue.
    services.m_buildable = {1, 2};

    registry.QueueDevicesForMonitor(pMonitor);
    EXPECT_FALSE(IsQueuedOn(pMonitor, 1));
    EXPECT_TRUE(IsQueuedOn(pMonitor, 2));
    EXPECT_FALSE(IsQueuedOn(pMonitor, 3));

    // At Aware the monitor is paired with the link of each foreign device. Devices 2 and 3 share
    // pOther, so the same pair is recorded twice.
    struct SCase {
        AccessLevel level;
        size_t peers;
    } cases[] = {{AccessLevelForbidden, 0}, {AccessLevelAware, 2}};
    for (const SCase& c : cases) {
        services.m_peers.clear();
        CFakeRelayMessaging::SSettings settings = relay.GetSettings();
        settings.accessLevel = c.level;
        relay.SetSettings(settings);
        registry.ConnectMonitorWithDevices(pMonitor);
        ASSERT_EQ(services.m_peers.size(), c.peers);
        for (const CFakeRegistryServices::Pair& pair : services.m_peers)
            EXPECT_EQ(pair, CFakeRegistryServices::Pair(pMonitor, pOther));
    }
}

// A name qualifies from a similarity of 0.2 upwards, and the device must be at the Searchable
// level. At Aware a search does not queue it, whereas the summary lists devices at that level.
TEST_F(CaptureDeviceChannelsMapTest, SearchQueuesSearchableDevicesWhoseNameIsCloseEnough)
{
    // Fixes both sides of the threshold first: "Azzzz" scores exactly 0.2 against "Alpha" and
    // "Azzzzz" falls below it, so the first two cases differ just by that.
    ASSERT_DOUBLE_EQ(TextSimilarity(L"Alpha", L"Azzzz"), 0.2);
    ASSERT_LT(TextSimilarity(L"Alpha", L"Azzzzz"), 0.2);
    CMessagingConnectionContext* pOther = links.Add(true);
    ASSERT_TRUE(LogIn(4, pOther));
    {
        CStickyPtr<CCaptureDeviceChannel> channel;
        registry.FindDevice(4, channel);
        channel->GetStatus()->Name = L"Alpha";
    }
    struct SCase {
        const wchar_t* wszText;
        AccessLevel level;
        bool bQueued;
    } cases[] = {
        {L"Azzzz", AccessLevelSearchable, true},
        {L"Azzzzz", AccessLevelSearchable, false},
        {L"alpha", AccessLevelSearchable, true},
        {L"alpha", AccessLevelAware, false},
        {L"alpha", AccessLevelForbidden, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.level) + std::string(c.wszText, c.wszText + wcslen(c.wszText)));
        // A new link for each case, so that a device queued by an earlier search is not taken for
        // a result of this one.
        CMessagingConnectionContext* pSearcher = links.Add(true);
        CFakeRelayMessaging::SSettings settings = relay.GetSettings();
        settings.accessLevel = c.level;
        relay.SetSettings(settings);
        registry.QueueSearchableDevices(pSearcher, c.wszText);
        EXPECT_EQ(IsQueuedOn(pSearcher, 4), c.bQueued);
    }
}

// Devices log in as 30, 10, 20 and are listed as 10, 20, 30, and the return values show how the
// size limits work.
TEST_F(CaptureDeviceChannelsMapTest, SummaryAndEntriesListDevicesInIdOrder)
{
    CMessagingConnectionContext* pLink = links.Add(true);
    for (int32_t iDeviceID : {30, 10, 20}) {
        ASSERT_TRUE(LogIn(iDeviceID, pLink));
        CStickyPtr<CCaptureDeviceChannel> channel;
        registry.FindDevice(iDeviceID, channel);
        channel->GetStatus()->DeviceID = iDeviceID;
    }

    SConnectedDeviceEntry entries[3];
    // Without a buffer the call returns the number of devices, which tells a caller how much room
    // it needs.
    EXPECT_EQ(registry.FillConnectedDeviceEntries(nullptr, 0), 3);
    // With room for 2 the list is cut, and the lowest ids are the ones kept.
    EXPECT_EQ(registry.FillConnectedDeviceEntries(entries, 2), 2);
    EXPECT_EQ(entries[0].iDeviceID, 10);
    EXPECT_EQ(entries[1].iDeviceID, 20);
    // Device 99 is not connected and is not counted, so the result is 2.
    EXPECT_EQ(registry.FillSelectedDeviceEntries({20, 30, 99}, nullptr, 0), 2);
    // Here a limit of 0 does not cut the list: all three entries are written, so the buffer has to
    // hold as many as were asked for.
    EXPECT_EQ(registry.FillSelectedDeviceEntries({10, 20, 30}, entries, 0), 3);
    EXPECT_EQ(entries[2].iDeviceID, 30);
    EXPECT_EQ(registry.FillSelectedDeviceEntries({10, 20, 30}, entries, 1), 1);

    CAccessPermissionTables tables;
    struct SCase {
        const char* szName;
        CMessagingConnectionContext* pContext;
        AccessLevel level;
        size_t count;
    } cases[] = {
        {"tables at Aware", nullptr, AccessLevelAware, 3},
        {"tables at Searchable", nullptr, AccessLevelSearchable, 0},
        {"a link: its own devices left out", pLink, AccessLevelAdministrative, 0},
        {"another link", links.Add(true), AccessLevelAdministrative, 3},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        tables.SetDefaultDeviceAccessLevel(c.level);
        SDevicesSummaryMessage summary;
        registry.FillDevicesSummary(summary, c.pContext, &tables);
        EXPECT_EQ(summary.m_devices.size(), c.count);
    }
}

// Both devices have their rates reviewed, but routing statistics go out only for the device on the
// accepted link.
TEST_F(CaptureDeviceChannelsMapTest, TheSecondPollReviewsRatesAndReportsRoutesOfAcceptedLinks)
{
    ASSERT_TRUE(LogIn(1, links.Add(true)));
    // Add(false) makes a link that was not accepted from the other side, so device 2 must not
    // appear among the distributed messages.
    ASSERT_TRUE(LogIn(2, links.Add(false)));
    for (int32_t iDeviceID : {1, 2}) {
        CStickyPtr<CCaptureDeviceChannel> channel;
        registry.FindDevice(iDeviceID, channel);
        channel->GetStatus()->DeviceID = iDeviceID;
    }
    registry.HandleOneSecondPoll();
    // The review covers every device in id order, whatever the kind of its link.
    EXPECT_EQ(services.m_reviewed, (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(services.m_distributed.size(), 1u);
    EXPECT_EQ(services.m_distributed[0].m_eType, MonitorMessageDeviceRoutingStatistics);
    EXPECT_EQ(services.m_distributed[0].m_iDeviceID, 1);

    CCaptureDeviceChannelsVector snapshot(&services);
    // The snapshot is filled with both devices while they are registered; the release that follows
    // empties the registry, and a lookup then finds nothing.
    registry.TakeSnapshot(snapshot);
    EXPECT_EQ(snapshot.GetCount(), 2u);
    registry.ReleaseAll();
    EXPECT_EQ(registry.GetCount(), 0);
    CStickyPtr<CCaptureDeviceChannel> none;
    EXPECT_EQ(registry.FindDevice(1, none), nullptr);
}

}  // namespace

}  // namespace capture_device_channels_map_test
