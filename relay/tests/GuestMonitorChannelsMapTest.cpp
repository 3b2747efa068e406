/*
 * Checks the guest registry with fake guests that expose their own reference count. The tests
 * cover the cycle of media ports, the ids and references that go with registering, finding and
 * removing a guest, and the joined status text when a guest fails or the buffer runs out.
 */
#include "relay/GuestMonitorChannelsMap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// A guest whose status text is "guest <id>;", or fails when told to.
class CFakeGuest : public ISticky {
public:
    // Reaching zero deletes nothing, so guests can live on the stack and their count can still be
    // read after the registry lets go.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }
    void SetGuestId(int32_t iGuestID) { m_iGuestID = iGuestID; }
    int WriteStatus(char* pBuffer, int iSize)
    {
        if (m_bFail)
            return -1;
        const int iLength = std::snprintf(pBuffer, static_cast<size_t>(iSize), "guest %d;", m_iGuestID);
        // snprintf returns the length it wanted, without the terminator. "guest 1;" is 8
        // characters and needs 9 bytes, so a length equal to iSize is already a failure.
        return iLength < iSize ? iLength : -1;
    }
    std::atomic<int> m_iRefs{0};
    int32_t m_iGuestID = 0;
    bool m_bFail = false;
};

using CGuests = CGuestMonitorChannelsMap<CFakeGuest>;

TEST(GuestMonitorChannelsMap, MediaPortsRunThroughTheEvenPortsAndStartAgain)
{
    CGuests guests;
    std::vector<int> ports;
    // The even ports from 5432 to 5998 number 284, so the 285th call is the first to wrap.
    for (int i = 0; i < 285; ++i)
        ports.push_back(guests.GetNextMediaPort());
    for (int i = 0; i < 284; ++i)
        ASSERT_EQ(ports[static_cast<size_t>(i)], 5432 + 2 * i);
    EXPECT_EQ(ports.back(), 5432);
    EXPECT_EQ(ports[283], 5998);
    EXPECT_EQ(guests.GetNextMediaPort(), 5434);
}

TEST(GuestMonitorChannelsMap, GuestsGetIdsFromOneAndKeepAReferenceWhileRegistered)
{
    CFakeGuest first, second;
    {
        CGuests guests;
        EXPECT_EQ(guests.InsertGuestMonitorChannel(&first), 1);
        EXPECT_EQ(guests.InsertGuestMonitorChannel(&second), 2);
        EXPECT_EQ(first.m_iGuestID, 1);
        EXPECT_EQ(second.m_iRefs.load(), 1);
        CStickyPtr<CFakeGuest> found;
        EXPECT_EQ(guests.FindGuestMonitorChannel(2, found), &second);
        // One reference is the registry's and one is held by found; the failed lookup below clears
        // found, which brings the count back to 1.
        EXPECT_EQ(second.m_iRefs.load(), 2);
        EXPECT_EQ(guests.FindGuestMonitorChannel(3, found), nullptr);
        EXPECT_EQ(second.m_iRefs.load(), 1);
        EXPECT_TRUE(guests.RemoveGuestMonitorChannel(1));
        EXPECT_FALSE(guests.RemoveGuestMonitorChannel(1));
        EXPECT_EQ(first.m_iRefs.load(), 0);
        // Id 1 is free again but is not reused: the same guest comes back as 3.
        EXPECT_EQ(guests.InsertGuestMonitorChannel(&first), 3);
        EXPECT_EQ(guests.GetCount(), 2);
    }
    EXPECT_EQ(first.m_iRefs.load(), 0);
    EXPECT_EQ(second.m_iRefs.load(), 0);
}

TEST(GuestMonitorChannelsMap, DescribingStopsBeforeTheGuestThatFailsOrDoesNotFit)
{
    CFakeGuest guests[3];
    CGuests registry;
    for (CFakeGuest& guest : guests)
        registry.InsertGuestMonitorChannel(&guest);
    struct SCase {
        const char* szName;
        int iSize;
        // A zero-based index, so 1 makes guest 2 fail; guest 3 is then left out as well.
        int iFailing;  // -1 none
        std::string text;
    } cases[] = {
        {"all fit", 64, -1, "guest 1;guest 2;guest 3;"},
        {"the third does not fit", 20, -1, "guest 1;guest 2;"},
        {"the second fails", 64, 1, "guest 1;"},
        {"nothing fits", 5, -1, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        for (int i = 0; i < 3; ++i)
            guests[i].m_bFail = i == c.iFailing;
        // The 'x' filling shows that the terminator is written by DescribeGuests, even when no
        // guest fits. With 20 bytes, two guests take 16 and the 4 left cannot hold a third.
        std::vector<char> buffer(static_cast<size_t>(c.iSize), 'x');
        EXPECT_EQ(registry.DescribeGuests(buffer.data(), c.iSize), static_cast<int>(c.text.size()));
        EXPECT_EQ(std::string(buffer.data()), c.text);
    }
    registry.ReleaseAllChannels();
    EXPECT_EQ(guests[0].m_iRefs.load(), 0);
}

}  // namespace
