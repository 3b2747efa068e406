/*
 * Checks how the RTMP output queue sorts payloads into kinds, hands its bytes to a sink as room
 * appears, and behaves when it is full. The kind given to Add decides what a full queue does: a
 * control message that does not fit breaks the link for good, while media is skipped and counted.
 * Skipped video also makes later inter frames wait for a key frame. The collecting sink plays the
 * connection, with its room, largest send and failure set by each test.
 */
#include <gtest/gtest.h>

#include "messaging/rtmp/RtmpOutputQueue.h"
#include "messaging/tests/RtmpTestBytes.h"
#include "net/ReliableConnection.h"

namespace {

Bytes FilledPayload(size_t n, uint8_t fill)
{
    return Bytes(n, fill);
}

} // namespace

// For type 9 the upper four bits of the first byte decide: 1 is a key frame, 2 and 3 are inter
// frames, and 5 is other, so 17 and 57 differ despite the same lower half. An empty video payload
// is also other, so the length has to be looked at before the first byte.
TEST(RtmpOutputQueue, PayloadKindsByTypeAndFrameType)
{
    struct SCase {
        int type;
        Bytes payload;
        ERtmpPayloadKind kind;
    } cases[] = {
        {8, Hex("AF 01"), ERtmpPayloadKind::Audio},
        {9, Hex("17 01"), ERtmpPayloadKind::VideoKey},
        {9, Hex("17 00"), ERtmpPayloadKind::VideoKey},  // the sequence header
        {9, Hex("27 01"), ERtmpPayloadKind::VideoInter},
        {9, Hex("37 01"), ERtmpPayloadKind::VideoInter},
        {9, Hex("57 01"), ERtmpPayloadKind::VideoOther},
        {9, {}, ERtmpPayloadKind::VideoOther},
        {20, Hex("02"), ERtmpPayloadKind::Control},
        {18, Hex("02"), ERtmpPayloadKind::Control},
        {4, Hex("00"), ERtmpPayloadKind::Control},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(GetRtmpPayloadKind(c.type, c.payload.data(), static_cast<int>(c.payload.size())), c.kind)
            << c.type << " " << (c.payload.empty() ? -1 : c.payload[0]);
}

// A message far larger than the connection's whole write queue goes out
// complete, in sends the connection can take, as room appears.
TEST(RtmpOutputQueue, AMessageLargerThanTheConnectionsQueueDrainsWhole)
{
    CRtmpOutputQueue queue;
    Bytes big(3 * 1024 * 1024);
    // The pattern runs through all 256 byte values before repeating, so lost or reordered pieces
    // show in the comparison.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 13);
    const Bytes after = FilledPayload(100, 0x55);
    ASSERT_EQ(queue.Add(big, ERtmpPayloadKind::VideoKey), RTMP_QUEUE_ADDED);
    ASSERT_EQ(queue.Add(after, ERtmpPayloadKind::Control), RTMP_QUEUE_ADDED);
    CCollectingSink sink;
    sink.iMaxSend = kReliableMaxSendLength;
    int iRounds = 0;
    // The bound on rounds turns a queue that never empties into a failure instead of an endless
    // loop.
    while (!queue.IsEmpty() && iRounds < 100) {
        sink.iRoom = kReliableMaxSendLength;  // the connection drained its queue: a writable event
        ASSERT_GT(queue.Drain(sink), 0);
        ++iRounds;
    }
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(queue.GetQueuedBytes(), 0);
    EXPECT_EQ(sink.bytes, Concat({big, after}));
    // More than ten rounds shows that the message really went out in parts and not in one large
    // send.
    EXPECT_GT(iRounds, 10);
}

TEST(RtmpOutputQueue, NothingIsHandedOverWithoutRoom)
{
    CRtmpOutputQueue queue;
    ASSERT_EQ(queue.Add(FilledPayload(50, 1), ERtmpPayloadKind::Control), RTMP_QUEUE_ADDED);
    CCollectingSink sink;
    sink.iRoom = 0;
    // No room gives 0, which is not an error and leaves the bytes queued. After 20 of the 50 have
    // gone, the next drain continues with the remaining 30; just a failing sink gives -1.
    EXPECT_EQ(queue.Drain(sink), 0);
    EXPECT_EQ(queue.GetQueuedBytes(), 50);
    sink.iRoom = 20;
    EXPECT_EQ(queue.Drain(sink), 20);
    sink.iRoom = 100;
    EXPECT_EQ(queue.Drain(sink), 30);
    EXPECT_EQ(sink.bytes, FilledPayload(50, 1));
    sink.bFail = true;
    ASSERT_EQ(queue.Add(FilledPayload(5, 2), ERtmpPayloadKind::Control), RTMP_QUEUE_ADDED);
    EXPECT_EQ(queue.Drain(sink), -1);
}

TEST(RtmpOutputQueue, ACommandThatDoesNotFitBreaksTheLink)
{
    CRtmpOutputQueue queue(1000);
    EXPECT_EQ(queue.Add(FilledPayload(600, 1), ERtmpPayloadKind::Control), RTMP_QUEUE_ADDED);
    // 600 + 401 is one byte over the limit of 1000. The refusal lasts: the single byte after it
    // would fit and is still refused. Refused commands do not count as skipped.
    EXPECT_EQ(queue.Add(FilledPayload(401, 2), ERtmpPayloadKind::Control), RTMP_QUEUE_REFUSED);
    EXPECT_TRUE(queue.IsBroken());
    EXPECT_EQ(queue.Add(FilledPayload(1, 3), ERtmpPayloadKind::Control), RTMP_QUEUE_REFUSED);
    EXPECT_EQ(queue.GetSkippedCount(), 0);
}

// After a dropped video message the link waits for a key frame; audio and
// other media go on as long as they fit.
TEST(RtmpOutputQueue, DroppedVideoSkipsToTheNextKeyFrame)
{
    // llSkipped is the running total after the step, not the step's own share; iResult is not
    // looked at for Drain.
    enum EStep { Add, Drain };
    struct SStep {
        EStep step;
        ERtmpPayloadKind kind;
        size_t size;
        int iResult;
        int64_t llSkipped;
    };
    using K = ERtmpPayloadKind;
    // Queued bytes run 400, 800, then 1200 would be too many; audio makes 900, 1050 is refused,
    // and 950 fits. After the drain they run 50, 350 and 400, the key frame of 300 having ended
    // the wait. A key frame of 900 would make 1300, so it is skipped and starts a new wait, and
    // the command ends at 500.
    const SStep steps[] = {
        {Add, K::VideoKey, 400, RTMP_QUEUE_ADDED, 0},
        {Add, K::VideoInter, 400, RTMP_QUEUE_ADDED, 0},
        {Add, K::VideoInter, 400, RTMP_QUEUE_SKIPPED, 1},  // does not fit
        {Add, K::Audio, 100, RTMP_QUEUE_ADDED, 1},         // fits
        {Add, K::Audio, 150, RTMP_QUEUE_SKIPPED, 2},       // does not fit, no waiting
        {Add, K::Audio, 50, RTMP_QUEUE_ADDED, 2},
        {Drain, K::Control, 0, 0, 2},
        {Add, K::VideoInter, 50, RTMP_QUEUE_SKIPPED, 3},  // fits, but no key frame yet
        {Add, K::VideoOther, 50, RTMP_QUEUE_ADDED, 3},
        {Add, K::VideoKey, 300, RTMP_QUEUE_ADDED, 3},
        {Add, K::VideoInter, 50, RTMP_QUEUE_ADDED, 3},
        {Add, K::VideoKey, 900, RTMP_QUEUE_SKIPPED, 4},  // a dropped key frame: wait for the next
        {Add, K::VideoInter, 10, RTMP_QUEUE_SKIPPED, 5},
        {Add, K::Control, 100, RTMP_QUEUE_ADDED, 5},
    };
    CRtmpOutputQueue queue(1000);
    CCollectingSink sink;
    int i = 0;
    for (const SStep& s : steps) {
        // The trace shows the row counted from 0; i is already one higher when it is used as the
        // fill byte below.
        SCOPED_TRACE(i++);
        if (s.step == Drain) {
            queue.Drain(sink);
            EXPECT_TRUE(queue.IsEmpty());
        } else {
            EXPECT_EQ(queue.Add(FilledPayload(s.size, static_cast<uint8_t>(i)), s.kind), s.iResult);
        }
        EXPECT_EQ(queue.GetSkippedCount(), s.llSkipped);
        // Checked after each step, because skipping media must never break the link as a command
        // without room does.
        EXPECT_FALSE(queue.IsBroken());
    }
}
