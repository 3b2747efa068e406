// Binary packets of a link by type: live media into the media streams,
// device information to the handlers, routed device packets, resend
// requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/io/RandomPositionWriter.h"
#include "records/device/CaptureDeviceStatusExtension.h"
#include "records/console/AccessPermissionTables.h"
#include "records/history/DeviceLocation.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MaintenanceMessage.h"
#include "records/messages/MonitorIdentification.h"
#include "records/messages/MonitorMessage.h"
#include "net/packets/BinaryPacketRecords.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "relay/monitors/MonitorChannelsMap.h"
#include "streams/MonitorChannel.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "streams/MonitorBehaviorBase.h"

namespace relay_binary_packets_test {

using media_test::CMediaRelayFixture;

namespace {

constexpr int32_t kDevice = 410;
constexpr uint64_t kTime = 7000000;

// Writes each call down as one line of text, which the tests compare with strings in their case
// tables, such as "signal 410 77". Changing a format here means changing those tables as well.
class CRecordingHandler : public CMonitorBehaviorBase {
public:
    void HandleMediaPacket(const SMediaPacket& packet) override
    {
        Add("media " + std::to_string(packet.dwPacketIndex));
    }
    void HandleMonitorCommand(const SMonitorMessage& message) override
    {
        Add("message " + std::to_string(message.m_eType) + " " + std::to_string(message.m_iIndex));
    }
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
    bool HandlePlaybackPacket(const SPlaybackPacket& packet) override
    {
        // Records the media type and the length of the route. In "playback 3 1" the route still
        // has one entry, the handler's own index, when the packet gets here.
        Add("playback " + std::to_string(packet.media.iMediaType) + " " + std::to_string(packet.route.size()));
        return true;
    }
    void HandlePlaybackStatus(const SPlaybackStatus& status) override
    {
        Add("playback status " + std::to_string(status.dwStatusValue1));
    }
    void HandleBinaryPacket(const SBinaryPacketFields& packet) override
    {
        // The route ids are added after the type. A bare "binary 66" therefore shows that the
        // handler's own entry was taken off the route before this call.
        std::string route;
        for (uint32_t id : packet.m_route)
            route += " " + std::to_string(id);
        Add("binary " + std::to_string(packet.m_bptPacketType) + route);
    }
    std::vector<std::string> Events()
    {
        // Returns a copy made under the lock, so a test can go on comparing it while further
        // events are added.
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

// Gives each test a relay with one local handler, a device bound to pDeviceLink, and pOtherLink,
// which belongs to no device at first. Tests build a packet with Incoming, pass it through Process
// and then compare handler events, link output and the number of free pool packets.
class RelayBinaryPacketsTest : public ::testing::Test {
protected:
    RelayBinaryPacketsTest()
    {
        // The fixture's own reference. The handler is a member, so its lifetime must not depend on
        // the references that the relay takes and gives up.
        handler.AddRef();
        // The index returned here is also the handler's address: a packet route or a command's
        // monitor chain that starts with it ends at this handler.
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
        // Takes a packet from the pool, so one must be free. The caller has to pass it on to
        // Process or give it back, or the later checks of the free count come out one short.
        SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(iType);
        pPacket->m_bptPacketType = iType;
        pPacket->m_dwDeviceID = kDevice;
        setup(*pPacket);
        EXPECT_TRUE(pPacket->CreatePacketFromInfo());
        // Parsing the bytes just built takes the packet through the wire format, so a field that
        // does not survive building and parsing shows up in the test that uses it.
        EXPECT_EQ(pPacket->ParsePacket(pPacket->m_pBuffer, pPacket->m_iPacketLength), BPR_OK);
        return pPacket;
    }
    // The processor's answer; the packet goes back as the intake does it.
    bool Process(CMessagingConnectionContext* pLink, SBinaryPacketFields* pPacket, bool* pbRelease = nullptr)
    {
        // Starts as true, meaning that the caller still owns the packet. The relay clears it when
        // it takes the packet over, for instance for sends that still wait; giving it back here as
        // well would return it twice.
        bool bRelease = true;
        const bool bClaimed = fixture.Relay()->ProcessContextPacketByType(pLink, pPacket, bRelease);
        if (pbRelease != nullptr)
            *pbRelease = bRelease;
        if (bRelease)
            pPacket->GiveBack();
        return bClaimed;
    }
    int PoolSize() { return fixture.Relay()->GetPoolSize(); }
    // A monitor of the relay on a link of its own that takes file data; a
    // slow one's sends wait for the test to complete them.
    int32_t AddMonitor(CMessagingConnectionContext** ppLink, bool bSlow = false)
    {
        CMessagingConnectionContext* pLink = fixture.AddLink(true, bSlow);
        // Without this the link takes no media: the monitor's channel then counts the packet as
        // dropped and nothing is written.
        pLink->SetFileDataAllowed(true);
        CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        monitor->SetConnectionContext(pLink);
        *ppLink = pLink;
        // The map keeps the channel after the local pointer ends. The returned id serves as stream
        // target and as route entry for this monitor.
        return fixture.Relay()->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
    }
    // The one packet the link sent (a frame header, then the packet).
    static bool SentPacket(const std::string& sent, SBinaryPacketFields& received)
    {
        // Checking for more than 8 bytes turns empty output into false instead of a parse of
        // nothing. The parsed payload can point into the given string, so that string must live
        // for as long as the payload is read.
        return sent.size() > 8 && received.ParsePacket(reinterpret_cast<const uint8_t*>(sent.data()) + 8,
                                                       static_cast<int>(sent.size() - 8)) == BPR_OK;
    }
    // Runs before the members are destroyed, also after a failed ASSERT, so no monitor channel in
    // the map outlives the link it was given.
    ~RelayBinaryPacketsTest() override { fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors(); }

    // The handler outlives the relay core that holds it.
    AutoDeleteThreadObjectImpl<CRecordingHandler> handler;
    // Sixteen packets are enough for the tests here, as one packet serves all receivers of a send.
    // A test that leaks packets soon finds the pool empty.
    CMediaRelayFixture fixture{16};
    int iHandlerIndex = 0;
    CMessagingConnectionContext* pDeviceLink = nullptr;
    CMessagingConnectionContext* pOtherLink = nullptr;
};

TEST_F(RelayBinaryPacketsTest, LiveMediaNeedsTheDevicesLinkAndAStream)
{
    struct SCase {
        const char* szName;
        bool bFromDeviceLink;
        bool bStream;
        const char* szLog;
        bool bReserved;
    };
    // Each row gets one step further. The first stops at the link check, the second finds the link
    // right but no stream. The third finds a stream whose monitor has no channel, so the packet is
    // logged and then kept.
    const SCase cases[] = {
        {"foreign link", false, true, "Invalid channel for media packet", false},
        {"no stream", true, false, "No media stream for packet", false},
        {"kept", true, true, "Missing monitor channel", true},
    };
    uint32_t dwNumber = 1;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        if (c.bStream)
            fixture.Stream(kDevice);
        else
            fixture.Relay()->GetMediaStreamsMap()->DisconnectDevice(kDevice);
        SBinaryPacketFields* pPacket =
            fixture.Packet(CMediaRelayFixture::Record(kDevice, 1, dwNumber, kTime + dwNumber));
        // Each packet gets a new number and a later time, so the result of a case does not depend
        // on how a repeated packet would be treated.
        ++dwNumber;
        bool bRelease = true;
        EXPECT_TRUE(Process(c.bFromDeviceLink ? pDeviceLink : pOtherLink, pPacket, &bRelease));
        EXPECT_EQ(bRelease, !c.bReserved);
        EXPECT_GE(fixture.logger.Count(c.szLog), 1);
        EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), c.bReserved ? 1 : 0);
        if (c.bReserved) {
            // The send to the missing monitor must count as completed. Otherwise the packet would
            // stay in a sending state and never come to rest among the kept ones.
            EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_RESERVED) << "completed for the missing monitor";
        }
        EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    }
}

