/*
 * Feeds the frame assembly buffer with hand-made packets and compares what reaches its sinks with
 * whole frames. A shared table of fragment sequences runs once against a byte writer and once
 * against a frame target that also records timestamps. The other tests cover the frame kept
 * without a sink, frames passed on uncopied, dropped and oversized frames, failing sinks,
 * reference counts and packets without usable bytes. Packets merely point at their payloads, so
 * the object holding the payload pages has to live as long as the packets are in use. The last
 * test tries each arrival order of two frames.
 */
#include "core/io/FrameAssemblyBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "testing/CapturingLogger.h"
#include "core/tests/CollectingWriter.h"
#include "testing/GuardPage.h"

namespace {

// F and L together mark a frame that fits in one packet, and 0 marks a continuation.
constexpr uint32_t F = MEDIA_FLAG_FIRST_FRAGMENT;
constexpr uint32_t L = MEDIA_FLAG_LAST_FRAGMENT;

// Payloads sit at the very end of a readable page: reading one byte beyond
// a payload faults.
class CPayloads {
public:
    // Gives each payload a page of its own, which stays until this object is destroyed. An empty
    // payload still gets a pointer, right at the end of the readable part.
    const uint8_t* Place(const std::string& bytes)
    {
        m_pages.emplace_back(std::make_unique<CGuardPage>());
        char* p = m_pages.back()->ReadableEnd(bytes.size());
        std::memcpy(p, bytes.data(), bytes.size());
        return reinterpret_cast<const uint8_t*>(p);
    }

private:
    // The pages are held by pointer, so a growing vector does not move a page that a packet
    // already points into.
    std::vector<std::unique_ptr<CGuardPage>> m_pages;
};

// bAccepted is compared by the two table tests only. Packet() ignores it, so the "true" written in
// the literals of other tests says nothing about the outcome there.
struct SFragment {
    uint32_t dwSerial;
    uint32_t dwFlags;
    std::string payload;
    bool bAccepted;  // the expected result
};

// Device 7 and channel 2 are fixed here and come back in the log line that the oversize test
// expects. The packet borrows its bytes from payloads and does not own them.
SMediaPacket Packet(CPayloads& payloads, const SFragment& fragment, uint64_t qwTimestamp = 0)
{
    SMediaPacket packet;
    packet.dwDeviceID = 7;
    packet.iMediaType = 1;
    packet.dwChannelIndex = 2;
    packet.dwPacketIndex = fragment.dwSerial;
    packet.dwFlags = fragment.dwFlags;
    packet.qwTimestamp = qwTimestamp;
    packet.pPayload = payloads.Place(fragment.payload);
    packet.iPayloadLength = static_cast<int>(fragment.payload.size());
    return packet;
}

struct SSequence {
    const char* szName;
    std::vector<SFragment> fragments;
    std::vector<std::string> frames;  // delivered, in order
};

// The table spells out the acceptance rules. A first fragment starts a new frame at any time and
// discards an unfinished one. Any other fragment must carry exactly the next serial. A refused one
// leaves the frame in progress alone: after 10, serial 12 is refused, 11 is accepted, and 12 sent
// again completes "abcdef". Serials wrap, so 0 follows 0xFFFFFFFF.
std::vector<SSequence> Sequences()
{
    return {
        {"in order", {{10, F, "ab", true}, {11, 0, "cd", true}, {12, L, "ef", true}}, {"abcdef"}},
        {"gap then the missing packet",
         {{10, F, "ab", true}, {12, L, "ef", false}, {11, 0, "cd", true}, {12, L, "ef", true}},
         {"abcdef"}},
        {"lost first", {{11, 0, "cd", false}, {12, L, "ef", false}, {20, F | L, "one", true}}, {"one"}},
        {"lost last", {{10, F, "ab", true}, {11, 0, "cd", true}, {13, F, "gh", true}, {14, L, "ij", true}}, {"ghij"}},
        {"duplicate continuation",
         {{10, F, "ab", true}, {11, 0, "cd", true}, {11, 0, "cd", false}, {12, L, "ef", true}},
         {"abcdef"}},
        {"duplicate first restarts", {{10, F, "ab", true}, {10, F, "AB", true}, {11, L, "cd", true}}, {"ABcd"}},
        {"duplicate last", {{10, F, "ab", true}, {11, L, "cd", true}, {11, L, "cd", false}}, {"abcd"}},
        {"backwards", {{12, L, "ef", false}, {11, 0, "cd", false}, {10, F, "ab", true}, {11, 0, "cd", true}}, {}},
        {"serial wraps", {{0xFFFFFFFFu, F, "ab", true}, {0, L, "cd", true}}, {"abcd"}},
        {"empty payloads", {{10, F | L, "", true}, {20, F, "ab", true}, {21, 0, "", true}, {22, L, "c", true}},
         {"", "abc"}},
        {"one packet frames", {{1, F | L, "x", true}, {2, F | L, "yz", true}}, {"x", "yz"}},
    };
}

// Remembers the address it was given and copies nothing. It reports the full length as written, so
// the buffer sees a success.
class CPointerWriter : public IStreamWriter {
public:
    int Write(const void* pData, int iLength) override
    {
        m_pLast = pData;
        return iLength;
    }
    void EndOfStream() override {}
    const void* m_pLast = nullptr;
};

} // namespace

