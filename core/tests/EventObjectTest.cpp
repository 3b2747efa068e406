/*
 * Checks that an event starts unset, stays set through successful waits until Reset, releases
 * every waiter, and refuses waits and sets once closed.
 */
#include "core/EventObject.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/Thread.h"

TEST(EventObject, StaysSetUntilReset)
{
    CEventObject event;
    EXPECT_TRUE(event.IsValid());
    EXPECT_FALSE(event.Wait(0));
    // A wait that timed out leaves the caller's thread ID recorded; a successful one puts
    // 0xFFFFFFFF back.
    EXPECT_EQ(event.GetWaitingThreadID(), PlatformGetCurrentThreadId());
    EXPECT_FALSE(event.Wait(10));
    EXPECT_TRUE(event.Set());
    EXPECT_TRUE(event.Wait(0));
    EXPECT_EQ(event.GetWaitingThreadID(), 0xFFFFFFFFu);
    EXPECT_TRUE(event.Wait(0xFFFFFFFFu));
    EXPECT_TRUE(event.Reset());
    EXPECT_FALSE(event.Wait(0));
}

TEST(EventObject, SetWakesEveryWaiter)
{
    CEventObject event;
    bool results[3] = {};
    std::thread waiters[3];
    for (int i = 0; i < 3; ++i)
        waiters[i] = std::thread([&, i] { results[i] = event.Wait(0xFFFFFFFFu); });
    // Some threads may not be waiting yet. The event stays set, so late ones pass as well.
    event.Set();
    for (std::thread& t : waiters)
        t.join();
    for (bool bResult : results)
        EXPECT_TRUE(bResult);
}

TEST(EventObject, CloseEndsWaits)
{
    CEventObject event;
    bool bResult = true;
    std::thread waiter([&] { bResult = event.Wait(0xFFFFFFFFu); });
    // The waiter returns false whether it started waiting before the close or after.
    event.Close();
    waiter.join();
    EXPECT_FALSE(bResult);
    EXPECT_FALSE(event.IsValid());
    EXPECT_FALSE(event.Set());
    EXPECT_FALSE(event.Wait(0));
}