// A device may send a channel nobody asked for with every packet: the relay
// says so once per channel, not once per packet.
TEST_F(RelayBinaryPacketsTest, MediaOfAChannelWithoutAStreamIsLoggedOncePerChannel)
{
    fixture.Relay()->GetMediaStreamsMap()->DisconnectDevice(kDevice);
    // Counted before the loop, so the check below measures just what these six packets add.
    const int iBefore = fixture.logger.Count("No media stream for packet");
    uint32_t dwNumber = 1;
    // Six packets on two channels give two log lines, one for channel 0 and one for channel 1. The
    // last packet returns to channel 0 to show that changing channels does not start the logging
    // again.
    for (uint32_t dwChannel : {0u, 0u, 0u, 1u, 1u, 0u}) {
        SBinaryPacketFields* pPacket =
            fixture.Packet(CMediaRelayFixture::Record(kDevice, 2, dwNumber, kTime + dwNumber, dwChannel));
        ++dwNumber;
        bool bRelease = true;
        EXPECT_TRUE(Process(pDeviceLink, pPacket, &bRelease));
        EXPECT_TRUE(bRelease);
    }
    EXPECT_EQ(fixture.logger.Count("No media stream for packet"), iBefore + 2);
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
}

// The intake parses a packet in place in the frame buffer, which the next
// frame overwrites: a kept packet has its own bytes.
// A device that restarted logs in on a new link, its numbers and its clock
// from 0, while its old link is not yet seen to end and its stream stands
// where it was: the local viewers go on with the new numbering at once.
TEST_F(RelayBinaryPacketsTest, ADeviceBackOnANewLinkWithItsClockFromZeroIsDeliveredAtOnce)
{
    CStickyPtr<CMediaStream> stream;
    bool bCreated = false;
    bool bFirst = false;
    // A local target sends the stream to the relay's own handler, so delivery can be read from its
    // events.
    ASSERT_NE(fixture.Relay()->GetMediaStreamsMap()->Connect(SMediaStreamKey{kDevice, 1, 0},
                                                             SMediaStreamTarget{STREAM_TARGET_LOCAL, 1},
                                                             &fixture.logger, 3000000, stream, bCreated, bFirst),
              nullptr);
    const int iWindow = stream->GetWindowCapacity();
    ASSERT_GT(iWindow, 0);
    const auto feed = [&](CMessagingConnectionContext* pLink, uint32_t dwNumber, uint64_t qwTime) {
        SBinaryPacketFields* pPacket = fixture.Packet(CMediaRelayFixture::Record(kDevice, 1, dwNumber, qwTime));
        ASSERT_NE(pPacket, nullptr);
        EXPECT_TRUE(Process(pLink, pPacket));
    };
    std::vector<std::string> expected;
    // Goes 40 packets beyond the window, so the stream's position is well away from the start. If
    // the window were 100, the old link would end at number 139 and the new one would begin at 0.
    const uint32_t dwBefore = static_cast<uint32_t>(iWindow) + 40;
    for (uint32_t n = 0; n < dwBefore; ++n) {
        // Packets are 33 ms apart, starting at kTime. The new link starts at 1000 microseconds, so
        // both its number and its clock lie before the first packet of the old one.
        feed(pDeviceLink, n, kTime + n * 33000ULL);
        expected.push_back("media " + std::to_string(n));
    }
    // Binds the same device to the second link without ending the first. From here on its media
    // comes over pOtherLink.
    fixture.ConnectDevice(kDevice, pOtherLink);
    for (uint32_t n = 0; n < 5; ++n) {
        feed(pOtherLink, n, 1000 + n * 33000ULL);
        expected.push_back("media " + std::to_string(n));
        // Each as it comes, not when the old numbering has aged out.
        std::vector<std::string> media;
        // A match at position 0 tests for the prefix, so events of other kinds do not disturb the
        // comparison.
        for (const std::string& event : handler.Events())
            if (event.rfind("media ", 0) == 0)
                media.push_back(event);
        // The whole list is compared after each packet. A packet that was held back and delivered
        // later would pass a single check at the end but fails here at its own number.
        EXPECT_EQ(media, expected) << "packet " << n << " of the new link";
    }
    EXPECT_EQ(fixture.logger.Count("Skipping media stream packets"), 0);
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
}

TEST_F(RelayBinaryPacketsTest, AKeptMediaPacketNoLongerPointsIntoTheFrameBuffer)
{
    fixture.Stream(kDevice);
    const SMediaPacket record = CMediaRelayFixture::Record(kDevice, 1, 1, kTime);
    const std::string payload(reinterpret_cast<const char*>(record.pPayload),
                              static_cast<size_t>(record.iPayloadLength));
    // This packet serves only to produce the bytes. They are copied into a separate buffer and the
    // packet goes back, so the one processed below has no link to where they were built.
    SBinaryPacketFields* pBuilt = fixture.Packet(record);
    ASSERT_NE(pBuilt, nullptr);
    std::vector<uint8_t> frame(pBuilt->m_pBuffer, pBuilt->m_pBuffer + pBuilt->m_iPacketLength);
    pBuilt->GiveBack();
    SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(1);
    ASSERT_NE(pPacket, nullptr);
    // Parses from the separate buffer, so at this point the packet still points into memory that
    // it does not own.
    ASSERT_EQ(pPacket->ParsePacket(frame.data(), static_cast<int>(frame.size())), BPR_OK);
    bool bRelease = true;
    EXPECT_TRUE(Process(pDeviceLink, pPacket, &bRelease));
    ASSERT_FALSE(bRelease);
    ASSERT_EQ(fixture.Relay()->GetReservedPacketsCount(), 1);
    // Does what the next frame would do to the buffer. If the kept packet still used it, its
    // payload would now read as 0xEE.
    std::fill(frame.begin(), frame.end(), 0xEE);
    EXPECT_FALSE(pPacket->m_pBuffer >= frame.data() && pPacket->m_pBuffer < frame.data() + frame.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pPacket->m_pPayloadPtr),
                          static_cast<size_t>(pPacket->m_iPayloadLength)),
              payload);
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
}