TEST(FrameAssemblyBuffer, SequencesToAWriter)
{
    for (const SSequence& sequence : Sequences()) {
        SCOPED_TRACE(sequence.szName);
        CPayloads payloads;
        // The sticky pointer holds a reference of its own, so the writer can still be examined
        // whatever the buffer does with its reference.
        auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
        CStickyPtr<CCollectingWriter> writer(pWriter);
        CFrameAssemblyBuffer buffer;
        buffer.SetWriter(pWriter);
        // A writer sees bytes without frame borders, so the expectation is the frames joined: "x"
        // and "yz" become "xyz", and an empty frame adds nothing.
        std::string expected;
        for (const std::string& frame : sequence.frames)
            expected += frame;
        for (size_t i = 0; i < sequence.fragments.size(); ++i)
            EXPECT_EQ(buffer.AddFragment(Packet(payloads, sequence.fragments[i])), sequence.fragments[i].bAccepted)
                << "fragment " << i;
        EXPECT_EQ(pWriter->Bytes(), expected);
        // A frame handed to a sink is not kept for fetching, and an unfinished one is not offered
        // either.
        EXPECT_FALSE(buffer.GetFrame(nullptr, nullptr));
    }
}

TEST(FrameAssemblyBuffer, SequencesToAFrameTargetWithTheLastTimestamp)
{
    for (const SSequence& sequence : Sequences()) {
        SCOPED_TRACE(sequence.szName);
        CPayloads payloads;
        auto* pTarget = new AutoDeleteThreadObjectImpl<CCollectingTarget>();
        CStickyPtr<CCollectingTarget> target(pTarget);
        CFrameAssemblyBuffer buffer;
        buffer.SetFrameSink(pTarget);
        // Notes the timestamp of the fragment that made the target grow. For "in order" the
        // fragments carry 1000, 1001 and 1002, and the frame must carry 1002.
        std::vector<int64_t> lastTimestamps;
        for (size_t i = 0; i < sequence.fragments.size(); ++i) {
            const uint64_t qwTimestamp = 1000 + i;
            const size_t before = pTarget->m_frames.size();
            EXPECT_EQ(buffer.AddFragment(Packet(payloads, sequence.fragments[i], qwTimestamp)),
                      sequence.fragments[i].bAccepted)
                << "fragment " << i;
            if (pTarget->m_frames.size() > before)
                lastTimestamps.push_back(static_cast<int64_t>(qwTimestamp));
        }
        // Has to end the test on a mismatch, because the loop below indexes the delivered frames
        // by the expected count.
        ASSERT_EQ(pTarget->m_frames.size(), sequence.frames.size());
        for (size_t i = 0; i < sequence.frames.size(); ++i) {
            EXPECT_EQ(pTarget->m_frames[i].bytes, sequence.frames[i]);
            EXPECT_EQ(pTarget->m_frames[i].llTimestamp, lastTimestamps[i]);
        }
    }
}

