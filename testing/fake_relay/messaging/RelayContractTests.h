/*
 * Checks packet pool accounting, the choice of scheduler and the releasing state through the
 * relay's interface alone. Each test builds a fresh relay with Make, acts on it through Relay(),
 * and compares pool states or queue lengths before and after DrainSchedulers. The helper tasks
 * carry a packet pointer in key1 or count their runs.
 */
#pragma once
// The contract of the relay core's packet and messaging services, written
// once over a factory. Include this header in exactly one test file per
// implementation and instantiate RelayContract with its factory.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "core/IScheduler.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/fake_relay/messaging/RelayUnderTest.h"

class RelayContract : public ::testing::TestWithParam<RelayUnderTestFactory> {
protected:
    // Only the two scheduler switches are passed on; the pool size keeps the default of the
    // options, 32 packets.
    std::unique_ptr<IRelayUnderTest> Make(bool bSending = true, bool bStorage = true)
    {
        SRelayUnderTestOptions options;
        options.bSendingScheduler = bSending;
        options.bStorageScheduler = bStorage;
        return GetParam()(options);
    }
    static int Sum(const std::array<int, 5>& counts) { return std::accumulate(counts.begin(), counts.end(), 0); }
};

namespace relay_contract {

// Gives a packet back from a scheduler task, as a link's completion does.
struct SGiveBackTask final : IScheduledTask {
    void Execute(IScheduler*, uintptr_t key1, uintptr_t, bool*) override
    {
        reinterpret_cast<SBinaryPacketFields*>(key1)->GiveBack();
    }
    // An aborted task gives its packet back as well, otherwise the packet would stay locked and
    // the pool counts would not add up.
    void OnAbort(IScheduler*, uintptr_t key1, uintptr_t) override
    {
        reinterpret_cast<SBinaryPacketFields*>(key1)->GiveBack();
    }
};

// Counts executions only: an aborted task leaves iRuns as it was, so the count tells whether the
// work really ran.
struct SCountingTask final : IScheduledTask {
    void Execute(IScheduler*, uintptr_t, uintptr_t, bool*) override { ++iRuns; }
    void OnAbort(IScheduler*, uintptr_t, uintptr_t) override {}
    int iRuns = 0;
};

}  // namespace relay_contract

TEST_P(RelayContract, EveryPoolPacketIsAvailableOnceTheSchedulersDrain)
{
    auto relay = Make();
    IMessagingProtocolManagement* pRelay = relay->Relay();
    const int iSize = relay->GetPoolSize();
    ASSERT_EQ(relay->CountPoolStates()[BPS_AVAIL], iSize);

    relay_contract::SGiveBackTask giveBack;
    std::vector<SBinaryPacketFields*> packets;
    for (int i = 0; i < 6; ++i) {
        SBinaryPacketFields* pPacket = pRelay->AllocateBinaryPacket(4);
        ASSERT_NE(pPacket, nullptr);
        EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_LOCK);
        EXPECT_EQ(pPacket->m_bptPacketType, 4);
        packets.push_back(pPacket);
    }
    // Six single packets and a group of three make nine locked. With a pool of 32 that leaves 23
    // free, and the sum over the five states must still be 32, so no packet is lost between
    // states.
    SBinaryPacketFields* group[3] = {};
    ASSERT_TRUE(pRelay->AllocateMultipleBinaryPackets(3, group, 18));
    std::array<int, 5> counts = relay->CountPoolStates();
    EXPECT_EQ(counts[BPS_LOCK], 9);
    EXPECT_EQ(Sum(counts), iSize);
    EXPECT_EQ(pRelay->GetFreeBinaryPacketsCount(), iSize - 9);
    // A lower bound only: the obtainable count may exceed the free count but not fall below it.
    EXPECT_GE(pRelay->GetObtainablePacketsCount(), iSize - 9);

    // Back by every road: at once, through a sent-once completion, and from
    // tasks on each scheduler.
    packets[0]->GiveBack();
    // Puts the packet into the state of a send under way, with one transport pending, so that the
    // single OnTransported call is the last completion and must return it to the pool.
    packets[1]->m_iPoolStatus.store(BPS_SEND_ONCE);
    packets[1]->m_bInTransport = true;
    packets[1]->m_iPendingTransports.store(1);
    packets[1]->OnTransported(nullptr, 0, TRANSPORT_RESULT_SENT);
    IScheduler* schedulers[] = {pRelay->GetScheduler(), pRelay->GetStorageScheduler(), relay->MainScheduler()};
    // The index modulo 3 picks the scheduler: packets 2 and 5 go to main, 3 to sending and 4 to
    // storage, so each of them returns at least one packet.
    for (int i = 2; i < 6; ++i)
        schedulers[i % 3]->Schedule(1000, "give back", &giveBack, nullptr, nullptr,
                                    reinterpret_cast<uintptr_t>(packets[static_cast<size_t>(i)]), 0);
    for (SBinaryPacketFields* pPacket : group)
        pRelay->GetScheduler()->Schedule(-1, "give back", &giveBack, nullptr, nullptr,
                                         reinterpret_cast<uintptr_t>(pPacket), 0);
    relay->DrainSchedulers();

    counts = relay->CountPoolStates();
    EXPECT_EQ(counts[BPS_AVAIL], iSize);
    EXPECT_EQ(Sum(counts), iSize);
}