TEST_F(RelayBinaryPacketsTest, LiveMediaGoesToTheRemoteMonitorsAndCompletesForAMissingOne)
{
    CMessagingConnectionContext* pMonitorLink = fixture.AddLink(true);
    pMonitorLink->SetFileDataAllowed(true);
    CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    monitor->SetConnectionContext(pMonitorLink);
    const int32_t iMonitorID = fixture.Relay()->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
    fixture.Relay()->GetMediaStreamsMap()->DisconnectDevice(kDevice);
    // The second target is an id that no monitor has. Its send must complete as failed; if it were
    // left open, the packet would never leave its sending state.
    for (const int32_t iTarget : {iMonitorID, iMonitorID + 50}) {
        CStickyPtr<CMediaStream> stream;
        bool bCreated = false;
        bool bFirst = false;
        fixture.Relay()->GetMediaStreamsMap()->Connect(SMediaStreamKey{kDevice, 1, 0},
                                                       SMediaStreamTarget{STREAM_TARGET_REMOTE, iTarget}, nullptr,
                                                       3000000, stream, bCreated, bFirst);
    }
    // Clears what the link has written so far, so the output checked below can come only from the
    // media packet.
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

// One pool packet stands for the sends to all of a stream's monitors: it is
// done once, after the last send or drop, and never sooner.
TEST_F(RelayBinaryPacketsTest, LiveMediaForSeveralMonitorsIsDoneOnlyAfterTheLastSend)
{
    // Describes how the monitors of one stream behave: one of them has its transport held back
    // until the test completes it, and one may refuse media altogether.
    struct SCase {
        const char* szName;
        int iMonitors;
        int iSlow;      // the monitor whose send waits for its transport
        int iDropping;  // the monitor whose link cannot take media now, or -1
    };
    // The slow monitor comes first in one row and second in another. If it comes second, the first
    // send completes while the loop over the monitors is still running, and that must not finish
    // the packet.
    const SCase cases[] = {
        {"one", 1, 0, -1},
        {"two, the first slow", 2, 0, -1},
        {"two, the second slow", 2, 1, -1},
        {"fifty, one slow", 50, 17, -1},
        {"three, one slow and one dropping", 3, 0, 2},
    };
    uint32_t dwNumber = 1;
    for (const SCase& c : cases) {
        for (const int32_t iMediaType : {1, 12}) {  // video is kept for resending, temperature is not
            SCOPED_TRACE(testing::Message() << c.szName << ", media type " << iMediaType);
            // Decides where the packet ends up after the last send: a kept one goes to
            // BPS_RESERVED and stays out of the free count, the other returns to BPS_AVAIL.
            const bool bKept = iMediaType == 1;
            fixture.Relay()->GetMediaStreamsMap()->DisconnectDevice(kDevice);
            std::vector<CMessagingConnectionContext*> links;
            std::vector<int32_t> ids;
            for (int i = 0; i < c.iMonitors; ++i) {
                CMessagingConnectionContext* pLink = nullptr;
                ids.push_back(AddMonitor(&pLink, i == c.iSlow));
                // Overrides what AddMonitor has set, so the dropping monitor is connected to the
                // stream but its link takes no media.
                pLink->SetFileDataAllowed(i != c.iDropping);
                links.push_back(pLink);
                CStickyPtr<CMediaStream> stream;
                bool bCreated = false;
                bool bFirst = false;
                fixture.Relay()->GetMediaStreamsMap()->Connect(SMediaStreamKey{kDevice, iMediaType, 0},
                                                               SMediaStreamTarget{STREAM_TARGET_REMOTE, ids.back()},
                                                               nullptr, 3000000, stream, bCreated, bFirst);
            }
            CMemoryConnection* pSlow = fixture.Connection(links[static_cast<size_t>(c.iSlow)]);
            ASSERT_NE(pSlow, nullptr);
            // Completes sends left over from the setup. The same call further down must return
            // exactly 1, the media packet alone.
            pSlow->CompleteAllSends(TRANSPORT_RESULT_SENT);
            const int iFree = fixture.Relay()->GetFreeBinaryPacketsCount();
            SBinaryPacketFields* pPacket =
                fixture.Packet(CMediaRelayFixture::Record(kDevice, iMediaType, dwNumber, kTime + dwNumber));
            ASSERT_NE(pPacket, nullptr);
            bool bRelease = true;
            EXPECT_TRUE(Process(pDeviceLink, pPacket, &bRelease));
            ASSERT_FALSE(bRelease);
            for (int i = 0; i < c.iMonitors; ++i) {
                // The slow monitor's bytes are here as well: its link has written them, and just
                // the report that the send is complete is held back.
                const std::string sent = fixture.TakeOutput(links[static_cast<size_t>(i)]);
                SBinaryPacketFields received;
                if (i == c.iDropping) {
                    EXPECT_EQ(sent, "");
                    CStickyPtr<CMonitorChannel> monitor;
                    ASSERT_NE(fixture.Relay()->GetMonitorChannelsMap()->FindMonitorChannel(
                                  ids[static_cast<size_t>(i)], monitor),
                              nullptr);
                    // The drop is counted on the monitor's channel, and it also settles that
                    // monitor's share of the packet at once.
                    EXPECT_EQ(monitor->GetDroppedPackets(), 1);
                } else {
                    ASSERT_TRUE(SentPacket(sent, received)) << "monitor " << i;
                    EXPECT_EQ(received.m_dwPacketIndex, dwNumber) << "monitor " << i;
                }
            }
            // The slow send still has it: neither back in the pool nor
            // offered for reuse.
            EXPECT_EQ(pPacket->m_iPoolStatus.load(), bKept ? BPS_SEND_RESERVE : BPS_SEND_ONCE);
            // Of fifty sends, 49 have completed by now and one still waits. The count must not be
            // 0 before that last one is done.
            EXPECT_EQ(pPacket->m_iPendingTransports.load(), 1);
            EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), iFree - 1);
            EXPECT_EQ(pSlow->CompleteAllSends(TRANSPORT_RESULT_SENT), 1);
            // The last completion moves the packet on. With 10 packets free beforehand, a kept one
            // leaves 9 free and one that is sent once brings the count back to 10.
            EXPECT_EQ(pPacket->m_iPoolStatus.load(), bKept ? BPS_RESERVED : BPS_AVAIL);
            EXPECT_EQ(pPacket->m_iPendingTransports.load(), 0);
            EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), bKept ? iFree - 1 : iFree);
            EXPECT_EQ(fixture.CheckPoolInvariant(), "");
            fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors();
            // The links go after the monitors, whose channels were given them. Releasing them in
            // each round keeps fifty links of one case out of the next.
            for (CMessagingConnectionContext* pLink : links)
                fixture.ReleaseLink(pLink);
            ++dwNumber;
        }
    }
}