TEST(FrameAssemblyBuffer, WithoutASinkTheLastFrameIsKeptUntilTheNextStarts)
{
    CPayloads payloads;
    CFrameAssemblyBuffer buffer;
    EXPECT_FALSE(buffer.GetFrame(nullptr, nullptr));
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {10, F, "ab", true})));
    // An unfinished frame is not available, even though its first bytes have been accepted.
    EXPECT_FALSE(buffer.GetFrame(nullptr, nullptr));
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {11, L, "cd", true})));
    const uint8_t* pData = nullptr;
    int iLength = 0;
    ASSERT_TRUE(buffer.GetFrame(&pData, &iLength));
    // The length is needed because the assembled bytes are not a terminated string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)), "abcd");
    EXPECT_EQ(buffer.GetData(), pData);
    // A continuation does not extend a complete frame.
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {12, 0, "XX", true})));
    ASSERT_TRUE(buffer.GetFrame(&pData, &iLength));
    EXPECT_EQ(iLength, 4);
    // A one-packet frame is kept the same way.
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {20, F | L, "xyz", true})));
    ASSERT_TRUE(buffer.GetFrame(&pData, &iLength));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)), "xyz");
    // The next first fragment gives up the kept frame, so there is nothing to fetch until that new
    // frame is complete.
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {30, F, "n", true})));
    EXPECT_FALSE(buffer.GetFrame(&pData, &iLength));
    // The end of the stream leaves no frame of length 0 behind.
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {31, L, "o", true})));
    ASSERT_TRUE(buffer.GetFrame(&pData, &iLength));
    // Drops a complete frame that nobody fetched, not just one in progress.
    buffer.EndOfStream();
    EXPECT_FALSE(buffer.GetFrame(&pData, &iLength));
}

TEST(FrameAssemblyBuffer, AOnePacketFrameIsPassedWithoutACopy)
{
    CPayloads payloads;
    auto* pWriter = new AutoDeleteThreadObjectImpl<CPointerWriter>();
    CStickyPtr<CPointerWriter> writer(pWriter);
    CFrameAssemblyBuffer buffer;
    buffer.SetWriter(pWriter);
    const SMediaPacket packet = Packet(payloads, {5, F | L, "whole", true});
    ASSERT_TRUE(buffer.AddFragment(packet));
    // Equal addresses prove that the sink got the packet's own bytes.
    EXPECT_EQ(pWriter->m_pLast, packet.pPayload);
    EXPECT_EQ(buffer.GetData(), nullptr);  // nothing went into the block
}

TEST(FrameAssemblyBuffer, ResetAndEndOfStreamDropTheFrameInProgress)
{
    CPayloads payloads;
    auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
    CStickyPtr<CCollectingWriter> writer(pWriter);
    auto* pTarget = new AutoDeleteThreadObjectImpl<CCollectingTarget>();
    CStickyPtr<CCollectingTarget> target(pTarget);
    CFrameAssemblyBuffer buffer;
    buffer.SetWriter(pWriter);
    buffer.SetFrameSink(pTarget);
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {10, F, "ab", true})));
    buffer.Reset();
    // Serial 11 would have been the next one, so its refusal shows that the reset dropped the
    // frame and not merely some of its bytes.
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {11, L, "cd", true})));
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {20, F, "ab", true})));
    buffer.EndOfStream();
    // Both sinks are told about the end, although frames go to one of them. A count of 1 also
    // shows that the earlier Reset() did not announce an end.
    EXPECT_EQ(pWriter->Ends(), 1);
    EXPECT_EQ(pTarget->m_iEnds, 1);
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {21, L, "cd", true})));
    // The writer is preferred: the target never got a frame.
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {30, F | L, "z", true})));
    EXPECT_EQ(pWriter->Bytes(), "z");
    EXPECT_TRUE(pTarget->m_frames.empty());
}

