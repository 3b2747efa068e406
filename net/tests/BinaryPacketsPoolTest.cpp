/*
 * Checks a pool of reusable binary packets: taking and returning them, what a finished transport
 * does to them, resizing, and the text, HTML and logger dumps. A packet points back at its pool,
 * so GiveBack or a completed send can return it without naming the pool. A new capacity is only a
 * request while packets are out; the return that brings the used count to zero carries it out. The
 * used, available and failure counters are read around the steps, because they show whether a
 * take, a refusal or a return changed the pool once, twice or not at all.
 */
#include "net/packets/BinaryPacketsPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/log/XMLLogger.h"
#include "net/tests/FakeBinaryPacketsAllocator.h"

TEST(BinaryPacketsPool, TakesUntilEmptyThenCountsFailures)
{
    CBinaryPacketsPool pool(2048);
    EXPECT_EQ(pool.GetNumAvailable(), 2048);
    EXPECT_EQ(pool.GetNumUsed(), 0);
    // The storage belongs to the slots, not to the packets in use, so it has its full size before
    // the first take.
    EXPECT_EQ(pool.GetStorageSize(), 2048 * kPooledPacketSize);
    std::vector<SBinaryPacketFields*> taken;
    for (int i = 0; i < 2048; ++i) {
        SBinaryPacketFields* p = pool.GetAvailablePacket();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->m_pPool, &pool);
        EXPECT_EQ(p->m_block.GetSize(), kPooledPacketSize);
        taken.push_back(p);
    }
    // With all 2048 packets out, the next take gets null instead of growing the pool, and that
    // refusal is the one counted failure.
    EXPECT_EQ(pool.GetAvailablePacket(), nullptr);
    EXPECT_EQ(pool.GetFailures(), 1);
    EXPECT_EQ(pool.GetMaxUsed(), 2048);
    for (SBinaryPacketFields* p : taken)
        p->GiveBack();
    EXPECT_EQ(pool.GetNumAvailable(), 2048);
    // The highest use is a record, so returning every packet leaves it at 2048.
    EXPECT_EQ(pool.GetMaxUsed(), 2048);
}

TEST(BinaryPacketsPool, LastReturnedIsNextTakenAndDoubleReturnIsHarmless)
{
    CBinaryPacketsPool pool(4);
    SBinaryPacketFields* a = pool.GetAvailablePacket();
    SBinaryPacketFields* b = pool.GetAvailablePacket();
    // Status and relay flag are set to other values first, so that the checks below can tell a
    // reset from a packet that was never changed.
    a->m_iPoolStatus = BPS_LOCK;
    a->m_bRelay = true;
    pool.ReturnPacket(a);
    EXPECT_EQ(a->m_iPoolStatus.load(), BPS_AVAIL);
    EXPECT_FALSE(a->m_bRelay);
    // The second return finds the packet already available. Only b is still out, so the used count
    // must stay 1; counting the return again would make it 0 and put the same slot on the free
    // list twice.
    pool.ReturnPacket(a);
    EXPECT_EQ(pool.GetNumUsed(), 1);
    pool.ReturnPacket(b);
    // a went back first and b second, so the takes hand out b and then a.
    EXPECT_EQ(pool.GetAvailablePacket(), b);
    EXPECT_EQ(pool.GetAvailablePacket(), a);
    // A packet of no pool is reset and changes nothing else.
    SBinaryPacketFields outside;
    outside.m_iPoolStatus = BPS_LOCK;
    pool.ReturnPacket(&outside);
    EXPECT_EQ(outside.m_iPoolStatus.load(), BPS_AVAIL);
    EXPECT_EQ(pool.GetNumUsed(), 2);
}

TEST(BinaryPacketsPool, MultipleTakesAreAllOrNothing)
{
    CBinaryPacketsPool pool(10);
    SBinaryPacketFields* out[10];
    ASSERT_EQ(pool.GetMultipleAvailablePackets(4, 4, out), 4);  // 6 free now
    SBinaryPacketFields* more[8];
    // The first number is the least the caller accepts and the second the most it can hold. With 6
    // free, a request for 5 to 8 gets all 6, and coming short of 8 counts as one failure.
    EXPECT_EQ(pool.GetMultipleAvailablePackets(5, 8, more), 6);
    EXPECT_EQ(pool.GetNumAvailable(), 0);
    EXPECT_EQ(pool.GetFailures(), 1);
    for (int i = 0; i < 6; ++i)
        pool.ReturnPacket(more[i]);
    pool.ReturnPacket(out[0]);
    pool.ReturnPacket(out[1]);  // 8 free
    SBinaryPacketFields* four[4];
    ASSERT_EQ(pool.GetMultipleAvailablePackets(4, 4, four), 4);  // 4 free
    // Only 4 are free and at least 5 are wanted, so none is taken. The free count stays 4 and the
    // failure count stays 1: a refusal below the minimum is not counted here.
    EXPECT_EQ(pool.GetMultipleAvailablePackets(5, 8, more), 0);
    EXPECT_EQ(pool.GetNumAvailable(), 4);
    EXPECT_EQ(pool.GetFailures(), 1);
}

