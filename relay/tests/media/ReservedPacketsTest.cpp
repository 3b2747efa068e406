// Taking packets with the fallback on kept media packets, and the reserved
// map's store, free, eviction, drop and report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/SocketTrafficListener.h"
#include "relay/media/ReservedPacketsMap.h"
#include "relay/tests/MediaRelayTestSupport.h"
#include "testing/fake_relay/streams/FakeMediaPacketLink.h"

namespace reserved_packets_test {

using media_test::CMediaRelayFixture;

namespace {

constexpr int32_t kDevice = 301;
constexpr uint64_t kTime = 5000000;

// Takes every free packet of the pool.
std::vector<SBinaryPacketFields*> DrainPool(CMessagingProtocolManagement* pRelay)
{
    std::vector<SBinaryPacketFields*> taken;
    CBinaryPacketsPool* pPool = pRelay->GetBinaryPacketsPool();
    // The loop goes by the free count and not by a null result, because an allocation from an
    // empty pool would start taking kept packets.
    while (pPool->GetNumAvailable() > 0)
        taken.push_back(pRelay->AllocateBinaryPacket(21));
    return taken;
}

void GiveBackAll(std::vector<SBinaryPacketFields*>& packets)
{
    // Null entries are skipped, and the list is cleared at the end so that no packet can be given
    // back twice through it.
    for (SBinaryPacketFields* pPacket : packets)
        if (pPacket != nullptr)
            pPacket->GiveBack();
    packets.clear();
}

// How many of the numbers the stream resends now.
int Resendable(CMediaStream* pStream, uint32_t dwFirst, uint32_t dwCount)
{
    // The fake link only receives the packets. What counts is the returned number, which shows
    // from the outside which packets the stream still offers.
    CFakeMediaPacketLink link(ELinkKind::Datagrams);
    return pStream->ResendRequestedPackets(dwFirst, dwCount, &link);
}

TEST(ReservedPacketsMapTest, KeysOfOtherDevicesAndChannelTypesAreDistinctAndOrderedOldestFirst)
{
    CReservedPacketsMap map(8);
    // The map is given pointers only, so plain local packets will do. They are declared after the
    // map and hold no data.
    SBinaryPacketFields a, b, c, d;
    const SReservedPacketKey video1{kTime, 7, 1, 1, 0};
    const SReservedPacketKey video2{kTime, 7, 2, 1, 0};
    const SReservedPacketKey audio1{kTime, 7, 1, 2, 0};
    // Inserted last but with the earliest time, so it must come out at Begin().
    const SReservedPacketKey older{kTime - 1, 9, 1, 1, 0};
    EXPECT_TRUE(map.Insert(video1, &a));
    EXPECT_TRUE(map.Insert(video2, &b));
    EXPECT_TRUE(map.Insert(audio1, &c));
    EXPECT_TRUE(map.Insert(older, &d));
    EXPECT_FALSE(map.Insert(video1, &d)) << "an equal key";
    // The time differs, but number, device, type and channel equal those of video1. Uniqueness
    // therefore rests on the stream packet, and the time serves for the order.
    EXPECT_FALSE(map.Insert(SReservedPacketKey{kTime + 5, 7, 1, 1, 0}, &d)) << "the same stream packet again";
    EXPECT_EQ(map.GetSize(), 4);
    EXPECT_EQ(map.Begin()->first, older);
    // The stream packet is found by its stored key, whatever the time.
    const auto it = map.FindStreamPacket(2, 1, 0, 7);
    ASSERT_NE(it, map.End());
    EXPECT_EQ(it->second, &b);
    // Erasing by iterator must also clear the lookup by stream packet. If it did not, the search
    // below would still find video2 and the new insert would be refused.
    map.Erase(it);
    EXPECT_EQ(map.FindStreamPacket(2, 1, 0, 7), map.End());
    EXPECT_TRUE(map.Insert(video2, &b)) << "an erased stream packet may be kept again";
}

TEST(ReservedPacketsTest, AnEmptyPoolReusesTheOldestReservedPacketOnly)
{
    struct SCase {
        const char* szName;
        bool bSendPending;  // the kept packet is still being sent
        bool bReused;
    };
    // In the first case the kept packet is idle and can be taken over. In the second it is still
    // being sent, so reusing it would change data in use.
    for (const SCase c : {SCase{"reserved", false, true}, SCase{"send res", true, false}}) {
        SCOPED_TRACE(c.szName);
        CMediaRelayFixture fixture(4);
        fixture.Relay()->AddConnectedDevice(kDevice);
        CMediaStream* pStream = fixture.Stream(kDevice);
        bool bKept = false;
        SBinaryPacketFields* pKept = fixture.Feed(pStream, 1, kTime, &bKept, c.bSendPending);
        ASSERT_TRUE(bKept);
        EXPECT_EQ(pKept->m_iPoolStatus.load(), c.bSendPending ? BPS_SEND_RESERVE : BPS_RESERVED);
        // One of the four packets is kept, so three come out here and the pool is empty for the
        // allocation that follows.
        std::vector<SBinaryPacketFields*> taken = DrainPool(fixture.Relay());
        ASSERT_EQ(taken.size(), 3u);

        SBinaryPacketFields* pPacket = fixture.Relay()->AllocateBinaryPacket(41);
        if (c.bReused) {
            EXPECT_EQ(pPacket, pKept);
            EXPECT_EQ(pPacket->m_bptPacketType, 41);
            EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_LOCK);
            // The packet held media data a moment ago, so its old contents must not count as valid
            // for the new owner.
            EXPECT_FALSE(pPacket->m_bValid) << "reset";
            EXPECT_EQ(Resendable(pStream, 1, 1), 0) << "the stream no longer offers it";
            EXPECT_EQ(fixture.logger.Count("Using saved packet"), 1);
            // It now belongs to the test, so it joins the others that are given back at the end.
            taken.push_back(pPacket);
        } else {
            EXPECT_EQ(pPacket, nullptr);
            EXPECT_EQ(fixture.logger.Count("Binary packet allocation failure"), 1);
            // Ends the pending send, so that the packet is not left in the sending state when the
            // pool is checked.
            pKept->OnTransported(nullptr, 0, 0);
        }
        EXPECT_EQ(fixture.CheckPoolInvariant(), "");
        GiveBackAll(taken);
    }
}

TEST(ReservedPacketsTest, MultipleAllocationKeepsTheReserveAndFallsBackOnKeptPackets)
{
    // The reserve is the number of polling threads.
    struct SCase {
        int iThreads;
        int iFree;
        int iReserved;
        int iWanted;
        bool bSucceeds;
        int iReservedAfter;
    };
    // With one thread, 3 free and 3 kept, a request for 4 takes the 3 free packets and 1 kept one,
    // which leaves 2 kept. With two threads the same request fails although 6 packets are there. A
    // request for 3 with 3 free is met without touching the kept packet.
    for (const SCase c : {SCase{2, 3, 1, 3, true, 1}, SCase{2, 3, 1, 4, false, 1}, SCase{1, 2, 2, 3, false, 2},
                          SCase{1, 3, 3, 4, true, 2}, SCase{2, 3, 3, 4, false, 3}, SCase{1, 0, 4, 2, true, 2}}) {
        SCOPED_TRACE(testing::Message() << c.iThreads << " threads, " << c.iFree << " free, " << c.iReserved
                                        << " kept, " << c.iWanted);
        CSocketTrafficListener listener;
        // The pool is exactly as large as the free and kept packets together, so feeding the kept
        // ones leaves the wanted number free.
        CMediaRelayFixture fixture(c.iFree + c.iReserved);
        ASSERT_EQ(fixture.Relay()->StartPollingThreads(&listener, c.iThreads), c.iThreads);
        fixture.Relay()->AddConnectedDevice(kDevice);
        CMediaStream* pStream = fixture.Stream(kDevice);
        // Each packet is one time unit later than the one before, which gives the kept packets a
        // definite order.
        for (int i = 0; i < c.iReserved; ++i)
            ASSERT_NE(fixture.Feed(pStream, static_cast<uint32_t>(i + 1), kTime + static_cast<uint64_t>(i)), nullptr);
        std::vector<SBinaryPacketFields*> packets(static_cast<size_t>(c.iWanted), nullptr);
        const bool bResult = fixture.Relay()->AllocateMultipleBinaryPackets(c.iWanted, packets.data(), 33);
        EXPECT_EQ(bResult, c.bSucceeds);
        EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), c.iReservedAfter);
        // The map and the stream keep their own record of kept packets, and both must agree.
        // Asking for ten numbers covers the at most four that were fed.
        EXPECT_EQ(Resendable(pStream, 1, 10), c.iReservedAfter) << "the stream offers what is still kept";
        if (bResult) {
            for (SBinaryPacketFields* pPacket : packets) {
                EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_LOCK);
                EXPECT_EQ(pPacket->m_bptPacketType, 33);
            }
            GiveBackAll(packets);
        } else {
            EXPECT_EQ(fixture.logger.Count("Multiple packets not available"), 1);
            // A failed request must return whatever it had already taken, or the pool would shrink
            // with each failure.
            EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), c.iFree) << "nothing taken is kept";
        }
        fixture.Relay()->GetMainScheduler()->Poll();
        EXPECT_EQ(fixture.CheckPoolInvariant(), "");
    }
}

