/*
 * Checks a ring buffer of bytes through its copying calls, Write and Read, and through blocks
 * handed out inside its storage, which are then committed, released or reported as transported.
 * The fixture tests share one buffer that starts without storage, so most of them set a size first
 * and then pin down positions through byte counts and the status text. Tests with a blocking
 * reader start its thread, feed the buffer from the test thread and join before they compare
 * bytes. The copy tests drain a buffer into a collecting writer. The last test plays random
 * operations against a deque and compares the two at each step.
 */
#include "core/io/SafeStreamBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "core/io/CopyStreamThread.h"
#include "core/tests/CollectingWriter.h"

namespace {

using CCountedBuffer = AutoDeleteThreadObjectImpl<CSafeStreamBuffer>;

// The caller receives one reference of its own. Callers put the pointer in a CStickyPtr, which
// takes another, and then call Release, so the holder keeps the only one. A size of 0 leaves the
// buffer without storage.
CSafeStreamBuffer* NewBuffer(int iSize)
{
    auto* p = new CCountedBuffer();
    p->AddRef();
    if (iSize > 0)
        p->SetBufferSize(iSize);
    return p;
}

// Byte i is (7i + 13 * seed + 1) mod 256, so seed 1 starts 14, 21, 28. As 7 is odd, the pattern
// repeats only after 256 bytes, and data shifted by less than that differs at every position.
// Different small seeds differ everywhere too.
std::string PatternBytes(int iCount, int iSeed)
{
    std::string s(static_cast<size_t>(iCount), '\0');
    for (int i = 0; i < iCount; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((i * 7 + iSeed * 13 + 1) & 0xFF);
    return s;
}

// Writes everything, waiting for room (the buffer itself never waits).
void WriteAll(CSafeStreamBuffer& buffer, const std::string& data)
{
    size_t done = 0;
    // Write may take a part, or nothing when the buffer is full, and the loop goes on from what
    // was taken. If the data exceeds the free room, another thread must be reading, or this never
    // ends.
    while (done < data.size()) {
        done += static_cast<size_t>(buffer.Write(data.data() + done, static_cast<int>(data.size() - done)));
        if (done < data.size())
            std::this_thread::yield();
    }
}

// The "Used" in this text is not GetUsedSize: it is how far data reaches into the storage. After a
// wrap it can be 4096 while only 3000 bytes wait to be read.
std::string Status(CSafeStreamBuffer& buffer)
{
    char text[200];
    EXPECT_GT(buffer.WriteStatus(text, sizeof text, "B"), 0);
    return text;
}

class SafeStreamBufferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Assign takes a reference of its own, so the Release after it drops the one from
        // NewBuffer and the buffer lives exactly as long as the holder.
        m_buffer.Assign(NewBuffer(0));
        m_buffer->Release();
    }
    CSafeStreamBuffer& B() { return *m_buffer.Get(); }
    std::string ReadAll(int iMaximum = 1 << 20)
    {
        std::string out(static_cast<size_t>(iMaximum), '\0');
        // A minimum of 0 makes Read return at once with what is there, so this can be called on an
        // empty buffer without hanging. The string is then cut from the maximum to the count
        // returned.
        out.resize(static_cast<size_t>(B().Read(out.data(), 0, iMaximum)));
        return out;
    }

    CStickyPtr<CSafeStreamBuffer> m_buffer;
};

} // namespace

TEST_F(SafeStreamBufferTest, FullBufferTakesNothingMore)
{
    ASSERT_TRUE(B().SetBufferSize(4096));
    const std::string data = PatternBytes(4096, 1);
    EXPECT_EQ(B().Write(data.data(), 4096), 4096);
    // The buffer fills to its very last byte; no byte is held back to tell full from empty.
    EXPECT_EQ(B().GetFreeSize(), 0);
    EXPECT_EQ(B().GetFreeBlockSize(), 0);
    EXPECT_EQ(B().GetUsedSize(), 4096);
    EXPECT_EQ(B().Write("x", 1), 0);
    EXPECT_EQ(B().AllocateBlock(1), nullptr);
    EXPECT_EQ(ReadAll(), data);
    EXPECT_EQ(B().GetUsedSize(), 0);
    EXPECT_EQ(B().GetFreeSize(), 4096);
}

TEST_F(SafeStreamBufferTest, WriteWrapsAndReadReturnsBothPartsInOrder)
{
    ASSERT_TRUE(B().SetBufferSize(4096));
    const std::string first = PatternBytes(3000, 2);
    const std::string second = PatternBytes(2000, 3);
    ASSERT_EQ(B().Write(first.data(), 3000), 3000);
    std::string head(2000, '\0');
    // Leaves the read position at 2000 and the write position at 3000, with 1096 bytes of room
    // behind the writer and 2000 in front of the reader.
    ASSERT_EQ(B().Read(head.data(), 2000, 2000), 2000);
    EXPECT_EQ(head, first.substr(0, 2000));

    EXPECT_EQ(B().Write(second.data(), 2000), 2000);
    // 1096 bytes went to the end of the storage, 904 to its start.
    EXPECT_EQ(Status(B()), "B: Enabled Size=4096 Used=4096 HasData=1 WrtPtr=904 RdPtr=2000\r\n");
    // 1000 bytes remain from the first write and 2000 came with the second.
    EXPECT_EQ(B().GetUsedSize(), 3000);
    EXPECT_EQ(B().GetFreeSize(), 2000 - 904);

    std::string rest(3000, '\0');
    // One Read has to cross the end of the storage: 2096 bytes from position 2000 on, then 904
    // from the start.
    EXPECT_EQ(B().Read(rest.data(), 0, 3000), 3000);
    EXPECT_EQ(rest, first.substr(2000) + second);
    EXPECT_EQ(B().GetUsedSize(), 0);
    int iSize = -1;
    // Starting from -1 shows that an empty buffer sets the size to 0 and does not just leave it
    // alone.
    EXPECT_EQ(B().PeekBlockToRead(&iSize), nullptr);
    EXPECT_EQ(iSize, 0);
}