TEST(BinaryPacketsPool, ResizeWaitsForTheLastPacket)
{
    CBinaryPacketsPool pool(2048);
    std::vector<SBinaryPacketFields*> out;
    for (int i = 0; i < 10; ++i)
        out.push_back(pool.GetAvailablePacket());
    // Ten packets are out, so the request for 1024 waits and the pool goes on with its old slots:
    // 2048 - 10 = 2038 available.
    pool.SetNumPackets(1024);
    EXPECT_EQ(pool.GetCapacity(), 2048);
    EXPECT_EQ(pool.GetNumAvailable(), 2038);
    for (int i = 0; i < 9; ++i)
        pool.ReturnPacket(out[i]);
    EXPECT_EQ(pool.GetCapacity(), 2048);
    // The tenth return brings the used count to zero and runs the waiting resize inside the call.
    // Capacity, free count and storage all change together.
    pool.ReturnPacket(out[9]);
    EXPECT_EQ(pool.GetCapacity(), 1024);
    EXPECT_EQ(pool.GetNumAvailable(), 1024);
    EXPECT_EQ(pool.GetStorageSize(), 1024 * kPooledPacketSize);
    // A packet taken after the resize must carry the pool pointer too, or GiveBack could not find
    // its way home.
    SBinaryPacketFields* p = pool.GetAvailablePacket();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_pPool, &pool);
}

TEST(BinaryPacketsPool, ReturnAllMarkedOnlyWithinTheSlots)
{
    CBinaryPacketsPool pool(4);
    SBinaryPacketFields* p[4];
    ASSERT_EQ(pool.GetMultipleAvailablePackets(4, 4, p), 4);
    p[0]->m_iPoolStatus = BPS_RESERVED;
    p[1]->m_iPoolStatus = BPS_SEND_RESERVE;
    pool.ReturnPacket(p[2]);
    pool.SetNumPackets(6);  // waits: packets are out
    // Of the three packets still out, two carry a marked status. They go back and p[3], whose
    // status the test never set, stays out, which leaves 1 used.
    EXPECT_EQ(pool.ReturnAllMarkedPackets(), 2);
    EXPECT_EQ(pool.GetNumUsed(), 1);
    // p[0] can still be read because p[3] is out and holds the resize back.
    EXPECT_EQ(p[0]->m_iPoolStatus.load(), BPS_AVAIL);
    char text[4096];
    const int n = pool.WriteTextDump(text, sizeof(text));
    const std::string dump(text, static_cast<size_t>(n));
    EXPECT_NE(dump.find("Packet #3:"), std::string::npos);
    // The dump goes by the 4 slots that exist, numbered 0 to 3, and not by the 6 that were asked
    // for.
    EXPECT_EQ(dump.find("Packet #4:"), std::string::npos);
    pool.ReturnPacket(p[3]);
    EXPECT_EQ(pool.GetCapacity(), 6);
}

TEST(BinaryPacketsPool, SendOnceCompletionReturnsThePacket)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* p = pool.GetAvailablePacket();
    pool.SetNumPackets(3);  // the return runs the waiting resize, slots and all
    ASSERT_TRUE(p->SetDeviceIDPacket(1));
    p->m_iPoolStatus = BPS_SEND_ONCE;
    // Two transports share the packet. The first completion only lowers the count and reports
    // false; the second finds nothing pending, returns the packet and reports true.
    p->m_iPendingTransports = 2;
    EXPECT_FALSE(p->OnTransported(p->m_pBuffer, 9, 0));
    EXPECT_EQ(pool.GetNumUsed(), 1);
    EXPECT_TRUE(p->OnTransported(p->m_pBuffer, 9, 0));
    EXPECT_EQ(pool.GetNumUsed(), 0);
    EXPECT_EQ(pool.GetCapacity(), 3);
}

