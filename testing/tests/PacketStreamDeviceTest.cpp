/*
 * Runs a packet stream device against a server end in the same process and checks that requests
 * for missing packets are answered from packets the device has already sent. Five numbered video
 * packets go out and are read back first, so they have been sent before anything asks for them
 * again. The same parser and number list serve both waits, so a partly received packet and the
 * numbers already seen carry over.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/io/MediaPacket.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/peers/PacketStreamDevice.h"
#include "testing/PacketStreamPeer.h"
#include "testing/peers/PeerFraming.h"
#include "testing/peers/PeerStreamParser.h"

namespace {

constexpr int kWaitMs = 5000;

// Adds the packet numbers of the video packets the server end has received
// since the last call; true once there are that many.
bool WaitNumbers(CPacketStreamPeer& server, CPeerStreamParser& parser, size_t count, std::vector<uint32_t>& numbers)
{
    // One deadline covers the whole wait, and the steady clock keeps it unaffected by changes to
    // the system time.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The count is a total over all calls, not the number of new packets: the second call below
    // passes 8 with 5 already held and so waits for 3 more.
    while (numbers.size() < count) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        const std::vector<uint8_t> bytes = server.TakeReceived();
        parser.Feed(bytes.data(), bytes.size());
        for (const SPeerPacket& packet : parser.TakePackets()) {
            SBinaryPacketFields fields;
            if (packet.Parse(fields) && packet.Type() == 1)
                numbers.push_back(fields.m_dwPacketIndex);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(PacketStreamDevice, AMissingPacketsRequestIsAnsweredFromTheKeptPackets)
{
    CPacketStreamPeer server(256, 512);
    ASSERT_TRUE(server.Open());
    CPacketStreamDevice device(5, L"pw");
    ASSERT_TRUE(device.Connect(server.GetPort(), kWaitMs));
    static const uint8_t kPayload[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
    for (uint32_t n = 10; n < 15; ++n) {
        SMediaPacket record;
        record.dwDeviceID = 5;
        record.iMediaType = 1;
        record.dwPacketIndex = n;
        // With both flags set, each packet holds a complete payload by itself.
        record.dwFlags = MEDIA_FLAG_FIRST_FRAGMENT | MEDIA_FLAG_LAST_FRAGMENT;
        record.pPayload = kPayload;
        record.iPayloadLength = sizeof kPayload;
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetMediaPacket(record));
        ASSERT_TRUE(device.SendPacket(packet));
    }
    CPeerStreamParser parser;
    std::vector<uint32_t> numbers;
    ASSERT_TRUE(WaitNumbers(server, parser, 5, numbers));

    struct SRequest {
        int iChannelType;
        uint32_t dwFirst;
        uint32_t dwCount;
    };
    // Another channel's request, then one for 11 and 12, and one past the end.
    for (const SRequest& r : {SRequest{2, 11, 2}, SRequest{1, 11, 2}, SRequest{1, 14, 100}}) {
        SMissingPacketsRequest request;
        request.dwDeviceID = 5;
        request.iChannelType = r.iChannelType;
        request.dwFirstMissing = r.dwFirst;
        request.dwMissingCount = r.dwCount;
        SBinaryPacketFields packet;
        ASSERT_TRUE(packet.SetMissingPacketsRequest(request));
        const std::string frame = PacketFrameBytes(packet);
        ASSERT_TRUE(server.WriteAll(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), kWaitMs));
    }
    // The 5 first sendings plus 2 packets for the second request and 1 for the third.
    ASSERT_TRUE(WaitNumbers(server, parser, 8, numbers));
    // The request for channel type 2 adds nothing, and the one for 100 packets from 14 yields 14
    // alone, since nothing later was sent.
    EXPECT_EQ(numbers, (std::vector<uint32_t>{10, 11, 12, 13, 14, 11, 12, 14}));
    EXPECT_EQ(device.GetResentCount(), 3);
    device.Close();
    server.Close();
}
