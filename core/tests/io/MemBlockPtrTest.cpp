/*
 * Pins down the contract of CMemBlockPtr, a byte block with a size and a separate position, and of
 * ReadFileToBlock, which fills one from a file. Write starts at the position and moves it on; Read
 * starts there too but leaves it in place. An owned block grows to hold a write, while one
 * attached to outside memory takes only what fits. Each test builds its own blocks, so the tests
 * share no state, but the steps within one depend on their order.
 */
#include "core/io/MemBlockPtr.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>

#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

TEST(MemBlockPtr, OwnedBlocksGrowByDoubling)
{
    CMemBlockPtr block;
    EXPECT_EQ(block.GetData(), nullptr);
    EXPECT_EQ(block.Write("12345", 5), 5);
    EXPECT_EQ(block.GetSize(), 32);
    EXPECT_EQ(block.GetPosition(), 5);
    char forty[40];
    std::memset(forty, 'x', sizeof(forty));
    EXPECT_EQ(block.Write(forty, 40), 40);
    // 5 + 40 = 45 bytes exceed 32, and one doubling to 64 is enough. The later 200 bytes end at
    // 245, past 128, so the size becomes exactly 245.
    EXPECT_EQ(block.GetSize(), 64);
    EXPECT_EQ(block.GetPosition(), 45);
    EXPECT_EQ(std::memcmp(block.GetData(), "12345xx", 7), 0);
    // One write larger than twice the size grows to what it needs.
    std::string big(200, 'b');
    EXPECT_EQ(block.Write(big.data(), 200), 200);
    EXPECT_EQ(block.GetSize(), 245);
    EXPECT_EQ(block.Write("x", -1), 0);
    EXPECT_EQ(block.Write("x", 0), 0);
    EXPECT_FALSE(block.IsExternal());

    CMemBlockPtr sized(16);
    EXPECT_EQ(sized.GetPosition(), 0);
    EXPECT_EQ(sized.Write("ab", 2), 2);
    EXPECT_EQ(std::memcmp(sized.GetData(), "ab", 2), 0);
}

TEST(MemBlockPtr, ExternalBlocksTakeWhatFits)
{
    char memory[10] = {};
    CMemBlockPtr block;
    EXPECT_EQ(block.Attach(memory, 10), memory);
    EXPECT_TRUE(block.IsExternal());
    ASSERT_TRUE(block.Seek(8));
    EXPECT_EQ(block.Write("abcde", 5), 2);
    EXPECT_EQ(block.GetPosition(), 10);
    EXPECT_EQ(block.GetSize(), 10);
    EXPECT_EQ(std::memcmp(memory + 8, "ab", 2), 0);
    EXPECT_EQ(block.Write("z", 1), 0);

    // A copy points at the same memory.
    CMemBlockPtr copy(block);
    EXPECT_EQ(copy.GetData(), reinterpret_cast<uint8_t*>(memory));
    EXPECT_TRUE(copy.IsExternal());
    // The copy constructor takes the position along with the pointer; AssignFrom, tested further
    // down, does not.
    EXPECT_EQ(copy.GetPosition(), 10);

    // Reallocating takes owned memory without the external bytes.
    EXPECT_NE(block.Reallocate(20), nullptr);
    EXPECT_FALSE(block.IsExternal());
    EXPECT_EQ(block.GetSize(), 20);
}

TEST(MemBlockPtr, GrowthNeverPassesIntMax)
{
    // A write that would end beyond INT_MAX does not grow the block (and does
    // not overflow the size): it takes what fits, as an external block does.
    CMemBlockPtr block(10);
    ASSERT_TRUE(block.Seek(5));
    char data[5] = {'v', 'w', 'x', 'y', 'z'};
    // The array holds only 5 bytes, so this call relies on the block taking no more than 10 - 5 =
    // 5 of the claimed INT_MAX.
    EXPECT_EQ(block.Write(data, INT_MAX), 5);
    EXPECT_EQ(block.GetSize(), 10);
    EXPECT_EQ(block.GetPosition(), 10);
    EXPECT_FALSE(block.WriteAt(INT_MAX, 2, data));
    EXPECT_FALSE(block.WriteAt(int64_t(1) << 32, 1, data));
}

