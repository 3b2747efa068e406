/*
 * Exercises the two buffers of a guest channel and the settings, timing and RTCP reports around
 * them. Pending blocks are allocated, committed, peeked and released in that order; output blocks
 * are queued and leave through the link, as far as its write room allows, when the buffer is
 * flushed. The output tests share a fixture that joins a guest to an in-memory connection, where
 * SetWriteRoom sets how much is taken and TakeOutput returns what was. The timing tests pass times
 * in or step a clock instead of waiting, and the report tests compare packet bytes with sizes
 * worked out from the RTCP layout.
 */
#include "streams/GuestMonitorChannel.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <memory>
#include <cstring>
#include <regex>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/text/ByteOrder.h"
#include "net/InternetConnection.h"
#include "streams/tests/LinkTestSupport.h"
#include "testing/MemoryDatagramSender.h"
#include "testing/SteppingRawClock.h"

namespace {

using CTestGuest = AutoDeleteThreadObjectImpl<CGuestMonitorChannel>;

// Creates the auto-deleting subclass but hands out the base type, so the channel goes away with
// its last sticky pointer. The sender test relies on this when it checks reference counts after a
// scope ends.
CStickyPtr<CGuestMonitorChannel> NewGuest()
{
    return CStickyPtr<CGuestMonitorChannel>(new CTestGuest());
}

TEST(GuestPendingBlocks, APayloadFitsUpToTheBlockLimit)
{
    struct SCase {
        // The largest payload is 1048560, which is 1048576 less 16. INT32_MAX is tried because a
        // size check that adds to it in 32 bits would overflow and could let it through.
        int32_t n;
        bool bFits;
    } cases[] = {{1048560, true}, {1048561, false}, {-1, false}, {INT32_MAX, false}, {0, true}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.n);
        CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
        // The time is given in two parts, the low 32 bits and then the bits above them: 0x11223344
        // and 0x55 come back from the peek as 0x5511223344.
        uint8_t* pPayload = guest->AllocatePacketBlock(1, 0x11223344, 0x55, c.n);
        EXPECT_EQ(pPayload != nullptr, c.bFits);
        // A refused allocation must leave no trace, so the pending kind stays 0.
        EXPECT_EQ(guest->GetPendingKind(), c.bFits ? 1 : 0);
        if (pPayload == nullptr)
            continue;
        ASSERT_TRUE(guest->CommitPacketBlock(pPayload, c.n));
        EXPECT_EQ(guest->GetPendingBlocks(), 1);
        int32_t iKind = 0;
        uint64_t qwTime = 0;
        // Starts at -1 so that the case with a payload of 0 bytes shows the size was really
        // written; an empty payload still counts as a block.
        int32_t iSize = -1;
        // The peek returns the very address the allocation gave, so the payload is written in
        // place and not moved by the commit.
        EXPECT_EQ(guest->PeekPendingBlock(iKind, qwTime, iSize), pPayload);
        EXPECT_EQ(iKind, 1);
        EXPECT_EQ(qwTime, 0x5511223344ull);
        EXPECT_EQ(iSize, c.n);
    }
}

TEST(GuestPendingBlocks, TheFourthRefusalInARowEmptiesTheBufferForItsBlock)
{
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    // One block of this size fits but two do not: 1200000 is over the limit of 1048560, so each
    // further request is refused while the first block is pending.
    const int32_t n = 600000;
    uint8_t* pFirst = guest->AllocatePacketBlock(2, 1, 0, n);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_TRUE(guest->CommitPacketBlock(pFirst, n));
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(guest->AllocatePacketBlock(1, 2, 0, n), nullptr);
        // The first three refusals only count up and leave the pending block alone, which gives a
        // slow reader time to release it.
        EXPECT_EQ(guest->GetAllocationFailures(), i);
        EXPECT_EQ(guest->GetPendingBlocks(), 1);
    }
    uint8_t* pFourth = guest->AllocatePacketBlock(1, 3, 0, n);
    ASSERT_NE(pFourth, nullptr);
    EXPECT_EQ(guest->GetAllocationFailures(), 0);
    // The buffer was emptied and the new block is only reserved, so nothing is pending until the
    // commit below. Pointers into the old block are no longer valid for a reader at this point.
    EXPECT_EQ(guest->GetPendingBlocks(), 0);
    ASSERT_TRUE(guest->CommitPacketBlock(pFourth, n));
    int32_t iKind = 0;
    uint64_t qwTime = 0;
    int32_t iSize = 0;
    EXPECT_EQ(guest->PeekPendingBlock(iKind, qwTime, iSize), pFourth);
    EXPECT_EQ(qwTime, 3u);  // the old block is gone
}

TEST(GuestPendingBlocks, BlocksComeBackInOrderAndTheKindClearsWithTheLast)
{
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    for (int32_t iKind : {1, 2}) {
        uint8_t* p = guest->AllocatePacketBlock(iKind, static_cast<uint32_t>(iKind * 10), 0, 3);
        ASSERT_NE(p, nullptr);
        std::memcpy(p, iKind == 1 ? "vid" : "aud", 3);
        ASSERT_TRUE(guest->CommitPacketBlock(p, 3));
    }
    EXPECT_EQ(guest->GetPendingBlocks(), 2);
    for (const char* szExpected : {"vid", "aud"}) {
        SCOPED_TRACE(szExpected);
        // The pending kind stays 2 even while the block of kind 1 is at the front, so a reader has
        // to take the kind of a block from the peek and not from here.
        EXPECT_EQ(guest->GetPendingKind(), 2);  // the kind reserved last
        int32_t iKind = 0;
        uint64_t qwTime = 0;
        int32_t iSize = 0;
        const uint8_t* p = guest->PeekPendingBlock(iKind, qwTime, iSize);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(iSize)), szExpected);
        // The release takes the pointer and size from the peek and is what brings the next block
        // to the front; without it the second pass would not find "aud".
        ASSERT_TRUE(guest->ReleasePendingBlock(p, iSize));
    }
    EXPECT_EQ(guest->GetPendingBlocks(), 0);
    EXPECT_EQ(guest->GetPendingKind(), 0);
    // The values start at 5 so that the zeros below prove that a peek into an empty buffer clears
    // its outputs and does not just return null.
    int32_t iKind = 5;
    uint64_t qwTime = 5;
    int32_t iSize = 5;
    EXPECT_EQ(guest->PeekPendingBlock(iKind, qwTime, iSize), nullptr);
    EXPECT_EQ(iKind + iSize, 0);
    EXPECT_EQ(qwTime, 0u);
}