TEST_F(SafeStreamBufferTest, BlockAtTheStartWrapsTheReader)
{
    ASSERT_TRUE(B().SetBufferSize(100));
    const std::string a = PatternBytes(80, 4);
    ASSERT_EQ(B().Write(a.data(), 80), 80);
    std::string sink(50, '\0');
    ASSERT_EQ(B().Read(sink.data(), 50, 50), 50);
    // 20 bytes of room at the end, 50 in front of the read position.
    EXPECT_EQ(B().GetFreeBlockSize(), 50);
    // 70 bytes are free in total, but a block must be contiguous, so 50 is the largest that can be
    // handed out.
    EXPECT_EQ(B().AllocateBlock(51), nullptr);
    // 40 bytes do not fit in the 20 at the end, so the block goes to the start and those 20 are
    // skipped.
    auto* pBlock = static_cast<char*>(B().AllocateBlock(40));
    ASSERT_NE(pBlock, nullptr);
    int iSize = 0;
    auto* pRead = static_cast<char*>(B().PeekBlockToRead(&iSize));
    ASSERT_EQ(iSize, 30);
    EXPECT_EQ(pBlock, pRead - 50);  // the start of the storage
    const std::string b = PatternBytes(40, 5);
    std::memcpy(pBlock, b.data(), 40);
    ASSERT_TRUE(B().CommitWriteBlockAll(pBlock, 40));
    // Used=80 marks where the reader must turn back to 0; bytes 80 to 99 hold nothing. What is
    // left to read is 30 bytes before that mark plus the 40 committed, hence 70 below.
    EXPECT_EQ(Status(B()), "B: Enabled Size=100 Used=80 HasData=1 WrtPtr=40 RdPtr=50\r\n");
    EXPECT_EQ(B().GetUsedSize(), 70);
    EXPECT_EQ(ReadAll(), a.substr(50) + b);
}

TEST_F(SafeStreamBufferTest, CommitChecksTheBlockAndItsSizes)
{
    ASSERT_TRUE(B().SetBufferSize(64));
    void* pBlock = B().AllocateBlock(16);
    ASSERT_NE(pBlock, nullptr);
    // The refused commits must change nothing, so the whole status is compared before and after
    // them.
    const std::string before = Status(B());
    // In turn: more bytes than the block has, a negative count, a block larger than the storage,
    // an address off the write position, and null.
    EXPECT_FALSE(B().CommitWriteBlock(pBlock, 17, 16));
    EXPECT_FALSE(B().CommitWriteBlock(pBlock, -1, 16));
    EXPECT_FALSE(B().CommitWriteBlock(pBlock, 4, 65));
    EXPECT_FALSE(B().CommitWriteBlock(static_cast<char*>(pBlock) + 1, 4, 16));
    EXPECT_FALSE(B().CommitWriteBlock(nullptr, 4, 16));
    EXPECT_EQ(Status(B()), before);
    EXPECT_EQ(B().GetUsedSize(), 0);
    // Committing 0 bytes succeeds and does not use up the block: the same pointer is committed
    // again below with 8 of its 16 bytes.
    EXPECT_TRUE(B().CommitWriteBlock(pBlock, 0, 16));  // nothing to commit
    std::memcpy(pBlock, "abcdefgh", 8);
    EXPECT_TRUE(B().CommitWriteBlock(pBlock, 8, 16));
    EXPECT_EQ(ReadAll(), "abcdefgh");
}

TEST_F(SafeStreamBufferTest, SizesOutsideTheStorageAreRefused)
{
    // No storage at all: nothing to hand out, nothing taken.
    EXPECT_EQ(B().Write("abc", 3), 0);
    EXPECT_EQ(B().AllocateBlock(1), nullptr);
    int iSize = -1;
    EXPECT_EQ(B().GetFreeBlockForTransport(&iSize), nullptr);
    EXPECT_EQ(iSize, 0);
    EXPECT_EQ(B().PeekBlockToRead(&iSize), nullptr);
    // Without storage no address can belong to the buffer, so the report is refused.
    EXPECT_EQ(B().OnTransported("abc", 3, 0), false);

    ASSERT_TRUE(B().SetBufferSize(32));
    EXPECT_EQ(B().AllocateBlock(0), nullptr);
    EXPECT_EQ(B().AllocateBlock(-5), nullptr);
    EXPECT_EQ(B().AllocateBlock(33), nullptr);
    EXPECT_EQ(B().Write(nullptr, 4), 0);
    EXPECT_EQ(B().Write("abc", -1), 0);
    char out[4];
    EXPECT_EQ(B().Read(nullptr, 0, 4), 0);
    EXPECT_EQ(B().Read(out, 0, -1), 0);
    ASSERT_EQ(B().Write("abc", 3), 3);
    void* pBlock = B().PeekBlockToRead(&iSize);
    ASSERT_EQ(iSize, 3);
    // The limit is the 3 bytes of the block, not the 32 of the storage; a larger release would
    // move the reader past the writer.
    EXPECT_FALSE(B().ReleaseReadBlock(pBlock, 4));
    EXPECT_FALSE(B().ReleaseReadBlock(pBlock, -1));
    EXPECT_FALSE(B().ReleaseReadBlock(static_cast<char*>(pBlock) + 1, 1));
    // Releasing 0 bytes is accepted and keeps the block valid, so the full release after it still
    // works.
    EXPECT_TRUE(B().ReleaseReadBlock(pBlock, 0));
    EXPECT_TRUE(B().ReleaseReadBlock(pBlock, 3));
    EXPECT_EQ(B().GetUsedSize(), 0);
}