TEST(MemBlockPtr, ReadSeekAndWriteAt)
{
    CMemBlockPtr block("0123456789", 10);
    char buffer[16] = {};
    EXPECT_EQ(block.Read(buffer, 4), 4);
    EXPECT_EQ(block.GetPosition(), 0);
    EXPECT_EQ(block.Read(buffer, 4), 4);  // the same bytes again
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(block.Read(buffer, 16), 10);

    EXPECT_TRUE(block.Seek(10));
    // At the end a read may give zero or a negative value, so callers should test for a result
    // above 0.
    EXPECT_LE(block.Read(buffer, 4), 0);
    EXPECT_FALSE(block.Seek(11));
    // Cut to 32 bits this offset would be 0, a valid position, so the range check has to come
    // before any narrowing.
    EXPECT_FALSE(block.Seek(int64_t(1) << 32));
    EXPECT_FALSE(block.Seek(-1));
    EXPECT_EQ(block.Tell(), 10);

    // WriteAt is all or nothing, unlike Write: 8 + 4 = 12 passes the size of 10, so not even the
    // two bytes that fit are stored.
    EXPECT_FALSE(block.WriteAt(8, 4, "abcd"));
    EXPECT_EQ(std::memcmp(block.GetData(), "0123456789", 10), 0);
    EXPECT_TRUE(block.WriteAt(6, 4, "abcd"));
    EXPECT_EQ(std::memcmp(block.GetData(), "012345abcd", 10), 0);
    EXPECT_EQ(block.Tell(), 10);
    EXPECT_TRUE(block.Flush());
}

TEST(MemBlockPtr, ReserveAssignAndFree)
{
    CMemBlockPtr block;
    EXPECT_EQ(block.Reserve(0), nullptr);
    EXPECT_EQ(block.GetSize(), 0);
    void* p = block.Reserve(8);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(block.Reserve(4), p);
    EXPECT_EQ(block.Reserve(8), p);

    ASSERT_TRUE(block.Seek(3));
    EXPECT_TRUE(block.Assign("hello", 5));
    EXPECT_EQ(block.GetSize(), 5);
    EXPECT_EQ(block.GetPosition(), 3);
    // Bytes from the block itself.
    EXPECT_TRUE(block.Assign(block.GetData() + 1, 3));
    EXPECT_EQ(std::memcmp(block.GetData(), "ell", 3), 0);

    EXPECT_EQ(block.Reallocate(0), nullptr);
    EXPECT_EQ(block.GetData(), nullptr);
    // Reallocate(0) drops the memory but keeps the position, which now lies past the end; Free
    // also resets it.
    EXPECT_EQ(block.GetPosition(), 3);
    block.Free();
    EXPECT_EQ(block.GetPosition(), 0);
}

TEST(MemBlockPtr, CopiesAndAssignmentsOfOwnedBlocks)
{
    CMemBlockPtr* pSource = new CMemBlockPtr("data", 4);
    ASSERT_TRUE(pSource->Seek(2));
    CMemBlockPtr copy(*pSource);
    CMemBlockPtr assigned;
    assigned.AssignFrom(*pSource);
    EXPECT_NE(copy.GetData(), pSource->GetData());
    // Deleting the source first proves that both blocks hold their own bytes.
    delete pSource;
    EXPECT_EQ(std::memcmp(copy.GetData(), "data", 4), 0);
    EXPECT_EQ(copy.GetPosition(), 2);
    EXPECT_EQ(std::memcmp(assigned.GetData(), "data", 4), 0);
    EXPECT_EQ(assigned.GetPosition(), 0);

    char memory[3] = {'e', 'x', 't'};
    CMemBlockPtr external;
    external.Attach(memory, 3);
    assigned.AssignFrom(external);
    EXPECT_TRUE(assigned.IsExternal());
    EXPECT_EQ(assigned.GetData(), reinterpret_cast<uint8_t*>(memory));
    assigned.AssignFrom(assigned);
    EXPECT_EQ(assigned.GetData(), reinterpret_cast<uint8_t*>(memory));
}

TEST(MemBlockPtr, ReadFileToBlock)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CCapturingLogger logger;
    CGlobalLoggerScope scope(&logger);

    const std::wstring path = folder.Path(L"f");
    std::ofstream(folder.Native() + "/f", std::ios::binary) << "file content";
    CMemBlockPtr block(100);
    EXPECT_EQ(ReadFileToBlock(path, block), 12);
    // The size stays at 100, so only the return value tells how many bytes came from the file.
    EXPECT_EQ(block.GetSize(), 100);
    EXPECT_EQ(std::memcmp(block.GetData(), "file content", 12), 0);

    std::ofstream(folder.Native() + "/empty", std::ios::binary);
    CMemBlockPtr empty;
    EXPECT_EQ(ReadFileToBlock(folder.Path(L"empty"), empty), 0);
    EXPECT_EQ(ReadFileToBlock(folder.Path(L"missing"), empty), -1);
    EXPECT_EQ(logger.Messages().size(), 1u);

    // A file beyond what an int counts is refused, not cut to its low bits.
    const int fd = open((folder.Native() + "/huge").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The low 32 bits of this length are 16, so a narrowed size would pass for a tiny file. If the
    // file system refuses the length, the check is skipped.
    const bool bSparse = ftruncate(fd, (int64_t(1) << 32) + 16) == 0;
    close(fd);
    if (bSparse) {
        EXPECT_EQ(ReadFileToBlock(folder.Path(L"huge"), empty), -1);
    }
}