class GuestOutputTest : public ::testing::Test {
protected:
    GuestOutputTest()
    {
        link = links.Add(true);
        links.Detect(0, '<');
        // Drops what the link has written so far, so that later calls in the tests return only the
        // guest's bytes.
        links.Connection(0).TakeOutput();
        guest->SetConnectionContext(link);
        guest->SetLogger(&logger);
    }
    // This body runs before any member is destroyed, so the guest has let go of the logger before
    // the teardown starts.
    ~GuestOutputTest() override { guest->SetLogger(nullptr); }

    CFakeRelayStreams relay;
    CTestLinks links{relay};
    CCapturingXMLLogger logger{0};
    CMessagingConnectionContext* link = nullptr;
    // Declared last and so destroyed first, while the link, the logger and the relay still exist.
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
};

TEST_F(GuestOutputTest, AFlushSendsWhatTheLinkCanTakeAndKeepsTheRest)
{
    std::string bytes(3000, '\0');
    // As 7 is odd, the pattern repeats only every 256 bytes. A flush that went on a few bytes too
    // early or too late would therefore show in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 7);
    ASSERT_EQ(guest->WriteOutput(bytes.data(), 3000), 3000);

    // A link without room is a normal state: the flush sends nothing, keeps all 3000 bytes and, as
    // the last check shows, logs no failure.
    links.Connection(0).SetWriteRoom(0);
    guest->FlushSendBuffer();
    EXPECT_EQ(guest->GetOutputSize(), 3000);

    links.Connection(0).SetWriteRoom(1000);
    guest->FlushSendBuffer();
    EXPECT_EQ(links.Connection(0).TakeOutput(), bytes.substr(0, 1000));
    // Only what the link took is removed: 3000 less 1000 leaves 2000, and the next flush goes on
    // at byte 1000.
    EXPECT_EQ(guest->GetOutputSize(), 2000);

    links.Connection(0).SetWriteRoom(-1);  // no limit
    guest->FlushSendBuffer();
    EXPECT_EQ(links.Connection(0).TakeOutput(), bytes.substr(1000));
    EXPECT_EQ(guest->GetOutputSize(), 0);
    EXPECT_EQ(logger.Count("Failed to flush"), 0);
}

// Claims room but takes nothing.
class CRefusingConnection : public CMemoryConnection {
public:
    CRefusingConnection() { SetWriteRoom(0); }
    // The claim of 4096 makes the flush go ahead, and the write room of 0 then makes the send take
    // nothing. With a plain connection at room 0 the flush would send nothing without logging a
    // failure.
    int GetAvailableWriteQueueLength() override { return 4096; }
};

TEST_F(GuestOutputTest, AFailedWriteIsLoggedAndTheBytesStay)
{
    CTestConnectionsProvider provider;
    CCapturingXMLLogger linkLogger{3};
    CRefusingConnection connection;
    // Declared after the connection, the logger and the provider it is started with, so it is
    // destroyed before them.
    CStickyPtr<CMessagingConnectionContext> refusing(new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>());
    refusing->StartTcpClientProtocol(&relay, &connection, true, "peer", "127.0.0.9", 4000, false, &linkLogger,
                                     &provider, ConnectionFormatXml, false);
    // Takes the place of the fixture's link, so the flush below goes to the refusing connection.
    guest->SetConnectionContext(refusing.Get());
    ASSERT_EQ(guest->WriteOutput("0123456789", 10), 10);
    guest->FlushSendBuffer();
    EXPECT_EQ(guest->GetOutputSize(), 10);
    // The guest gives up the link before its resources are released, since both the link and its
    // connection end with this test while the guest belongs to the fixture.
    guest->DetachConnectionContext(refusing.Get());
    refusing->ReleaseResources();
    ASSERT_EQ(logger.Count("Failed to flush guest monitor send buffer"), 1);
    const std::string line = logger.Lines().back();
    EXPECT_EQ(line.substr(0, 2), "2 ");
    for (const char* szParameter : {"read size", "available output size", "send size"})
        EXPECT_NE(line.find(szParameter), std::string::npos) << szParameter;
}

// Once part of a block has left, the receiver counts on the rest of it, so neither emptying nor a
// reply may cut it off.
TEST_F(GuestOutputTest, EmptyingKeepsTheBlockThatBeganAndARepliesGoesBehindIt)
{
    const std::string first(3000, 'a');
    const std::string second(2000, 'b');
    ASSERT_TRUE(guest->WriteOutputBlock(first.data(), 3000));
    ASSERT_TRUE(guest->WriteOutputBlock(second.data(), 2000));
    links.Connection(0).SetWriteRoom(1000);
    guest->FlushSendBuffer();
    EXPECT_EQ(links.Connection(0).TakeOutput(), first.substr(0, 1000));
    // The block that began ends before anything else; the one not begun goes.
    guest->EmptySendBuffer();
    // Before the emptying 4000 bytes were held, 2000 left of the first block and 2000 of the
    // second. Only the second goes, as none of it was sent.
    EXPECT_EQ(guest->GetOutputSize(), 2000);
    links.Connection(0).SetWriteRoom(-1);
    // The reply goes out without a separate flush, and what was left of the first block goes ahead
    // of it.
    ASSERT_TRUE(guest->SendWholeBlock("RTSP/1.0 200 OK\r\n\r\n", 19));
    EXPECT_EQ(links.Connection(0).TakeOutput(), first.substr(1000) + "RTSP/1.0 200 OK\r\n\r\n");
    EXPECT_EQ(guest->GetOutputSize(), 0);
}

