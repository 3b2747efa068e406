/*
 * Wraps a fake of type TFake so the contract tests can drive it through IRelayUnderTest; the fake
 * lives inside the wrapper as a member, so pointers from Relay() and the scheduler getters are
 * good only as long as the wrapper.
 */
#pragma once
// The fake relay core as the object of the contract tests.
#include <memory>

#include "testing/fake_relay/messaging/FakeRelayMessaging.h"
#include "testing/fake_relay/messaging/RelayUnderTest.h"

template <class TFake>
class CFakeRelayUnderTest : public virtual IRelayUnderTest {
public:
    explicit CFakeRelayUnderTest(const SRelayUnderTestOptions& options)
        : m_fake(typename TFake::SOptions{options.iPoolPackets, options.bSendingScheduler, options.bStorageScheduler})
    {
    }
    // Runs before m_fake is destroyed, so queued tasks are dropped while the fake they may use
    // still exists.
    ~CFakeRelayUnderTest() override { m_fake.AbortSchedulers(); }

    IMessagingProtocolManagement* Relay() override { return &m_fake; }
    void DrainSchedulers() override
    {
        // Delayed tasks fall due as the clock moves on.
        for (int i = 0; i < 10; ++i) {
            m_fake.DrainSchedulers();
            m_fake.Clock().Advance(1000000);
        }
        // Runs what the tenth advance made due; without it those tasks would stay queued.
        m_fake.DrainSchedulers();
    }
    std::array<int, 5> CountPoolStates() override { return m_fake.CountPoolStates(); }
    int GetPoolSize() override { return m_fake.Pool().GetCapacity(); }
    IScheduler* MainScheduler() override { return m_fake.MainScheduler(); }
    IScheduler* SendingScheduler() override { return m_fake.SendingScheduler(); }
    IScheduler* StorageScheduler() override { return m_fake.StorageSchedulerOrNull(); }
    void SetReleasing() override { m_fake.SetReleasing(true); }

    TFake& Fake() { return m_fake; }

    static std::unique_ptr<IRelayUnderTest> Make(const SRelayUnderTestOptions& options)
    {
        return std::make_unique<CFakeRelayUnderTest>(options);
    }

private:
    TFake m_fake;
};
