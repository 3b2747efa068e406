/*
 * Sends raw UDP datagrams to a running relay and checks both what it logs and where the packets of
 * its pool end up. One test sends datagrams that are malformed or belong to no link and expects
 * the pool to be full again afterwards. The other takes the whole pool itself, so that arriving
 * datagrams find no packet, and then gives the packets back. The relay handles datagrams on its
 * own time, so each test waits for a known log line before it reads the counts.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "messaging/ConnectionsSet.h"
#include "net/packets/BinaryPacketFields.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/DeviceEmulator.h"

namespace relay_datagrams_test {

using relay_test::WaitFor;

namespace {

// Copies exactly m_iPacketLength bytes of the buffer. The length is passed explicitly because a
// packet may contain zero bytes, which would end a C string early.
std::string PacketBytes()
{
    SBinaryPacketFields packet;
    packet.m_bptPacketType = 20;
    packet.SetLevelPacket(5, 3);
    return std::string(reinterpret_cast<const char*>(packet.m_pBuffer), static_cast<size_t>(packet.m_iPacketLength));
}

}  // namespace

TEST(RelayDatagrams, InvalidDatagramsAreLoggedWithTheirBytesUpToFortyAndPacketsGoBack)
{
    struct SCase {
        const char* szName;
        std::string bytes;
        // Counts the case's own datagram only; the marker sent after it adds one more.
        int iInvalidLogged;
        int iWithBuffer;
    };
    // Forty bytes is the largest size here that is logged with its bytes, and 41 is logged without
    // them. The well-formed packet is not reported as invalid even though no link owns it.
    const SCase cases[] = {
        {"40 bytes", std::string(40, '\x01'), 1, 1},
        {"41 bytes", std::string(41, '\x01'), 1, 0},
        {"a valid packet of no link", PacketBytes(), 0, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CRunningRelay<> relay({.iPoolPackets = 16});
        ASSERT_TRUE(relay.IsServing());
        relay_test::CUdpSocket peer;
        ASSERT_TRUE(peer.SendTo(relay.UdpPort(), c.bytes));
        // A marker datagram after it: once it is logged, the case's is done.
        ASSERT_TRUE(peer.SendTo(relay.UdpPort(), std::string(3, '\x02')));
        ASSERT_TRUE(WaitFor([&] { return relay.Logger().Count("Size=\"3\"") == 1; })) << relay.Logger().Lines().size();
        EXPECT_EQ(relay.Logger().Count("Invalid packet received"), c.iInvalidLogged + 1);
        // The prefix matches the 0x01 bytes of the cases. The marker consists of 0x02 bytes, so
        // its own log line is not counted.
        EXPECT_EQ(relay.Logger().Count("Buffer=\"0101"), c.iWithBuffer);
        EXPECT_EQ(relay_test::CountPoolStates(relay.Get())[BPS_AVAIL], 16);
    }
}

TEST(RelayDatagrams, AnExhaustedPoolIsReportedDumpedOnceAndItsHeldPacketsStayWithTheirHolder)
{
    CRunningRelay<> relay({.iPoolPackets = 8});
    ASSERT_TRUE(relay.IsServing());
    CDeviceEmulator device(3, L"pw");
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    // The link must be in the set before the pool runs out, as the recovery is expected to
    // disconnect it.
    ASSERT_TRUE(WaitFor([&] { return relay->GetConnectionsSet()->GetCount() == 1; }));

    std::vector<SBinaryPacketFields*> held;
    for (int i = 0; i < 8; ++i) {
        SBinaryPacketFields* pPacket = relay->AllocateBinaryPacket(4);
        ASSERT_NE(pPacket, nullptr);
        held.push_back(pPacket);
    }
    relay_test::CUdpSocket peer;
    // The datagrams go one at a time, each waiting for its own report, so the counts below belong
    // to two separate failures.
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(peer.SendTo(relay.UdpPort(), PacketBytes()));
        ASSERT_TRUE(WaitFor([&] { return relay.Logger().Count("Packet allocation error recovery report") == i + 1; }));
    }
    CCapturingXMLLogger& log = relay.Logger();
    EXPECT_EQ(log.Count("3 Process Packet: binary pool allocation failure"), 2);
    // One line for each of the eight packets means a single dump; a dump on both failures would
    // give 16.
    EXPECT_EQ(log.CountStartingWith("Pool Packet"), 8);
    EXPECT_EQ(log.Count("Disconnecting all clients"), 2);
    EXPECT_EQ(log.Count("Recovered=\"0\""), 2);
    // The first recovery disconnects the only device, so the second finds no link left to
    // disconnect.
    EXPECT_EQ(log.Count("Disconnected=\"1\""), 1);
    EXPECT_TRUE(device.Link().WaitPeerClosed(3000));

    // Nothing took the held packets back or handed them out again.
    for (SBinaryPacketFields* pPacket : held)
        EXPECT_EQ(pPacket->m_iPoolStatus.load(), BPS_LOCK);
    EXPECT_EQ(relay_test::CountPoolStates(relay.Get())[BPS_LOCK], 8);
    // Two recoveries later the pool is still empty, because only the holder can return these
    // packets.
    EXPECT_EQ(relay->AllocateBinaryPacket(4), nullptr);

    for (SBinaryPacketFields* pPacket : held)
        pPacket->GiveBack();
    const std::array<int, 5> counts = relay_test::CountPoolStates(relay.Get());
    EXPECT_EQ(counts[BPS_AVAIL], 8);
    // With eight packets available, a sum of eight also shows that none is left in one of the
    // other four states.
    EXPECT_EQ(counts[BPS_AVAIL] + counts[BPS_LOCK] + counts[BPS_SEND_RESERVE] + counts[BPS_SEND_ONCE] +
                  counts[BPS_RESERVED],
              8);
    EXPECT_EQ(relay->GetFreeBinaryPacketsCount(), 8);
}

}  // namespace relay_datagrams_test
