// The messaging layer's contract of the relay core's services, against the
// relay core itself.
#include <atomic>

#include "core/IScheduler.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/fake_relay/messaging/RelayContractTests.h"

namespace relay_contract_test {

namespace {

// Runs the shared contract tests against a real CMessagingProtocolManagement. Nothing here polls
// the main and storage schedulers except DrainSchedulers, so a test decides when their tasks run,
// while the optional sending scheduler works on its own thread.
class CRelayCoreUnderTest : public IRelayUnderTest {
public:
    explicit CRelayCoreUnderTest(const SRelayUnderTestOptions& options) : m_options(options)
    {
        m_pRelay = new AutoDeleteThreadObjectImpl<CMessagingProtocolManagement>(options.iPoolPackets);
        // This reference belongs to the test object and is given back by the Release in the
        // destructor, after ReleaseAllResources.
        m_pRelay->AddRef();
        m_pRelay->CreateMembers();
        // The periodic jobs are the relay core's own, not part of what the
        // contract counts.
        m_pRelay->GetMainScheduler()->AbortAll();
        if (options.bStorageScheduler)
            m_pRelay->EnableStorageScheduler(true);
        if (options.bSendingScheduler)
            m_pRelay->CreateSendingContextThread();
    }
    ~CRelayCoreUnderTest() override
    {
        m_pRelay->ReleaseAllResources();
        m_pRelay->Release();
    }

    IMessagingProtocolManagement* Relay() override { return m_pRelay; }
    // Repeats whole rounds because a task run on one scheduler may queue work on another; it ends
    // when one round leaves all queues empty. The result of the wait is dropped, so after 5
    // seconds it returns even with tasks left.
    void DrainSchedulers() override
    {
        // What the sending thread ran is done (a marker behind it has run)
        // before this thread polls the other schedulers, so the tasks of
        // one drain never run at the same time.
        relay_test::WaitFor(
            [this] {
                WaitForSendingThread();
                m_pRelay->GetMainScheduler()->Poll();
                if (StorageScheduler() != nullptr)
                    StorageScheduler()->Poll();
                return m_pRelay->GetMainScheduler()->GetQueueLength() == 0 &&
                       (StorageScheduler() == nullptr || StorageScheduler()->GetQueueLength() == 0) &&
                       (SendingScheduler() == nullptr || SendingScheduler()->GetQueueLength() == 0);
            },
            5000);
    }
    std::array<int, 5> CountPoolStates() override { return relay_test::CountPoolStates(m_pRelay); }
    int GetPoolSize() override { return m_options.iPoolPackets; }
    IScheduler* MainScheduler() override { return m_pRelay->GetMainScheduler(); }
    IScheduler* SendingScheduler() override
    {
        // Null when the option is off, which makes the drain and the marker wait skip this
        // scheduler.
        return m_options.bSendingScheduler ? m_pRelay->GetScheduler() : nullptr;
    }
    IScheduler* StorageScheduler() override
    {
        return m_options.bStorageScheduler ? m_pRelay->GetStorageScheduler() : nullptr;
    }
    void SetReleasing() override { m_pRelay->ReleaseAllResources(); }

    static std::unique_ptr<IRelayUnderTest> Make(const SRelayUnderTestOptions& options)
    {
        return std::make_unique<CRelayCoreUnderTest>(options);
    }

private:
    void WaitForSendingThread()
    {
        IScheduler* pSending = SendingScheduler();
        if (pSending == nullptr)
            return;
        SMarker marker;
        pSending->Schedule(-1, "marker", &marker, nullptr, nullptr, 0, 0);
        // The marker lives on this stack frame and the scheduler was given its address, so on a
        // timeout it has to leave the queue before the function returns.
        if (!relay_test::WaitFor([&] { return marker.bRan.load(std::memory_order_acquire); }, 5000))
            pSending->RemoveTask1(&marker, nullptr);
    }

    struct SMarker final : IScheduledTask {
        void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override
        {
            // Pairs with the acquire load in the wait, so what the sending thread wrote before the
            // marker is visible to the polling thread.
            bRan.store(true, std::memory_order_release);
        }
        // An aborted marker also ends the wait, instead of holding it for the full 5 seconds.
        void OnAbort(IScheduler*, uintptr_t, uintptr_t) override { bRan.store(true, std::memory_order_release); }
        std::atomic<bool> bRan{false};
    };

    SRelayUnderTestOptions m_options;
    CMessagingProtocolManagement* m_pRelay;
};

}  // namespace

// The parameter is the factory function, so each contract test builds its own relay with the
// options it needs.
INSTANTIATE_TEST_SUITE_P(RelayCore, RelayContract, ::testing::Values(&CRelayCoreUnderTest::Make));

}  // namespace relay_contract_test
