/*
 * Checks two rules of the device services: a packet handed to a device gets back to the pool
 * without the caller's help, and queries about an unknown device answer false. The packet test
 * makes a fresh relay for each case, so a packet lost in one cannot distort the next count.
 */
#pragma once
// The contract of the relay core's device services, written once over a
// factory. Include this header in exactly one test file per implementation
// and instantiate DeviceRelayContract with its factory.
#include <gtest/gtest.h>

#include "core/io/MediaPacket.h"
#include "net/packets/BinaryPacketFields.h"
#include "records/device/CaptureDeviceStatus.h"
#include "testing/fake_relay/streams/DeviceRelayUnderTest.h"

class DeviceRelayContract : public ::testing::TestWithParam<DeviceRelayUnderTestFactory> {};

TEST_P(DeviceRelayContract, APacketHandedToADeviceIsTheCalleesWhateverItAnswers)
{
    enum class EVia { Packet, Data };
    struct SCase {
        EVia via;
        bool bKnownDevice;
    };
    // Both ways of sending are tried with a known and an unknown device, as a refused packet must
    // return to the pool just like a sent one.
    for (const SCase c : {SCase{EVia::Packet, true}, SCase{EVia::Packet, false}, SCase{EVia::Data, true},
                          SCase{EVia::Data, false}}) {
        SCOPED_TRACE(testing::Message() << "via data " << (c.via == EVia::Data) << " known " << c.bKnownDevice);
        auto relay = GetParam()(SRelayUnderTestOptions());
        const int32_t iDeviceID = 501;
        if (c.bKnownDevice)
            relay->AddConnectedDevice(iDeviceID);
        SBinaryPacketFields* pPacket = relay->Relay()->AllocateBinaryPacket(21);
        ASSERT_NE(pPacket, nullptr);
        pPacket->m_dwDeviceID = iDeviceID;
        if (c.via == EVia::Packet) {
            relay->Devices()->SendPacketToDevice(pPacket);
        } else {
            // Record and packet carry the same device id, so the case holds whichever of them the
            // relay goes by.
            SMediaPacket record;
            record.dwDeviceID = iDeviceID;
            relay->Devices()->SendDataToDevice(record, pPacket);
        }
        relay->DrainSchedulers();
        const std::array<int, 5> counts = relay->CountPoolStates();
        EXPECT_EQ(counts[BPS_AVAIL], relay->GetPoolSize());
    }
}

TEST_P(DeviceRelayContract, AnUnknownDeviceHasNoRecordsAndIsNotKnown)
{
    // No device is added to this relay, which is what makes 777 unknown.
    auto relay = GetParam()(SRelayUnderTestOptions());
    CCaptureDeviceStatus status;
    EXPECT_FALSE(relay->Devices()->GetDeviceStatus(777, status));
    EXPECT_FALSE(relay->Devices()->IsKnownDevice(777));
    EXPECT_FALSE(relay->Devices()->IsLocalDevice(777));
}