TEST_F(RelayBinaryPacketsTest, ADevicePacketForSeveralMonitorsIsDoneOnlyAfterTheLastSend)
{
    // Grants the level to every user by default, so access does not decide the outcome here and
    // both monitors receive the packet.
    fixture.Relay()->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(AccessLevelActive);
    for (const int iSlow : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "monitor " << iSlow << " slow");
        std::vector<CMessagingConnectionContext*> links(2);
        for (int i = 0; i < 2; ++i) {
            CStickyPtr<CMonitorChannel> monitor;
            ASSERT_NE(fixture.Relay()->GetMonitorChannelsMap()->FindMonitorChannel(
                          AddMonitor(&links[static_cast<size_t>(i)], i == iSlow), monitor),
                      nullptr);
            CMonitorIdentification user;
            user.m_userName = L"alice";
            // Gives the monitor a user. Device packets are relayed by what the monitor's user may
            // see, so the default level set above applies through this name.
            monitor->AddIdentification(user);
        }
        CMemoryConnection* pSlow = fixture.Connection(links[static_cast<size_t>(iSlow)]);
        ASSERT_NE(pSlow, nullptr);
        pSlow->CompleteAllSends(TRANSPORT_RESULT_SENT);
        const int iFree = fixture.Relay()->GetFreeBinaryPacketsCount();
        // The packet is not kept by any stream. It must go straight back to the pool after its
        // last send, so the free count alone tells whether it is done.
        EXPECT_TRUE(Process(pDeviceLink, Incoming(20, [](SBinaryPacketFields& p) { p.m_wValue1 = 1; })));
        for (CMessagingConnectionContext* pLink : links) {
            SBinaryPacketFields received;
            ASSERT_TRUE(SentPacket(fixture.TakeOutput(pLink), received));
            EXPECT_EQ(received.m_bptPacketType, 20);
        }
        // The other monitor's send has completed, yet the packet is still out. With 16 free
        // beforehand there must be 15 now and 16 after the slow send.
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), iFree - 1) << "the slow send still has it";
        EXPECT_EQ(pSlow->CompleteAllSends(TRANSPORT_RESULT_SENT), 1);
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), iFree);
        EXPECT_EQ(fixture.CheckPoolInvariant(), "");
        fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors();
        for (CMessagingConnectionContext* pLink : links)
            fixture.ReleaseLink(pLink);
    }
}

TEST_F(RelayBinaryPacketsTest, AMonitorPacketReachesTheDeviceWithTheMonitorFirstInItsRoute)
{
    CMessagingConnectionContext* pMonitorLink = fixture.AddLink(true);
    CStickyPtr<CMonitorChannel> monitor(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
    monitor->SetConnectionContext(pMonitorLink);
    const int32_t iMonitorID = fixture.Relay()->GetMonitorChannelsMap()->InsertMonitorChannel(monitor.Get());
    // Ties the link to its monitor, so the relay can tell which monitor a packet on this link
    // comes from and put its id into the route.
    pMonitorLink->SetMonitorChannel(monitor.Get());
    // The passive level comes first: the packet is claimed but nothing reaches the device. The
    // active level then lets the same packet through.
    for (const AccessLevel level : {AccessLevelPassive, AccessLevelActive}) {
        SCOPED_TRACE(static_cast<int>(level));
        fixture.Relay()->GrantAccess(pMonitorLink, level);
        fixture.TakeOutput(pDeviceLink);
        EXPECT_TRUE(Process(pMonitorLink, Incoming(65, [](SBinaryPacketFields& p) {
            p.m_route = {9};
            // Static, because the packet keeps just the pointer and the bytes are read after this
            // function has returned.
            static const uint8_t kBody[] = {1, 2, 3};
            p.m_pPayloadPtr = kBody;
            p.m_iPayloadLength = sizeof kBody;
        })));
        const std::string sent = fixture.TakeOutput(pDeviceLink);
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
        // The monitor's id is put before the existing entries: {9} arrives as {iMonitorID, 9}.
        // Packets from a device are delivered by their first entry, so the device can answer along
        // this route.
        EXPECT_EQ(received.m_route, (std::vector<uint32_t>{static_cast<uint32_t>(iMonitorID), 9}));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.m_pPayloadPtr),
                              static_cast<size_t>(received.m_iPayloadLength)),
                  std::string("\x01\x02\x03", 3));
    }
    // A device without a link: the send completes the packet (-1) once.
    fixture.Relay()->AddConnectedDevice(kDevice + 1);
    bool bRelease = true;
    // The link still has the active level from the loop above, so the packet passes the access
    // check and fails only for want of a device link.
    EXPECT_TRUE(Process(pMonitorLink, Incoming(65, [](SBinaryPacketFields& p) { p.m_dwDeviceID = kDevice + 1; }),
                        &bRelease));
    EXPECT_FALSE(bRelease) << "the send owns it";
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    // Clears the link's pointer to the channel before the map releases it, so the link is not left
    // with a monitor that is gone.
    pMonitorLink->SetMonitorChannel(nullptr);
    fixture.Relay()->GetMonitorChannelsMap()->ReleaseAllMonitors();
}

TEST_F(RelayBinaryPacketsTest, DeviceInformationReachesTheHandlersOnlyFromTheDevicesLink)
{
    struct SCase {
        int iType;
        const char* szEvent;
    };
    // One setup fills the fields for all three types and each type uses its own: type 20 reports
    // the 77, type 31 the 3600, and type 43 just the device id.
    const SCase cases[] = {{20, "signal 410 77"}, {31, "alive 410 3600"}, {43, "location cleared 410"}};
    for (const SCase& c : cases) {
        for (const bool bFromDevice : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << c.iType << " from device " << bFromDevice);
            const size_t before = handler.Events().size();
            SBinaryPacketFields* pPacket = Incoming(c.iType, [](SBinaryPacketFields& p) {
                p.m_bySmall[1] = 77;
                p.m_dwDeviceValue2 = 3600;
            });
            bool bRelease = true;
            EXPECT_TRUE(Process(bFromDevice ? pDeviceLink : pOtherLink, pPacket, &bRelease));
            // From the device's link the relay sees to the packet's completion itself. From
            // another link it is still claimed but handed back unused.
            EXPECT_EQ(bRelease, !bFromDevice);
            const std::vector<std::string> events = handler.Events();
            if (bFromDevice) {
                ASSERT_EQ(events.size(), before + 1);
                EXPECT_EQ(events.back(), c.szEvent);
            } else {
                EXPECT_EQ(events.size(), before);
            }
            // A full pool shows that the packet was returned on both paths, whether by Process or
            // by the relay itself.
            EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize()) << "completed once";
        }
    }
}