TEST_P(RelayContract, AnExhaustedPoolGivesNoPacketAndNoPartialGroup)
{
    auto relay = Make();
    IMessagingProtocolManagement* pRelay = relay->Relay();
    const int iSize = relay->GetPoolSize();
    std::vector<SBinaryPacketFields*> packets;
    // Leaves exactly two packets free, one too few for the group of three. The results are not
    // checked here; the loop at the end asserts that none was null.
    for (int i = 0; i < iSize - 2; ++i)
        packets.push_back(pRelay->AllocateBinaryPacket(1));
    SBinaryPacketFields* group[3] = {};
    EXPECT_FALSE(pRelay->AllocateMultipleBinaryPackets(3, group, 1));
    // Still two free after the refusal: a group that cannot be filled must not keep the packets it
    // found. The next two single allocations show that both are usable.
    EXPECT_EQ(pRelay->GetFreeBinaryPacketsCount(), 2);
    packets.push_back(pRelay->AllocateBinaryPacket(1));
    packets.push_back(pRelay->AllocateBinaryPacket(1));
    EXPECT_EQ(pRelay->AllocateBinaryPacket(1), nullptr);
    for (SBinaryPacketFields* pPacket : packets) {
        ASSERT_NE(pPacket, nullptr);
        pPacket->GiveBack();
    }
    EXPECT_EQ(relay->CountPoolStates()[BPS_AVAIL], iSize);
}

TEST_P(RelayContract, TasksGoToTheSendingSchedulerAndFileWorkToStorageOrMain)
{
    struct SCase {
        bool bSending;
        bool bStorage;
    };
    for (const SCase c : {SCase{true, true}, SCase{false, true}, SCase{true, false}, SCase{false, false}}) {
        SCOPED_TRACE(testing::Message() << "sending " << c.bSending << " storage " << c.bStorage);
        auto relay = Make(c.bSending, c.bStorage);
        IMessagingProtocolManagement* pRelay = relay->Relay();
        IScheduler* pMain = relay->MainScheduler();
        // A scheduler the relay runs without is replaced by the main one, so callers get a usable
        // pointer in all four cases.
        EXPECT_EQ(pRelay->GetScheduler(), c.bSending ? relay->SendingScheduler() : pMain);
        EXPECT_EQ(pRelay->GetStorageScheduler(), c.bStorage ? relay->StorageScheduler() : pMain);

        relay_contract::SCountingTask task;
        pRelay->GetScheduler()->Schedule(-1, "send", &task, nullptr, nullptr, 1, 0);
        pRelay->GetStorageScheduler()->Schedule(-1, "store", &task, nullptr, nullptr, 2, 0);
        // One task for each missing scheduler lands on main: 0 with both present, 1 with one
        // missing, 2 with none. The queue has to be read before draining, which empties it.
        const int iExpectedOnMain = (c.bSending ? 0 : 1) + (c.bStorage ? 0 : 1);
        EXPECT_EQ(pMain->GetQueueLength(), iExpectedOnMain);
        relay->DrainSchedulers();
        EXPECT_EQ(task.iRuns, 2);
    }
}

TEST_P(RelayContract, AReleasingRelayRefusesTerminationAndSaysSo)
{
    auto relay = Make();
    EXPECT_FALSE(relay->Relay()->IsReleasing());
    relay->SetReleasing();
    EXPECT_TRUE(relay->Relay()->IsReleasing());
    // The link passed is null, so a releasing relay has to refuse before it touches the link.
    EXPECT_FALSE(relay->Relay()->HandleConnectionTermination(nullptr));
}

TEST_P(RelayContract, ThePacketReserveIsAtLeastOne)
{
    auto relay = Make();
    EXPECT_GE(relay->Relay()->GetPacketReserve(), 1);
}
