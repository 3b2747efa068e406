// Binary packets of a link by type: live media into the media streams,
// device information to the handlers, routed device packets, resend
// requests.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "records/device/CaptureDeviceStatusExtension.h"
#include "relay/MonitorChannelsMap.h"
#include "streams/MonitorChannel.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "streams/MonitorBehaviorBase.h"

using media_test::CMediaRelayFixture;

namespace {

// The expected event texts below spell this number out ("signal 410 77"), so changing it means
// changing them too.
constexpr int32_t kDevice = 410;
// Base timestamp; tests that send several packets add the packet number, so time rises with the
// number: packet 2 gets 7000002.
constexpr uint64_t kTime = 7000000;

// Turns each callback it overrides into one line of text in a single list, so the order across
// different kinds of callbacks is kept and a test can compare plain strings.
class CRecordingHandler : public CMonitorBehaviorBase {
public:
    void HandleMediaPacket(const SMediaPacket& packet) override { Add("media " + std::to_string(packet.dwPacketIndex)); }
    void HandleSignalStrength(int32_t iDeviceID, uint8_t bySignal) override
    {
        Add("signal " + std::to_string(iDeviceID) + " " + std::to_string(bySignal));
    }
    void HandleDeviceActiveTime(int32_t iDeviceID, int32_t iDuration) override
    {
        Add("alive " + std::to_string(iDeviceID) + " " + std::to_string(iDuration));
    }
    void HandleLocationNotice(int32_t iDeviceID) override { Add("location cleared " + std::to_string(iDeviceID)); }
    void HandleVideoRatesChange(const SBinaryPacketFields& packet) override
    {
        Add("rates " + std::to_string(packet.m_dwDeviceID));
    }
    // Writes the type and then the route the handler is shown: type 66 with route 7, 3 gives
    // "binary 66 7 3", and an empty route gives just "binary 66".
    void HandleBinaryPacket(const SBinaryPacketFields& packet) override
    {
        std::string route;
        for (uint32_t id : packet.m_route)
            route += " " + std::to_string(id);
        Add("binary " + std::to_string(packet.m_bptPacketType) + route);
    }
    // Returns a copy under the lock; tests take its size before a step and compare afterwards,
    // since the list is not cleared between cases.
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }

private:
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(event);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Two accepted links face one connected device: pDeviceLink is on the device's channel, pOtherLink
// is not. Sending the same packet over each shows whether the relay core checks where it came
// from.
class RelayBinaryPacketsTest : public ::testing::Test {
protected:
    RelayBinaryPacketsTest()
    {
        // The test's own reference, not given back here: the handler is a member of the test, so
        // its count must not drop to zero and delete it when the relay core lets go.
        handler.AddRef();
        // The index doubles as a monitor ID in a packet's route;
        // DevicePacketsToMonitorsFollowTheirRoute uses it to address this handler.
        iHandlerIndex = fixture.Relay()->AddMonitorHandler(&handler);
        pDeviceLink = fixture.AddLink(true);
        pOtherLink = fixture.AddLink(true);
        fixture.ConnectDevice(kDevice, pDeviceLink);
    }

    // A packet of the type with the setup applied, then built and parsed as
    // it arrives; "Lock".
    template <class TSetup>
    SBinaryPacketFields* Incoming(int iType, TSetup setup)
    {
        // The result is not checked for null, so a test must leave a free packet in the pool
        // before it calls this.
        SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(iType);
        pPacket->m_bptPacketType = iType;
        pPacket->m_dwDeviceID = kDevice;
        setup(*pPacket);
        // The setup has to run before this, because the fields are written into the buffer here
        // and read back by ParsePacket. What the processor sees has therefore passed through the
        // wire format.
        EXPECT_TRUE(pPacket->CreatePacketFromInfo());
        EXPECT_EQ(pPacket->ParsePacket(pPacket->m_pBuffer, pPacket->m_iPacketLength), BPR_OK);
        return pPacket;
    }
    // The processor's answer; the packet goes back as the intake does it.
    bool Process(CMessagingConnectionContext* pLink, SBinaryPacketFields* pPacket, bool* pbRelease = nullptr)
    {
        // Starts as true and the processor clears it when it takes over the packet. Giving the
        // packet back here in that case would return it to the pool a second time.
        bool bRelease = true;
        const bool bClaimed = fixture.Relay()->ProcessContextPacketByType(pLink, pPacket, bRelease);
        if (pbRelease != nullptr)
            *pbRelease = bRelease;
        // After this the caller must not touch the packet again; tests read its pool status only
        // where bRelease came back false.
        if (bRelease)
            pPacket->GiveBack();
        return bClaimed;
    }
    // Tests compare the free count with this at their end: equal numbers mean that no packet is
    // still held, neither the incoming ones nor those taken for sending.
    int PoolSize() { return fixture.Relay()->GetPoolSize(); }