TEST_F(GuestOutputTest, AFullBufferTakesNoPartOfABlock)
{
    links.Connection(0).SetWriteRoom(0);
    // Leaves exactly 10 bytes free, so the 11 bytes tried below are one too many.
    const std::string big(CGuestMonitorChannel::kBufferSize - 10, 'x');
    ASSERT_TRUE(guest->WriteOutputBlock(big.data(), static_cast<int>(big.size())));
    EXPECT_FALSE(guest->WriteOutputBlock("0123456789A", 11));
    // The plain write is all or nothing too: it returns 0 and does not take the 10 bytes that
    // would fit.
    EXPECT_EQ(guest->WriteOutput("0123456789A", 11), 0);
    EXPECT_EQ(guest->GetOutputSize(), static_cast<int>(big.size()));
    // A reply finds room once the media not begun is dropped.
    EXPECT_TRUE(guest->SendWholeBlock("0123456789A", 11));
    // With a write room of 0 no byte of the big block had left, so all of it could be dropped. The
    // reply itself also has to wait, which is why its 11 bytes are still counted.
    EXPECT_EQ(guest->GetOutputSize(), 11);
}

TEST_F(GuestOutputTest, TheLinksRepliesGoThroughTheGuestBuffer)
{
    link->SetGuestSendBuffer(guest.Get());
    links.Connection(0).SetWriteRoom(0);
    // The literal is split because a hex escape takes in all hex digits that follow, and a, b, c
    // and d are such digits. The length is passed as 8 because the text holds zero bytes. The
    // block is an interleaved RTSP frame: '$', channel 0, length 4 and four bytes of payload.
    ASSERT_TRUE(guest->WriteOutputBlock("$\x00\x00\x04" "abcd", 8));
    // True means that the reply was accepted, not that it was sent: it waits behind the media
    // block until the link can write.
    EXPECT_TRUE(link->SendRtspReply(""));
    EXPECT_EQ(links.Connection(0).TakeOutput(), "");
    links.Connection(0).SetWriteRoom(-1);
    // The link's own writable event has to flush the guest's buffer; the test makes no flush call
    // itself.
    link->OnWritable();
    const std::string out = links.Connection(0).TakeOutput();
    EXPECT_EQ(out.substr(0, 8), std::string("$\x00\x00\x04" "abcd", 8));
    EXPECT_EQ(out.substr(8, 15), "RTSP/1.0 200 OK");
    // The guest is destroyed before the links, so the link is told to let go of it while it still
    // exists.
    link->SetGuestSendBuffer(nullptr);
}

CSharedGuestBytes SharedGuestBytesOf(const std::string& text)
{
    // Adopt takes over the reference that comes with the new block and adds none. The tests depend
    // on that count: IsOnlyReference has to be true again once the guest has let go of the bytes.
    CSharedGuestBytes bytes = CSharedGuestBytes::Adopt(CSharedBlock::Create(static_cast<int>(text.size())));
    bytes->Append(text.data(), static_cast<int>(text.size()));
    return bytes;
}

std::string TextOfSharedGuestBytes(const CSharedGuestBytes& bytes)
{
    return std::string(reinterpret_cast<const char*>(bytes->Data()), static_cast<size_t>(bytes->Size()));
}

TEST_F(GuestOutputTest, SharedBytesAreHeldNotCopiedAndLeaveBehindEachBlocksOwnHead)
{
    std::string pattern(5000, '\0');
    for (size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i * 13 + 1);
    const CSharedGuestBytes shared = SharedGuestBytesOf(pattern);
    links.Connection(0).SetWriteRoom(0);
    ASSERT_TRUE(guest->WriteOutputBlock(SGuestOutputBlock("AB", 2, shared)));
    // Sends one byte of its own, then bytes 10 to 29 of the shared block.
    SGuestOutputBlock range("C", 1, shared);
    range.sharedAt = 10;
    range.sharedLength = 20;
    ASSERT_TRUE(guest->WriteOutputBlock(range));
    ASSERT_TRUE(guest->WriteOutputBlock("xyz", 3));
    // A range past the shared bytes is refused whole.
    SGuestOutputBlock past("D", 1, shared);
    // 4990 + 11 is 5001, one byte past the 5000 shared bytes. The refusal must not leave the head
    // "D" behind either, which the size and block count below confirm.
    past.sharedAt = 4990;
    past.sharedLength = 11;
    EXPECT_FALSE(guest->WriteOutputBlock(past));
    guest->FlushSendBuffer();
    // The waiting blocks hold references to the shared bytes, so their owner must not change or
    // reuse the bytes until the output has left.
    EXPECT_FALSE(shared->IsOnlyReference());
    EXPECT_EQ(guest->GetOutputSize(), 2 + 5000 + 1 + 20 + 3);
    EXPECT_EQ(guest->GetOutputBlockCount(), 3);

    // Cut inside the first block's shared part, then the rest in one go.
    links.Connection(0).SetWriteRoom(1000);
    guest->FlushSendBuffer();
    // The 1000 bytes taken are the head of 2 and 998 shared bytes, so the next flush has to resume
    // at offset 998 of the shared part.
    EXPECT_EQ(links.Connection(0).TakeOutput(), "AB" + pattern.substr(0, 998));
    links.Connection(0).SetWriteRoom(-1);
    guest->FlushSendBuffer();
    EXPECT_EQ(links.Connection(0).TakeOutput(), pattern.substr(998) + "C" + pattern.substr(10, 20) + "xyz");
    EXPECT_EQ(guest->GetOutputSize(), 0);
    // A block's reference is given up once its last byte is sent, so nothing keeps the shared
    // bytes alive but this test.
    EXPECT_TRUE(shared->IsOnlyReference());
    EXPECT_EQ(TextOfSharedGuestBytes(shared), pattern);
}