TEST_F(RelayBinaryPacketsTest, DevicePacketsReachOnlyMonitorsWhoseUsersHoldTheirPermissionsLevel)
{
    CMessagingConnectionContext* pMonitorLink = nullptr;
    // The monitor and its user stay the same through all cases. Just the level that the user holds
    // changes, so a difference in the output comes from that alone.
    const int32_t iMonitor = AddMonitor(&pMonitorLink);
    CStickyPtr<CMonitorChannel> monitor;
    ASSERT_NE(fixture.Relay()->GetMonitorChannelsMap()->FindMonitorChannel(iMonitor, monitor), nullptr);
    CMonitorIdentification alice;
    alice.m_userName = L"alice";
    monitor->AddIdentification(alice);
    struct SCase {
        int iType;
        AccessLevel level;  // what every user holds
        bool bSent;
    };
    // The rows come in pairs around each type's limit: the first level is too low and the second
    // is enough. Type 51 needs more than type 20.
    const SCase cases[] = {
        {51, AccessLevelPassive, false}, {51, AccessLevelActive, true},  // motion: Active
        {20, AccessLevelSearchable, false}, {20, AccessLevelAware, true},  // signal: Aware
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.iType << " at level " << static_cast<int>(c.level));
        fixture.Relay()->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(c.level);
        fixture.TakeOutput(pMonitorLink);
        EXPECT_TRUE(Process(pDeviceLink, Incoming(c.iType, [](SBinaryPacketFields& p) { p.m_wValue1 = 1; })));
        SBinaryPacketFields received;
        const std::string sent = fixture.TakeOutput(pMonitorLink);
        // Refused packets leave no output, so SentPacket is false and the whole expression equals
        // bSent without a separate branch.
        EXPECT_EQ(SentPacket(sent, received) && received.m_bptPacketType == c.iType, c.bSent);
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize()) << "completed once";
    }
}

TEST_F(RelayBinaryPacketsTest, BatteryFlagsSetTheChargingState)
{
    struct SCase {
        uint32_t dwFlags;
        EChargingState expected;
    };
    // The first row sets the 0x08 bit that means charging in the second, plus 0x10, and expects
    // the full state. So 0x10 has to win when both bits are set.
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
        // The second measurement is checked as the partial power just for packets with the 0x04
        // bit.
        if ((c.dwFlags & 0x04) != 0) {
            EXPECT_DOUBLE_EQ(channel->GetStatusExtension()->GetPartialPower(), 0.5);
        }
    }
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

TEST_F(RelayBinaryPacketsTest, VideoRatesPassOnlyWhenTheyChangeTheStatus)
{
    CStickyPtr<CCaptureDeviceChannel> channel;
    fixture.Relay()->FindDevice(kDevice, channel);
    // The device needs a known status first, as the packet changes existing values and does not
    // create channels. One channel is set up, so channel 3 in the table below does not exist.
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
    // The rows share one status and their changes stay, so their order matters. The first equals
    // the starting values and passes nothing on; the second changes the frame rate from 30 to 25.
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
        Process(pDeviceLink, Incoming(34, [&](SBinaryPacketFields& p) {
            p.m_dwValue1 = c.dwChannel;
            p.m_dwValue2 = c.dwSub;
            p.m_dwValue3 = c.dwFrameRate;
            p.m_dwValue4 = c.dwBitrate;
        }));
        // The handler hears of a packet only when it changed something, so the count of events
        // grows by one or stays as it was.
        EXPECT_EQ(handler.Events().size(), before + (c.bPassed ? 1 : 0));
    }
    // After all rows the broadcast frame rate is 25 and the bitrate is still 1000000, because a 0
    // in the packet left it alone. The frame rate of 10 from the last two rows must appear
    // nowhere.
    const SVideoChannelStatus& video = channel->GetStatus()->VideoChannels[0];
    EXPECT_EQ(video.BroadcastEncoder.FrameRate, 25);
    EXPECT_EQ(video.BroadcastEncoder.Bitrate, 1000000);
    EXPECT_EQ(video.RecordingEncoder.FrameRate, 15);
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

TEST_F(RelayBinaryPacketsTest, TypesAreClaimedOrLeftForTheOlderProtocol)
{
    struct SCase {
        int iType;
        bool bClaimed;
    };
    for (const SCase c : {SCase{4, true}, SCase{9, true}, SCase{30, false}, SCase{45, false}, SCase{70, false}}) {
        SCOPED_TRACE(c.iType);
        // Just the type is set and nothing is built or parsed, as the question is only whether the
        // relay claims that type.
        SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(c.iType);
        pPacket->m_bptPacketType = c.iType;
        bool bRelease = false;
        EXPECT_EQ(Process(pDeviceLink, pPacket, &bRelease), c.bClaimed);
        // An unclaimed packet remains the caller's as well. All five go back to the pool, which
        // the count at the end confirms.
        EXPECT_TRUE(bRelease);
    }
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
}

TEST_F(RelayBinaryPacketsTest, DevicePacketsToMonitorsFollowTheirRoute)
{
    CMessagingConnectionContext* pMonitorLink = nullptr;
    const uint32_t dwMonitor = static_cast<uint32_t>(AddMonitor(&pMonitorLink));
    struct SCase {
        std::vector<uint32_t> route;
        const char* szLog;
        const char* szEvent;
        std::vector<uint32_t> forwarded;  // the route it reaches the monitor with
    };
    // The first entry names the receiver, a local handler or a monitor, and is taken off on the
    // way: {dwMonitor, 7, 3} arrives as {7, 3}. An empty route or an unknown first entry is logged
    // and goes nowhere.
    const SCase cases[] = {
        {{}, "Empty monitors list for device binary packet.", nullptr, {}},
        {{static_cast<uint32_t>(iHandlerIndex)}, nullptr, "binary 66", {}},
        {{dwMonitor + 40, 3}, "Failed to find monitor channel for device binary packet to monitor.", nullptr, {}},
        {{dwMonitor, 3}, nullptr, nullptr, {3}},
        {{dwMonitor, 7, 3}, nullptr, nullptr, {7, 3}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.route.size());
        const size_t before = handler.Events().size();
        fixture.TakeOutput(pMonitorLink);
        bool bRelease = false;
        EXPECT_TRUE(Process(pDeviceLink, Incoming(66, [&](SBinaryPacketFields& p) { p.m_route = c.route; }),
                            &bRelease));
        // Only a packet that goes out on a link is taken over by the relay. After a local delivery
        // it comes back for release, since the handler has finished with it when its call returns.
        EXPECT_EQ(bRelease, c.forwarded.empty());
        if (c.szLog != nullptr) {
            EXPECT_EQ(fixture.logger.Count(c.szLog), 1);
        }
        const std::vector<std::string> events = handler.Events();
        if (c.szEvent != nullptr) {
            ASSERT_EQ(events.size(), before + 1);
            EXPECT_EQ(events.back(), c.szEvent);
        } else {
            // Shows that a route to a monitor, or to nobody, does not reach the local handler as
            // well.
            EXPECT_EQ(events.size(), before);
        }
        SBinaryPacketFields received;
        if (!c.forwarded.empty()) {
            ASSERT_TRUE(SentPacket(fixture.TakeOutput(pMonitorLink), received));
            EXPECT_EQ(received.m_bptPacketType, 66);
            EXPECT_EQ(received.m_route, c.forwarded);
        } else {
            EXPECT_EQ(fixture.TakeOutput(pMonitorLink), "");
        }
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    }
}