TEST(FrameAssemblyBuffer, ASinkThatTakesLessFailsTheFrameOnce)
{
    CPayloads payloads;
    auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
    CStickyPtr<CCollectingWriter> writer(pWriter);
    // The frame "abcd" has four bytes, so a writer that takes 3 comes up short and the last
    // fragment reports the failure.
    pWriter->TakeAtMost(3);
    CFrameAssemblyBuffer buffer;
    buffer.SetWriter(pWriter);
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {1, F, "ab", true})));
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {2, L, "cd", true})));
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {2, L, "cd", true})));  // not retried
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {3, F | L, "wxyz", true})));
    // One write for "abcd" and one for "wxyz". The repeated serial 2 caused none, because the
    // failed frame had already been dropped.
    EXPECT_EQ(pWriter->Writes(), 2);

    auto* pTarget = new AutoDeleteThreadObjectImpl<CCollectingTarget>();
    CStickyPtr<CCollectingTarget> target(pTarget);
    pTarget->m_bAccept = false;
    // The writer has to go first: with both sinks set it would be preferred and the target would
    // not be asked.
    buffer.DetachSinks();
    buffer.SetFrameSink(pTarget);
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {4, F | L, "q", true})));
    // The target records the frame before refusing it, so one entry means one attempt.
    EXPECT_EQ(pTarget->m_frames.size(), 1u);
}

TEST(FrameAssemblyBuffer, SinksAreCountedReferences)
{
    // Static because a class local to a function cannot use the function's automatic variables. It
    // is set to zero below, since it would otherwise keep its value when the test is repeated in
    // one run.
    static int s_destroyed;
    class CCountedWriter : public CCollectingWriter {
    public:
        ~CCountedWriter() override { ++s_destroyed; }
    };
    s_destroyed = 0;
    {
        // No sticky pointers here, as their references would hide the buffer's. A new object
        // starts without a reference, so the one taken by SetWriter() decides how long it lives.
        auto* pFirst = new AutoDeleteThreadObjectImpl<CCountedWriter>();
        auto* pSecond = new AutoDeleteThreadObjectImpl<CCountedWriter>();
        CFrameAssemblyBuffer buffer;
        buffer.SetWriter(pFirst);
        buffer.SetWriter(pFirst);  // the same one: no second reference
        buffer.SetWriter(pSecond);
        EXPECT_EQ(s_destroyed, 1);  // the buffer held the only reference to the first
        // This extra reference carries the second writer over DetachSinks(), which gives up the
        // buffer's own.
        pSecond->AddRef();
        buffer.DetachSinks();
        EXPECT_EQ(s_destroyed, 1);
        // The buffer takes its reference before the test releases its own, so the count does not
        // reach zero in between.
        buffer.SetWriter(pSecond);
        pSecond->Release();
        EXPECT_EQ(s_destroyed, 1);
    }
    EXPECT_EQ(s_destroyed, 2);  // released by the buffer's destruction
}

TEST(FrameAssemblyBuffer, OversizedFramesAreDroppedAndLogged)
{
    CCapturingLogger logger(LOG_LEVEL_ERROR);
    CGlobalLoggerScope scope(&logger);
    CPayloads payloads;
    auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
    CStickyPtr<CCollectingWriter> writer(pWriter);
    CFrameAssemblyBuffer buffer;
    EXPECT_EQ(buffer.GetMaxFrameSize(), 8 * 1024 * 1024);
    buffer.SetMaxFrameSize(0);  // ignored
    EXPECT_EQ(buffer.GetMaxFrameSize(), 8 * 1024 * 1024);
    // A limit this small lets short texts reach it: "abc" and "def" fill it exactly, and "g" would
    // make 7 bytes.
    buffer.SetMaxFrameSize(6);
    buffer.SetWriter(pWriter);

    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {1, F, "abc", true})));
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {2, 0, "def", true})));  // exactly the limit
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {3, 0, "g", true})));
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {4, L, "h", true})));  // the frame is gone
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {5, F | L, "1234567", true})));
    EXPECT_FALSE(buffer.AddFragment(Packet(payloads, {6, F, "1234567", true})));
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {7, F | L, "123456", true})));
    EXPECT_EQ(pWriter->Bytes(), "123456");
    const std::vector<std::string> messages = logger.Messages();
    // The lines belong to serials 3, 5 and 6. Serial 4 is refused without one, since its frame had
    // already been dropped and logged.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "Frame assembly: frame of channel 2 of device 7 exceeds 6 bytes, dropped");
}

