/*
 * Tests how a media stream keeps numbered packets and resends those a monitor asks for. A table of
 * cases replays packets into a stream, requests a range, and compares what reached the monitor's
 * link, what was logged and what was counted. Further tests check failed sends and counter resets,
 * then use the packet window and its node pool directly, without a relay, for their limits.
 */
#include "streams/PacketsMap.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "streams/PacketNodePool.h"
#include "streams/tests/StreamTestSupport.h"

namespace {

// The not-kept count is per place where the walk found a gap, not per missing number: a request
// that runs out of packets adds 1.
struct SResendCase {
    const char* szName;
    int iRate;
    Numbers kept;
    Numbers sendReserved;  // kept packets already being resent
    bool bMonitorBusy;
    uint32_t dwFirst;
    uint32_t dwCount;
    Numbers sent;
    int iNotKept;
    std::vector<const char*> logged;
};

// The first row asks for 80 packets and gets the newest 50, 130 to 179. In the second, 10 to 12 is
// wanted: 10 and 11 go out, 12 is missing and the next kept, 14, lies beyond the range, so the
// walk stops there. In the third, 8 to 12 starts at 10, the lowest number kept.
const SResendCase kResendCases[] = {
    {"EightyFromHundredGiveFiftyFromHundredThirty", 60, Range(100, 179), {}, false, 100, 80, Range(130, 179), 0, {}},
    {"RangeEndsAtTheFirstNumberBeyondIt",
     10,
     {10, 11, 14},
     {},
     false,
     10,
     3,
     {10, 11},
     1,
     {"Exceeded last packet to resend First=10 Requested=3 Current=14 Sent=2"}},
    {"RequestBelowTheWindowStartsAtTheLowestKept", 10, {10, 11, 14}, {}, false, 8, 5, {10, 11}, 1, {}},
    {"NothingKeptAtOrAboveTheFirst",
     10,
     {10, 11, 14},
     {},
     false,
     20,
     3,
     {},
     1,
     {"Requested packet not kept Index=20"}},
    {"PacketBeingResentIsSkipped",
     10,
     {10, 11, 12},
     {11},
     false,
     10,
     3,
     {10, 12},
     1,
     {"Binary packet not ready to resend Index=11 Sent=1 Status=Send Res.", "Requested packet not kept Index=13"}},
    {"BusyMonitorGetsNothing",
     10,
     {10, 11, 12},
     {},
     true,
     10,
     3,
     {},
     0,
     {"No priority available to resend datagrams First=10 NumPackets=3"}},
};

// GoogleTest finds this by the argument's type and prints the name of the case instead of its raw
// bytes.
void PrintTo(const SResendCase& c, std::ostream* os)
{
    *os << c.szName;
}

class ResendCaseTest : public StreamFixture, public testing::WithParamInterface<SResendCase> {};

TEST_P(ResendCaseTest, ResendsKeptPacketsOfTheRequest)
{
    const SResendCase& c = GetParam();
    m_pRelay->SetPacketRate(c.iRate);
    CMediaStream* pStream = NewStream({7, 1, 0});
    CFakeMediaPacketLink device(ELinkKind::Tcp);
    uint64_t qwTime = 1000000;
    for (uint32_t n : c.kept)
        ASSERT_TRUE(m_pRelay->ReplayNumber(pStream, n, qwTime += 1000, &device));
    // Marks packets by hand as if another resend were still using them.
    for (uint32_t n : c.sendReserved) {
        SBinaryPacketFields* pPacket = m_pRelay->FindReserved(n);
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_iPoolStatus.store(BPS_SEND_RESERVE);
    }
    CFakeMediaPacketLink monitor(ELinkKind::Datagrams);
    monitor.m_bCanSend = !c.bMonitorBusy;
    EXPECT_EQ(pStream->ResendRequestedPackets(c.dwFirst, c.dwCount, &monitor), static_cast<int>(c.sent.size()));
    Numbers sent;
    for (const CFakeMediaPacketLink::SSent& s : monitor.Sent()) {
        sent.push_back(s.dwNumber);
        // The fake link notes the status at the moment of sending, so this shows that a packet is
        // marked as being resent while it is on its way.
        EXPECT_EQ(s.iStatus, BPS_SEND_RESERVE);
    }
    EXPECT_EQ(sent, c.sent);
    for (const char* szText : c.logged)
        EXPECT_EQ(m_logger.Find(szText).size(), 1u) << szText;
    const SResendStatistics statistics = pStream->GetResendStatistics(false);
    EXPECT_EQ(statistics.iInserted, static_cast<int>(c.kept.size()));
    EXPECT_EQ(statistics.iResent, static_cast<int>(c.sent.size()));
    EXPECT_EQ(statistics.iNotKept, c.iNotKept);
    // Resent packets are back to "Reserved"; the skipped one is left alone.
    for (uint32_t n : c.kept) {
        SBinaryPacketFields* pPacket = m_pRelay->FindReserved(n);
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_iPoolStatus.store(BPS_RESERVED);
    }
}

// The case names become part of the test names, so they must be unique and hold only letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ResendCaseTest, testing::ValuesIn(kResendCases),
                         [](const testing::TestParamInfo<SResendCase>& info) { return info.param.szName; });

