// The descriptor-waking message queue: a post or a wake-up ends a poll(),
// taking everything quiets the descriptor, posts keep their order across
// threads, and a full or closed queue refuses.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/WakeMessageQueue.h"

namespace {

// Waits for the queue's descriptor: a timeout of 0 just probes, -1 waits without limit, and other
// values are milliseconds.
bool IsReadable(const CWakeMessageQueue& queue, int iTimeoutMs)
{
    pollfd entry{queue.WakeDescriptor(), POLLIN, 0};
    return PlatformPollDescriptors(&entry, 1, iTimeoutMs) == 1 && (entry.revents & POLLIN) != 0;
}

}  // namespace

TEST(WakeMessageQueue, PostWakesThePollAndTakingAllQuietsIt)
{
    CWakeMessageQueue queue;
    ASSERT_TRUE(queue.IsValid());
    EXPECT_FALSE(IsReadable(queue, 0));
    ASSERT_TRUE(queue.Post(1025, 7, 9));
    ASSERT_TRUE(queue.Post(1026, 8, 10));
    EXPECT_TRUE(IsReadable(queue, 0));
    SQueuedMessage message;
    ASSERT_TRUE(queue.Take(message));
    EXPECT_EQ(message.uMsg, 1025u);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_EQ(message.lParam, 9u);
    EXPECT_TRUE(IsReadable(queue, 0)) << "a message still waits";
    ASSERT_TRUE(queue.Take(message));
    EXPECT_EQ(message.uMsg, 1026u);
    EXPECT_FALSE(IsReadable(queue, 0));
    EXPECT_FALSE(queue.Take(message));
}

TEST(WakeMessageQueue, WakeWithoutMessageEndsOneWait)
{
    CWakeMessageQueue queue;
    queue.Wake();
    // Several wake-ups merge: one Take, though it finds no message, quiets the descriptor for
    // both.
    queue.Wake();
    EXPECT_TRUE(IsReadable(queue, 0));
    SQueuedMessage message;
    EXPECT_FALSE(queue.Take(message));
    EXPECT_FALSE(IsReadable(queue, 0));
}

TEST(WakeMessageQueue, PostFromAnotherThreadEndsAnUnlimitedWait)
{
    CWakeMessageQueue queue;
    std::thread poster([&queue] { queue.Post(1027, 1, 0); });
    // The order of the threads doesn't matter; a post made before the poll leaves the descriptor
    // readable.
    EXPECT_TRUE(IsReadable(queue, -1));
    poster.join();
    SQueuedMessage message;
    ASSERT_TRUE(queue.Take(message));
    EXPECT_EQ(message.uMsg, 1027u);
}

TEST(WakeMessageQueue, PostsOfEachThreadKeepTheirOrder)
{
    // Room for more than the 8000 posts, so none is refused while this thread lags behind. The
    // posters don't check the result, and a lost message would break the sequence.
    CWakeMessageQueue queue(100000);
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&queue, t] {
            // wParam names the posting thread and lParam is its running number.
            for (int i = 0; i < kEach; ++i)
                queue.Post(1024, static_cast<uintptr_t>(t), static_cast<uintptr_t>(i));
        });
    // Next number expected from each thread. Messages of different threads may mix freely.
    std::vector<uintptr_t> next(kThreads, 0);
    int iTaken = 0;
    while (iTaken < kThreads * kEach) {
        ASSERT_TRUE(IsReadable(queue, 10000));
        SQueuedMessage message;
        // Empties the queue before polling again; the 10 second limit turns a lost wake-up into a
        // failure instead of a hang.
        while (queue.Take(message)) {
            ASSERT_EQ(message.lParam, next[message.wParam]);
            ++next[message.wParam];
            ++iTaken;
        }
    }
    for (std::thread& poster : posters)
        poster.join();
}

TEST(WakeMessageQueue, FullOrClosedQueueRefuses)
{
    CWakeMessageQueue queue(2);
    EXPECT_TRUE(queue.Post(1));
    EXPECT_TRUE(queue.Post(2));
    EXPECT_FALSE(queue.Post(3));
    EXPECT_EQ(queue.GetLength(), 2u);
    queue.Close();
    SQueuedMessage message;
    // Closing keeps what was queued. Taking one message leaves one of two places free, so the
    // refusal below comes from the closing, not from a full queue.
    ASSERT_TRUE(queue.Take(message));
    EXPECT_FALSE(queue.Post(4)) << "closed, though there is room";
    ASSERT_TRUE(queue.Take(message));
    EXPECT_EQ(message.uMsg, 2u);
}

TEST(WakeMessageQueue, PollTimesOutWhenNothingIsReady)
{
    CWakeMessageQueue queue;
    pollfd entry{queue.WakeDescriptor(), POLLIN, 0};
    // 0 means the time ran out; a ready descriptor would be counted.
    EXPECT_EQ(PlatformPollDescriptors(&entry, 1, 20), 0);
}