// Records how the link is handed each part: plain sends, coalesced copies
// and shared references.
class CPartsRecordingConnection : public CMemoryConnection {
public:
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        ++iPlainSends;
        return CMemoryConnection::Send(pData, iLength, pHandler);
    }
    int SendCoalesced(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        ++iCoalesced;
        // The qualified call goes past the override of Send above, so a coalesced part is not
        // counted as a plain send as well.
        return CMemoryConnection::Send(pData, iLength, pHandler);
    }
    int SendShared(CSharedBlock* pBlock, int iOffset, int iLength, IDataTransportHandler* pHandler) override
    {
        // Notes the range that was offered, before the write room cuts it, so an entry does not
        // tell how much was taken. The pointer is kept only for comparing and holds no reference.
        sharedParts.push_back({pBlock, iOffset, iLength});
        return CMemoryConnection::Send(pBlock->Data() + iOffset, iLength, pHandler);
    }
    struct SSharedPart {
        CSharedBlock* pBlock;
        int iOffset;
        int iLength;
        // Lets whole vectors of parts be compared, with the address of the block included, so an
        // equal copy in another block would not match.
        bool operator==(const SSharedPart&) const = default;
    };
    int iPlainSends = 0;
    int iCoalesced = 0;
    std::vector<SSharedPart> sharedParts;
};

// A link of its own over a parts-recording connection, the guest's for
// the length of a test.
struct SPartsLink {
    SPartsLink(CFakeRelayStreams& relay, CGuestMonitorChannel& guest) : guest(guest)
    {
        counted->StartTcpClientProtocol(&relay, &connection, true, "peer", "127.0.0.9", 4000, false, &linkLogger,
                                        &provider, ConnectionFormatXml, false);
        // Clears what starting the protocol wrote and counted, so that the tests see only the
        // guest's sends.
        connection.TakeOutput();
        connection.iPlainSends = 0;
        guest.SetConnectionContext(counted.Get());
    }
    ~SPartsLink()
    {
        // The detach comes first so that the guest no longer holds the link when its resources are
        // released.
        guest.DetachConnectionContext(counted.Get());
        counted->ReleaseResources();
    }
    // A copy would run the destructor a second time on the same link, so copying is ruled out.
    SPartsLink(const SPartsLink&) = delete;
    SPartsLink& operator=(const SPartsLink&) = delete;

    CGuestMonitorChannel& guest;
    CTestConnectionsProvider provider;
    CCapturingXMLLogger linkLogger{3};
    CPartsRecordingConnection connection;
    // Declared last and so destroyed first, while the connection, logger and provider it was
    // started with still exist.
    CStickyPtr<CMessagingConnectionContext> counted{new AutoDeleteThreadObjectImpl<CMessagingConnectionContext>()};
};

TEST_F(GuestOutputTest, WaitingBlocksHandTheirHeadsCopiedAndTheSharedBytesByReferenceInOrder)
{
    SPartsLink parts(relay, *guest.Get());
    CPartsRecordingConnection& connection = parts.connection;
    const CSharedGuestBytes frame = SharedGuestBytesOf(std::string(3000, 'f'));
    connection.SetWriteRoom(0);
    for (const char* szHead : {"1", "2", "3"})
        ASSERT_TRUE(guest->WriteOutputBlock(SGuestOutputBlock(szHead, 1, frame)));
    ASSERT_TRUE(guest->WriteOutputBlock("end", 3));
    guest->FlushSendBuffer();
    // With no room the flush does not even offer a part, so nothing is recorded.
    EXPECT_TRUE(connection.sharedParts.empty());
    EXPECT_EQ(connection.iCoalesced, 0);
    connection.SetWriteRoom(-1);
    guest->FlushSendBuffer();
    EXPECT_EQ(connection.iPlainSends, 0);
    // Three heads and the "end" block, which has no shared bytes, make four copied parts.
    EXPECT_EQ(connection.iCoalesced, 4);
    // The same block address three times shows that the frame was handed on by reference and not
    // copied for each guest block.
    const CPartsRecordingConnection::SSharedPart whole{frame.Get(), 0, 3000};
    EXPECT_EQ(connection.sharedParts,
              std::vector<CPartsRecordingConnection::SSharedPart>({whole, whole, whole}));
    const std::string text = TextOfSharedGuestBytes(frame);
    EXPECT_EQ(connection.TakeOutput(), "1" + text + "2" + text + "3" + text + "end");
    EXPECT_EQ(guest->GetOutputSize(), 0);

    // A block cut inside its head goes on with the rest of the head, then
    // its shared bytes from their start.
    connection.sharedParts.clear();
    connection.SetWriteRoom(0);
    ASSERT_TRUE(guest->WriteOutputBlock(SGuestOutputBlock("head", 4, frame)));
    // Room for 2 of the 4 head bytes: the shared part must not be offered before the head is
    // complete, or the receiver would get it too early.
    connection.SetWriteRoom(2);
    guest->FlushSendBuffer();
    EXPECT_EQ(connection.TakeOutput(), "he");
    EXPECT_TRUE(connection.sharedParts.empty());
    connection.SetWriteRoom(-1);
    guest->FlushSendBuffer();
    EXPECT_EQ(connection.TakeOutput(), "ad" + text);
    EXPECT_EQ(connection.sharedParts, std::vector<CPartsRecordingConnection::SSharedPart>({whole}));
}

TEST_F(GuestOutputTest, MoreBlocksThanOneHandOverCarriesLeaveInOneFlushInOrder)
{
    SPartsLink parts(relay, *guest.Get());
    CPartsRecordingConnection& connection = parts.connection;
    const CSharedGuestBytes frame = SharedGuestBytesOf("0123456789");
    connection.SetWriteRoom(0);
    std::string expected;
    constexpr int kBlocks = 50;  // a head and a shared range each: 100 parts
    for (int i = 0; i < kBlocks; ++i) {
        // The head lives only for this pass of the loop, while the flush comes after it, so the
        // guest has to copy the head when the block is queued.
        const char head = static_cast<char>('A' + i % 26);
        SGuestOutputBlock block(&head, 1, frame);
        // Offsets 0 to 4 with a length of 5 stay within the 10 shared bytes and make neighbouring
        // blocks differ. Block 7, for example, is "H" and then "23456".
        block.sharedAt = static_cast<size_t>(i % 5);
        block.sharedLength = 5;
        ASSERT_TRUE(guest->WriteOutputBlock(block));
        expected += head + std::string("0123456789").substr(static_cast<size_t>(i % 5), 5);
    }
    connection.SetWriteRoom(-1);
    // A single flush has to go on until all 100 parts are handed over, since nothing would call it
    // again here.
    guest->FlushSendBuffer();
    EXPECT_EQ(connection.TakeOutput(), expected);
    EXPECT_EQ(connection.sharedParts.size(), static_cast<size_t>(kBlocks));
    EXPECT_EQ(guest->GetOutputSize(), 0);
    EXPECT_EQ(guest->GetOutputBlockCount(), 0);
}