    // The handler outlives the relay core that holds it.
    AutoDeleteThreadObjectImpl<CRecordingHandler> handler;
    CMediaRelayFixture fixture{16};
    int iHandlerIndex = 0;
    CMessagingConnectionContext* pDeviceLink = nullptr;
    CMessagingConnectionContext* pOtherLink = nullptr;
};

// Media is claimed in all three cases, even when it is refused; bRelease tells whether the relay
// core kept the packet.
TEST_F(RelayBinaryPacketsTest, LiveMediaNeedsTheDevicesLinkAndAStream)
{
    struct SCase {
        const char* szName;
        bool bFromDeviceLink;
        bool bStream;
        const char* szLog;
        bool bReserved;
    };
    // Each refused row breaks one condition alone: the foreign link has a stream to go to, and the
    // row without a stream comes over the device's link. The kept row logs a missing monitor
    // because Stream() connects remote target 1 and the test inserts no monitor.
    const SCase cases[] = {
        {"foreign link", false, true, "Invalid channel for media packet", false},
        {"no stream", true, false, "No media stream for packet", false},
        {"kept", true, true, "Missing monitor channel", true},
    };
    uint32_t dwNumber = 1;
    // The rows share one relay core and run in this order: the stream made for the first is
    // removed for the second and made again for the third. The kept packet must come last, as the
    // earlier rows expect an empty reserved map.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        if (c.bStream)
            fixture.Stream(kDevice);
        else
            fixture.Relay()->GetMediaStreamsMap()->DisconnectDevice(kDevice);
        SBinaryPacketFields* pPacket =
            fixture.Packet(CMediaRelayFixture::Record(kDevice, 1, dwNumber, kTime + dwNumber));
        ++dwNumber;
        bool bRelease = true;
        EXPECT_TRUE(Process(c.bFromDeviceLink ? pDeviceLink : pOtherLink, pPacket, &bRelease));
        EXPECT_EQ(bRelease, !c.bReserved);
        EXPECT_GE(fixture.logger.Count(c.szLog), 1);
        EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), c.bReserved ? 1 : 0);
        if (c.bReserved) {
            // The packet may still be read here because the reserved map holds it. Reaching this
            // state needs the planned send to count as done although there was no monitor to send
            // to.
            EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_RESERVED) << "completed for the missing monitor";
        }
        EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    }
}

// One stream has two remote targets, a real monitor and one that does not exist. The missing one
// must not leave the packet waiting for a send that will never finish.
TEST_F(RelayBinaryPacketsTest, LiveMediaGoesToTheRemoteMonitorsAndCompletesForAMissingOne)
{
    CMessagingConnectionContext* pMonitorLink = fixture.AddLink(true);
    pMonitorLink->SetFileDataAllowed(true);
    CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    monitor->SetConnectionContext(pMonitorLink);
    const int32_t iMonitorID = fixture.Relay()->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
    // Starts from no stream for the device, so that the two Connect calls below alone decide its
    // targets.
    fixture.Relay()->GetMediaStreamsMap()->DisconnectDevice(kDevice);
    // Only one monitor is inserted, so the ID 50 above it belongs to nobody. Both rounds use the
    // same stream key and differ only in the target.
    for (const int32_t iTarget : {iMonitorID, iMonitorID + 50}) {
        CStickyPtr<CMediaStream> stream;
        bool bCreated = false;
        bool bFirst = false;
        fixture.Relay()->GetMediaStreamsMap()->Connect(SMediaStreamKey{kDevice, 1, 0},
                                                       SMediaStreamTarget{STREAM_TARGET_REMOTE, iTarget}, nullptr,
                                                       3000000, stream, bCreated, bFirst);
    }
    // Throws away what the link wrote so far; otherwise the check for output after Process could
    // pass without the media packet.
    fixture.TakeOutput(pMonitorLink);
    SBinaryPacketFields* pPacket = fixture.Packet(CMediaRelayFixture::Record(kDevice, 1, 1, kTime));
    bool bRelease = true;
    EXPECT_TRUE(Process(pDeviceLink, pPacket, &bRelease));
    EXPECT_FALSE(bRelease);
    EXPECT_FALSE(fixture.TakeOutput(pMonitorLink).empty()) << "sent to the monitor";
    EXPECT_EQ(fixture.logger.Count("Missing monitor channel"), 1);
    EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_RESERVED) << "every planned send completed";
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors();
}