TEST_F(SafeStreamBufferTest, FrozenBufferHandsOutNothing)
{
    ASSERT_TRUE(B().SetBufferSize(32));
    ASSERT_EQ(B().Write("abcd", 4), 4);
    int iSize = 0;
    void* pBlock = B().PeekBlockToRead(&iSize);
    ASSERT_NE(pBlock, nullptr);
    // The freeze comes after the peek on purpose of the check below: even a block handed out
    // earlier cannot be released while the buffer is frozen.
    B().Freeze();
    EXPECT_EQ(B().Write("e", 1), 0);
    EXPECT_EQ(B().AllocateBlock(1), nullptr);
    EXPECT_EQ(B().PeekBlockToRead(&iSize), nullptr);
    EXPECT_EQ(iSize, 0);
    EXPECT_FALSE(B().ReleaseReadBlock(pBlock, 4));
    char out[8];
    EXPECT_EQ(B().Read(out, 0, 8), 0);
    // Freezing touches neither data nor positions, and the status can still be asked for. That is
    // why all four bytes come back after Unfreeze.
    EXPECT_EQ(Status(B()), "B: Frozen Size=32 Used=4 HasData=1 WrtPtr=4 RdPtr=0\r\n");
    B().Unfreeze();
    EXPECT_EQ(ReadAll(), "abcd");
}

TEST_F(SafeStreamBufferTest, BlocksFromBeforeAResetAreRefusedAfterIt)
{
    ASSERT_TRUE(B().SetBufferSize(32));
    ASSERT_EQ(B().Write("abcd", 4), 4);
    int iSize = 0;
    void* pRead = B().PeekBlockToRead(&iSize);
    // This block starts at position 4, right behind "abcd".
    void* pWrite = B().AllocateBlock(8);
    ASSERT_NE(pRead, nullptr);
    ASSERT_NE(pWrite, nullptr);
    B().Reset();
    ASSERT_EQ(B().Write("wxyz", 4), 4);
    // The old read block is at the read position again, and still refused.
    EXPECT_FALSE(B().ReleaseReadBlock(pRead, 4));
    // After the reset and four new bytes the writer is at 4 again, so this address fits too.
    // Comparing addresses alone would accept it and add eight bytes that nobody wrote.
    EXPECT_FALSE(B().CommitWriteBlockAll(pWrite, 8));
    EXPECT_EQ(ReadAll(), "wxyz");
}

TEST_F(SafeStreamBufferTest, ResetAndEmptyAndEndKeepOrDropTheTotals)
{
    ASSERT_TRUE(B().SetBufferSize(32));
    ASSERT_EQ(B().Write("abcdef", 6), 6);
    char out[2];
    ASSERT_EQ(B().Read(out, 2, 2), 2);
    EXPECT_EQ(B().GetBytesWritten(), 6);
    EXPECT_EQ(B().GetBytesRead(), 2);
    // Drops the four unread bytes and ends the stream, but keeps the totals. Reset below clears
    // the totals as well and makes the buffer readable again.
    B().EmptyAndEnd();
    EXPECT_EQ(B().GetUsedSize(), 0);
    EXPECT_EQ(B().GetBytesWritten(), 6);
    EXPECT_FALSE(B().IsReadable());
    B().Reset();
    EXPECT_EQ(B().GetBytesWritten(), 0);
    EXPECT_EQ(B().GetBytesRead(), 0);
    EXPECT_TRUE(B().IsReadable());
}

TEST_F(SafeStreamBufferTest, EndOfStreamLetsReadersDrainThenStop)
{
    ASSERT_TRUE(B().SetBufferSize(32));
    ASSERT_EQ(B().Write("abc", 3), 3);
    B().EndOfStream();
    EXPECT_TRUE(B().IsReadable());
    char out[100];
    // The minimum is 10 but only 3 bytes are left. Once the stream has ended Read returns what
    // there is, as no more will come to wait for.
    EXPECT_EQ(B().Read(out, 10, 100), 3);
    EXPECT_FALSE(B().IsReadable());
    EXPECT_EQ(B().Read(out, 10, 100), 0);
    int iSize = -1;
    // This is the waiting counterpart of PeekBlockToRead; on an ended and drained stream it must
    // return null instead of waiting.
    EXPECT_EQ(B().GetBlockToRead(&iSize), nullptr);
    EXPECT_EQ(iSize, 0);
}

TEST_F(SafeStreamBufferTest, ReadBlocksUntilTheMinimumArrives)
{
    ASSERT_TRUE(B().SetBufferSize(64));
    std::atomic<int> result{-1};
    std::string got(100, '\0');
    // The order in which the threads run does not matter: result stays -1 both before Read has
    // begun and while it waits, and no order lets it return with five bytes.
    std::thread reader([&] { result = B().Read(got.data(), 10, 100); });
    ASSERT_EQ(B().Write("01234", 5), 5);
    // Five bytes are not enough; the reader can only return once ten are in.
    EXPECT_EQ(result.load(), -1);
    ASSERT_EQ(B().Write("56789", 5), 5);
    reader.join();
    ASSERT_GE(result.load(), 10);
    EXPECT_EQ(got.substr(0, 10), "0123456789");
}