TEST(ReservedPacketsTest, StoringKeepsPacketsOfOtherDevicesAndTypesAndRefusesUnknownDevicesAndEqualKeys)
{
    CMediaRelayFixture fixture(16);
    fixture.Relay()->AddConnectedDevice(kDevice);
    fixture.Relay()->AddLocalDevice(kDevice + 1);
    struct SCase {
        int32_t iDeviceID;
        int32_t iChannelType;
        bool bStored;
        const char* szLog;
    };
    // The rows build on each other: all use number 7 and the same time, so the fourth is refused
    // only because the first is already stored.
    const SCase cases[] = {
        {kDevice, 1, true, nullptr},
        {kDevice + 1, 1, true, nullptr},  // another device, equal time, number and channel
        {kDevice, 2, true, nullptr},      // the same device's audio
        {kDevice, 1, false, "Attempt to store a media packet with an existing key to the reserved map."},
        {999, 1, false, "No time ID for media packet"},
    };
    std::vector<SBinaryPacketFields*> refused;
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "device " << c.iDeviceID << " type " << c.iChannelType);
        SBinaryPacketFields* pPacket = fixture.Packet(CMediaRelayFixture::Record(c.iDeviceID, c.iChannelType, 7, kTime));
        ASSERT_NE(pPacket, nullptr);
        EXPECT_EQ(fixture.Relay()->StoreDeviceMediaPacketInReservedMap(pPacket), c.bStored);
        // A stored packet belongs to the map and counts as being sent. A refused one stays locked
        // and is still the caller's, so the test collects it to give it back.
        EXPECT_EQ(pPacket->m_iPoolStatus.load(), c.bStored ? BPS_SEND_RESERVE : BPS_LOCK);
        if (c.szLog != nullptr) {
            EXPECT_EQ(fixture.logger.Count(c.szLog), 1);
        }
        if (!c.bStored)
            refused.push_back(pPacket);
    }
    EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), 3);
    GiveBackAll(refused);
    for (const SCase& c : cases)
        if (c.bStored)
            fixture.Relay()->FreeDeviceMediaPacketFromReservedMap(
                CMediaRelayFixture::Record(c.iDeviceID, c.iChannelType, 7, kTime));
    EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), 0);
    // No transport was ever reported for the three, so freeing takes them out of the map but not
    // back to the pool. They wait for their send to end.
    EXPECT_EQ(fixture.States()[BPS_SEND_ONCE], 3) << "freed while being sent";
}