// The packet is claimed at both access levels, but only the active one lets it through to the
// device. The monitor sends route 9, and the device must receive the monitor's ID followed by 9.
TEST_F(RelayBinaryPacketsTest, AMonitorPacketReachesTheDeviceWithTheMonitorFirstInItsRoute)
{
    CMessagingConnectionContext* pMonitorLink = fixture.AddLink(true);
    CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    monitor->SetConnectionContext(pMonitorLink);
    const int32_t iMonitorID = fixture.Relay()->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
    pMonitorLink->SetMonitorChannel(monitor.Get());
    for (const AccessLevel level : {AccessLevelPassive, AccessLevelActive}) {
        SCOPED_TRACE(static_cast<int>(level));
        fixture.Relay()->GrantAccess(pMonitorLink, level);
        fixture.TakeOutput(pDeviceLink);
        // The body is static because the setup only stores a pointer to it, and Incoming builds
        // the packet after the setup has returned.
        EXPECT_TRUE(Process(pMonitorLink, Incoming(65, [](SBinaryPacketFields& p) {
            p.m_route = {9};
            static const uint8_t kBody[] = {1, 2, 3};
            p.m_pPayloadPtr = kBody;
            p.m_iPayloadLength = sizeof kBody;
        })));
        const std::string sent = fixture.TakeOutput(pDeviceLink);
        // For the passive level the packet ends here: it was claimed and given back, yet nothing
        // was written to the device's link.
        if (level < AccessLevelActive) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        // One frame: an 8-byte frame header, then the packet.
        ASSERT_GT(sent.size(), 8u);
        SBinaryPacketFields received;
        ASSERT_EQ(received.ParsePacket(reinterpret_cast<const uint8_t*>(sent.data()) + 8,
                                       static_cast<int>(sent.size() - 8)),
                  BPR_OK);
        EXPECT_EQ(received.m_bptPacketType, 65);
        EXPECT_EQ(received.m_route, (std::vector<uint32_t>{static_cast<uint32_t>(iMonitorID), 9}));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.m_pPayloadPtr),
                              static_cast<size_t>(received.m_iPayloadLength)),
                  std::string("\x01\x02\x03", 3));
    }
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    // Takes the monitor off the link before the monitors are released, so the link does not go on
    // naming a channel that has ended.
    pMonitorLink->SetMonitorChannel(nullptr);
    fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors();
}

// Each type is sent first over the foreign link, which must change nothing, and then over the
// device's link, which must add exactly one event.
TEST_F(RelayBinaryPacketsTest, DeviceInformationReachesTheHandlersOnlyFromTheDevicesLink)
{
    struct SCase {
        int iType;
        const char* szEvent;
    };
    const SCase cases[] = {{20, "signal 410 77"}, {31, "alive 410 3600"}, {43, "location cleared 410"}};
    for (const SCase& c : cases) {
        for (const bool bFromDevice : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << c.iType << " from device " << bFromDevice);
            const size_t before = handler.Events().size();
            // The same two values go into every type, and each event shows which one is used: type
            // 20 reports 77, type 31 reports 3600 and type 43 reports neither.
            SBinaryPacketFields* pPacket = Incoming(c.iType, [](SBinaryPacketFields& p) {
                p.m_bySmall[1] = 77;
                p.m_dwDeviceValue2 = 3600;
            });
            bool bRelease = true;
            EXPECT_TRUE(Process(bFromDevice ? pDeviceLink : pOtherLink, pPacket, &bRelease));
            // A refused packet goes back through Process, while an accepted one is completed by
            // the relay core itself. The full free count below holds for both ways.
            EXPECT_EQ(bRelease, !bFromDevice);
            const std::vector<std::string> events = handler.Events();
            if (bFromDevice) {
                ASSERT_EQ(events.size(), before + 1);
                EXPECT_EQ(events.back(), c.szEvent);
            } else {
                EXPECT_EQ(events.size(), before);
            }
            EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize()) << "completed once";
        }
    }
}