TEST_F(GuestOutputTest, OnlyTheHeldLinkIsDetached)
{
    CMessagingConnectionContext* pOther = links.Add(true);
    // Detaching a link that the guest does not hold must change nothing, so a late call for an old
    // link cannot cut off its successor.
    guest->DetachConnectionContext(pOther);
    CStickyPtr<CMessagingConnectionContext> held;
    EXPECT_EQ(guest->GetConnectionContext(held), link);
    guest->DetachConnectionContext(link);
    CStickyPtr<CMessagingConnectionContext> none;
    EXPECT_EQ(guest->GetConnectionContext(none), nullptr);
}

TEST(GuestTiming, DurationsFollowTheRatesAndRatesBelowOneChangeNothing)
{
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    guest->SetFrameRate(25);
    // 1000 / 25 gives 40 milliseconds. The audio value of 64 below is that of 1024 samples at
    // 16000 a second, and the longest duration is the larger of the two.
    EXPECT_EQ(guest->GetFrameDuration(), 40);
    EXPECT_EQ(guest->GetMaxFrameDuration(), 40);
    guest->SetAudioSampleRate(16000);
    EXPECT_EQ(guest->GetAudioFrameDuration(), 64);
    EXPECT_EQ(guest->GetMaxFrameDuration(), 64);
    // A rate of 0 cannot be divided by and a negative one would give a negative duration, so both
    // are ignored and the earlier rates and durations stay.
    for (int32_t iRate : {0, -8000}) {
        SCOPED_TRACE(iRate);
        guest->SetAudioSampleRate(iRate);
        guest->SetFrameRate(iRate);
        EXPECT_EQ(guest->GetAudioSampleRate(), 16000);
        EXPECT_EQ(guest->GetAudioFrameDuration(), 64);
        EXPECT_EQ(guest->GetFrameRate(), 25);
        EXPECT_EQ(guest->GetFrameDuration(), 40);
        EXPECT_EQ(guest->GetMaxFrameDuration(), 64);
    }
    guest->SetTimeBase(77);
    guest->AddBlockSize(10);
    // The reset clears the rates, the time base and the size statistics, so a stream that follows
    // starts without the values of the last one.
    guest->ResetStream();
    EXPECT_EQ(guest->GetMaxFrameDuration(), 0);
    EXPECT_EQ(guest->GetAudioSampleRate(), 0);
    EXPECT_FALSE(guest->HasTimeBase());
    EXPECT_EQ(guest->GetSizeStatistics().iCount, 0);
}

TEST(GuestTiming, AReportIsDueAtMostOnceEveryFiveSeconds)
{
    CSteppingRawClock clock;
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    // The interval starts with the channel itself, so a new guest is not due at once.
    EXPECT_FALSE(guest->IsReportDue());
    clock.Advance(5000000);
    // Exactly 5000000 is not enough; the time passed has to be greater, as the step of 1 below
    // shows.
    EXPECT_FALSE(guest->IsReportDue());
    clock.Advance(1);
    EXPECT_TRUE(guest->IsReportDue());
    // Asking changes the state: the call that returned true has started the next interval, so one
    // caller at a time can act on it.
    EXPECT_FALSE(guest->IsReportDue());
    clock.Advance(4000000);
    EXPECT_FALSE(guest->IsReportDue());
    clock.Advance(1000001);
    // 4000000 + 1000001 is just over the interval. The call in between that returned false did not
    // start it anew.
    EXPECT_TRUE(guest->IsReportDue());
}

TEST(GuestTiming, TheTimeScaleOfEachKindWithAndWithoutAudio)
{
    // Without an audio channel (-1), kinds 1 and 3 count in the fixed 90000 and kinds 2 and 4 in
    // the audio sample rate. With one, all four use the sample rate. Other kinds give 0, so a
    // caller has to check before dividing.
    struct SCase {
        int32_t iAudioChannel;
        int32_t iKind;
        int32_t iScale;
    } cases[] = {
        {-1, 1, 90000}, {-1, 3, 90000}, {-1, 2, 16000}, {-1, 4, 16000}, {-1, 0, 0}, {-1, 5, 0},
        {0, 1, 16000},  {0, 3, 16000},  {0, 2, 16000},  {0, 4, 16000},  {0, 13, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "audio " << c.iAudioChannel << " kind " << c.iKind);
        CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
        guest->SetAudioChannel(c.iAudioChannel);
        guest->SetAudioSampleRate(16000);
        EXPECT_EQ(guest->GetTimeScale(c.iKind), c.iScale);
        if (c.iKind == 1) {
            EXPECT_EQ(guest->GetTimeScale(), c.iScale);
        }
    }
}

