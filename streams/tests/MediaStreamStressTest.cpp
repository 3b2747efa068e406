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

struct SStressCase {
    const char* szName;
    int iPool;
    int iReserved;
};

// A reserved map smaller than the two windows evicts; a pool smaller than
// the reserved map makes allocation take kept packets back.
const SStressCase kStressCases[] = {{"SmallReservedMap", 40, 12}, {"SmallPool", 16, 64}};

class MediaStreamStress : public StreamFixture, public testing::WithParamInterface<SStressCase> {};

TEST_P(MediaStreamStress, TwoStreamsTakeEachOthersPackets)
{
    const SStressCase& c = GetParam();
    MakeRelay(c.iPool, c.iReserved);
    const SMediaStreamKey keys[2] = {{1, 1, 0}, {2, 1, 0}};
    CMediaStream* streams[2] = {NewStream(keys[0]), NewStream(keys[1])};
    CFakeMediaPacketLink links[2] = {CFakeMediaPacketLink(ELinkKind::Tcp), CFakeMediaPacketLink(ELinkKind::Tcp)};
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
    if (c.iReserved < c.iPool) {
        EXPECT_GT(m_pRelay->EvictionCount(), 0);
    } else {
        EXPECT_TRUE(CallMade("Using saved packet"));
    }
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

INSTANTIATE_TEST_SUITE_P(Cases, MediaStreamStress, testing::ValuesIn(kStressCases),
                         [](const testing::TestParamInfo<SStressCase>& info) { return info.param.szName; });

}  // namespace