TEST(BinaryPacketsPool, ConcurrentTakesAndReturns)
{
    CBinaryPacketsPool pool(64);
    std::vector<std::thread> threads;
    // Each thread holds at most one packet at a time, so at most 4 of the 64 are out. A slot lost
    // or returned twice in a race would show in the final count.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&pool] {
            for (int i = 0; i < 2000; ++i) {
                SBinaryPacketFields* p = pool.GetAvailablePacket();
                if (p != nullptr)
                    p->GiveBack();
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(pool.GetNumAvailable(), 64);
}

TEST(BinaryPacketsPool, TextDumpFittingRules)
{
    CBinaryPacketsPool pool(2);
    SBinaryPacketFields* p = pool.GetAvailablePacket();
    ASSERT_TRUE(p->SetDeviceIDPacket(7));
    p->m_iPoolStatus = BPS_LOCK;
    char text[512];
    const int n = pool.WriteTextDump(text, sizeof(text));
    const std::string expected =
        "Used: 1; Available: 1\r\n"
        "Packet #0: type=43 status=Lock size=9 device=7\r\n"
        "Packet #1: type=0 status=Avail size=0 device=0\r\n"
        "\r\n"
        "Avail: 1\r\nLock: 1\r\nSend Res.: 0\r\nSend Once: 0\r\nReserved: 0\r\n";
    EXPECT_EQ(std::string(text, static_cast<size_t>(n)), expected);
    // The first line alone has 23 characters with its line end, so 10 bytes hold none of it, and
    // the result is 0 instead of a cut line.
    EXPECT_EQ(pool.WriteTextDump(text, 10), 0);
    // Room for the first line and the first packet line only.
    const int iFirst = 24 + 49;
    EXPECT_EQ(pool.WriteTextDump(text, iFirst + 1), iFirst);
    // Every size up to an exact fit is tried; the length must always leave one byte of the buffer
    // over.
    for (int size = 1; size <= n + 1; ++size)
        EXPECT_LE(pool.WriteTextDump(text, size), size - 1);
}

TEST(BinaryPacketsPool, HTMLDump)
{
    CBinaryPacketsPool pool(1);
    char html[1024];
    const int n = pool.WriteHTMLDump(html, sizeof(html));
    EXPECT_EQ(std::string(html, static_cast<size_t>(n)),
              "Used: 0; Available: 1<br/><table border='1'><tr><th>index</th><th>Type</th><th>Status</th>"
              "<th>Size</th><th>Device</th></tr><tr><td>0</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr>"
              "</table><br/>");
    // A heading that does not fit leaves the rows to the start of the buffer.
    const int m = pool.WriteHTMLDump(html, 80);
    // The row takes 63 characters and the closing tags 13, together 76, which fits in 80. The
    // heading is longer than 80 by itself.
    EXPECT_EQ(std::string(html, static_cast<size_t>(m)),
              "<tr><td>0</td><td>0</td><td>Avail</td><td>0</td><td>0</td></tr></table><br/>");
}

namespace {

// Counts messages and remembers the last level. It lives on the test's stack, so the reference
// calls return a constant and never delete it.
class CRecordingLogger : public IXMLLogger {
public:
    int GetLogLevel() override { return m_iLevel; }
    void LogMessage(int iLevel, CXMLLogMessage*) override
    {
        ++m_iMessages;
        m_iLastLevel = iLevel;
    }
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int m_iLevel = 2;
    int m_iMessages = 0;
    int m_iLastLevel = 0;
};

}  // namespace

TEST(BinaryPacketsPool, LogPacketsOneMessageEach)
{
    CBinaryPacketsPool pool(3);
    CRecordingLogger logger;
    pool.LogPackets(&logger);
    EXPECT_EQ(logger.m_iMessages, 3);
    EXPECT_EQ(logger.m_iLastLevel, 2);
    // The messages are of level 2, so a logger set to 3 gets none and the count stays at 3.
    logger.m_iLevel = 3;
    pool.LogPackets(&logger);
    EXPECT_EQ(logger.m_iMessages, 3);
    pool.LogPackets(nullptr);
}

TEST(BinaryPacketsPool, AllocatorHandsOutLockedPacketsOfTheType)
{
    CFakeBinaryPacketsAllocator allocator(3);
    IBinaryPacketsAllocator& relay = allocator;
    SBinaryPacketFields* p = relay.AllocateBinaryPacket(44);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->m_iPoolStatus.load(), BPS_LOCK);
    EXPECT_EQ(p->m_bptPacketType, 44);
    SBinaryPacketFields* three[3];
    // Two packets are left and three are wanted: the call fails and takes neither of them, as the
    // free count after it shows.
    EXPECT_FALSE(relay.AllocateMultipleBinaryPackets(3, three, 45));
    EXPECT_EQ(relay.GetFreeBinaryPacketsCount(), 2);
    ASSERT_TRUE(relay.AllocateMultipleBinaryPackets(2, three, 45));
    EXPECT_EQ(three[1]->m_bptPacketType, 45);
    EXPECT_EQ(relay.AllocateBinaryPacket(1), nullptr);
    // A status-2 packet becomes reserved when sent and is kept; marking
    // recovers it.
    p->m_iPoolStatus = BPS_SEND_RESERVE;
    p->m_iPendingTransports = 1;
    // The result is true although the packet stays out of the pool; it says that the transport is
    // finished, not that the packet went back.
    EXPECT_TRUE(p->OnTransported(nullptr, 0, 0));
    EXPECT_EQ(p->m_iPoolStatus.load(), BPS_RESERVED);
    // The three are the reserved packet and both packets of type 45, whose status the test left as
    // the allocator set it.
    EXPECT_EQ(allocator.Pool().ReturnAllMarkedPackets(), 3);
    EXPECT_EQ(relay.GetFreeBinaryPacketsCount(), 3);
}