TEST_F(RelayBinaryPacketsTest, PlaybackPacketsAndStatusesFollowTheirRouteFromTheirSource)
{
    CMessagingConnectionContext* pMonitorLink = nullptr;
    const uint32_t dwMonitor = static_cast<uint32_t>(AddMonitor(&pMonitorLink));
    const uint32_t dwHandler = static_cast<uint32_t>(iHandlerIndex);
    static const uint8_t kFrame[] = {0, 0, 0, 1, 0x65, 9, 9};
    // A row gives the packet type, the link it comes from and its route, and then what should
    // follow: an event, a forwarded packet, or neither.
    struct SCase {
        const char* szName;
        int iType;
        bool bFromDevice;
        std::vector<uint32_t> route;
        int iSource;  // of a status
        const char* szEvent;
        std::vector<uint32_t> forwarded;
        bool bWithoutPayload = false;  // the monitor's link property
    };
    // Rows with neither an event nor a forwarded route are the refusals: another link than the
    // device's, a monitor id that does not exist, or a status from source 3.
    const SCase cases[] = {
        {"video to a handler", 6, true, {dwHandler}, 0, "playback 3 1", {}},
        {"audio along the route", 7, true, {dwMonitor, 4}, 0, nullptr, {4}},
        {"video to a monitor that takes none", 6, true, {dwMonitor, 4}, 0, nullptr, {4}, true},
        {"from a foreign link", 6, false, {dwHandler}, 0, nullptr, {}},
        {"missing monitor", 38, true, {dwMonitor + 9, 4}, 0, nullptr, {}},
        {"status, device connection", 32, true, {dwHandler}, 1, "playback status 5", {}},
        {"status along the route", 32, true, {dwMonitor, 2}, 1, nullptr, {2}},
        {"status, foreign link", 32, false, {dwHandler}, 1, nullptr, {}},
        {"status, unknown source", 32, true, {dwHandler}, 3, nullptr, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        const size_t before = handler.Events().size();
        // Set anew for each row, so the property of the row without payload does not carry over
        // into the next ones.
        pMonitorLink->SetPropertyBits(c.bWithoutPayload ? 0x10 : 0);
        bool bRelease = false;
        EXPECT_TRUE(Process(c.bFromDevice ? pDeviceLink : pOtherLink, Incoming(c.iType, [&](SBinaryPacketFields& p) {
                                p.m_route = c.route;
                                p.m_dwStatusValue1 = 5;
                                // A status carries its source in this field. Source 1 is accepted
                                // from the device's link but not from another one.
                                p.m_iDeliveryMode = c.iSource;
                                p.m_dwPacketIndex = 77;
                                // Type 32 is a status and carries no media, so it is sent without
                                // payload and its payload is not compared later.
                                if (c.iType != 32) {
                                    p.m_pPayloadPtr = kFrame;
                                    p.m_iPayloadLength = sizeof kFrame;
                                }
                            }),
                            &bRelease));
        EXPECT_EQ(bRelease, c.forwarded.empty());
        const std::vector<std::string> events = handler.Events();
        ASSERT_EQ(events.size(), before + (c.szEvent != nullptr ? 1 : 0));
        if (c.szEvent != nullptr) {
            EXPECT_EQ(events.back(), c.szEvent);
        }
        const std::string sent = fixture.TakeOutput(pMonitorLink);
        SBinaryPacketFields received;
        if (c.forwarded.empty()) {
            EXPECT_EQ(sent, "");
        } else {
            ASSERT_TRUE(SentPacket(sent, received));
            EXPECT_EQ(received.m_bptPacketType, c.iType);
            EXPECT_EQ(received.m_route, c.forwarded);
            // The monitor that takes no payload still gets the packet. Its payload is empty, but
            // the packet index of 77 shows that the other fields come through.
            if (c.bWithoutPayload) {
                EXPECT_EQ(received.m_iPayloadLength, 0);
                EXPECT_EQ(received.m_dwPacketIndex, 77u);
            } else if (c.iType != 32) {
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(received.m_pPayloadPtr),
                                      static_cast<size_t>(received.m_iPayloadLength)),
                          std::string(reinterpret_cast<const char*>(kFrame), sizeof kFrame));
            }
        }
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    }
}

TEST_F(RelayBinaryPacketsTest, LocationsGoToTheHandlersAndTheLastLocationOnlyFromTheDevicesLink)
{
    for (const int iType : {19, 29, 35}) {
        for (const bool bFromDevice : {false, true}) {
            SCOPED_TRACE(testing::Message() << "type " << iType << " from device " << bFromDevice);
            bool bRelease = true;
            EXPECT_TRUE(Process(bFromDevice ? pDeviceLink : pOtherLink, Incoming(iType, [&](SBinaryPacketFields& p) {
                                    // The latitude depends on the type: 29, 39 and 45. So after
                                    // type 19 was stored, a location of type 29 from the other
                                    // link must leave 29 in place, and a leftover value cannot
                                    // pass for a new one.
                                    p.m_dLatitude = 10.0 + iType;
                                    p.m_dLongitude = 20.5;
                                }),
                                &bRelease));
            EXPECT_EQ(bRelease, !bFromDevice);
            SDeviceLocation last;
            const bool bKnown = fixture.Relay()->GetDeviceLocation(kDevice, last);
            // True only if the stored location is the one just sent. The margin of 0.001 allows
            // for rounding in the packet.
            EXPECT_EQ(bKnown && last.Latitude > 10.0 + iType - 0.001 && last.Latitude < 10.0 + iType + 0.001,
                      bFromDevice);
            EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
        }
    }
}

// A packet attached to a maintenance message of type 20 is processed as
// if it had come on the link itself; a broken one is reported and the pool
// gets its packet back.
TEST_F(RelayBinaryPacketsTest, APacketInsideABinaryPacketMessageIsProcessedAsTheLinksOwn)
{
    SLocationRecord location;
    location.dwDeviceID = kDevice;
    location.dLatitude = 33.25;
    location.dLongitude = 20.5;
    // Built outside the pool, since just its bytes are needed. The free count below then concerns
    // only the packet that the relay takes to process them.
    SBinaryPacketFields built;
    ASSERT_TRUE(built.SetLocationPacket(location));
    const std::string valid(reinterpret_cast<const char*>(built.m_pBuffer), static_cast<size_t>(built.m_iPacketLength));
    std::string badVersion = valid;
    // Changes a single byte, so the packet is otherwise whole and it is the version check that has
    // to refuse it.
    badVersion[4] = 9;
    struct SCase {
        const char* szName;
        std::string bytes;
        bool bLocation;
    };
    // The valid packet comes last. Until then no location may be known, which shows that the two
    // refused ones stored nothing.
    const SCase cases[] = {
        {"no bytes", "", false},
        {"a packet of another version", badVersion, false},
        {"a location packet", valid, true},
    };
    int iInvalid = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        std::string bytes = c.bytes;
        SMaintenanceMessage message;
        message.m_eType = MaintenanceMessageBinaryPacket;
        // The message borrows the string's bytes instead of owning them. That is why the pointer
        // is taken out again once the call has returned.
        message.m_pAttachedData = bytes.empty() ? nullptr : reinterpret_cast<uint8_t*>(bytes.data());
        message.m_iAttachedDataLength = static_cast<int32_t>(bytes.size());
        message.m_iDataSize = static_cast<int32_t>(bytes.size());
        EXPECT_TRUE(fixture.Relay()->HandleMaintenanceMessage(pDeviceLink, message));
        message.m_pAttachedData = nullptr;
        message.m_iAttachedDataLength = 0;
        iInvalid += c.bLocation ? 0 : 1;
        // The log is never cleared, so the expected count adds up over the rows: 1, 2, and still 2
        // after the valid packet.
        EXPECT_EQ(fixture.logger.Count("Invalid binary packet in message"), iInvalid);
        SDeviceLocation last;
        const bool bKnown = fixture.Relay()->GetDeviceLocation(kDevice, last);
        EXPECT_EQ(bKnown && last.Latitude > 33.24 && last.Latitude < 33.26, c.bLocation);
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    }
}