TEST(GuestSettings, FormatsSetTheCarrierAndTheCombinedOutput)
{
    // RTMP and HTTP-FLV put any earlier carrier to 1, while RTSP sets 2 only where none was
    // chosen: a carrier of 1 stays. Combined output needs one of the first two formats and both
    // channels at 0 or above.
    struct SCase {
        int32_t iCarrierBefore;
        int32_t iFormat;
        int32_t iVideo;
        int32_t iAudio;
        int32_t iCarrier;
        bool bCombined;
    } cases[] = {
        {0, GUEST_FORMAT_RTMP, 0, 0, 1, true},     {0, GUEST_FORMAT_HTTP_FLV, 0, 0, 1, true},
        {2, 2, 0, 0, 1, true},                     {0, GUEST_FORMAT_RTMP, -1, 0, 1, false},
        {0, GUEST_FORMAT_RTMP, 0, -1, 1, false},   {0, GUEST_FORMAT_RTSP, 0, 0, 2, false},
        {1, GUEST_FORMAT_RTSP, 0, 0, 1, false},    {2, 5, 0, 0, 2, false},
        {0, 0, 0, 0, 0, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.iFormat << " carrier " << c.iCarrierBefore);
        CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
        guest->SetCarrier(c.iCarrierBefore);
        guest->SetVideoChannel(c.iVideo);
        guest->SetAudioChannel(c.iAudio);
        // The format comes after the carrier because it may replace it; the other way round the
        // carrier set by hand would win.
        guest->SetFormat(c.iFormat);
        EXPECT_EQ(guest->GetCarrier(), c.iCarrier);
        EXPECT_EQ(guest->CanUseCombinedOutput(), c.bCombined);
    }
}

TEST(GuestSettings, SendersByKindAndTrackPointAtTheGuest)
{
    // The senders live on the stack outside the inner scope, so they can still be asked about
    // their counts after the guest is gone.
    CMemoryDatagramSender video(5002);
    CMemoryDatagramSender audio(5004);
    CMemoryDatagramSender report(5006);
    {
        CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
        guest->SetVideoSender(&video);
        guest->SetAudioSender(&audio);
        guest->SetReportSender(&report);
        for (int32_t iKind : {1, 2, 3, 4, 0, 5}) {
            SCOPED_TRACE(iKind);
            CStickyHolder<IPacketsSender> sender(guest->GetSender(iKind));
            IPacketsSender* pExpected = iKind == 1 || iKind == 3 ? &video : iKind == 2 || iKind == 4 ? &audio : nullptr;
            EXPECT_EQ(sender.Get(), pExpected);
        }
        guest->SetupAllTracks("127.0.0.7", 7000, 0);
        EXPECT_EQ(video.GetDestinationPort(), 7000);
        EXPECT_EQ(audio.GetDestinationPort(), 7000);
        // Reports go to the port after the media port, as is usual for RTCP beside RTP: 7000 + 1.
        EXPECT_EQ(report.GetDestinationPort(), 7001);
        EXPECT_EQ(report.GetDestinationHost(), "127.0.0.7");
        guest->SetupAudioTrack("", 7010, 0);  // keeps the address it has
        EXPECT_EQ(audio.GetDestinationHost(), "127.0.0.7");
        EXPECT_EQ(audio.GetDestinationPort(), 7010);
        guest->SetupVideoTrack("127.0.0.8", 7020, 0);
        EXPECT_EQ(video.GetDestinationHost(), "127.0.0.8");
        // Tracks are numbered the other way round from kinds: track 1 is audio and track 2 is
        // video, while kind 1 gets the video sender.
        EXPECT_EQ(guest->GetTrackPort(1), 7010);
        EXPECT_EQ(guest->GetTrackPort(2), 7020);
        // The track value is the number its sender was made with, not the destination port; an
        // unknown track gives 0.
        EXPECT_EQ(guest->GetTrackValue(1), 5004);
        EXPECT_EQ(guest->GetTrackValue(2), 5002);
        EXPECT_EQ(guest->GetTrackValue(3), 0);
    }
    // The channel closed and released each sender.
    for (CMemoryDatagramSender* p : {&video, &audio, &report}) {
        EXPECT_EQ(p->GetRefCount(), 0);
        EXPECT_EQ(p->GetDisconnectCount(), 1);
    }
}

