// Sends on a link whose provider asks for copies: one copy in flight at a
// time, and a block the connection refuses frees the copy for the next.
#include <gtest/gtest.h>

#include <string>

#include "messaging/tests/MessagingLinkTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/MemoryConnection.h"
#include "testing/TestConnectionsProvider.h"
#include "testing/fake_relay/messaging/FakeRelayMessaging.h"

namespace {

// The link is declared last, so its reference is dropped first, while the connection, provider,
// logger and relay whose addresses it was given still exist.
class SendPathTest : public ::testing::Test {
protected:
    SendPathTest()
    {
        link->StartTcpClientProtocol(&relay, &connection, false, "peer", "127.0.0.9", 4000, false, &logger,
                                     &provider, ConnectionFormatXml, false);
    }
    ~SendPathTest() override
    {
        // Resources are released in the destructor body, when all members are still alive, and
        // only then are the relay's schedulers stopped.
        link->ReleaseResources();
        relay.AbortSchedulers();
    }

    CFakeRelayMessaging relay;
    CCapturingXMLLogger logger{3};
    CCopyingProvider provider;
    CMemoryConnection connection;
    LinkPtr link = NewLink();
};

}  // namespace

TEST_F(SendPathTest, OneCopyIsInFlightAtATimeAndItsCompletionFreesIt)
{
    // Later counts are compared with this one, so the test does not depend on how many references
    // the started link already holds.
    const int iStart = RefCount(link.get());
    std::string first = "<first/>";
    ASSERT_TRUE(link->SendMessage(first.data(), static_cast<int>(first.size()), nullptr));
    // The copy is sent, not the caller's block, which may change at once.
    first[1] = 'X';
    EXPECT_EQ(connection.TakeOutput(), "<first/>");
    EXPECT_EQ(link->GetTransportSource(), TransportSourceTcpCopy);
    // The copy in flight keeps one extra reference on the link; it goes when the send completes,
    // which the count back at iStart shows below.
    EXPECT_EQ(RefCount(link.get()), iStart + 1);

    // With the first copy still in flight the call returns false, and nothing of the second block
    // reaches the connection.
    EXPECT_FALSE(link->SendMessage("<busy/>", 7, nullptr));
    EXPECT_EQ(connection.TakeOutput(), "");

    ASSERT_TRUE(connection.CompleteNextSend(TRANSPORT_RESULT_SENT));
    EXPECT_EQ(link->GetTransportSource(), TransportSourceNone);
    EXPECT_EQ(RefCount(link.get()), iStart);
    EXPECT_TRUE(link->SendMessage("<next/>", 7, nullptr));
    EXPECT_EQ(connection.TakeOutput(), "<next/>");
    connection.CompleteAllSends(TRANSPORT_RESULT_SENT);
    EXPECT_EQ(RefCount(link.get()), iStart);
}

TEST_F(SendPathTest, ARefusedBlockFreesTheCopyForTheNextSend)
{
    const int iStart = RefCount(link.get());
    // Room for 4 bytes makes the connection refuse the 11-byte block. The -1 below lifts the
    // limit, and the 7-byte block then passes.
    connection.SetWriteRoom(4);
    EXPECT_FALSE(link->SendMessage("<too long/>", 11, nullptr));
    EXPECT_EQ(link->GetTransportSource(), TransportSourceNone);
    EXPECT_EQ(RefCount(link.get()), iStart);
    connection.SetWriteRoom(-1);
    EXPECT_TRUE(link->SendMessage("<fits/>", 7, nullptr));
    EXPECT_EQ(connection.TakeOutput(), "<fits/>");
    connection.CompleteAllSends(TRANSPORT_RESULT_SENT);
    EXPECT_EQ(RefCount(link.get()), iStart);
}

TEST_F(SendPathTest, APacketWithoutDatagramSenderCompletesOnceWithNoSender)
{
    struct SCompletion final : IDataTransportHandler {
        bool OnTransported(const void*, int, int iResult) override
        {
            results.push_back(iResult);
            return true;
        }
        std::vector<int> results;
    } completion;
    // The packet comes from the relay's pool, and no datagram sender has been added to the relay.
    SBinaryPacketFields* pPacket = relay.AllocateBinaryPacket(21);
    ASSERT_NE(pPacket, nullptr);
    pPacket->m_pCompletionHandler = &completion;
    ASSERT_TRUE(link->ScheduleSendPacket(pPacket, false));
    relay.DrainSchedulers();
    // Comparing the whole vector checks the number of completions as well as the value: a second
    // call of the handler would fail here.
    EXPECT_EQ(completion.results, std::vector<int>{-798});
    // Every packet of the pool is available again, so the unsent one was given back.
    EXPECT_EQ(relay.CountPoolStates()[BPS_AVAIL], relay.Pool().GetCapacity());
}