// Flag 0x10 together with 0x08 means full, 0x08 alone charging and 0x04 not charging, so 0x10 has
// to be looked at before 0x08 decides.
TEST_F(RelayBinaryPacketsTest, BatteryFlagsSetTheChargingState)
{
    struct SCase {
        uint32_t dwFlags;
        EChargingState expected;
    };
    for (const SCase c : {SCase{0x10 | 0x08, ChargingStateFull}, SCase{0x08, ChargingStateCharging},
                          SCase{0x04, ChargingStateNotCharging}}) {
        SCOPED_TRACE(c.dwFlags);
        EXPECT_TRUE(Process(pDeviceLink, Incoming(28, [&](SBinaryPacketFields& p) {
            p.m_dwFlags = c.dwFlags;
            p.m_dMeasurement2 = 0.5;
        })));
        CStickyPtr<CCaptureDeviceChannel> channel;
        ASSERT_NE(fixture.Relay()->FindDevice(kDevice, channel), nullptr);
        EXPECT_EQ(channel->GetStatusExtension()->GetChargingState(), c.expected);
        // The measurement 0.5 is sent with every row but checked only for the row with 0x04.
        if ((c.dwFlags & 0x04) != 0) {
            EXPECT_DOUBLE_EQ(channel->GetStatusExtension()->GetPartialPower(), 0.5);
        }
    }
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

// The rows work on one status and build on each other. The first must come first: its 30 frames
// equal the start value, but would count as a change once the second row has set 25.
TEST_F(RelayBinaryPacketsTest, VideoRatesPassOnlyWhenTheyChangeTheStatus)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    fixture.Relay()->FindDevice(kDevice, channel);
    // This is the status held by the channel itself; the fixture's default status lives in a
    // separate map that GetDeviceStatus reads. The rates are set here so that the first row has
    // equal values to meet.
    channel->GetStatus()->VideoChannels.resize(1);
    channel->GetStatus()->VideoChannels[0].BroadcastEncoder.FrameRate = 30;
    channel->GetStatus()->VideoChannels[0].BroadcastEncoder.Bitrate = 1000000;
    struct SCase {
        uint32_t dwChannel;
        uint32_t dwSub;
        uint32_t dwFrameRate;
        uint32_t dwBitrate;
        bool bPassed;
    };
    const SCase cases[] = {
        {0, 0, 30, 1000000, false},  // equal values
        {0, 0, 25, 0, true},         // zero leaves the bitrate
        {0, 1, 15, 500000, true},    // recording parameters
        {0, 2, 10, 0, false},        // no such sub-channel
        {3, 0, 10, 0, false},        // no such channel
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwChannel << "/" << c.dwSub << " " << c.dwFrameRate);
        const size_t before = handler.Events().size();
        // The processor's answer is not checked; a passed change shows as one more "rates" event
        // and an ignored one as none.
        Process(pDeviceLink, Incoming(34, [&](SBinaryPacketFields& p) {
            p.m_dwChannelIndex = c.dwChannel;
            p.m_dwValue1 = c.dwSub;
            p.m_dwValue2 = c.dwFrameRate;
            p.m_dwValue3 = c.dwBitrate;
        }));
        EXPECT_EQ(handler.Events().size(), before + (c.bPassed ? 1 : 0));
    }
    // The sum of all rows: 25 frames from the second with the bitrate left at 1000000, and 15
    // recording frames from the third. The rows naming an unknown channel or sub-channel left no
    // trace.
    const SVideoChannelStatus& video = channel->GetStatus()->VideoChannels[0];
    EXPECT_EQ(video.BroadcastEncoder.FrameRate, 25);
    EXPECT_EQ(video.BroadcastEncoder.Bitrate, 1000000);
    EXPECT_EQ(video.RecordingEncoder.FrameRate, 15);
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