TEST(GuestSettings, TheStatusTextShowsTheMembers)
{
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    guest->SetGuestId(12);
    guest->SetCounters(3, 4);
    guest->SetState(5);
    // Sets the carrier too: none was chosen, so RTSP makes it the 2 that the text shows.
    guest->SetFormat(GUEST_FORMAT_RTSP);
    guest->SetRtspStage(6);
    guest->SetDeviceId(7);
    guest->SetVideoChannel(1);
    guest->SetAudioChannel(0);
    // Here 2 means audio and 1 video, as with the kinds: this sets sah, and the two values below
    // appear as aii=8 and vii=9.
    guest->SetHeaderSent(2, true);
    guest->SetValue(2, 8);
    guest->SetValue(1, 9);
    guest->AddBlockSize(300);
    guest->AddBlockSize(100);
    char buffer[512];
    const int iLength = guest->WriteStatus(buffer, sizeof(buffer));
    ASSERT_GT(iLength, 0);
    const std::string text(buffer, static_cast<size_t>(iLength));
    // Pointers are matched by pattern, since the address changes with each run and a null pointer
    // is printed differently by different C libraries.
    const std::regex expected(
        "GMC (0x[0-9a-f]+) mid=12 uc=3 sc=4 stat=5 fmt=4 carrier=2 rtspstage=6\r\n"
        "    devid=7 vidch=1 audch=0 sah=1 svh=0 aii=8 vii=9 msgctx=(\\(nil\\)|0x0+|0)\r\n"
        "    lastdlen=100 maxdlen=300\r\n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
    char small[16];
    // A text that does not fit gives -1 and not a cut length, so a caller must check the result
    // before using it as a size.
    EXPECT_EQ(guest->WriteStatus(small, sizeof(small)), -1);
}

// The SDES length field and the whole size for NAME lengths 0 to 8, the
// carrier 1 with its interleaved header; tshark checks the rest.
TEST(GuestRtcpReport, SizesFollowTheNameLength)
{
    for (size_t n = 0; n <= 8; ++n) {
        SCOPED_TRACE(n);
        for (int32_t iCarrier : {GUEST_CARRIER_CONNECTION, GUEST_CARRIER_UDP}) {
            CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
            guest->SetCarrier(iCarrier);
            const uint8_t* p = nullptr;
            const int iLength = guest->BuildRtcpReport(0x01020304, std::string(n, 'x'), 9, &p);
            // The 24 + n bytes of the chunk are rounded up to a multiple of 4: n = 0 gives 24, 1
            // to 4 give 28 and 5 to 8 give 32, so the loop crosses the rounding step twice.
            const size_t chunk = (3 + n + 10 + 11 + 3) / 4 * 4;
            // A sender report without report blocks takes 28 bytes, and the SDES packet adds its
            // 4-byte header to the chunk.
            const size_t rtcp = 28 + 4 + chunk;
            const size_t header = iCarrier == GUEST_CARRIER_CONNECTION ? 4 : 0;
            ASSERT_EQ(iLength, static_cast<int>(rtcp + header));
            ASSERT_NE(p, nullptr);
            if (header != 0) {
                EXPECT_EQ(p[0], '$');
                EXPECT_EQ(p[1], 1);
                // The length in the interleaved header leaves out that header's own 4 bytes.
                EXPECT_EQ(ReadU16BE(p + 2), rtcp);
            }
            const uint8_t* pSdes = p + header + 28;
            // RTCP lengths count 32-bit words less one: 28 / 4 - 1 is 6. For the SDES packet the
            // header word and the subtracted one cancel out, which leaves chunk / 4.
            EXPECT_EQ(ReadU16BE(p + header + 2), 6);
            EXPECT_EQ(ReadU16BE(pSdes + 2), chunk / 4);
            if (n == 3) {
                EXPECT_EQ(chunk, 28u);
                EXPECT_EQ(iLength, header != 0 ? 64 : 60);
            }
        }
    }
    // 255 bytes is the most an item holds.
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    const uint8_t* p = nullptr;
    // A name of 300 bytes is cut to 255, because the length of an SDES item is a single byte. This
    // guest has no carrier set, so no interleaved header comes first.
    const int iLength = guest->BuildRtcpReport(1, std::string(300, 'n'), 0, &p);
    EXPECT_EQ(iLength, 28 + 4 + static_cast<int>((3 + 255 + 10 + 11 + 3) / 4 * 4));
    // Skips the 28-byte report, 8 bytes of SDES header and SSRC, the 5-byte item ahead of the name
    // and the name's type byte, to reach its length.
    EXPECT_EQ(p[28 + 8 + 5 + 1], 255);
}

// A track's sender report: the values given, the SSRC in both parts, the
// '$' header on the track's RTCP channel.
TEST(GuestRtcpReport, ASenderReportCarriesTheTrackValues)
{
    SRtcpSenderReport report;
    report.dwSSRC = 7;
    // All bytes differ, so swapped halves or a wrong byte order would show in the reads below.
    report.qwNtpTime = 0xE1234567ABCDEF01ull;
    report.dwRtpTimestamp = 0x89ABCDEF;
    report.dwPackets = 1234;
    report.dwOctets = 0xFFFFFFF0u;
    report.iInterleavedChannel = 3;
    std::string bytes;
    ASSERT_EQ(CGuestMonitorChannel::BuildRtcpReport(report, "abc", bytes), 64);
    ASSERT_EQ(bytes.size(), 64u);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(p[0], '$');
    EXPECT_EQ(p[1], 3);
    EXPECT_EQ(ReadU16BE(p + 2), 60);
    const uint8_t* sr = p + 4;
    // 0x80 is version 2 with no padding and no report blocks; 200 marks a sender report and 202
    // further down an SDES packet.
    EXPECT_EQ(sr[0], 0x80);
    EXPECT_EQ(sr[1], 200);
    EXPECT_EQ(ReadU32BE(sr + 4), 7u);
    EXPECT_EQ(ReadU32BE(sr + 8), 0xE1234567u);
    EXPECT_EQ(ReadU32BE(sr + 12), 0xABCDEF01u);
    EXPECT_EQ(ReadU32BE(sr + 16), 0x89ABCDEFu);
    EXPECT_EQ(ReadU32BE(sr + 20), 1234u);
    EXPECT_EQ(ReadU32BE(sr + 24), 0xFFFFFFF0u);
    EXPECT_EQ(sr[29], 202);
    EXPECT_EQ(ReadU32BE(sr + 32), 7u);
    // Without a channel the 4-byte header is left out. The string is filled anew: it begins with
    // the report and no longer with '$'.
    report.iInterleavedChannel = -1;
    EXPECT_EQ(CGuestMonitorChannel::BuildRtcpReport(report, "abc", bytes), 60);
    EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 0x80);
    // Half a second past a whole second: seconds since 1900 above, 2^31 below.
    const uint64_t qwSince1601 = (13410000000ull + 28800000ull) * 1000000ull + 500000;
    const uint64_t qwNtp = NtpTimeOfSystemTime(qwSince1601);
    // 9435484800 is the number of seconds from 1601 to 1900, 109207 days of 86400.
    EXPECT_EQ(qwNtp >> 32, 13410000000ull + 28800000ull - 9435484800ull);
    EXPECT_EQ(qwNtp & 0xFFFFFFFFu, 0x80000000u);
}

// Per track: due with the first packet, then once the interval has run;
// the counts go on across reports and wrap; the tracks keep their own.
TEST(GuestRtcpReport, EachTrackIsDueWithItsFirstPacketThenEveryInterval)
{
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    constexpr int64_t kInterval = CGuestMonitorChannel::kSenderReportInterval;
    static_assert(kInterval <= 5000000, "players expect a report every five seconds");
    SRtcpTrackCounts counts;
    EXPECT_TRUE(guest->CountRtpPackets(2, 3, 3000, 1000, counts));
    EXPECT_EQ(counts.dwPackets, 3u);
    EXPECT_EQ(counts.dwOctets, 3000u);
    // One short of the interval the report is not due, yet the packet is counted, so the caller
    // must call this for all packets sent.
    EXPECT_FALSE(guest->CountRtpPackets(2, 1, 100, 1000 + kInterval - 1, counts));
    EXPECT_EQ(counts.dwPackets, 4u);
    // Due at exactly the interval. The octets go from 3100 to 3099, since adding 0xFFFFFFFF modulo
    // 2^32 takes one away.
    EXPECT_TRUE(guest->CountRtpPackets(2, 1, 0xFFFFFFFFll, 1000 + kInterval, counts));
    EXPECT_EQ(counts.dwPackets, 5u);
    EXPECT_EQ(counts.dwOctets, 3099u);  // wrapped
    EXPECT_TRUE(guest->CountRtpPackets(1, 1, 10, 1000 + kInterval, counts));
    EXPECT_EQ(counts.dwPackets, 1u);
    // There is no track 3, so it is never due, not even with its first packet.
    EXPECT_FALSE(guest->CountRtpPackets(3, 1, 10, 0, counts));
    // A clock that went back reports at once rather than never.
    EXPECT_TRUE(guest->CountRtpPackets(2, 1, 1, 0, counts));
    guest->ResetStream();
    EXPECT_EQ(guest->GetRtpCounts(2).dwPackets, 0u);
}

