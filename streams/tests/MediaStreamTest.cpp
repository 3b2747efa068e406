/*
 * Replays numbered packets into a media stream and checks which come out, in what order, and which
 * gaps are asked for again. The larger part is a table: a case is a list of steps that store a
 * packet, move the clock or change the packet rate, and one parameterized test runs them against a
 * fake relay that records deliveries and calls. The single tests after it cover what the table
 * can't express: buffer delay, ageing, eviction by the relay, targets with their codec headers,
 * release, and frame counts. Streams belong to the relay of the fixture, so a test that needs
 * other pool sizes has to replace the relay before it creates a stream.
 */
#include "streams/MediaStream.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/MemBlockPtr.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/xml/SharedEnumerations.h"
#include "streams/tests/StreamTestSupport.h"

namespace {

using Requests = std::vector<std::pair<uint32_t, uint32_t>>;

// Distinct from 0, which in a step asks for the default time; the test hands the relay a packet
// time of 0 for it.
constexpr int64_t kNoTime = -1;

// op decides which fields count: a packet uses number, time, link and iKept, an advance uses
// llValue and requests, a rate only llValue.
struct SStep {
    enum EOp { Packet, Advance, Rate } op = Packet;
    uint32_t dwNumber = 0;
    int64_t llValue = 0;  // packet: time (0: 1 s + 1 ms a number, kNoTime: none); advance: microseconds; rate
    char cLink = 'U';     // U datagrams, T TCP, R a second TCP link, B packet stream, - none
    int iKept = -1;       // Update's answer, -1 unchecked
    Requests requests;    // advance: every request sent so far
};

// By default the packet comes as a datagram, has a time derived from its number, and the answer of
// the store is not checked.
SStep P(uint32_t n, char cLink = 'U', int iKept = -1, int64_t llTime = 0)
{
    return SStep{SStep::Packet, n, llTime, cLink, iKept, {}};
}

// The list is cumulative: repeating {12, 1} after a second advance states that no further request
// went out, and {} that none has been sent since the case began.
SStep A(int64_t microseconds, Requests requests)
{
    return SStep{SStep::Advance, 0, microseconds, 'U', -1, std::move(requests)};
}

SStep Rate(int iRate)
{
    return SStep{SStep::Rate, 0, iRate, 'U', -1, {}};
}

// The texts in logged must each be found exactly once, those in calls at least once. Rate 10 would
// give a window of 30 packets and is raised to 32; rate 30 gives 90.
struct SStreamCase {
    const char* szName;
    int iRate;  // window = 3 s of packets, 32 to 500
    std::vector<SStep> steps;
    Numbers delivered;
    std::vector<const char*> logged;  // texts that must be in the stream's log
    std::vector<const char*> calls;   // texts that must be in the relay's calls
};

// The steps leave iKept at -1, so a run made here checks deliveries but not the answer to each
// store.
std::vector<SStep> Packets(const Numbers& numbers, char cLink)
{
    std::vector<SStep> steps;
    for (uint32_t n : numbers)
        steps.push_back(P(n, cLink));
    return steps;
}

std::vector<SStep> JoinSteps(std::initializer_list<std::vector<SStep>> parts)
{
    std::vector<SStep> steps;
    for (const auto& part : parts)
        steps.insert(steps.end(), part.begin(), part.end());
    return steps;
}

Numbers Joined(std::initializer_list<Numbers> parts)
{
    Numbers numbers;
    for (const Numbers& part : parts)
        numbers.insert(numbers.end(), part.begin(), part.end());
    return numbers;
}

// In the first case 13 arrives without 12: after 99999 microseconds nothing is sent, one more
// completes the 100 ms and asks for {12, 1}, and once 12 is there the list stays the same. In the
// restart case 2 carries 1007000, later than the 1006000 of 6, so it counts as a new numbering and
// {0, 2} is requested. With the window at 32, 8 is refused after 40 while 20 is kept. A packet
// without time, 11, is not kept but still delivered, and it frees the waiting 12 and 13.
const SStreamCase kStreamCases[] = {
    {"GapIsRequestedAfter100msAndNothingMoreOnceFilled",
     10,
     {P(10, 'U', 1), P(11), P(13), A(99999, {}), A(1, {{12, 1}}), P(12), A(200000, {{12, 1}})},
     {10, 11, 12, 13},
     {},
     {}},
    {"GapFilledBeforeTheRequestIsDueSendsNothing",
     10,
     {P(10), P(11), P(13), P(12), A(100000, {})},
     {10, 11, 12, 13},
     {},
     {}},
    {"FirstPacketStartsTheSequence", 10, {P(500, 'U', 1), A(100000, {})}, {500}, {}, {}},
    {"RestartEmptiesTheWindowAndAsksFromZero",
     10,
     // 2 comes later than 6; the resent 0 and 1 carry their capture times.
     {P(5), P(6), P(2, 'U', 1, 1007000), A(100000, {{0, 2}}), P(0), P(1)},
     {5, 6, 0, 1, 2},
     {},
     {}},
    {"TooLatePacketIsDroppedLatePacketIsKept",
     10,
     JoinSteps({Packets(Range(0, 9), 'T'), {P(40, 'T', 1), P(8, 'T', 0), P(20, 'T', 1)}}),
     Range(0, 9),
     {},
     {}},
    {"DuplicateReplacesTheKeptPacket",
     10,
     {P(0, 'T'), P(2, 'T'), P(2, 'T', 1), P(1, 'T')},
     {0, 1, 2},
     {"Overwrite existing packet index=2"},
     {}},
    {"FullWindowEvictsAndDeliversTheSkippedRun",
     10,
     JoinSteps({{P(0, 'T')}, Packets(Range(2, 34), 'T')}),
     Joined({{0}, Range(2, 34)}),
     {"Skipping media stream packets Last=0 Current=2 Long-delay=0 Long-queue=1 Many-packets=1 Max-Packets=32"},
     {"AddSkippedPacketsStatistics gap=2 delay=0 queue=1 many=1"}},
    {"TcpNeverRequests", 10, {P(10, 'T'), P(11, 'T'), P(13, 'T'), A(100000, {})}, {10, 11}, {}, {}},
    {"PacketStreamNeverRequests", 10, {P(10, 'B'), P(11, 'B'), P(13, 'B'), A(100000, {})}, {10, 11}, {}, {}},
    {"PacketWithoutLinkIsKeptNotDelivered", 10, {P(10, '-', 1), P(12, '-', 1), A(100000, {})}, {}, {}, {}},
    {"GapOfSixtyIsRequestedWhole",
     30,
     {P(0), P(61), A(100000, {{1, 60}})},
     {0},
     {"Missing many packets Count=60"},
     {}},
    {"WrapIsARestartThatDeliversAtOnce",
     10,
     {P(4294967294u, 'U', -1, 2000000), P(4294967295u, 'U', -1, 2001000), P(0, 'U', 1, 2002000),
      P(1, 'U', -1, 2003000), A(100000, {})},
     {4294967294u, 4294967295u, 0, 1},
     {},
     {}},
    {"FailedStoreStillDeliversAndTheWaitingRun",
     10,
     {P(10, 'T'), P(12, 'T'), P(13, 'T'), P(11, 'T', 0, kNoTime), P(14, 'T', 1)},
     {10, 11, 12, 13, 14},
     {},
     {"No time ID for media packet"}},
    // A device that restarted comes back on a new link, its numbers and
    // its clock from 0, while the stream still stands where it left.
    {"RestartOnANewLinkWithTheClockFromZeroDeliversAtOnce",
     10,
     JoinSteps({Packets(Range(0, 99), 'T'),
                {P(0, 'R', 1, 1000), P(1, 'R', 1, 2000), P(2, 'R', 1, 3000), A(100000, {})}}),
     Joined({Range(0, 99), {0, 1, 2}}),
     {},
     {}},
    {"RestartOnANewLinkWithTheClockGoingOnDeliversAtOnce",
     10,
     JoinSteps({Packets(Range(0, 99), 'T'), {P(0, 'R', 1, 2000000), P(1, 'R', 1, 2001000)}}),
     Joined({Range(0, 99), {0, 1}}),
     {},
     {}},
    // Only a number a whole window behind is a new numbering: a packet a
    // little late on another link fills its gap.
    {"SlightlyLatePacketOnAnotherLinkFillsItsGap",
     10,
     JoinSteps({Packets(Range(0, 9), 'T'), {P(11, 'T'), P(10, 'R', 1)}}),
     Range(0, 11),
     {},
     {}},
    {"RestartThatRemovesTheWindowDeliversTheRestartingPacket",
     10,
     {P(5, 'T'), P(6, 'T'), Rate(0), P(2, 'T', 0, 1007000), P(3, 'T', 0, 1008000)},
     {5, 6, 2, 3},
     {},
     {}},
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure;
// without it the parameter would be dumped as raw bytes.
void PrintTo(const SStreamCase& c, std::ostream* os)
{
    *os << c.szName;
}

class MediaStreamCaseTest : public StreamFixture, public testing::WithParamInterface<SStreamCase> {};

// Runs the steps of one case in order on a single stream. Deliveries are compared once, after the
// last step, while kept answers, requests and the pool are checked along the way.
TEST_P(MediaStreamCaseTest, DeliversInSequenceAndRequestsGaps)
{
    const SStreamCase& c = GetParam();
    m_pRelay->SetPacketRate(c.iRate);
    const SMediaStreamKey key{7, 1, 0};
    CMediaStream* pStream = NewStream(key);
    CFakeMediaPacketLink udp(ELinkKind::Datagrams);
    CFakeMediaPacketLink tcp(ELinkKind::Tcp);
    CFakeMediaPacketLink tcp2(ELinkKind::Tcp);
    CFakeMediaPacketLink bip(ELinkKind::PacketStream);
    // Rate and advance steps leave the loop body early, so the pool check at its end runs after
    // packet steps.
    for (size_t i = 0; i < c.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const SStep& step = c.steps[i];
        if (step.op == SStep::Rate) {
            m_pRelay->SetPacketRate(static_cast<int>(step.llValue));
            continue;
        }
        if (step.op == SStep::Advance) {
            Advance(step.llValue);
            // Rebuilt from the link's whole history at each advance, which is why a step lists
            // every request so far and not just the new ones.
            Requests sent;
            for (const SMissingPacketsRequest& r : udp.Requests()) {
                EXPECT_EQ(r.dwDeviceID, 7u);
                EXPECT_EQ(r.iChannelType, 1);
                sent.emplace_back(r.dwFirstMissing, r.dwMissingCount);
            }
            EXPECT_EQ(sent, step.requests);
            continue;
        }
        // Packet 13 gets 1013000 by default. The ULL factor keeps the product in 64 bits; for
        // 4294967295 a 32-bit one would wrap.
        const uint64_t qwPacketTime = step.llValue == kNoTime ? 0
                                      : step.llValue > 0  ? static_cast<uint64_t>(step.llValue)
                                                          : 1000000 + step.dwNumber * 1000ULL;
        // R has a link object of its own, although of the same kind as T, so a case can show a
        // device coming back on another connection. '-' ends as a null link.
        IMediaPacketLink* pLink = step.cLink == 'U'   ? &udp
                                  : step.cLink == 'T' ? &tcp
                                  : step.cLink == 'R' ? &tcp2
                                  : step.cLink == 'B' ? &bip
                                                      : nullptr;
        const bool bKept = m_pRelay->ReplayNumber(pStream, step.dwNumber, qwPacketTime, pLink);
        if (step.iKept >= 0) {
            EXPECT_EQ(bKept, step.iKept == 1);
        }
        EXPECT_EQ(m_pRelay->CheckPoolInvariant(), "");
    }
    EXPECT_EQ(m_pRelay->Delivered(key), c.delivered);
    for (const char* szText : c.logged)
        EXPECT_EQ(m_logger.Find(szText).size(), 1u) << szText;
    for (const char* szText : c.calls)
        EXPECT_TRUE(CallMade(szText)) << szText;
    m_pRelay->ReleaseStreams();
    // Scheduled requests hold their link until they run or are dropped.
    EXPECT_EQ(udp.References(), 0);
}

// The case name becomes part of the test's name, so it has to be unique and may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MediaStreamCaseTest, testing::ValuesIn(kStreamCases),
                         [](const testing::TestParamInfo<SStreamCase>& info) { return info.param.szName; });

using MediaStreamTest = StreamFixture;

// Packet 40 moves the stream so far ahead that 8 is refused, and the refusal shows up as a longer
// buffer: 1200 ms, against the 1000.00 ms that the status text in the targets test reports. The
// delay is read after GetResendStatistics(true); keep that order.
TEST_F(MediaStreamTest, DroppedPacketRaisesTheBufferDelay)
{
    const SMediaStreamKey key{7, 1, 0};
    CMediaStream* pStream = NewStream(key);
    CFakeMediaPacketLink tcp(ELinkKind::Tcp);
    for (uint32_t n = 0; n < 10; ++n)
        m_pRelay->ReplayNumber(pStream, n, 1000000 + n * 1000, &tcp);
    m_pRelay->ReplayNumber(pStream, 40, 1100000, &tcp);
    EXPECT_FALSE(m_pRelay->ReplayNumber(pStream, 8, 1008000, &tcp));
    pStream->GetResendStatistics(true);
    EXPECT_EQ(pStream->GetBufferDelay(), 1200000);
}

// With a limit of 500 ms, the packet at 1.7 s finds 0 to be 700 ms old and 2 to be 600 ms old, so
// both go and one kept packet remains. Giving up on 1 lets 2 out, and 3 follows it directly. The
// long delay is logged once, although two packets aged out.
TEST_F(MediaStreamTest, OldPacketsAgeOutAfterTheMaximumDelay)
{
    const SMediaStreamKey key{7, 1, 0};
    CMediaStream* pStream = NewStream(key, 500000);
    CFakeMediaPacketLink tcp(ELinkKind::Tcp);
    m_pRelay->ReplayNumber(pStream, 0, 1000000, &tcp);
    m_pRelay->ReplayNumber(pStream, 2, 1100000, &tcp);
    EXPECT_EQ(m_pRelay->ReservedCount(), 2);
    // 0 ages out (delivered); 2, never delivered, is delivered as it goes.
    m_pRelay->ReplayNumber(pStream, 3, 1700000, &tcp);
    EXPECT_EQ(m_pRelay->Delivered(key), (Numbers{0, 2, 3}));
    EXPECT_EQ(m_pRelay->ReservedCount(), 1);
    EXPECT_EQ(m_logger.Find("Long-delay=1").size(), 1u);
}

TEST_F(MediaStreamTest, EvictionByTheRelayDeliversAnUndeliveredPacket)
{
    // Room for three kept packets in a pool of 64. This replaces the fixture's relay, so it has to
    // come before NewStream.
    MakeRelay(64, 3);
    const SMediaStreamKey key{7, 1, 0};
    CMediaStream* pStream = NewStream(key);
    CFakeMediaPacketLink tcp(ELinkKind::Tcp);
    for (uint32_t n : {0u, 2u, 3u, 4u})
        m_pRelay->ReplayNumber(pStream, n, 1000000 + n * 1000, &tcp);
    // The fourth store evicted 0 (delivered); the fifth evicts 2 and hands on its run.
    m_pRelay->ReplayNumber(pStream, 6, 1006000, &tcp);
    EXPECT_EQ(m_pRelay->Delivered(key), (Numbers{0, 2, 3, 4}));
    EXPECT_EQ(m_pRelay->ReservedCount(), 3);
}

// Remote and guest targets share one set, local ones have their own. The broadcast header lives as
// long as the first set has a member, the recording header as long as the second has; the removals
// at the end check this one target at a time.
TEST_F(MediaStreamTest, TargetsKeepTheirSetsAndClearTheHeaders)
{
    // Set before the stream is created and fed, since the headers checked below depend on the
    // codec.
    m_pRelay->SetChannelCodecs(CodecAAC, CodecAAC);
    const SMediaStreamKey key{7, 2, 0};
    CMediaStream* pStream = NewStream(key, 3000000, SMediaStreamTarget{STREAM_TARGET_REMOTE, 4});
    bool bFirst = false;
    // The guest is not the first of its set because the stream was created with remote target 4;
    // local 3 opens the other set. A target of the unknown type 5 is refused.
    EXPECT_TRUE(pStream->AddTarget({STREAM_TARGET_GUEST, 9}, bFirst));
    EXPECT_FALSE(bFirst);
    EXPECT_TRUE(pStream->AddTarget({STREAM_TARGET_LOCAL, 3}, bFirst));
    EXPECT_TRUE(bFirst);
    EXPECT_FALSE(pStream->AddTarget({5, 1}, bFirst));
    int iLocal = 0, iRemote = 0, iGuest = 0;
    pStream->CountTargets(iLocal, iRemote, iGuest);
    EXPECT_EQ(std::make_tuple(iLocal, iRemote, iGuest), std::make_tuple(1, 1, 1));
    std::vector<SMediaStreamTarget> targets;
    pStream->GetStreamTargets(targets);
    // The list comes back ordered by type, local 0, remote 1, guest 2, and not in the order of
    // adding.
    EXPECT_EQ(targets, (std::vector<SMediaStreamTarget>{{0, 3}, {1, 4}, {2, 9}}));

    CFakeMediaPacketLink tcp(ELinkKind::Tcp);
    m_pRelay->ReplayNumber(pStream, 0, 1000000, &tcp);
    SMediaPacket local;
    const uint8_t adts[] = {0xFF, 0xF1, 0x60, 0x40, 0x00};
    local.pPayload = adts;
    local.iPayloadLength = sizeof(adts);
    pStream->HandleLocalMediaPacket(local);
    CMemBlockPtr header;
    EXPECT_EQ(pStream->GetCodecHeader(STREAM_HEADER_BROADCAST, header), 2);
    EXPECT_EQ(pStream->GetCodecHeader(STREAM_HEADER_RECORDING, header), 2);
    EXPECT_EQ(pStream->GetCodecHeader(2, header), 0);

    char status[256];
    pStream->WriteStatus(status, sizeof(status));
    EXPECT_STREQ(status,
                 "Local:3 Remote:M4G9 Buffer:1000.00ms Broadcast-Encoder: HReady=1 HSize=0 MP4HSize=2; "
                 "Recording-Encoder: HReady=1 HSize=0 MP4HSize=2; ");
    // Text is written in whole pieces. "Local:3 " has 8 characters and needs a ninth for the null,
    // so 5 bytes take nothing; 12 bytes take it but have no room for the remote part.
    EXPECT_EQ(pStream->WriteStatus(status, 5), 0);
    EXPECT_EQ(pStream->WriteStatus(status, 12), 8);
    EXPECT_STREQ(status, "Local:3 ");

    bool bEmpty = false;
    // The set still holds guest 9, so bEmpty is false; it turns true when that one goes, and the
    // broadcast header goes with it.
    EXPECT_EQ(pStream->RemoveTarget({STREAM_TARGET_REMOTE, 4}, bEmpty), 1);
    EXPECT_FALSE(bEmpty);
    EXPECT_EQ(pStream->RemoveTarget({STREAM_TARGET_GUEST, 9}, bEmpty), 1);
    EXPECT_TRUE(bEmpty);
    EXPECT_EQ(pStream->GetCodecHeader(STREAM_HEADER_BROADCAST, header), 0);
    EXPECT_EQ(pStream->GetCodecHeader(STREAM_HEADER_RECORDING, header), 2);
    EXPECT_EQ(pStream->RemoveTarget({STREAM_TARGET_LOCAL, 3}, bEmpty), 1);
    EXPECT_EQ(pStream->GetCodecHeader(STREAM_HEADER_RECORDING, header), 0);
    // Removing a target of an unknown type removes nothing and answers 0, yet bEmpty comes back
    // true.
    EXPECT_EQ(pStream->RemoveTarget({7, 3}, bEmpty), 0);
    EXPECT_TRUE(bEmpty);
    EXPECT_TRUE(pStream->HasNoTargets());
}

// The gap at 2 schedules a request that holds a reference to the link. Releasing has to drop it at
// once, so the count falls to 0 before the clock moves and nothing is sent when the 100 ms are
// over. Packet 3, kept behind the gap, is discarded rather than delivered.
TEST_F(MediaStreamTest, ReleasedStreamKeepsNothingAndDropsPendingRequests)
{
    const SMediaStreamKey key{7, 1, 0};
    CMediaStream* pStream = NewStream(key);
    CFakeMediaPacketLink udp(ELinkKind::Datagrams);
    m_pRelay->ReplayNumber(pStream, 1, 1000000, &udp);
    m_pRelay->ReplayNumber(pStream, 3, 1001000, &udp);
    EXPECT_EQ(udp.References(), 1);
    // The test's own reference keeps the object valid for the calls after ReleaseResources; the
    // Release at the end gives it back.
    pStream->AddRef();
    pStream->ReleaseResources();
    EXPECT_EQ(udp.References(), 0);
    EXPECT_EQ(m_pRelay->ReservedCount(), 0);
    EXPECT_FALSE(m_pRelay->ReplayNumber(pStream, 2, 1002000, &udp));
    Advance(100000);
    EXPECT_TRUE(udp.Requests().empty());
    EXPECT_EQ(m_pRelay->Delivered(key), (Numbers{1}));
    pStream->Release();
}

// Packets 0 and 2 carry the first-fragment flag, packet 1 only the last-fragment flag, which makes
// two frames. PeriodicUpdate closes the period, so a second call with no packets in between
// reports 0.
TEST_F(MediaStreamTest, FrameStartsAreCountedPerPeriod)
{
    CMediaStream* pStream = NewStream({7, 1, 0});
    CFakeMediaPacketLink tcp(ELinkKind::Tcp);
    m_pRelay->ReplayNumber(pStream, 0, 1000000, &tcp, MEDIA_FLAG_FIRST_FRAGMENT);
    m_pRelay->ReplayNumber(pStream, 1, 1001000, &tcp, MEDIA_FLAG_LAST_FRAGMENT);
    m_pRelay->ReplayNumber(pStream, 2, 1002000, &tcp, MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT);
    pStream->PeriodicUpdate();
    EXPECT_EQ(pStream->GetFramesLastPeriod(), 2);
    pStream->PeriodicUpdate();
    EXPECT_EQ(pStream->GetFramesLastPeriod(), 0);
}

}  // namespace
