/*
 * Checks that a sleeping thread can be seen in the state report written by another thread, and
 * that very short or negative times return.
 */
#include "core/text/ThreadSleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "faultscribe/FaultScribe.h"

TEST(ThreadSleep, ASleepingThreadShowsInTheStateReport)
{
    std::atomic<bool> bSleeping{false};
    std::atomic<bool> bDone{false};
    std::thread sleeper([&] {
        bSleeping = true;
        SleepMilliseconds(500);
        bDone = true;
        FreeThreadExVarsStorage();
    });
    // The flag is set just before the sleep begins, so the first reports may come too early; hence
    // the polling below.
    while (!bSleeping) {
        YieldThread("wait");
    }
    bool bSeen = false;
    char buffer[8192];
    // bDone ends the loop if the sleep passes unseen, so a failure cannot hang the test.
    while (!bSeen && !bDone) {
        const int length = WriteThreadsStateReport(buffer, sizeof(buffer));
        bSeen = length > 0 && std::string(buffer, static_cast<size_t>(length)).find("\r\nSlMS iSleepTimeMS=500\r\n") !=
                                  std::string::npos;
    }
    sleeper.join();
    EXPECT_TRUE(bSeen);
    FreeThreadExVarsStorage();
}

TEST(ThreadSleep, ShortAndNegativeTimesOnlyYield)
{
    SleepMicroseconds(999);
    // Taken as an unsigned count, a negative time would be an enormous wait.
    SleepMicroseconds(-5);
    SleepMilliseconds(0);
    EXPECT_TRUE(YieldThread("label"));
}