// A report pairs an RTP time with the wall time of that instant: later
// reports follow the RTP clock, not the moment they leave, so a receiver's
// mapping does not jitter with the relay's delivery.
TEST(GuestRtcpReport, SenderReportTimesFollowTheRtpClockHoweverLateTheyLeave)
{
    CStickyPtr<CGuestMonitorChannel> guest = NewGuest();
    struct SStep {
        int iTrack;
        uint32_t dwRtp;
        uint32_t dwRate;
        int64_t llNow;
        int64_t llExpected;
    };
    // In the second step 450000 ticks at 90000 a second are 5 s, so the result is 10000000 +
    // 5000000 although the report leaves at 15300000. In the fifth, the 238581 ticks from the last
    // RTP time would give only about 2.7 s while the clock moved 11.2 s, so the mapping starts
    // again from the wall clock.
    const SStep steps[] = {
        {2, 0xFFF00000u, 90000, 10000000, 10000000},                   // the first takes the wall clock
        {2, 0xFFF00000u + 450000u, 90000, 15300000, 15000000},         // 5 s on, sent 0.3 s late
        {2, 0xFFF00000u + 450000u + 360000u, 90000, 18800000, 19000000},  // across the wrap, sent early
        {1, 48000, 48000, 12345678, 12345678},                          // the other track has its own
        {2, 5, 90000, 30000000, 30000000},                              // the stream's time jumped
        {2, 5 + 90000, 90000, 31100000, 31000000},
    };
    // One guest goes through all the steps, as each result builds on the reference kept from the
    // earlier ones.
    for (const SStep& step : steps) {
        SCOPED_TRACE(step.llNow);
        EXPECT_EQ(guest->GetSenderReportWallTime(step.iTrack, step.dwRtp, step.dwRate, step.llNow), step.llExpected);
    }
}

// Lets a packet be written as the 32-bit words of its layout: each word is stored in network byte
// order, whatever the order of the machine.
std::vector<uint8_t> RtcpBytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words)
        WriteU32BE(w, bytes.data() + 4 * i++);
    return bytes;
}

// Receiver reports of whole and broken packets: blocks of RR and SR within
// their packets' lengths, never past the data.
TEST(GuestRtcpReport, ReceiverReportsAreReadWithinTheirLengths)
{
    // RR with one block (length 7), then SDES of 2 words.
    const std::vector<uint8_t> rr = RtcpBytes({0x81C90007u, 0x11u, 0x07u, 0x02FFFFFEu, 0x00010064u, 0x20u,
                                               0x12345678u, 0x00008000u, 0x81CA0001u, 0x11u});
    // SR with one block (length 12).
    const std::vector<uint8_t> sr = RtcpBytes({0x81C8000Cu, 0x22u, 1u, 2u, 3u, 4u, 5u, 0x07u, 0x00000003u, 9u,
                                               10u, 11u, 12u});
    const struct {
        const char* szName;
        std::vector<uint8_t> bytes;
        // A packet that cannot be read gives -1, while 0 means a readable one without usable
        // blocks. The case of 5 blocks has a length of 1, so its 8 bytes end before the first
        // block.
        int iFound;
    } cases[] = {
        {"RR and SDES", rr, 1},
        {"SR", sr, 1},
        {"cut short", std::vector<uint8_t>(rr.begin(), rr.begin() + 20), -1},
        {"version 1", RtcpBytes({0x41C90000u}), -1},
        {"claims 5 blocks", RtcpBytes({0x85C90001u, 0x11u}), 0},
        {"empty", {}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        // Room for 4 reports, more than any case finds, so the counts are not limited by the
        // array.
        SRtcpReceiverReport reports[4];
        EXPECT_EQ(ParseRtcpReceiverReports(c.bytes.data(), static_cast<int>(c.bytes.size()), reports, 4), c.iFound);
    }
    SRtcpReceiverReport r;
    ASSERT_EQ(ParseRtcpReceiverReports(rr.data(), static_cast<int>(rr.size()), &r, 1), 1);
    EXPECT_EQ(r.dwReporterSSRC, 0x11u);
    EXPECT_EQ(r.dwSourceSSRC, 7u);
    EXPECT_EQ(r.byFractionLost, 2);
    // The word 0x02FFFFFE holds the fraction lost in its top byte and a signed 24-bit count below
    // it. 0xFFFFFE has to be sign-extended to give -2; duplicates can make this count negative.
    EXPECT_EQ(r.iCumulativeLost, -2);
    EXPECT_EQ(r.dwHighestSequence, 0x00010064u);
    EXPECT_EQ(r.dwJitter, 0x20u);
    EXPECT_EQ(r.dwLastReport, 0x12345678u);
    EXPECT_EQ(r.dwSinceLastReport, 0x8000u);
    // In a sender report the block starts after 20 more bytes of sender information, so reading it
    // at the receiver report's offset would give wrong values.
    ASSERT_EQ(ParseRtcpReceiverReports(sr.data(), static_cast<int>(sr.size()), &r, 1), 1);
    EXPECT_EQ(r.dwReporterSSRC, 0x22u);
    EXPECT_EQ(r.iCumulativeLost, 3);
    // No room: nothing is written.
    EXPECT_EQ(ParseRtcpReceiverReports(rr.data(), static_cast<int>(rr.size()), &r, 0), 0);
}

}  // namespace
