#include "security/securesession/RSAKeyPair.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <string>

#include "core/SimpleThread.h"
#include "faultscribe/FaultScribe.h"
#include "security/securesession/RSAText.h"

namespace {

class CKeyPairThread : public CSimpleThread {
public:
    int ThreadMain(uintptr_t) override
    {
        const SRSAKeyPair& pair = GetProcessRSAKeyPair();
        m_pPair.store(&pair);
        const std::string text = "secure session key exchange";
        m_bRoundTrip = DecryptRSAText(EncryptRSAText(text, pair.publicKey), pair) == text;
        return 0;
    }

    std::atomic<const SRSAKeyPair*> m_pPair{nullptr};
    std::atomic<bool> m_bRoundTrip{false};
};

// The process pair is made on the thread of the first connection request,
// whose stack is 100000 bytes.
TEST(RSAKeyPairTest, ProcessPairIsMadeOnceOnSmallStackThreads)
{
    CKeyPairThread first, second;
    ASSERT_TRUE(first.Start("KeyPair1", 0));
    ASSERT_TRUE(second.Start("KeyPair2", 0));
    ASSERT_TRUE(first.Join());
    ASSERT_TRUE(second.Join());
    EXPECT_TRUE(first.m_bRoundTrip);
    EXPECT_TRUE(second.m_bRoundTrip);
    ASSERT_NE(first.m_pPair.load(), nullptr);
    EXPECT_EQ(first.m_pPair.load(), second.m_pPair.load());
    EXPECT_EQ(&GetProcessRSAKeyPair(), first.m_pPair.load());
    const SRSAKeyPair& pair = GetProcessRSAKeyPair();
    EXPECT_GE(pair.publicKey.modulus.GetDigitCount(), 308u);
    EXPECT_LE(pair.publicKey.modulus.GetDigitCount(), 309u);
    EXPECT_EQ(pair.publicKey.exponent.ToString(), "65537");
    EXPECT_TRUE(pair.privateKey.exponent.IsPositive());
    EXPECT_LT(pair.privateKey.exponent, pair.privateKey.modulus);
}

void* GenerateOnBareThread(void* pResult)
{
    {
        const SRSAKeyPair pair = GenerateRSAKeyPair(1024);
        const std::string text = "exact stack";
        *static_cast<bool*>(pResult) = DecryptRSAText(EncryptRSAText(text, pair.publicKey), pair) == text;
    }
    FreeThreadExVarsStorage();  // the trace cell that its frames made
    return nullptr;
}

// The same work on a thread whose stack is exactly 100000 bytes, whatever
// the build (the platform's threads get more under the sanitizers).
TEST(RSAKeyPairTest, GenerationFitsAnExactSmallStack)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 100000), 0);
    bool bRoundTrip = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &GenerateOnBareThread, &bRoundTrip), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(bRoundTrip);
}

} // namespace