TEST_F(RelayBinaryPacketsTest, ResendRequestsAreAnsweredFromTheKeptPackets)
{
    enum class EWhen { Answered, LinkClosed, NoAccess };
    CMessagingConnectionContext* pMonitorLink = fixture.AddLink(true);
    CMessagingConnectionContext* pClosingLink = fixture.AddLink(true);
    pMonitorLink->SetFileDataAllowed(true);
    // The passive level is enough to ask for a resend and the aware level is not, so pOtherLink
    // stands for the refused request.
    fixture.Relay()->GrantAccess(pMonitorLink, AccessLevelPassive);
    fixture.Relay()->GrantAccess(pClosingLink, AccessLevelPassive);
    fixture.Relay()->GrantAccess(pOtherLink, AccessLevelAware);
    CMediaStream* pStream = fixture.Stream(kDevice);
    // Feeds packets 1 to 3 into the stream, which keeps them, so the request below for index 2 can
    // be answered from memory.
    for (uint32_t n = 1; n <= 3; ++n)
        fixture.Feed(pStream, n, kTime + n);
    for (const EWhen when : {EWhen::Answered, EWhen::LinkClosed, EWhen::NoAccess}) {
        SCOPED_TRACE(static_cast<int>(when));
        CMessagingConnectionContext* pLink = when == EWhen::Answered     ? pMonitorLink
                                             : when == EWhen::LinkClosed ? pClosingLink
                                                                         : pOtherLink;
        SBinaryPacketFields* pRequest = Incoming(41, [](SBinaryPacketFields& p) {
            p.m_iChannelType = 1;
            p.m_dwChannelIndex = 0;
            p.m_dwPacketIndex = 2;
            p.m_dwValue1 = 2;
        });
        bool bRelease = true;
        EXPECT_TRUE(Process(pLink, pRequest, &bRelease));
        // An accepted request is kept by its scheduled task, so the caller must not release it. A
        // refused one comes back at once.
        EXPECT_EQ(bRelease, when == EWhen::NoAccess) << "scheduled unless refused";
        // Removes the link after the request was scheduled but before its task runs. The task has
        // to look the link up again, and then reports that it was not found.
        if (when == EWhen::LinkClosed)
            fixture.ReleaseLink(pClosingLink);
        // Runs the scheduled tasks on the test's own thread, so the log is complete when the next
        // line reads it.
        fixture.Relay()->GetMainScheduler()->Poll();
        // The count stays at 1 through the later rounds: neither the closed link nor the refused
        // one starts another resend.
        EXPECT_EQ(fixture.logger.Count("Resending missing packets"), 1);
        EXPECT_EQ(fixture.logger.Count("Context not found for packets resending"),
                  when == EWhen::Answered ? 0 : 1);
    }
    EXPECT_EQ(fixture.logger.Count("Sent=\"2\""), 1);
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
}

// The bytes an agent writes.
class CMemoryWriter : public IRandomPositionWriter {
public:
    bool WriteAt(int64_t iPosition, int iSize, const void* pData) override
    {
        // Grows the buffer to the end of the block, so blocks may come in any order. Writing 5
        // bytes at position 10 into an empty buffer gives 15 bytes, the first 10 of them zero.
        // Positions must not be negative.
        if (bytes.size() < static_cast<size_t>(iPosition) + static_cast<size_t>(iSize))
            bytes.resize(static_cast<size_t>(iPosition) + static_cast<size_t>(iSize));
        std::memcpy(bytes.data() + iPosition, pData, static_cast<size_t>(iSize));
        return true;
    }
    std::string bytes;
};

// Adds a file download to the common setup: an agent that writes into memory, so that a test can
// compare the stored bytes. All agents share the one writer, which a test has to clear between
// cases.
class Interop_python3 : public RelayBinaryPacketsTest {
protected:
    // A started agent for one file of the size, bound to the link (node
    // blocks) or waiting for the device's blocks.
    int32_t StartAgent(CMessagingConnectionContext* pLink, int32_t iDeviceID, uint64_t qwSize)
    {
        CLockedAgent<CFileDownloadAgent> agent = fixture.Relay()->GetFileDownloadAgents()->CreateAgent();
        EXPECT_TRUE(agent);
        if (!agent)
            return 0;
        agent->SetConnection(pLink);
        agent->SetTargetDevice(iDeviceID);
        agent->SetWriter(&writer);
        agent->SetRequest(0, L"folder", L"name.bin", 0);
        // A transfer between nodes is told its size here. For a device the size comes with the
        // file block itself, in the packet's transfer length.
        if (iDeviceID == 0)
            agent->SetFileSize(qwSize);
        // Started only after connection, target, writer and request are set.
        agent->Start();
        return agent->GetIdentifier();
    }
    CMemoryWriter writer;
};