TEST_F(SafeStreamBufferTest, ResetDoesNotWakeABlockedReaderButEmptyAndEndDoes)
{
    ASSERT_TRUE(B().SetBufferSize(64));
    std::atomic<int> result{-1};
    std::string got(100, '\0');
    std::thread reader([&] { result = B().Read(got.data(), 10, 100); });
    ASSERT_EQ(B().Write("old", 3), 3);
    // The reader may or may not have begun before this. In either case the count towards its
    // minimum starts again at zero; keeping "old" would let it return with a mix of two streams.
    B().Reset();
    // The reader keeps waiting, and what it had of the old stream is gone.
    ASSERT_EQ(B().Write("0123456789", 10), 10);
    reader.join();
    ASSERT_EQ(result.load(), 10);
    EXPECT_EQ(got.substr(0, 10), "0123456789");

    result = -1;
    std::thread second([&] { result = B().Read(got.data(), 10, 100); });
    ASSERT_EQ(B().Write("abc", 3), 3);
    // The reader gets 0, not the three bytes it was short with: emptying drops them, and the end
    // stops the wait. A reader that starts only after this call sees the same.
    B().EmptyAndEnd();
    second.join();
    EXPECT_EQ(result.load(), 0);
}

// The end of the stream must stay signalled for a reader already waiting,
// whatever empties the buffer's storage or freezes it right after.
TEST_F(SafeStreamBufferTest, AWaitingReaderSeesTheEndThoughTheStorageChangesRightAfter)
{
    ASSERT_TRUE(B().SetBufferSize(64));
    // The plus sign turns each lambda without captures into a plain function pointer, so both fit
    // one list. The resize switches between 64 and 128, so the storage really changes whichever
    // size it finds.
    const auto afterTheEnd = {+[](CSafeStreamBuffer& b) { b.SetBufferSize(b.GetCapacity() == 64 ? 128 : 64); },
                              +[](CSafeStreamBuffer& b) { b.Freeze(); }};
    for (void (*change)(CSafeStreamBuffer&) : afterTheEnd) {
        // Clears the end of stream left by the round before, without which the new reader would
        // return at once instead of waiting.
        B().Reset();
        std::atomic<bool> done{false};
        std::string got(16, '\0');
        std::thread reader([&] {
            B().Read(got.data(), 1, 16);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the reader waits
        B().EndOfStream();
        // Runs directly after the signal, when the woken reader may not yet have looked at the
        // buffer. The end has to survive the change until it does.
        change(B());
        // Gives the reader up to 200 * 10 ms, two seconds, and leaves early once it is done.
        for (int i = 0; i < 200 && !done.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Must not be an ASSERT: returning here would destroy a thread that has not been joined,
        // which terminates the whole program.
        EXPECT_TRUE(done.load());
        while (!done.load()) {
            B().EndOfStream();  // lets a stuck reader go, so the test ends
            std::this_thread::yield();
        }
        reader.join();
    }
}

TEST_F(SafeStreamBufferTest, GetBlockToReadWaitsForData)
{
    ASSERT_TRUE(B().SetBufferSize(64));
    std::string got;
    std::thread reader([&] {
        int iSize = 0;
        // Waits for data on each turn; null comes only when the stream has ended and is drained,
        // and that ends the loop.
        while (void* pBlock = B().GetBlockToRead(&iSize)) {
            got.append(static_cast<char*>(pBlock), static_cast<size_t>(iSize));
            B().ReleaseReadBlock(pBlock, iSize);
        }
    });
    // 500 bytes pass through 64 bytes of storage, so the blocks wrap several times on the way.
    for (int i = 0; i < 50; ++i)
        WriteAll(B(), "0123456789");
    // Without this the reader would wait for more data and the join would never return.
    B().EndOfStream();
    reader.join();
    std::string expected;
    for (int i = 0; i < 50; ++i)
        expected += "0123456789";
    EXPECT_EQ(got, expected);
}

TEST_F(SafeStreamBufferTest, SetBufferSizeKeepsWrappedBytes)
{
    ASSERT_TRUE(B().SetBufferSize(10));
    // Asking for the size it already has counts as success.
    EXPECT_TRUE(B().SetBufferSize(10));
    ASSERT_EQ(B().Write("0123456789", 10), 10);
    char out[6];
    ASSERT_EQ(B().Read(out, 6, 6), 6);
    ASSERT_EQ(B().Write("abcd", 4), 4);  // wraps: 6789 at the end, abcd at the start
    // The eight unread bytes would fit in 9, but the limit is how far data reaches into the
    // storage, here 10, and not how many bytes there are.
    EXPECT_FALSE(B().SetBufferSize(9));  // below the data end
    EXPECT_FALSE(B().SetBufferSize(0));
    // Growing has to put the two parts back in stream order; otherwise the new room would open up
    // between 6789 and abcd.
    ASSERT_TRUE(B().SetBufferSize(40));
    EXPECT_EQ(B().GetCapacity(), 40);
    EXPECT_EQ(B().GetUsedSize(), 8);
    EXPECT_EQ(B().Write("XY", 2), 2);
    EXPECT_EQ(ReadAll(), "6789abcdXY");

    // Shrinking to the data end exactly: the writer stood there, it goes on at 0.
    B().Reset();
    ASSERT_EQ(B().Write("0123456789", 10), 10);
    ASSERT_EQ(B().Read(out, 3, 3), 3);
    // The seven unread bytes lie at 3 to 9, so 10 is the smallest size that still holds them in
    // place.
    ASSERT_TRUE(B().SetBufferSize(10));
    ASSERT_TRUE(B().SetBufferSize(12));
    ASSERT_TRUE(B().SetBufferSize(10));
    EXPECT_EQ(B().GetFreeSize(), 3);
    // Three of the four bytes are taken: the only room is in front of the reader, at 0 to 2.
    EXPECT_EQ(B().Write("abcd", 4), 3);
    EXPECT_EQ(ReadAll(), "3456789abc");
}

TEST_F(SafeStreamBufferTest, AttachedMemoryIsUsedAndNotFreed)
{
    ASSERT_TRUE(B().SetBufferSize(16));
    ASSERT_EQ(B().Write("hello", 5), 5);
    std::vector<char> small(4);
    // Refused because the five unread bytes would not fit in four.
    EXPECT_FALSE(B().AttachBuffer(small.data(), 4));
    EXPECT_FALSE(B().AttachBuffer(nullptr, 32));
    // The fixture's buffer outlives this vector. After FreeStorage below it has no storage left
    // through which it could reach memory that is gone.
    std::vector<char> memory(32, '.');
    // Attaching carries the unread bytes over to the start of the new memory, and reads then come
    // straight from there.
    ASSERT_TRUE(B().AttachBuffer(memory.data(), 32));
    EXPECT_EQ(B().GetStorageMode(), CSafeStreamBuffer::STORAGE_EXTERNAL);
    EXPECT_EQ(std::string(memory.data(), 5), "hello");
    int iSize = 0;
    EXPECT_EQ(B().PeekBlockToRead(&iSize), memory.data());
    // Its own storage cannot be attached again.
    EXPECT_FALSE(B().AttachBuffer(memory.data() + 8, 8));
    EXPECT_EQ(ReadAll(), "hello");
    B().FreeStorage();
    EXPECT_EQ(B().GetStorageMode(), CSafeStreamBuffer::STORAGE_NONE);
    EXPECT_EQ(B().GetCapacity(), 0);
    EXPECT_EQ(B().Write("x", 1), 0);
    memory.assign(32, 0);  // still ours
}

TEST_F(SafeStreamBufferTest, FreeStorageDropsTheBytes)
{
    ASSERT_TRUE(B().SetBufferSize(16));
    ASSERT_EQ(B().Write("hello", 5), 5);
    B().FreeStorage();
    EXPECT_EQ(B().GetUsedSize(), 0);
    // New storage starts empty; the bytes dropped before must not turn up in it again.
    ASSERT_TRUE(B().SetBufferSize(8));
    EXPECT_EQ(B().GetUsedSize(), 0);
    ASSERT_EQ(B().Write("abc", 3), 3);
    EXPECT_EQ(ReadAll(), "abc");
}

TEST_F(SafeStreamBufferTest, AllocateBlockResizeIfNeededGrowsWithinTheLimit)
{
    ASSERT_TRUE(B().SetBufferSize(10));
    ASSERT_EQ(B().Write("0123456789", 10), 10);
    EXPECT_EQ(B().AllocateBlockResizeIfNeeded(4, 0), nullptr);  // full
    char out[6];
    ASSERT_EQ(B().Read(out, 6, 6), 6);
    ASSERT_EQ(B().Write("ab", 2), 2);  // wrapped: 6789 at the end, ab at the start
    int iSize = 0;
    void* pOldRead = B().PeekBlockToRead(&iSize);
    ASSERT_EQ(iSize, 4);

    EXPECT_EQ(B().AllocateBlockResizeIfNeeded(0, 0), nullptr);
    // The sum is 18 because data reaches to position 10 in the storage and the block needs 8 more,
    // although only six bytes are unread. A refusal leaves the capacity at 10.
    EXPECT_EQ(B().AllocateBlockResizeIfNeeded(8, 17), nullptr);  // needs 18
    EXPECT_EQ(B().GetCapacity(), 10);
    auto* pBlock = static_cast<char*>(B().AllocateBlockResizeIfNeeded(8, 18));
    ASSERT_NE(pBlock, nullptr);
    EXPECT_EQ(B().GetCapacity(), 18);
    // The move straightened the data: 6789ab now lies at 0 to 5, the reader is at 0 and the writer
    // at 6, which leaves 12 bytes for the block of 8.
    EXPECT_EQ(Status(B()), "B: Enabled Size=18 Used=6 HasData=1 WrtPtr=6 RdPtr=0\r\n");
    // The read block from before the move is gone with the old storage.
    EXPECT_FALSE(B().ReleaseReadBlock(pOldRead, 4));
    std::memcpy(pBlock, "ABCDEFGH", 8);
    ASSERT_TRUE(B().CommitWriteBlockAll(pBlock, 8));
    EXPECT_EQ(ReadAll(), "6789abABCDEFGH");

    // With room enough nothing grows.
    EXPECT_NE(B().AllocateBlockResizeIfNeeded(4, 0), nullptr);
    EXPECT_EQ(B().GetCapacity(), 18);
}

TEST_F(SafeStreamBufferTest, TransportReportsCommitAndConsume)
{
    ASSERT_TRUE(B().SetBufferSize(16));
    int iSize = 0;
    auto* pFree = static_cast<char*>(B().GetFreeBlockForTransport(&iSize));
    ASSERT_NE(pFree, nullptr);
    ASSERT_EQ(iSize, 16);
    std::memcpy(pFree, "0123456789", 10);
    // Unlike a commit or a release, a report of 0 bytes is refused.
    EXPECT_FALSE(B().OnTransported(pFree, 0, 0));
    EXPECT_FALSE(B().OnTransported(pFree, -1, 0));
    EXPECT_FALSE(B().OnTransported(pFree, 17, 0));
    // The address decides what a report means: at the write position it commits, at the read
    // position it consumes. Both are 0 here, but with nothing to read it can only be a write.
    EXPECT_TRUE(B().OnTransported(pFree, 10, 0));
    EXPECT_EQ(B().GetUsedSize(), 10);

    void* pRead = B().PeekBlockToRead(&iSize);
    ASSERT_EQ(iSize, 10);
    EXPECT_FALSE(B().OnTransported(static_cast<char*>(pRead) + 1, 2, 0));
    EXPECT_TRUE(B().OnTransported(pRead, 8, 0));  // the result is not looked at
    EXPECT_EQ(B().GetUsedSize(), 2);
    EXPECT_EQ(Status(B()), "B: Enabled Size=16 Used=10 HasData=1 WrtPtr=10 RdPtr=8\r\n");

    // A write that wrapped: the rest of the end, then the start.
    pFree = static_cast<char*>(B().GetFreeBlockForTransport(&iSize));
    // The writer is at 10 of 16, so the block stops at the end of the storage although there is
    // also room in front of the reader.
    ASSERT_EQ(iSize, 6);
    std::memcpy(pFree, "abcdef", 6);
    ASSERT_TRUE(B().OnTransported(pFree, 6, 0));
    pFree = static_cast<char*>(B().GetFreeBlockForTransport(&iSize));
    // Now the block runs from the start up to the read position, 8. A report of 9 would overwrite
    // unread bytes and is refused below.
    ASSERT_EQ(iSize, 8);
    std::memcpy(pFree, "ABCDEFGHIJ", 8);
    EXPECT_FALSE(B().OnTransported(pFree, 9, 0));
    ASSERT_TRUE(B().OnTransported(pFree, 3, 0));
    // Two bytes were left, six went to the end and three to the start.
    EXPECT_EQ(B().GetUsedSize(), 11);
    std::string out(11, '\0');
    ASSERT_EQ(B().Read(out.data(), 0, 11), 11);
    EXPECT_EQ(out, "89abcdefABC");
}

TEST_F(SafeStreamBufferTest, TransportContinuationsAtTheStart)
{
    ASSERT_TRUE(B().SetBufferSize(16));
    int iSize = 0;
    // Empty at position 10: a report for the start continues a wrapped write.
    ASSERT_EQ(B().Write("0123456789", 10), 10);
    std::string out(16, '\0');
    ASSERT_EQ(B().Read(out.data(), 10, 10), 10);
    // The free block begins at the write position, 10, so ten bytes back is the start of the
    // storage.
    auto* pStart = static_cast<char*>(B().GetFreeBlockForTransport(&iSize)) - 10;
    std::memcpy(pStart, "ABCDEFGHIJKL", 12);
    EXPECT_FALSE(B().OnTransported(pStart, 11, 0));  // beyond the read position
    ASSERT_TRUE(B().OnTransported(pStart, 4, 0));
    EXPECT_EQ(B().GetUsedSize(), 4);
    // Wrapped and not at the read position: a report for the start continues
    // a wrapped read.
    ASSERT_EQ(B().Write("wxyz", 4), 4);
    EXPECT_FALSE(B().OnTransported(pStart, 9, 0));  // beyond the write position
    // The same address that counted as a write above now counts as a read, because there are
    // unread bytes at the start. It takes A and B and leaves six of the eight.
    ASSERT_TRUE(B().OnTransported(pStart, 2, 0));
    EXPECT_EQ(B().GetUsedSize(), 6);
    out.assign(16, '\0');
    ASSERT_EQ(B().Read(out.data(), 0, 16), 6);
    EXPECT_EQ(out.substr(0, 6), "CDwxyz");
}

TEST_F(SafeStreamBufferTest, WriteStatusNamesTheState)
{
    ASSERT_TRUE(B().SetBufferSize(4096));
    EXPECT_EQ(Status(B()), "B: Enabled Size=4096 Used=0 HasData=0 WrtPtr=0 RdPtr=0\r\n");
    char tiny[8];
    // A text that does not fit gives -1, but what was written is cut and terminated: seven
    // characters and the zero.
    EXPECT_EQ(B().WriteStatus(tiny, sizeof tiny, "B"), -1);
    EXPECT_EQ(std::strlen(tiny), 7u);
}

TEST(SafeStreamBufferCopy, StartCopyToCopiesEverythingAndLetsGo)
{
    // Static because a member of a local class cannot use the function's automatic variables.
    static CEventObject s_destroyed;
    class CTrackedBuffer : public CSafeStreamBuffer {
    public:
        ~CTrackedBuffer() override { s_destroyed.Set(); }
    };
    // The event outlives the test, so a repeated run in the same process would find it still set.
    s_destroyed.Reset();
    auto* pBuffer = new AutoDeleteThreadObjectImpl<CTrackedBuffer>();
    pBuffer->AddRef();
    ASSERT_TRUE(pBuffer->SetBufferSize(64));
    auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
    CStickyPtr<CCollectingWriter> writer(pWriter);

    ASSERT_TRUE(pBuffer->StartCopyTo(pWriter));
    std::string expected;
    // The parts are 1 to 37 bytes long and together far exceed the 64 bytes of storage, so
    // WriteAll relies on the copy thread to make room.
    for (int i = 0; i < 200; ++i) {
        const std::string part = PatternBytes(1 + i % 37, i);
        expected += part;
        WriteAll(*pBuffer, part);
    }
    pBuffer->EndOfStream();
    // Gives up the test's own reference; pBuffer must not be used from here on. The writer stays
    // alive through its holder for the checks below.
    pBuffer->Release();
    ASSERT_TRUE(pWriter->m_ended.Wait(30000));
    EXPECT_EQ(pWriter->Bytes(), expected);
    EXPECT_EQ(pWriter->Ends(), 1);
    // The copy thread held the last reference to the buffer.
    EXPECT_TRUE(s_destroyed.Wait(30000));
}

TEST(SafeStreamBufferCopy, CopyStreamWithMinimumZeroEnds)
{
    CStickyPtr<CSafeStreamBuffer> buffer(NewBuffer(64));
    buffer->Release();
    auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
    CStickyPtr<CCollectingWriter> writer(pWriter);
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i)
            WriteAll(*buffer.Get(), "abcdefghij");
        buffer->EndOfStream();
    });
    // Runs on this thread while the producer writes. With a minimum of 0 a read can come back
    // empty just because the producer is behind, so the copy must not take that for the end; all
    // 1000 bytes have to arrive.
    CopyStream(buffer.Get(), pWriter, 0, 7);
    producer.join();
    EXPECT_EQ(pWriter->Bytes().size(), 1000u);
    EXPECT_EQ(pWriter->Ends(), 1);
}

