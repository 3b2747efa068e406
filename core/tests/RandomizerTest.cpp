/*
 * Checks the random number source, its serial substitute with predictable results, and the
 * kernel's random bytes. A randomizer answers for itself until told to use the substitute, after
 * which GetEffective returns the one serial object of the process. Tests of real randomness can
 * only compare draws, so their limits leave room for chance.
 */
#include "core/Randomizer.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "core/SerialNonRandomizer.h"
#include "core/text/DateTime.h"
#include "platform/SecureRandom.h"

TEST(Randomizer, SerialSubstitute)
{
    CRandomizer randomizer;
    EXPECT_EQ(randomizer.GetEffective(), &randomizer);
    randomizer.UseSerialNonRandomizer();
    EXPECT_EQ(randomizer.GetEffective(), GetProcessSerialNonRandomizer());

    CSerialNonRandomizer serial;
    EXPECT_EQ(serial.GetRandomNumber(), 1);
    EXPECT_EQ(serial.GetRandomNumber(), 2);
    EXPECT_EQ(serial.GetRandomNumber(), 3);
    EXPECT_EQ(serial.GetCurrentTime(), 1009843200);
    EXPECT_EQ(serial.GetObjectIdentifier(&serial), 1u);
}

TEST(Randomizer, SerialCounterNeverRepeatsAcrossThreads)
{
    CSerialNonRandomizer serial;
    std::vector<int> values[4];
    std::thread threads[4];
    for (int t = 0; t < 4; ++t)
        threads[t] = std::thread([&, t] {
            for (int i = 0; i < 500; ++i)
                values[t].push_back(serial.GetRandomNumber());
        });
    std::set<int> all;
    for (int t = 0; t < 4; ++t) {
        threads[t].join();
        all.insert(values[t].begin(), values[t].end());
    }
    // Four threads with 500 draws each give 2000 distinct values; with 1 as the lowest and 2000 as
    // the highest, no number was skipped either.
    EXPECT_EQ(all.size(), 2000u);
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), 2000);
}

TEST(Randomizer, NumbersAndTime)
{
    CRandomizer* pRandomizer = GetProcessRandomizer();
    EXPECT_EQ(GetProcessRandomizer(), pRandomizer);
    std::set<int> seen;
    for (int i = 0; i < 1000; ++i) {
        const int value = pRandomizer->GetRandomNumber();
        ASSERT_GE(value, 0);
        ASSERT_LE(value, 32767);
        seen.insert(value);
    }
    // 1000 draws from 32768 possible values repeat about 15 times on average, so more than 900
    // distinct ones leaves a wide margin.
    EXPECT_GT(seen.size(), 900u);
    const int64_t now = GetUnixTimeSecondsInt64();
    // The reference is read first, so the second clock may be one second ahead if the second
    // changes in between.
    EXPECT_LE(pRandomizer->GetCurrentTime() - now, 1);
}

TEST(Randomizer, ObjectIdentifiersAreStableAndHideTheAddress)
{
    CRandomizer randomizer;
    int a = 0, b = 0;
    EXPECT_EQ(randomizer.GetObjectIdentifier(&a), randomizer.GetObjectIdentifier(&a));
    EXPECT_NE(randomizer.GetObjectIdentifier(&a), randomizer.GetObjectIdentifier(&b));
    // Compares with the low 32 bits of the address, the part an identifier of this size could
    // reveal.
    EXPECT_NE(randomizer.GetObjectIdentifier(&a), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&a)));
}

TEST(Randomizer, ThreadsSeededAtDifferentTimesDrawDifferently)
{
    auto draw = [] {
        std::vector<int> values;
        std::thread thread([&] {
            // Each call of draw runs on a new thread that seeds itself, so the two lists start
            // from separate seeds.
            CRandomizer::SeedThread();
            for (int i = 0; i < 8; ++i)
                values.push_back(GetProcessRandomizer()->GetRandomNumber());
        });
        thread.join();
        return values;
    };
    const std::vector<int> first = draw();
    // Let the microsecond clock move on before the second thread seeds.
    const uint64_t start = GetSystemTimeMicroseconds();
    while (GetSystemTimeMicroseconds() == start) {
    }
    EXPECT_NE(draw(), first);
}

TEST(Randomizer, KernelRandomBytes)
{
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(PlatformGetRandomBytes(a, sizeof(a)));
    ASSERT_TRUE(PlatformGetRandomBytes(b, sizeof(b)));
    EXPECT_NE(std::vector<unsigned char>(a, a + 32), std::vector<unsigned char>(b, b + 32));
}
