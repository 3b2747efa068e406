// Two links set up a reliable packet stream through its control packets
// and carry binary frames over it, on loopback.
#include <gtest/gtest.h>

#include <string>

#include "core/StickyHolder.h"
#include "net/packets/BiPacketStream.h"
#include "net/packets/BinaryPacketFields.h"
#include "messaging/tests/PacketSessionTestSupport.h"
#include "testing/CapturingXMLLogger.h"

namespace {

std::string EmptyMaintenanceText(int iId)
{
    return "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:MaintenanceMessage cvn:Id=\"" + std::to_string(iId) +
           "\"/></cvn:Message>";
}

}  // namespace

TEST(PacketStreamLink, ControlPacketsStartAStreamThatCarriesFramesBothWays)
{
    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{3};
    CPacketSessionPair pair(relay, &logger);
    ASSERT_TRUE(pair.Open());
    pair.Start(pair.serverRouter.GetPort(), false);
    relay.SetApplicationMessage(EmptyMaintenanceText(77));

    CStickyPtr<CBiPacketStream> stream;
    ASSERT_NE(pair.client->SetupPacketStream(stream, true), nullptr);
    ASSERT_TRUE(stream->Connect("127.0.0.1", false, pair.serverRouter.GetPort(), relay.GetConnectionEventHandler()));
    // 47 makes the server's stream, 48 starts the client's conversation,
    // whose start message arrives as a frame through the server's stream.
    auto dispatched = [&relay](int iId) {
        return [&relay, iId] {
            for (const std::string& call : relay.Calls()) {
                if (call.rfind("HandleMaintenanceMessageElement", 0) == 0 &&
                    call.find(" id=" + std::to_string(iId)) != std::string::npos)
                    return true;
            }
            return false;
        };
    };
    ASSERT_TRUE(pair.RunUntil(dispatched(77), 10000));
    EXPECT_EQ(pair.server->GetConnectionFormat(), ConnectionFormatBinary);
    CStickyPtr<CBiPacketStream> serverStream;
    ASSERT_NE(pair.server->SetupPacketStream(serverStream, false), nullptr);

    // A binary packet in a frame, the other way.
    SBinaryPacketFields packet;
    ASSERT_TRUE(packet.SetDeviceValuePacket(5, 9));
    EXPECT_EQ(pair.server->SendBinaryPacketAsMessage(packet.m_pBuffer, packet.m_iPacketLength, nullptr, nullptr),
              packet.m_iPacketLength);
    ASSERT_TRUE(pair.RunUntil([&] { return relay.CountCalls("ProcessContextPacket") == 1; }, 10000));

    // Below the relay core's packet reserve the server takes no data; the
    // stream sends it again once there is room.
    CFakeRelayMessaging::SSettings settings = relay.GetSettings();
    settings.iPollingThreads = relay.Pool().GetCapacity() + 1;
    relay.SetSettings(settings);
    const std::string text = EmptyMaintenanceText(78);
    ASSERT_TRUE(pair.client->SendData(text.data(), static_cast<int>(text.size()), nullptr, 4));
    EXPECT_FALSE(pair.RunUntil(dispatched(78), 300));
    settings.iPollingThreads = 1;
    relay.SetSettings(settings);
    EXPECT_TRUE(pair.RunUntil(dispatched(78), 10000));
}