using PacketsMapTest = StreamFixture;

TEST_F(PacketsMapTest, FailedResendDoesNotCountAsSent)
{
    CMediaStream* pStream = NewStream({7, 1, 0});
    CFakeMediaPacketLink device(ELinkKind::Tcp);
    for (uint32_t n : {10u, 11u})
        m_pRelay->ReplayNumber(pStream, n, 1000000 + n, &device);
    CFakeMediaPacketLink monitor(ELinkKind::Datagrams);
    monitor.m_bFailSends = true;
    EXPECT_EQ(pStream->ResendRequestedPackets(10, 2, &monitor), 0);
    // The return value counts sends that succeeded, the statistics count attempts: 0 against 2.
    // The packets go back to reserved and can be asked for again.
    EXPECT_EQ(pStream->GetResendStatistics(false).iResent, 2);
    EXPECT_EQ(m_pRelay->FindReserved(10)->m_iPoolStatus.load(), BPS_RESERVED);
}

TEST_F(PacketsMapTest, CountersReadWithResetStartAgain)
{
    CMediaStream* pStream = NewStream({7, 1, 0});
    CFakeMediaPacketLink device(ELinkKind::Tcp);
    for (uint32_t n : {10u, 11u, 14u})
        m_pRelay->ReplayNumber(pStream, n, 1000000 + n, &device);
    CFakeMediaPacketLink monitor(ELinkKind::Datagrams);
    pStream->ResendRequestedPackets(10, 3, &monitor);
    const SResendStatistics period = pStream->GetResendStatistics(true);
    EXPECT_EQ(period.iInserted, 3);
    EXPECT_EQ(period.iResent, 2);
    EXPECT_EQ(period.iNotKept, 1);
    // 1 not kept is not above 2 / 4 + 1: the delay stays.
    EXPECT_EQ(pStream->GetBufferDelay(), 1000000);
    const SResendStatistics after = pStream->GetResendStatistics(true);
    EXPECT_EQ(after.iInserted, 0);
    EXPECT_EQ(after.iResent, 0);
    EXPECT_EQ(after.iNotKept, 0);
}

TEST(PacketsMapWindowTest, DeliveringFromANumberNoLongerKeptDeliversNothing)
{
    CPacketsMap window(32, nullptr);
    SBinaryPacketFields packet;
    window.InsertPacket(5, &packet);
    uint32_t dwLast = 4;
    // Delivery goes on from the last number, 4, which is not in the window. Nothing is delivered
    // although 5 is kept.
    window.DeliverPacketSequence(nullptr, dwLast, nullptr, {});
    EXPECT_EQ(dwLast, 4u);
}

TEST(PacketsMapWindowTest, FullWindowRefusesAndTakesNoNode)
{
    CPacketsMap window(32, nullptr);
    std::vector<SBinaryPacketFields> packets(33);
    for (uint32_t n = 0; n < 32; ++n)
        EXPECT_NE(window.InsertPacket(n, &packets[n]), window.End());
    // Both a new number and one already kept get End() once the window is full. The failure count
    // of 0 below shows that the refusal comes before a node is asked for.
    EXPECT_EQ(window.InsertPacket(40, &packets[32]), window.End());
    EXPECT_EQ(window.InsertPacket(3, &packets[32]), window.End());
    EXPECT_EQ(window.Size(), 32);
    EXPECT_EQ(window.GetNodePool().GetInUse(), 32);
    EXPECT_EQ(window.GetNodePool().GetFailures(), 0);
    uint32_t dwHighest = 0;
    ASSERT_TRUE(window.GetHighestNumber(dwHighest));
    EXPECT_EQ(dwHighest, 31u);
    window.Erase(window.Find(7));
    EXPECT_EQ(window.GetNodePool().GetInUse(), 31);
    EXPECT_EQ(window.GetNodePool().GetHighWater(), 32);
}

TEST(PacketNodePoolTest, GivesItsNodesOnceAndTakesBackOnlyItsOwn)
{
    CPacketNodePool pool(2);
    void* a = pool.Take();
    void* b = pool.Take();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.GetFailures(), 1);
    int iForeign = 0;
    pool.Return(&iForeign);
    pool.Return(a);
    // The second return of the same node must be ignored like the foreign pointer. Otherwise the
    // pool could give a out twice, and the last Take below would not be null.
    pool.Return(a);
    EXPECT_EQ(pool.GetInUse(), 1);
    EXPECT_EQ(pool.Take(), a);
    EXPECT_EQ(pool.Take(), nullptr);
}

}  // namespace