TEST_F(Interop_python3, AFileBlockIsStoredOnlyWhenItsCrcIsZlibsCrc32)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        SKIP_OUTSIDE_CI("/usr/bin/python3 is not installed");
    const std::string block = "a block of a downloaded file";
    // The checksum comes from Python's zlib instead of the relay's own code, so an error shared by
    // the relay's sender and receiver would still be noticed.
    const SToolResult crc =
        RunTool("/usr/bin/python3 -c 'import sys, zlib; print(zlib.crc32(sys.stdin.buffer.read()))'", block);
    ASSERT_EQ(crc.exitCode, 0) << crc.output;
    const uint32_t dwCrc = static_cast<uint32_t>(std::stoul(crc.output));
    struct SCase {
        const char* szName;
        int iType;
        uint32_t dwFlip;  // bits flipped in the CRC field
        const char* szLog;
        bool bStorage;  // stored by a task of the storage scheduler
    };
    // Types 14 and 15 each run with the right checksum, with one flipped bit, and with storing
    // left to the scheduler. The flips hit bit 10 and bit 0, so a comparison of just part of the
    // value would be found out.
    const SCase cases[] = {
        {"node block", 14, 0, nullptr, false},
        {"node block, flipped bit", 14, 0x400, "CRC verification failure for node file block!", false},
        {"device block", 15, 0, nullptr, false},
        {"device block, flipped bit", 15, 1, "CRC verification failure for device file block!", false},
        {"node block by the storage scheduler", 14, 0, nullptr, true},
        {"device block by the storage scheduler", 15, 0, nullptr, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        writer.bytes.clear();
        // Set for each row, because the fixture and its relay stay the same for all of them.
        fixture.Relay()->EnableStorageScheduler(c.bStorage);
        const bool bNode = c.iType == 14;
        // A node's agent is bound to the link that its blocks come from. A device's agent gets no
        // link and is found by device and token.
        const int32_t iAgent = StartAgent(bNode ? pOtherLink : nullptr, bNode ? 0 : kDevice, block.size());
        ASSERT_NE(iAgent, 0);
        EXPECT_TRUE(Process(bNode ? pOtherLink : pDeviceLink, Incoming(c.iType, [&](SBinaryPacketFields& p) {
            p.m_dwToken = static_cast<uint32_t>(iAgent);
            p.m_qwFileOffset = 0;
            p.m_qwTransferLength = block.size();  // the device's file size
            // Flipping with 0 leaves the true checksum, so one line serves the good and the
            // damaged blocks.
            p.m_dwBlockCRC = dwCrc ^ c.dwFlip;
            p.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(block.data());
            p.m_iPayloadLength = static_cast<int>(block.size());
        })));
        if (c.bStorage) {
            EXPECT_EQ(writer.bytes, "") << "not before its task";
            // Runs the waiting storage task. Until then the writer must be empty, and the packet
            // is still needed for its bytes.
            fixture.Relay()->GetStorageScheduler()->Poll();
        }
        if (c.szLog == nullptr) {
            EXPECT_EQ(writer.bytes, block);
            // The block is as long as the whole file, so storing it completes the transfer and the
            // agent is removed.
            EXPECT_EQ(fixture.Relay()->GetFileDownloadAgents()->GetCount(), 0) << "complete, removed";
        } else {
            EXPECT_EQ(writer.bytes, "");
            EXPECT_EQ(fixture.logger.Count(c.szLog), 1);
            EXPECT_EQ(fixture.Relay()->GetFileDownloadAgents()->GetCount(), 1) << "the agent stays";
            // After a damaged block the agent goes on waiting. It is removed by hand so that the
            // next row again starts with none.
            fixture.Relay()->GetFileDownloadAgents()->RemoveAgent(iAgent, 3);
        }
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    }
}

TEST_F(RelayBinaryPacketsTest, DeviceFileBlocksAndEndsWithARouteGoToTheirMonitor)
{
    CMessagingConnectionContext* pMonitorLink = nullptr;
    const uint32_t dwMonitor = static_cast<uint32_t>(AddMonitor(&pMonitorLink));
    static const uint8_t kBlock[] = {1, 2, 3, 4};
    struct SCase {
        int iType;
        std::vector<uint32_t> route;
        const char* szLog;
    };
    // The first route entry is the monitor and is taken off, so {dwMonitor, 6} arrives as {6}. The
    // second row names a monitor that does not exist, so its block is logged and released.
    const SCase cases[] = {
        {15, {dwMonitor, 6}, nullptr},
        {15, {dwMonitor + 30, 6}, "Failed to find monitor channel for device file block"},
        {22, {dwMonitor, 6}, nullptr},
        {23, {dwMonitor, 6}, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.iType << " to " << c.route.front());
        bool bRelease = true;
        EXPECT_TRUE(Process(pDeviceLink, Incoming(c.iType, [&](SBinaryPacketFields& p) {
            p.m_route = c.route;
            p.m_dwToken = 77;
            // Only type 15 carries file bytes. Types 22 and 23 must reach the monitor with their
            // token and a payload length of 0.
            if (c.iType == 15) {
                p.m_pPayloadPtr = kBlock;
                p.m_iPayloadLength = sizeof kBlock;
            }
        }),
                            &bRelease));
        const std::string sent = fixture.TakeOutput(pMonitorLink);
        SBinaryPacketFields received;
        if (c.szLog != nullptr) {
            EXPECT_TRUE(bRelease);
            EXPECT_EQ(fixture.logger.Count(c.szLog), 1);
            EXPECT_EQ(sent, "");
        } else {
            EXPECT_FALSE(bRelease);
            ASSERT_TRUE(SentPacket(sent, received));
            EXPECT_EQ(received.m_bptPacketType, c.iType);
            EXPECT_EQ(received.m_route, std::vector<uint32_t>{6});
            EXPECT_EQ(received.m_dwToken, 77u);
            EXPECT_EQ(received.m_iPayloadLength, c.iType == 15 ? 4 : 0);
        }
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), PoolSize());
    }
    // From another link than the device's the same block goes nowhere.
    EXPECT_TRUE(Process(pOtherLink, Incoming(15, [&](SBinaryPacketFields& p) { p.m_route = {dwMonitor, 6}; })));
    EXPECT_EQ(fixture.TakeOutput(pMonitorLink), "");
}

}  // namespace

namespace {

// A clone command run here answers the monitor first in its chain.
TEST_F(RelayBinaryPacketsTest, ACloneCommandRunHereAnswersTheMonitorInItsChain)
{
    CScratchFolder scratch;
    ASSERT_TRUE(scratch.IsValid());
    CMediaRecorderConfiguration* pConfiguration = fixture.Relay()->GetRecordingConfiguration();
    ASSERT_NE(pConfiguration, nullptr);
    SMediaRecorderSettings settings = pConfiguration->GetSettings();
    // Points the recorder at a new, empty folder, so the search further down cannot find a
    // recording of the machine that runs the test.
    settings.RootDirectory = scratch.Path(L"rec");
    pConfiguration->SetSettings(settings);

    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandCloneMediaSection;
    command.m_iDeviceID = kDevice;
    command.m_iSourceDeviceID = kDevice;
    // The chain holds just the local handler's index, so the answer to the command shows up among
    // the handler's events instead of going out on a link.
    command.m_monitorsChain = std::to_wstring(iHandlerIndex);
    command.m_iStorageSource = 1;
    command.m_iTime = 10;
    command.m_iIndex = 5;
    command.SetMachineRole(2);
    // Neither time nor timestamp: the recorders have no answer.
    fixture.Relay()->ExecuteLocalCommand(command, nullptr);
    EXPECT_TRUE(handler.Events().empty());
    // Nothing recorded at that time.
    command.m_timeText = L"2026/05/17 10:20:31";
    fixture.Relay()->ExecuteLocalCommand(command, nullptr);
    // The answer repeats the command's index of 5, by which the asking monitor can match it to its
    // request.
    const std::string notFound = "message " + std::to_string(MonitorMessageMediaSectionNotFound) + " 5";
    // Compares the whole list, so the first call must have added nothing and the second exactly
    // one answer.
    EXPECT_EQ(handler.Events(), std::vector<std::string>{notFound});
}

}  // namespace

}  // namespace relay_binary_packets_test