TEST(ReservedPacketsTest, AFullMapEvictsItsOldestEntryAfterTheStoringUpdate)
{
    CMediaRelayFixture fixture(4);
    // A pool grown after the map was made: the map fills before the pool.
    fixture.Relay()->GetBinaryPacketsPool()->SetNumPackets(8);
    fixture.Relay()->AddConnectedDevice(kDevice);
    CMediaStream* pStream = fixture.Stream(kDevice);
    // Four packets with rising times fill the map, which was made for four, while the grown pool
    // still has four free.
    for (uint32_t n = 1; n <= 4; ++n)
        fixture.Feed(pStream, n, kTime + n);
    EXPECT_EQ(Resendable(pStream, 1, 4), 4);
    bool bKept = false;
    // Storing the fifth pushes out number 1, which has the earliest time. The count stays at 4,
    // and numbers 2 to 5 are still offered.
    fixture.Feed(pStream, 5, kTime + 5, &bKept);
    EXPECT_TRUE(bKept);
    EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), 4);
    EXPECT_EQ(Resendable(pStream, 1, 1), 0) << "the oldest is gone from the stream";
    EXPECT_EQ(Resendable(pStream, 2, 4), 4);
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), 4) << "the evicted packet is back in the pool";
    EXPECT_EQ(fixture.CheckPoolInvariant(), "");
}

