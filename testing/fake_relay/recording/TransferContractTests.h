/*
 * Checks who owns a packet after a transfer call. Each test gets a relay from the factory, takes a
 * packet from the pool, makes the call, drains the schedulers and then expects the whole pool to
 * be available again.
 */
#pragma once
// The contract of the relay core's transfer services, written once over a
// factory. Include this header in exactly one test file per implementation
// and instantiate TransferRelayContract with its factory.
#include <gtest/gtest.h>

#include "net/packets/BinaryPacketFields.h"
#include "net/packets/BinaryPacketRecords.h"
#include "testing/fake_relay/recording/TransferRelayUnderTest.h"

class TransferRelayContract : public ::testing::TestWithParam<TransferRelayUnderTestFactory> {};

TEST_P(TransferRelayContract, AFileBlockRequestIsTheCalleesWhateverItAnswers)
{
    for (const bool bKnownDevice : {true, false}) {
        SCOPED_TRACE(bKnownDevice);
        auto relay = GetParam()(SRelayUnderTestOptions());
        if (bKnownDevice)
            relay->AddConnectedDevice(42);
        SBinaryPacketFields* pPacket = relay->Relay()->AllocateBinaryPacket(26);
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_dwDeviceID = 42;
        relay->Transfers()->SendFileBlockRequestPacket(pPacket, nullptr, 0);
        // A packet may come back only in a scheduled task, so the pool is counted after the drain.
        relay->DrainSchedulers();
        EXPECT_EQ(relay->CountPoolStates()[BPS_AVAIL], relay->GetPoolSize());
    }
}

TEST_P(TransferRelayContract, APlaybackStatusLeftWithTheReleaseFlagIsStillTheCallers)
{
    auto relay = GetParam()(SRelayUnderTestOptions());
    SBinaryPacketFields* pPacket = relay->Relay()->AllocateBinaryPacket(32);
    ASSERT_NE(pPacket, nullptr);
    SPlaybackStatus status;
    bool bRelease = false;
    relay->Transfers()->SendPlaybackStatus(status, pPacket, bRelease);
    relay->DrainSchedulers();
    // With the flag set the packet must still be out, and the test gives it back; without it the
    // callee must have seen to that, or the count ends one short.
    if (bRelease) {
        EXPECT_NE(pPacket->m_iPoolStatus.load(), BPS_AVAIL);
        pPacket->GiveBack();
    }
    EXPECT_EQ(relay->CountPoolStates()[BPS_AVAIL], relay->GetPoolSize());
}
