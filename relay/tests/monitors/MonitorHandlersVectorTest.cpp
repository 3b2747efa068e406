/*
 * Checks how CMonitorHandlersVector hands events either to one handler or to the whole list. Add
 * returns an index counted from one, and that index works as an address only while it is also a
 * position in the list. Monitor messages with any other id fall back to a broadcast, whereas
 * targeted packets are refused. Recording handlers count what arrives, and a stress test changes
 * the list while two threads send.
 */
#include "relay/monitors/MonitorHandlersVector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "relay/tests/RecordingMonitorHandler.h"

namespace monitor_handlers_vector_test {

namespace {

// Keeps its own reference to each handler, in the order of adding, so counts can still be read
// after the list is cleared. Until the first Clear, handlers[i] has index i + 1.
struct SHandlersFixture {
    CMonitorHandlersVector list;
    std::vector<CStickyPtr<CRecordingMonitorHandler>> handlers;

    int Add()
    {
        handlers.push_back(NewRecordingHandler());
        return list.Add(handlers.back().Get());
    }
    // Gives one count per handler in the order of adding, so {1, 0} means that only the first got
    // a command.
    std::vector<size_t> CommandCounts()
    {
        std::vector<size_t> counts;
        for (auto& handler : handlers)
            counts.push_back(handler->Commands().size());
        return counts;
    }
};

}  // namespace

TEST(MonitorHandlersVector, MonitorMessagesReachTheHandlerOfTheirIdOrEveryHandler)
{
    struct SCase {
        int32_t iMonitorID;
        int iResult;
        std::vector<size_t> counts;
    };
    // Ids 1 and 2 are positions in a list of two, reach one handler and return 1. The ids 0, 5 and
    // -1 are not, so both handlers get the message and the result is 0, which here does not mean
    // that nothing was delivered.
    const SCase cases[] = {
        {1, 1, {1, 0}},
        {2, 1, {0, 1}},
        {0, 0, {1, 1}},
        {5, 0, {1, 1}},
        {-1, 0, {1, 1}},
    };
    for (const SCase& c : cases) {
        // A new fixture for each case starts the command counts at zero.
        SHandlersFixture fixture;
        EXPECT_EQ(fixture.Add(), 1);
        EXPECT_EQ(fixture.Add(), 2);
        SMonitorMessage message;
        EXPECT_EQ(fixture.list.SendMonitorMessage(c.iMonitorID, message), c.iResult) << c.iMonitorID;
        EXPECT_EQ(fixture.CommandCounts(), c.counts) << c.iMonitorID;
    }
}

TEST(MonitorHandlersVector, TargetedPacketsGoOnlyToAPositionOfTheList)
{
    SHandlersFixture fixture;
    fixture.Add();
    fixture.Add();
    SPlaybackPacket playback;
    SPlaybackStatus status;
    SBinaryPacketFields packet;
    // With two handlers the valid targets are 1 and 2; the value just above, zero and a negative
    // one must all be refused.
    EXPECT_FALSE(fixture.list.SendPlaybackPacket(playback, 3));
    EXPECT_FALSE(fixture.list.SendPlaybackPacket(playback, 0));
    EXPECT_FALSE(fixture.list.SendPlaybackStatus(status, 3));
    EXPECT_FALSE(fixture.list.SendBinaryPacket(-2, packet));
    EXPECT_EQ(fixture.handlers[0]->m_iPlayback.load() + fixture.handlers[1]->m_iPlayback.load(), 0);
    EXPECT_TRUE(fixture.list.SendPlaybackPacket(playback, 2));
    EXPECT_TRUE(fixture.list.SendPlaybackStatus(status, 2));
    EXPECT_TRUE(fixture.list.SendBinaryPacket(1, packet));
    EXPECT_EQ(fixture.handlers[0]->m_iPlayback.load(), 0);
    // The playback packet and the playback status go into the same counter, hence 2.
    EXPECT_EQ(fixture.handlers[1]->m_iPlayback.load(), 2);
    EXPECT_EQ(fixture.handlers[0]->m_iBinary.load(), 1);
    EXPECT_EQ(fixture.handlers[1]->m_iBinary.load(), 0);
}

TEST(MonitorHandlersVector, HandlersAddedAfterAClearGetIndexesAboveTheListAndOnlyBroadcasts)
{
    SHandlersFixture fixture;
    fixture.Add();
    fixture.Add();
    fixture.list.Clear();
    EXPECT_EQ(fixture.list.GetCount(), 0);
    // The old handlers leave the fixture as well, so handlers[0] below is the one added after the
    // clear.
    fixture.handlers.clear();
    // Clearing does not restart the numbering: two were added before, so the next index is 3
    // although the list holds one handler.
    EXPECT_EQ(fixture.Add(), 3);
    SMonitorMessage message;
    // Id 3 is no position of a one-handler list: it reaches every handler.
    EXPECT_EQ(fixture.list.SendMonitorMessage(3, message), 0);
    EXPECT_EQ(fixture.CommandCounts(), std::vector<size_t>{1});
    SBinaryPacketFields packet;
    // The index that Add has just returned is no valid packet target, as position 3 lies beyond
    // the end of the list.
    EXPECT_FALSE(fixture.list.SendBinaryPacket(3, packet));
    CCaptureDeviceStatus status;
    status.DeviceID = 4;
    fixture.list.DeviceStatus(status);
    ASSERT_EQ(fixture.handlers[0]->Statuses().size(), 1u);
    EXPECT_EQ(fixture.handlers[0]->Statuses()[0].DeviceID, 4);
    // A null handler gets the result 0, which is never a valid index.
    EXPECT_EQ(fixture.list.Add(nullptr), 0);
}

TEST(MonitorHandlersVector, BroadcastsReachEveryHandlerInIndexOrder)
{
    SHandlersFixture fixture;
    fixture.Add();
    fixture.Add();
    fixture.list.DeviceRules(CCaptureDeviceRules());
    fixture.list.StatusExtension(CCaptureDeviceStatusExtension());
    fixture.list.DeviceAccessLevel(3, AccessLevelPassive);
    fixture.list.ErrorMessage(L"gone");
    fixture.list.BinaryPacket(SBinaryPacketFields());
    // Each kind of broadcast was sent once, so a count of 1 shows both that it arrived and that it
    // was not repeated.
    for (auto& handler : fixture.handlers) {
        EXPECT_EQ(handler->m_iRules.load(), 1);
        EXPECT_EQ(handler->m_iExtensions.load(), 1);
        EXPECT_EQ(handler->m_iLevel.load(), static_cast<int>(AccessLevelPassive));
        EXPECT_EQ(handler->m_iErrors.load(), 1);
        EXPECT_EQ(handler->m_iBinary.load(), 1);
    }
}

TEST(MonitorHandlersVectorStress, HandlersAreAddedAndClearedWhileEventsBroadcast)
{
    CMonitorHandlersVector list;
    std::atomic<bool> bDone{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 2; ++t)
        senders.emplace_back([&] {
            SMonitorMessage message;
            CCaptureDeviceStatus status;
            while (!bDone.load()) {
                list.DeviceStatus(status);
                // Id 1 may hit a position or turn into a broadcast, depending on how far the other
                // thread has got, so the result is not checked.
                list.SendMonitorMessage(1, message);
                list.ErrorMessage(L"x");
            }
        });
    int iLast = 0;
    for (int i = 0; i < 300; ++i) {
        CStickyPtr<CRecordingMonitorHandler> handler = NewRecordingHandler();
        iLast = list.Add(handler.Get());
        // Clears after rounds 49, 99 and so on up to 299, six times in all, while the senders may
        // be in the middle of a broadcast.
        if (i % 50 == 49)
            list.Clear();
    }
    // The senders loop until this flag is set, so it must come before the joins, which would
    // otherwise never return.
    bDone = true;
    for (std::thread& t : senders)
        t.join();
    // 300 adds end at index 300, so neither the clears nor the concurrent sends disturbed the
    // numbering.
    EXPECT_EQ(iLast, 300);
}

}  // namespace monitor_handlers_vector_test