// Claimed or not, these packets are left to the caller to give back, so bRelease is true in every
// row.
TEST_F(RelayBinaryPacketsTest, TypesAreClaimedOrLeftForTheOlderProtocol)
{
    struct SCase {
        int iType;
        bool bClaimed;
    };
    for (const SCase c : {SCase{4, true}, SCase{9, true}, SCase{30, false}, SCase{45, false}, SCase{70, false}}) {
        SCOPED_TRACE(c.iType);
        // Only the type is set and no buffer is built, unlike in Incoming, so a type added to the
        // rows must be decided without the packet's contents.
        SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(c.iType);
        pPacket->m_bptPacketType = c.iType;
        bool bRelease = false;
        EXPECT_EQ(Process(pDeviceLink, pPacket, &bRelease), c.bClaimed);
        EXPECT_TRUE(bRelease);
    }
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

// The route picks the receiver: none at all, the handler by its index, or IDs nobody has. In each
// row the packet is claimed and goes back through Process.
TEST_F(RelayBinaryPacketsTest, DevicePacketsToMonitorsFollowTheirRoute)
{
    struct SCase {
        std::vector<uint32_t> route;
        const char* szLog;
        const char* szEvent;
    };
    // The handler is addressed by its own index, yet the expected event has no route behind
    // "binary 66", so its entry must be taken off before the call. Route 7, 3 has two unknown IDs
    // but is logged once.
    const SCase cases[] = {
        {{}, "Empty monitors list for device binary packet.", nullptr},
        {{static_cast<uint32_t>(iHandlerIndex)}, nullptr, "binary 66"},
        {{7, 3}, "Failed to find monitor channel for device binary packet to monitor.", nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.route.size());
        const size_t before = handler.Events().size();
        bool bRelease = false;
        EXPECT_TRUE(Process(pDeviceLink, Incoming(66, [&](SBinaryPacketFields& p) { p.m_route = c.route; }),
                            &bRelease));
        EXPECT_TRUE(bRelease);
        if (c.szLog != nullptr) {
            // The logger keeps lines from earlier rows, so a count of 1 works only while each text
            // belongs to a single row.
            EXPECT_EQ(fixture.logger.Count(c.szLog), 1);
        }
        const std::vector<std::string> events = handler.Events();
        if (c.szEvent != nullptr) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back(), c.szEvent);
        } else {
            EXPECT_EQ(events.size(), before);
        }
    }
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

// A request is checked at once but answered later by a scheduled job, so the link may close in
// between. The rows cover an answer, a link closed before the job runs and a refusal for lack of
// access.
TEST_F(RelayBinaryPacketsTest, ResendRequestsAreAnsweredFromTheKeptPackets)
{
    enum class EWhen { Answered, LinkClosed, NoAccess };
    CMessagingConnectionContext* pMonitorLink = fixture.AddLink(true);
    CMessagingConnectionContext* pClosingLink = fixture.AddLink(true);
    pMonitorLink->SetFileDataAllowed(true);
    fixture.Relay()->GrantAccess(pMonitorLink, AccessLevelPassive);
    fixture.Relay()->GrantAccess(pClosingLink, AccessLevelPassive);
    // One level lower than the two links above have: Passive is enough for a resend, Aware is
    // refused.
    fixture.Relay()->GrantAccess(pOtherLink, AccessLevelAware);
    CMediaStream* pStream = fixture.Stream(kDevice);
    // Feed completes the planned send of each packet, which leaves packets 1 to 3 in the reserved
    // map for the request to find.
    for (uint32_t n = 1; n <= 3; ++n)
        fixture.Feed(pStream, n, kTime + n);
    for (const EWhen when : {EWhen::Answered, EWhen::LinkClosed, EWhen::NoAccess}) {
        SCOPED_TRACE(static_cast<int>(when));
        CMessagingConnectionContext* pLink = when == EWhen::Answered     ? pMonitorLink
                                             : when == EWhen::LinkClosed ? pClosingLink
                                                                         : pOtherLink;
        // Asks for two packets starting at number 2, so of the three kept ones 2 and 3 are sent
        // again, which the log reports as Sent="2".
        SBinaryPacketFields* pRequest = Incoming(41, [](SBinaryPacketFields& p) {
            p.m_iChannelType = 1;
            p.m_dwChannelIndex = 0;
            p.m_dwPacketIndex = 2;
            p.m_dwValue1 = 2;
        });
        bool bRelease = true;
        EXPECT_TRUE(Process(pLink, pRequest, &bRelease));
        EXPECT_EQ(bRelease, when == EWhen::NoAccess) << "scheduled unless refused";
        // Closes the link after the request was accepted and before its job runs. The pointer
        // stays valid, as the fixture still holds the link, but the job must notice that the link
        // has left the connections set.
        if (when == EWhen::LinkClosed)
            fixture.ReleaseLink(pClosingLink);
        // Runs the waiting job here, so the test decides what happens between the request and its
        // answer.
        fixture.Relay()->GetMainScheduler()->Poll();
        // Counts add up over the rows: the first sets this one to 1 and the others must not raise
        // it. The count below goes to 1 with the closed link and stays there for the refused one,
        // which schedules nothing.
        EXPECT_EQ(fixture.logger.Count("Resending missing packets"), 1);
        EXPECT_EQ(fixture.logger.Count("Context not found for packets resending"),
                  when == EWhen::Answered ? 0 : 1);
    }
    EXPECT_EQ(fixture.logger.Count("Sent=\"2\""), 1);
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
}

}  // namespace
