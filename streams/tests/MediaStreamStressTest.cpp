// Two streams on two polling threads store through one small reserved map
// and a small pool, so each evicts and reuses the other's kept packets.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "streams/MediaStream.h"
#include "streams/tests/StreamTestSupport.h"

namespace {

#ifdef CORVANE_TSAN_BUILD
constexpr uint32_t kRounds = 1500;
#else
constexpr uint32_t kRounds = 6000;
#endif

using MediaStreamStress = StreamFixture;

TEST_F(MediaStreamStress, TwoStreamsEvictEachOthersPackets)
{
    // The pool is smaller than the two windows: allocation takes kept
    // packets back as well.
    MakeRelay(40, 12);
    const SMediaStreamKey keys[2] = {{1, 1, 0}, {2, 1, 0}};
    CMediaStream* streams[2] = {m_pRelay->CreateStream(keys[0]), m_pRelay->CreateStream(keys[1])};
    CTestLink links[2] = {CTestLink(ELinkKind::Tcp), CTestLink(ELinkKind::Tcp)};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            for (uint32_t n = 0; n < kRounds; ++n) {
                // Every eighth pair arrives swapped.
                const uint32_t number = n % 8 == 6 ? n + 1 : (n % 8 == 7 ? n - 1 : n);
                m_pRelay->ReplayNumber(streams[i], number, 1000000 + number * 1000ULL, &links[i]);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(m_pRelay->CheckPoolInvariant(), "");
    for (int i = 0; i < 2; ++i) {
        // Whatever was evicted early was handed on in order, never twice.
        const std::vector<uint32_t> delivered = m_pRelay->Delivered(keys[i]);
        ASSERT_FALSE(delivered.empty());
        for (size_t k = 1; k < delivered.size(); ++k)
            ASSERT_LT(delivered[k - 1], delivered[k]) << "stream " << i << " at " << k;
    }
    m_pRelay->ReleaseStreams();
    EXPECT_EQ(m_pRelay->CheckAllAvailable(), "");
}

}  // namespace