TEST(SafeStreamBufferCopy, WriteToDropsWhatTheWriterRefuses)
{
    CStickyPtr<CSafeStreamBuffer> buffer(NewBuffer(64));
    buffer->Release();
    auto* pWriter = new AutoDeleteThreadObjectImpl<CCollectingWriter>();
    CStickyPtr<CCollectingWriter> writer(pWriter);
    pWriter->TakeAtMost(2);
    ASSERT_EQ(buffer->Write("abcdef", 6), 6);
    // Has to come before WriteTo, which runs on this thread: nobody else could end the stream
    // later.
    buffer->EndOfStream();
    buffer->WriteTo(pWriter);
    EXPECT_EQ(pWriter->Bytes(), "ab");
    // The four bytes the writer did not take are consumed all the same, and the writer is still
    // told of the end.
    EXPECT_EQ(buffer->GetUsedSize(), 0);
    EXPECT_EQ(pWriter->Ends(), 1);
}

// Every operation against a plain model of the stream, on storage with
// guard bytes around it, at sizes where every position is an edge.
namespace {

struct SModelRun {
    int iCapacity;
    bool bResize;  // owned storage, resized as it goes
    uint32_t dwSeed;
};

// GoogleTest finds this function by its argument type and uses it to name the parameters in
// failure messages.
void PrintTo(const SModelRun& run, std::ostream* os)
{
    *os << "capacity " << run.iCapacity << (run.bResize ? ", resized" : ", attached") << ", seed " << run.dwSeed;
}

class SafeStreamBufferModel : public ::testing::TestWithParam<SModelRun> {};

} // namespace