TEST(ReservedPacketsTest, FreeingUsesTheKeyStoredWhenTheClockOffsetHasChangedSince)
{
    CMediaRelayFixture fixture(8);
    // The channel is kept because the test changes its clock estimate further down.
    CCaptureDeviceChannel* pChannel = fixture.Relay()->AddConnectedDevice(kDevice);
    SBinaryPacketFields* pPacket = fixture.Packet(CMediaRelayFixture::Record(kDevice, 1, 3, kTime));
    ASSERT_TRUE(fixture.Relay()->StoreDeviceMediaPacketInReservedMap(pPacket));
    // One transport is set as pending and then completed. This moves the packet from being sent to
    // merely kept, so freeing it later can return it to the pool at once.
    pPacket->m_iPendingTransports.store(1);
    pPacket->OnTransported(nullptr, 0, 0);
    ASSERT_EQ(pPacket->m_iPoolStatus.load(), BPS_RESERVED);
    // The device's clock is estimated now: a new key would differ.
    pChannel->CheckDeviceTimestamp(static_cast<int64_t>(kTime), static_cast<int64_t>(kTime) + 90000000);
    SReservedPacketKey key;
    ASSERT_TRUE(fixture.Relay()->GetMediaPacketTimeId(kDevice, 1, 0, 3, kTime, key));
    // Makes sure that the clock change has an effect. If the new key equalled the old one, the
    // free below would succeed even by computing the key afresh.
    ASSERT_NE(key.qwTime, kTime);
    // The record has the original time, but a key computed from it now would miss the entry. The
    // packet has to be found by its device, type, channel and number.
    fixture.Relay()->FreeDeviceMediaPacketFromReservedMap(CMediaRelayFixture::Record(kDevice, 1, 3, kTime));
    EXPECT_EQ(fixture.logger.Count("Failed to find media packet in the reserved map"), 0);
    EXPECT_EQ(fixture.Relay()->GetReservedPacketsCount(), 0);
    EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), 8);
}