TEST(FrameAssemblyBuffer, FragmentsWithoutTheirBytesAreRefused)
{
    CPayloads payloads;
    CFrameAssemblyBuffer buffer;
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {1, F, "ab", true})));
    // Both broken forms carry serial 2, the one expected next. That the intact packet with the
    // same serial is accepted afterwards shows that refusals do not move the expected serial on.
    SMediaPacket packet = Packet(payloads, {2, L, "cd", true});
    packet.iPayloadLength = -1;
    EXPECT_FALSE(buffer.AddFragment(packet));
    packet.iPayloadLength = 2;
    packet.pPayload = nullptr;
    EXPECT_FALSE(buffer.AddFragment(packet));
    // The frame in progress is untouched.
    ASSERT_TRUE(buffer.AddFragment(Packet(payloads, {2, L, "cd", true})));
    const uint8_t* pData = nullptr;
    int iLength = 0;
    ASSERT_TRUE(buffer.GetFrame(&pData, &iLength));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(pData), static_cast<size_t>(iLength)), "abcd");
}

// Two frames fed in every order of their fragments, with one fragment sent
// twice: whatever is delivered is one of the two frames, whole.
TEST(FrameAssemblyBuffer, EveryArrivalOrderDeliversOnlyWholeFrames)
{
    // Letter and digit name the frame and the position, so a mixed or incomplete frame shows in
    // its text. The last entry repeats serial 12.
    const std::vector<SFragment> fragments = {
        {10, F, "A1", true}, {11, 0, "A2", true}, {12, 0, "A3", true}, {13, L, "A4", true},
        {14, F, "B1", true}, {15, 0, "B2", true}, {16, L, "B3", true}, {12, 0, "A3", true},
    };
    // Indices are permuted, not fragments, so the two copies of serial 12 count as different. They
    // must start in ascending order, or next_permutation would stop before it had gone through all
    // orders.
    std::vector<int> order(fragments.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = static_cast<int>(i);
    CPayloads payloads;
    // Built once and used in each round, which avoids placing the payloads again for every order.
    std::vector<SMediaPacket> packets;
    for (const SFragment& fragment : fragments)
        packets.push_back(Packet(payloads, fragment));
    int orders = 0;
    int bothDelivered = 0;
    do {
        auto* pTarget = new AutoDeleteThreadObjectImpl<CCollectingTarget>();
        CStickyPtr<CCollectingTarget> target(pTarget);
        CFrameAssemblyBuffer buffer;
        buffer.SetFrameSink(pTarget);
        for (int index : order)
            buffer.AddFragment(packets[static_cast<size_t>(index)]);
        for (const CCollectingTarget::SFrame& frame : pTarget->m_frames)
            ASSERT_TRUE(frame.bytes == "A1A2A3A4" || frame.bytes == "B1B2B3") << frame.bytes;
        ASSERT_LE(pTarget->m_frames.size(), 2u);
        if (pTarget->m_frames.size() == 2)
            ++bothDelivered;
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));
    // Eight indices have 8! = 40320 orders.
    EXPECT_EQ(orders, 40320);
    // Guards against an empty success: a buffer that delivered nothing would pass the checks
    // inside the loop.
    EXPECT_GT(bothDelivered, 0);
}