// Each step picks an operation at random, predicts its result from the counts taken before it, and
// applies the same change to the deque. A single thread does everything, so no step may ask for a
// read that would wait.
TEST_P(SafeStreamBufferModel, MatchesAPlainQueue)
{
    const SModelRun run = GetParam();
    constexpr int kGuard = 64;
    constexpr char kGuardByte = '\x5A';
    std::vector<char> memory(static_cast<size_t>(run.iCapacity + 2 * kGuard), kGuardByte);
    char* pStorage = memory.data() + kGuard;
    // Declared after memory and so destroyed before it: the buffer never outlives the storage
    // attached to it.
    CStickyPtr<CSafeStreamBuffer> holder(NewBuffer(0));
    holder->Release();
    CSafeStreamBuffer& b = *holder.Get();
    if (run.bResize)
        ASSERT_TRUE(b.SetBufferSize(run.iCapacity));
    else
        ASSERT_TRUE(b.AttachBuffer(pStorage, run.iCapacity));

    // The seed is fixed, so a failing run repeats with the same standard library.
    std::mt19937 random(run.dwSeed);
    auto pick = [&](int iLow, int iHigh) { return std::uniform_int_distribution<int>(iLow, iHigh)(random); };
    std::deque<char> model;
    // Stream bytes simply count up and start over after 256, so a lost, doubled or misplaced byte
    // shows as a break in the sequence.
    char next = 0;
    auto produce = [&](char* pTo, int iCount) {
        for (int i = 0; i < iCount; ++i)
            pTo[i] = next++;
    };
    auto inStorage = [&](const void* p, int iSize) {
        if (run.bResize)
            return true;  // owned storage: the sanitizer build watches it
        const char* pc = static_cast<const char*>(p);
        return pc >= pStorage && pc + iSize <= pStorage + b.GetCapacity();
    };
    std::vector<char> scratch;

    for (int step = 0; step < 10000; ++step) {
        const int iCapacity = b.GetCapacity();
        const int iUsed = b.GetUsedSize();
        const int iFree = b.GetFreeSize();
        ASSERT_EQ(iUsed, static_cast<int>(model.size())) << "step " << step;
        // Not an equality: bytes skipped at the end of the storage, when a block went to the
        // start, are neither used nor free.
        ASSERT_LE(iUsed + iFree, iCapacity);
        const int iFreeBlock = b.GetFreeBlockSize();
        ASSERT_LE(iFreeBlock, iFree);
        ASSERT_EQ(iFree == 0, iFreeBlock == 0);
        // Cases 8 and 9 change the storage, so they are drawn only when the buffer owns it.
        switch (pick(0, run.bResize ? 9 : 7)) {
        case 0: {  // Write
            const int iLength = pick(0, iCapacity + 3);
            scratch.resize(static_cast<size_t>(iLength) + 1);
            const char first = next;
            produce(scratch.data(), iLength);
            const int iTaken = b.Write(scratch.data(), iLength);
            ASSERT_EQ(iTaken, std::min(iLength, iFree)) << "step " << step;
            // Write may take less than was produced. The counter goes back to the first byte not
            // taken, so that the stream has no gap.
            next = static_cast<char>(first + iTaken);
            model.insert(model.end(), scratch.begin(), scratch.begin() + iTaken);
            break;
        }
        case 1: {  // Read without waiting
            const int iMaximum = pick(1, iCapacity + 3);
            scratch.assign(static_cast<size_t>(iMaximum), 0);
            const int iRead = b.Read(scratch.data(), 0, iMaximum);
            ASSERT_EQ(iRead, std::min(iMaximum, iUsed)) << "step " << step;
            for (int i = 0; i < iRead; ++i, model.pop_front())
                ASSERT_EQ(scratch[static_cast<size_t>(i)], model.front()) << "step " << step;
            break;
        }
        case 2:
        case 3: {  // Allocate, fill, commit part
            const int iSize = pick(1, iCapacity + 1);
            auto* pBlock = static_cast<char*>(b.AllocateBlock(iSize));
            // A block is handed out exactly when the size fits the largest contiguous room
            // reported before.
            ASSERT_EQ(pBlock != nullptr, iSize <= iFreeBlock) << "step " << step;
            if (pBlock == nullptr)
                break;
            ASSERT_TRUE(inStorage(pBlock, iSize));
            const int iCommit = pick(0, iSize);
            produce(pBlock, iCommit);
            // Only the committed part becomes part of the stream; the rest of the block goes back
            // to the free room.
            model.insert(model.end(), pBlock, pBlock + iCommit);
            ASSERT_TRUE(b.CommitWriteBlock(pBlock, iCommit, iSize));
            break;
        }
        case 4: {  // Peek, release part (by release or by a transport report)
            int iSize = 0;
            auto* pBlock = static_cast<char*>(b.PeekBlockToRead(&iSize));
            ASSERT_EQ(pBlock != nullptr, iUsed > 0);
            if (pBlock == nullptr)
                break;
            ASSERT_TRUE(iSize > 0 && iSize <= iUsed);
            ASSERT_TRUE(inStorage(pBlock, iSize));
            for (int i = 0; i < iSize; ++i)
                ASSERT_EQ(pBlock[i], model[static_cast<size_t>(i)]) << "step " << step;
            const int iRelease = pick(0, iSize);
            // A release of 0 must take the other branch, since OnTransported refuses a count of 0.
            if (iRelease > 0 && pick(0, 1) == 0)
                ASSERT_TRUE(b.OnTransported(pBlock, iRelease, 0));
            else
                ASSERT_TRUE(b.ReleaseReadBlock(pBlock, iRelease));
            model.erase(model.begin(), model.begin() + iRelease);
            break;
        }
        case 5: {  // A transport fills the free block
            int iSize = 0;
            auto* pBlock = static_cast<char*>(b.GetFreeBlockForTransport(&iSize));
            ASSERT_EQ(pBlock != nullptr, iFree > 0);
            if (pBlock == nullptr)
                break;
            ASSERT_TRUE(iSize > 0 && iSize <= iFree);
            ASSERT_TRUE(inStorage(pBlock, iSize));
            const int iFill = pick(1, iSize);
            produce(pBlock, iFill);
            model.insert(model.end(), pBlock, pBlock + iFill);
            ASSERT_TRUE(b.OnTransported(pBlock, iFill, 0));
            break;
        }
        case 6:
            // Done in only one of ten draws, so that the buffer gets the chance to fill up between
            // resets. Writes are still taken after EmptyAndEnd, as the later steps expect.
            if (pick(0, 9) == 0) {
                if (pick(0, 1) == 0)
                    b.Reset();
                else
                    b.EmptyAndEnd();
                model.clear();
            }
            break;
        case 7: {  // Blocking read of what is there
            if (iUsed == 0)
                break;
            // Never more than is there: a larger minimum would wait for a writer that does not
            // exist.
            const int iWant = pick(1, iUsed);
            scratch.assign(static_cast<size_t>(iWant), 0);
            ASSERT_EQ(b.Read(scratch.data(), iWant, iWant), iWant);
            for (int i = 0; i < iWant; ++i, model.pop_front())
                ASSERT_EQ(scratch[static_cast<size_t>(i)], model.front());
            break;
        }
        case 8: {  // Resize within a range around the original size
            const int iNew = pick(1, run.iCapacity * 2);
            // May be refused when the data would not fit. The result is not checked, because the
            // bytes must be the same afterwards either way.
            b.SetBufferSize(iNew);
            break;
        }
        case 9: {  // Allocate with growth
            const int iSize = pick(1, run.iCapacity);
            auto* pBlock = static_cast<char*>(b.AllocateBlockResizeIfNeeded(iSize, run.iCapacity * 3));
            if (pBlock == nullptr)
                break;
            produce(pBlock, iSize);
            model.insert(model.end(), pBlock, pBlock + iSize);
            ASSERT_TRUE(b.CommitWriteBlockAll(pBlock, iSize));
            break;
        }
        }
        // Checked after each step, so a write outside the attached storage is caught at the
        // operation that made it.
        if (!run.bResize) {
            for (int i = 0; i < kGuard; ++i) {
                ASSERT_EQ(memory[static_cast<size_t>(i)], kGuardByte);
                ASSERT_EQ(memory[memory.size() - 1 - static_cast<size_t>(i)], kGuardByte);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, SafeStreamBufferModel,
                         ::testing::Values(SModelRun{1, false, 1}, SModelRun{2, false, 2}, SModelRun{3, false, 3},
                                           SModelRun{7, false, 4}, SModelRun{64, false, 5},
                                           SModelRun{1000, false, 6}, SModelRun{1, true, 7}, SModelRun{2, true, 8},
                                           SModelRun{3, true, 9}, SModelRun{5, true, 10}, SModelRun{8, true, 11},
                                           SModelRun{13, true, 12}, SModelRun{64, true, 13},
                                           SModelRun{333, true, 14}));