TEST(ReservedPacketsTest, DroppingGivesBackReservedPacketsAndLetsSentOnesFinish)
{
    enum class EDrop { LostPackets, Device };
    // Both ways of dropping run on the same setup: two idle packets and one being sent for the
    // first device, one idle packet for the second, and one packet held by the test.
    for (const EDrop drop : {EDrop::LostPackets, EDrop::Device}) {
        SCOPED_TRACE(drop == EDrop::Device ? "device" : "lost packets");
        CMediaRelayFixture fixture(8);
        fixture.Relay()->AddConnectedDevice(kDevice);
        fixture.Relay()->AddConnectedDevice(kDevice + 1);
        CMediaStream* pStream = fixture.Stream(kDevice);
        CMediaStream* pOther = fixture.Stream(kDevice + 1);
        fixture.Feed(pStream, 1, kTime + 1);
        fixture.Feed(pStream, 2, kTime + 2);
        SBinaryPacketFields* pSending = fixture.Feed(pStream, 3, kTime + 3, nullptr, true);
        fixture.Feed(pOther, 1, kTime + 1);
        SBinaryPacketFields* pHeld = fixture.Relay()->AllocateBinaryPacket(21);
        if (drop == EDrop::LostPackets) {
            // The three are numbers 1 and 2 of the first stream and number 1 of the other. The
            // packet being sent is not counted.
            EXPECT_EQ(fixture.Relay()->ReleaseLostPackets(), 3);
            EXPECT_EQ(Resendable(pOther, 1, 1), 0);
        } else {
            fixture.Relay()->RemoveDeviceMediaPacketsFromReservedMap(kDevice);
            EXPECT_EQ(Resendable(pOther, 1, 1), 1) << "another device's packets stay";
        }
        EXPECT_EQ(Resendable(pStream, 1, 3), 0);
        // Dropped while being sent, it is no longer kept but cannot go back yet. The completion
        // below returns it to the pool.
        EXPECT_EQ(pSending->m_iPoolStatus.load(), BPS_SEND_ONCE);
        EXPECT_EQ(pHeld->m_iPoolStatus.load(), BPS_LOCK) << "a held packet is its holder's";
        pSending->OnTransported(nullptr, 0, 0);
        pHeld->GiveBack();
        EXPECT_EQ(fixture.CheckPoolInvariant(), "");
        // After dropping one device, the other device's packet is still kept, so 7 of the 8 are
        // free.
        EXPECT_EQ(fixture.Relay()->GetFreeBinaryPacketsCount(), drop == EDrop::Device ? 7 : 8);
    }
}

TEST(ReservedPacketsTest, TheReportListsKeptPacketsOldestFirst)
{
    CMediaRelayFixture fixture(8);
    std::vector<char> text(256);
    // An empty map still writes a line of its own, and the returned length covers it.
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(fixture.Relay()->ReportReservedPacketsMap(
                                           text.data(), static_cast<int>(text.size())))),
              "Reserved packets map is empty!\r\n");
    fixture.Relay()->AddLocalDevice(kDevice);
    CMediaStream* pVideo = fixture.Stream(kDevice, 1);
    CMediaStream* pAudio = fixture.Stream(kDevice, 2);
    // The audio packet is fed first but has the later time, so the report must list the video
    // packet before it. Only the video packet is still being sent, which gives the two lines
    // different status numbers.
    fixture.Feed(pAudio, 1, kTime + 2);
    fixture.Feed(pVideo, 1, kTime + 1, nullptr, true);
    const int n = fixture.Relay()->ReportReservedPacketsMap(text.data(), static_cast<int>(text.size()));
    EXPECT_EQ(std::string(text.data(), static_cast<size_t>(n)), "Type=1 Status=2\r\nType=2 Status=4\r\n");
    // Each line takes 17 characters with its line end. Of a 20 character buffer the first uses 17,
    // and the second is left out rather than cut.
    EXPECT_EQ(fixture.Relay()->ReportReservedPacketsMap(text.data(), 20), 17) << "only whole lines";
    // Six packets are free and two are kept. The one still being sent is counted as well.
    EXPECT_EQ(fixture.Relay()->GetObtainablePacketsCount(), 8) << "free and kept";
}

}  // namespace

}  // namespace reserved_packets_test
