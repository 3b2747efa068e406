// Datagram listeners and senders over loopback, made by the test provider
// and served by a real socket traffic listener: what reaches the parser,
// what happens to lent packets, shared sockets, destinations, and a host
// name destination resolved through a DNS stand-in.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/StickyHolder.h"
#include "testing/CapturingLogger.h"
#include "net/DatagramSender.h"
#include "net/DatagramsListener.h"
#include "net/PacketParser.h"
#include "net/PacketsReceiver.h"
#include "net/PacketsSender.h"
#include "net/PendingDatagramPool.h"
#include "net/ReturnablePacket.h"
#include "net/SocketTrafficListener.h"
#include "net/TrafficCounter.h"
#include "net/resolve/HostAddressResolution.h"
#include "net/tests/LoopbackSockets.h"
#include "testing/TestConnectionsProvider.h"

namespace {

// One parsed datagram. The bytes are a copy; the two pointers are kept for comparison and own
// nothing.
struct SReceived {
    std::string sender;
    int iPort = 0;
    std::string bytes;
    IReturnablePacket* pPacket = nullptr;
    IPacketsReceiver* pReceiver = nullptr;
};

// Counts how often it is given back and frees nothing, so a test can still tell a packet returned
// once from one returned twice or not at all.
class CTestPacket : public IReturnablePacket {
public:
    explicit CTestPacket(int iSize) : m_buffer(static_cast<size_t>(iSize)) {}
    void GiveBack() override { ++m_iGivenBack; }
    uint8_t* Buffer() { return m_buffer.data(); }
    int Size() const { return static_cast<int>(m_buffer.size()); }
    int GivenBack() const { return m_iGivenBack; }

private:
    std::vector<uint8_t> m_buffer;
    int m_iGivenBack = 0;
};

// Keeps every datagram; lends one packet for each when told to.
class CCollectingParser : public IPacketParser {
public:
    // A lend size of 0 means that no packet is lent and the listener has to use its own buffer.
    explicit CCollectingParser(int iLendSize = 0) : m_iLendSize(iLendSize) {}

    int ParsePacket(IPacketsReceiver* pReceiver, INetworkConnectionsProvider*, const char* szSender, int iPort,
                    const uint8_t* pData, int iLength, IReturnablePacket* pPacket) override
    {
        // The lock covers the lists against a test thread that reads them while another thread
        // delivers datagrams.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The bytes are copied with their length, because the data need not end in a zero and the
        // buffer may be used again after this call.
        m_received.push_back({szSender, iPort, std::string(reinterpret_cast<const char*>(pData), iLength), pPacket,
                              pReceiver});
        if (pPacket != nullptr)
            pPacket->GiveBack();  // done with it
        return 0;
    }
    IReturnablePacket* AllocatePacket(uint8_t** ppBuffer, int* piSize) override
    {
        if (m_iLendSize == 0)
            return nullptr;
        // The size goes both ways: it comes in as the size the listener wants and leaves as the
        // size of the lent buffer, which may be smaller.
        EXPECT_EQ(*piSize, CDatagramsListener::kReceiveBufferSize);
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each packet is allocated by itself, so the pointers already handed out stay valid when
        // the list grows.
        m_packets.push_back(std::make_unique<CTestPacket>(m_iLendSize));
        *ppBuffer = m_packets.back()->Buffer();
        *piSize = m_packets.back()->Size();
        return m_packets.back().get();
    }

    std::vector<SReceived> Received()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Returns a copy, so the caller can look at it without the lock. Each call copies the
        // whole list again.
        return m_received;
    }
    // Lent packets and how often each came back.
    std::vector<int> GiveBacks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> counts;
        for (auto& packet : m_packets)
            counts.push_back(packet->GivenBack());
        return counts;
    }

private:
    int m_iLendSize;
    std::mutex m_mutex;
    std::vector<SReceived> m_received;
    std::vector<std::unique_ptr<CTestPacket>> m_packets;
};

// Records the last completion and the number of calls. The pointer is only compared with the one
// that was sent, never read through.
class CCompletion : public IDataTransportHandler {
public:
    bool OnTransported(const void* pData, int iByteCount, int iResult) override
    {
        ++iCalls;
        pLastData = pData;
        iLastCount = iByteCount;
        iLastResult = iResult;
        return true;
    }
    int iCalls = 0;
    const void* pLastData = nullptr;
    int iLastCount = 0;
    int iLastResult = 0;
};

class DatagramTest : public ::testing::Test {
protected:
    DatagramTest() : m_provider(&m_traffic) {}

    // A receiver on 127.0.0.1 and any port, with the test's reference.
    IPacketsReceiver* OpenReceiver(IPacketParser* pParser, const wchar_t* wszName = L"lo")
    {
        // Port 0 asks for any free port; the call writes back the real one, which must agree with
        // what the receiver reports.
        int iPort = 0;
        IPacketsReceiver* pReceiver = m_provider.CreatePacketsReceiver(wszName, "127.0.0.1", &iPort, false, pParser);
        if (pReceiver != nullptr) {
            // This reference belongs to the test. Each test that opens a receiver calls Disconnect
            // to close its socket and then Release to drop the reference.
            pReceiver->AddRef();
            EXPECT_EQ(iPort, pReceiver->GetPort());
        }
        return pReceiver;
    }
    // Serves the sockets until the condition holds (bounded).
    template <class Condition>
    bool PumpUntil(Condition condition)
    {
        // Stops after 100 waits, so a datagram that never comes fails the test and does not hang
        // it.
        for (int i = 0; i < 100 && !condition(); ++i)
            m_traffic.Wait(20);
        // The condition is evaluated once more after the loop, which lets the last wait count. A
        // condition with side effects therefore runs at least twice.
        return condition();
    }

    // Declared before the provider, which gets its address: members are built in this order and
    // destroyed in reverse, so the provider never outlives the listener it uses.
    CSocketTrafficListener m_traffic;
    CTestConnectionsProvider m_provider;
};

} // namespace

TEST_F(DatagramTest, DatagramFromASenderReachesTheParserWithItsOrigin)
{
    CCollectingParser parser;
    IPacketsReceiver* pReceiver = OpenReceiver(&parser, L"lo");
    ASSERT_NE(pReceiver, nullptr);
    EXPECT_GT(pReceiver->GetPort(), 0);
    EXPECT_STREQ(pReceiver->GetAddress(), "127.0.0.1");
    EXPECT_STREQ(pReceiver->GetInterfaceName(), L"lo");
    // A polling thread must never sit in a receive, and a restart by exec
    // must not inherit the port.
    const SOCKET s = static_cast<CDatagramsListener*>(pReceiver)->GetSocket();
    EXPECT_NE(fcntl(s, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(s, F_GETFD) & FD_CLOEXEC, 0);

    CStickyHolder<IPacketsSender> sender(m_provider.CreatePacketsSender());
    sender->AddRef();
    // The sender is not ready until it has a destination.
    EXPECT_FALSE(sender->IsReady());
    EXPECT_TRUE(sender->SetDestination("127.0.0.1", false, false, pReceiver->GetPort()));
    EXPECT_TRUE(sender->IsReady());
    EXPECT_STREQ(sender->GetDestinationAddress(), "127.0.0.1");

    CCompletion completion;
    const char payload[] = "hello";
    EXPECT_EQ(sender->Send(payload, 5, &completion, nullptr), 5);
    // The completion has already run when Send returns, so its fields can be checked without
    // serving any socket.
    EXPECT_EQ(completion.iCalls, 1);
    // The completion gets the caller's own pointer back, not that of a copy, which lets a caller
    // recognise its buffer.
    EXPECT_EQ(completion.pLastData, payload);
    EXPECT_EQ(completion.iLastCount, 5);
    EXPECT_EQ(completion.iLastResult, TRANSPORT_RESULT_SENT);
    // An empty datagram is a send of 0 bytes, and no failure.
    EXPECT_EQ(sender->Send(payload, 0, &completion, nullptr), 0);
    EXPECT_EQ(completion.iLastResult, TRANSPORT_RESULT_SENT);

    ASSERT_TRUE(PumpUntil([&] { return !parser.Received().empty(); }));
    // The empty datagram was sent after this one, so the first entry is the one with the text.
    const SReceived got = parser.Received()[0];
    EXPECT_EQ(got.bytes, "hello");
    EXPECT_EQ(got.sender, "127.0.0.1");
    // The parser is told the port the datagram came from, so it must be the sender's own port and
    // not the receiver's.
    EXPECT_EQ(got.iPort, sender->GetPort());
    EXPECT_EQ(got.pPacket, nullptr);
    EXPECT_EQ(got.pReceiver, pReceiver);

    pReceiver->Disconnect();
    EXPECT_EQ(pReceiver->GetPort(), -1);
    // Disconnect also takes the receiver out of the traffic listener. The sender is still alive
    // here and does not count as a handler.
    EXPECT_EQ(m_traffic.GetHandlerCount(), 0);
    pReceiver->Release();
}

TEST_F(DatagramTest, LentPacketCarriesTheDatagramOutsideTheLock)
{
    // The lent size of 1500 is far more than the 3 bytes sent, so the datagram fits and travels in
    // the lent packet.
    CCollectingParser parser(1500);
    IPacketsReceiver* pReceiver = OpenReceiver(&parser);
    ASSERT_NE(pReceiver, nullptr);
    const SOCKET peer = OpenLoopbackUdp();
    ASSERT_TRUE(SendUdp(peer, pReceiver->GetPort(), "abc", 3));

    ASSERT_TRUE(PumpUntil([&] { return !parser.Received().empty(); }));
    const SReceived got = parser.Received()[0];
    EXPECT_EQ(got.bytes, "abc");
    EXPECT_NE(got.pPacket, nullptr);
    EXPECT_EQ(got.iPort, LocalPortOf(peer));
    // Only the parser gave it back; the hand-over entry is free again.
    EXPECT_EQ(parser.GiveBacks(), std::vector<int>{1});
    CPendingDatagramPool& pool = static_cast<CDatagramsListener*>(pReceiver)->GetPendingPool();
    // The entry is taken for the hand-over from receiving to parsing. None in use now and a
    // maximum of 1 show that it was used for this datagram and then freed.
    EXPECT_EQ(pool.GetInUse(), 0);
    EXPECT_EQ(pool.GetMaxInUse(), 1);

    pReceiver->Disconnect();
    pReceiver->Release();
    close(peer);
}

TEST_F(DatagramTest, DatagramThatDoesNotFitOrIsEmptyIsDroppedAndItsPacketGivenBack)
{
    // One datagram that must not reach the parser: its size, the size of the lent packet (0 for
    // none), and whether dropping it is logged.
    struct SCase {
        int iSize;
        int iLendSize;
        bool bLogged;
    };
    const SCase cases[] = {
        {5000, 0, true},    // beyond the listener's own buffer
        {200, 100, true},   // beyond the lent packet
        {0, 100, false},    // nothing to parse
        {0, 0, false},
    };
    for (const SCase& c : cases) {
        // Names the case in any failure message, since all cases run through the same lines.
        SCOPED_TRACE(testing::Message() << "size " << c.iSize << ", lent " << c.iLendSize);
        CCapturingLogger logger(LOG_LEVEL_STATUS);
        CGlobalLoggerScope scope(&logger);
        CCollectingParser parser(c.iLendSize);
        IPacketsReceiver* pReceiver = OpenReceiver(&parser);
        ASSERT_NE(pReceiver, nullptr);
        const SOCKET peer = OpenLoopbackUdp();
        const std::vector<char> big(static_cast<size_t>(c.iSize), 'x');
        ASSERT_TRUE(SendUdp(peer, pReceiver->GetPort(), big.data(), big.size()));
        // A good datagram follows on the same pair of sockets. Once it has been parsed, the one
        // before it has been dealt with, so the test need not guess how long to wait for something
        // that never arrives.
        ASSERT_TRUE(SendUdp(peer, pReceiver->GetPort(), "end", 3));

        ASSERT_TRUE(PumpUntil([&] { return !parser.Received().empty(); }));
        const std::vector<SReceived> received = parser.Received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].bytes, "end");
        if (c.iLendSize > 0) {
            // Two packets were lent, one for each datagram. The listener had to give back the
            // first, because the parser never saw it; the parser gave back the second. Each count
            // must be exactly 1.
            EXPECT_EQ(parser.GiveBacks(), (std::vector<int>{1, 1}));
        }
        // The error is logged with the socket's number, which differs from run to run, so the
        // expected text is built here.
        const std::string expected =
            "Socket " + std::to_string(static_cast<CDatagramsListener*>(pReceiver)->GetSocket()) +
            " datagrams receive error " + std::to_string(EMSGSIZE);
        const std::vector<std::string> messages = logger.Messages();
        if (c.bLogged) {
            EXPECT_EQ(messages, std::vector<std::string>{expected});
        } else {
            // An empty datagram is legal in UDP, so it is dropped without a message.
            EXPECT_TRUE(messages.empty());
        }

        pReceiver->Disconnect();
        pReceiver->Release();
        close(peer);
    }
}

// A wake-up with no datagram behind it must end quietly: no message, nothing parsed and no packet
// kept.
TEST_F(DatagramTest, NothingWaitingIsNoReceiveError)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    // Runs once with the listener's own buffer and once with a lent packet, since only the second
    // has something to give back.
    for (int iLendSize : {0, 100}) {
        CCollectingParser parser(iLendSize);
        IPacketsReceiver* pReceiver = OpenReceiver(&parser);
        ASSERT_NE(pReceiver, nullptr);
        CDatagramsListener* pListener = static_cast<CDatagramsListener*>(pReceiver);
        // Calls the two halves directly, without waiting for the socket. Input is read in the
        // first, and its result is what the second hands to the parser.
        pListener->ProcessInput(pListener->HandleInput());
        EXPECT_TRUE(parser.Received().empty());
        if (iLendSize > 0) {
            // The packet is borrowed before the receive is tried, so it has to be given back even
            // when nothing was received.
            EXPECT_EQ(parser.GiveBacks(), std::vector<int>{1});
        }
        pReceiver->Disconnect();
        pReceiver->Release();
    }
    EXPECT_TRUE(logger.Messages().empty());
}

TEST_F(DatagramTest, SenderOfAListenerSharesItsSocketUntilReleased)
{
    CCollectingParser parserA;
    CCollectingParser parserB;
    IPacketsReceiver* pA = OpenReceiver(&parserA);
    IPacketsReceiver* pB = OpenReceiver(&parserB);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    const int iPortA = pA->GetPort();

    // The sender uses the listener's socket and so sends from the listener's port. That matters to
    // a peer that answers to the port a datagram came from.
    IPacketsSender* pSender = pA->CreateSender();
    // A plain pointer is used here because the moment of the release is part of the test.
    pSender->AddRef();
    EXPECT_EQ(pSender->GetPort(), iPortA);
    ASSERT_TRUE(pSender->SetDestination("127.0.0.1", false, false, pB->GetPort()));
    EXPECT_EQ(pSender->Send("one", 3, nullptr, nullptr), 3);
    ASSERT_TRUE(PumpUntil([&] { return parserB.Received().size() == 1; }));
    EXPECT_EQ(parserB.Received()[0].iPort, iPortA);

    // The listener closes, its socket lives on in the sender.
    pA->Disconnect();
    EXPECT_EQ(pA->GetPort(), -1);
    EXPECT_EQ(pSender->Send("two", 3, nullptr, nullptr), 3);
    ASSERT_TRUE(PumpUntil([&] { return parserB.Received().size() == 2; }));
    EXPECT_EQ(parserB.Received()[1].iPort, iPortA);
    // While the sender holds the socket, the port is still taken although the listener reports -1.
    // A second bind to it must fail.
    const SOCKET probe = PlatformCreateUdpSocket();
    EXPECT_FALSE(PlatformBindIPv4(probe, htonl(INADDR_LOOPBACK), iPortA));
    close(probe);

    // This drops the last user of the shared socket and closes it, which the successful bind below
    // proves.
    pSender->Release();
    const SOCKET rebind = PlatformCreateUdpSocket();
    EXPECT_TRUE(PlatformBindIPv4(rebind, htonl(INADDR_LOOPBACK), iPortA));
    close(rebind);
    pA->Release();
    pB->Disconnect();
    pB->Release();
}

// One call sends many datagrams, each to its own address. Those that cannot be sent are left out
// of the count and must not stop the ones behind them.
TEST_F(DatagramTest, SendEachReachesEveryDestinationFromTheListenersSocketAndSkipsThoseItCannotSend)
{
    CCollectingParser parserA;
    CCollectingParser parserB;
    CCollectingParser parserC;
    IPacketsReceiver* pA = OpenReceiver(&parserA);
    IPacketsReceiver* pB = OpenReceiver(&parserB);
    IPacketsReceiver* pC = OpenReceiver(&parserC);
    ASSERT_NE(pA, nullptr);
    ASSERT_NE(pB, nullptr);
    ASSERT_NE(pC, nullptr);
    CStickyHolder<IPacketsSender> sender(pA->CreateSender());
    sender->AddRef();
    // More than one system call's batch, with datagrams that cannot go
    // between them.
    std::vector<std::string> payloads;
    std::vector<SAddressedDatagram> datagrams;
    // All texts are made before any datagram points at them. Adding to this list later could move
    // the strings and leave the stored pointers dangling.
    for (int i = 0; i < 150; ++i)
        payloads.push_back("d" + std::to_string(i));
    for (int i = 0; i < 150; ++i) {
        // Even numbers go to B and odd ones to C, so each should get 75 of the 150.
        IPacketsReceiver* pTo = i % 2 == 0 ? pB : pC;
        datagrams.push_back({"127.0.0.1", pTo->GetPort(), payloads[static_cast<size_t>(i)].data(),
                             static_cast<int>(payloads[static_cast<size_t>(i)].size())});
        // At 0, 50 and 100 three bad entries follow: a host name, a port of 0 and a null address.
        // That makes 159 entries, of which 150 can be sent.
        if (i % 50 == 0) {
            datagrams.push_back({"peer.example", pTo->GetPort(), "x", 1});
            datagrams.push_back({"127.0.0.1", 0, "x", 1});
            datagrams.push_back({nullptr, pTo->GetPort(), "x", 1});
        }
    }
    EXPECT_EQ(sender->SendEach(datagrams.data(), static_cast<int>(datagrams.size())), 150);
    ASSERT_TRUE(PumpUntil([&] { return parserB.Received().size() == 75 && parserC.Received().size() == 75; }))
        << parserB.Received().size() << " " << parserC.Received().size();
    for (int i = 0; i < 75; ++i) {
        // The order within one destination is kept: the entry at 3 must be d6 for B and d7 for C.
        // A batch that lost its place after a bad entry would shift these.
        EXPECT_EQ(parserB.Received()[static_cast<size_t>(i)].bytes, payloads[static_cast<size_t>(2 * i)]);
        EXPECT_EQ(parserC.Received()[static_cast<size_t>(i)].bytes, payloads[static_cast<size_t>(2 * i + 1)]);
        EXPECT_EQ(parserB.Received()[static_cast<size_t>(i)].iPort, pA->GetPort());
    }
    // A only lent its socket for sending, so nothing may arrive there.
    EXPECT_TRUE(parserA.Received().empty());
    for (IPacketsReceiver* pReceiver : {pA, pB, pC}) {
        pReceiver->Disconnect();
        pReceiver->Release();
    }
}

TEST_F(DatagramTest, DestinationsThatAreNotKnownSendNothing)
{
    CStickyHolder<IPacketsSender> sender(m_provider.CreatePacketsSender());
    sender->AddRef();
    CCompletion completion;

    // The second argument is false, so the host name is refused at once and no lookup is started
    // that could make it known later.
    EXPECT_FALSE(sender->SetDestination("peer.example", false, false, 9));
    EXPECT_FALSE(sender->IsReady());
    EXPECT_STREQ(sender->GetDestinationAddress(), "");
    // Nothing is sent, yet the completion still runs. A caller that frees or returns its buffer
    // there does not lose it.
    EXPECT_EQ(sender->Send("x", 1, &completion, nullptr), 0);
    EXPECT_EQ(completion.iLastResult, TRANSPORT_RESULT_NO_DESTINATION);
    EXPECT_EQ(completion.iLastCount, 0);

    // A new destination that is not known forgets the old one.
    ASSERT_TRUE(sender->SetDestination("127.0.0.1", false, false, 9));
    EXPECT_FALSE(sender->SetDestination("other.example", false, false, 9));
    EXPECT_FALSE(sender->IsReady());
    EXPECT_EQ(sender->Send("x", 1, &completion, nullptr), 0);
    EXPECT_EQ(completion.iLastResult, TRANSPORT_RESULT_NO_DESTINATION);
}

TEST_F(DatagramTest, AllOnesBroadcastIsAKnownDestination)
{
    CStickyHolder<IPacketsSender> sender(m_provider.CreatePacketsSender());
    sender->AddRef();
    // The third argument marks the destination as broadcast. Only the setting is checked; no
    // datagram leaves the machine.
    EXPECT_TRUE(sender->SetDestination("255.255.255.255", false, true, 137));
    EXPECT_TRUE(sender->IsReady());
    EXPECT_STREQ(sender->GetDestinationAddress(), "255.255.255.255");
}

TEST_F(DatagramTest, SenderWithoutSocketReportsTheSendError)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    // Built directly and not by the provider, so it has no socket of its own.
    CStickyHolder<CDatagramSender> sender(new AutoDeleteThreadObjectImpl<CDatagramSender>(&m_provider));
    sender->AddRef();
    EXPECT_TRUE(sender->SetDestination("127.0.0.1", false, false, 9));
    // The destination alone was accepted, but being ready takes a socket as well.
    EXPECT_FALSE(sender->IsReady());
    CCompletion completion;
    // A failed send gives -1 and the system's error, unlike an unknown destination, which gives 0
    // and a result code of its own.
    EXPECT_EQ(sender->Send("x", 1, &completion, nullptr), -1);
    EXPECT_EQ(completion.iLastResult, EBADF);
    EXPECT_EQ(completion.iLastCount, -1);
    EXPECT_EQ(logger.Messages(),
              std::vector<std::string>{"Failed to send UDP packet: socket error 9 = Bad file descriptor"});
}

TEST_F(DatagramTest, AddressThatIsNotLocalCannotBeBound)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    CCollectingParser parser;
    int iPort = 0;
    // The address is from a block reserved for documentation, so no interface should have it and
    // the bind fails.
    EXPECT_EQ(m_provider.CreatePacketsReceiver(L"", "192.0.2.1", &iPort, false, &parser), nullptr);
    EXPECT_EQ(iPort, 0);
    // The receiver that could not be bound must leave nothing behind in the traffic listener.
    EXPECT_EQ(m_traffic.GetHandlerCount(), 0);
    EXPECT_EQ(logger.Messages(), std::vector<std::string>{"Failed to bind a UDP server socket: socket error 99 = "
                                                          "Cannot assign requested address"});
}

TEST_F(DatagramTest, SocketErrorRestartsTheListenerOnItsPort)
{
    CCapturingLogger logger(LOG_LEVEL_STATUS);
    CGlobalLoggerScope scope(&logger);
    CCollectingParser parser;
    IPacketsReceiver* pReceiver = OpenReceiver(&parser);
    ASSERT_NE(pReceiver, nullptr);
    CDatagramsListener* pListener = static_cast<CDatagramsListener*>(pReceiver);
    const int iPort = pReceiver->GetPort();
    // Read before the error is handled, because the message names the old socket and the restart
    // may bring another number.
    const SOCKET before = pListener->GetSocket();

    pListener->HandleError();
    // Peers know the listener by its port, so the restart has to come back on the same one and not
    // on a new free port.
    EXPECT_EQ(pReceiver->GetPort(), iPort);
    // Exactly one handler: the failed socket is gone from the traffic listener and the new one is
    // in.
    EXPECT_EQ(m_traffic.GetHandlerCount(), 1);
    EXPECT_EQ(logger.Messages(), (std::vector<std::string>{"Socket " + std::to_string(before) + " error",
                                                           "Socket restart listening result: Success"}));
    const SOCKET peer = OpenLoopbackUdp();
    ASSERT_TRUE(SendUdp(peer, iPort, "again", 5));
    ASSERT_TRUE(PumpUntil([&] { return !parser.Received().empty(); }));
    EXPECT_EQ(parser.Received()[0].bytes, "again");

    pReceiver->Disconnect();
    pReceiver->Release();
    close(peer);
}

namespace {

// Answers one DNS query for an address record with the given address.
bool AnswerOneQuery(SOCKET server, uint32_t dwAnswer)
{
    pollfd entry{server, POLLIN, 0};
    // Waits at most two seconds, so a query that was never sent gives false and not a hanging
    // test.
    if (poll(&entry, 1, 2000) != 1)
        return false;
    uint8_t query[512];
    sockaddr_in from{};
    socklen_t fromLength = sizeof(from);
    const ssize_t length = recvfrom(server, query, sizeof(query), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // A query has a 12-byte header and a question of at least 5 bytes: one for the shortest name,
    // two for the type and two for the class.
    if (length < 12 + 5)
        return false;
    // The answer starts as a copy of the query, which keeps its identifier and question. A
    // resolver matches an answer to its query by these.
    std::vector<uint8_t> answer(query, query + length);
    answer[2] = 0x81;  // response, recursion desired
    answer[3] = 0x80;  // recursion available, no error
    answer[7] = 1;     // one answer
    const uint8_t record[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
    answer.insert(answer.end(), record, record + sizeof(record));
    // The address is already in network byte order, so its four bytes are copied as they lie in
    // memory.
    const uint8_t* pAddress = reinterpret_cast<const uint8_t*>(&dwAnswer);
    answer.insert(answer.end(), pAddress, pAddress + 4);
    return sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLength) ==
           static_cast<ssize_t>(answer.size());
}

} // namespace

TEST_F(DatagramTest, HostNameDestinationIsSentToOnceItsLookupHasAnswered)
{
    const SOCKET dnsServer = OpenLoopbackUdp();
    ASSERT_NE(dnsServer, INVALID_SOCKET);
    // These defaults are shared by the whole process, so they are saved here and put back at the
    // end; later tests would otherwise ask a server that is gone.
    const SHostResolutionSettings saved = CHostAddressResolution::GetDefaultSettings();
    SHostResolutionSettings settings = saved;
    settings.hostsFilePath = L"";
    settings.iDNSPort = LocalPortOf(dnsServer);
    CHostAddressResolution::SetDefaultSettings(settings);
    m_provider.AddDNSServer("127.0.0.1");

    CCollectingParser parser;
    IPacketsReceiver* pTarget = OpenReceiver(&parser);
    ASSERT_NE(pTarget, nullptr);
    CStickyHolder<IPacketsSender> sender(m_provider.CreatePacketsSender());
    sender->AddRef();
    CCompletion completion;

    // The second argument is true, so the name is looked up. False means here that the address is
    // not known yet, not that the name was refused.
    EXPECT_FALSE(sender->SetDestination("device.example", true, false, pTarget->GetPort()));
    // Data sent before the answer is dropped and not kept for later. The first datagram to arrive
    // below is the later one, which confirms it.
    EXPECT_EQ(sender->Send("early", 5, &completion, nullptr), 0);
    EXPECT_EQ(completion.iLastResult, TRANSPORT_RESULT_NO_DESTINATION);

    // Nothing serves the traffic listener yet, so the answer waits at the resolver's socket until
    // the loop below runs.
    ASSERT_TRUE(AnswerOneQuery(dnsServer, htonl(INADDR_LOOPBACK)));
    // Each check of the condition tries a send, because the sender gives no other sign here that
    // the lookup is done. As PumpUntil checks once more after success, more than one datagram may
    // go out, and only the first is examined below.
    ASSERT_TRUE(PumpUntil([&] {
        sender->Send("late", 4, &completion, nullptr);
        return completion.iLastResult == TRANSPORT_RESULT_SENT;
    }));
    EXPECT_EQ(completion.iLastCount, 4);
    EXPECT_STREQ(sender->GetDestinationAddress(), "127.0.0.1");
    ASSERT_TRUE(PumpUntil([&] { return !parser.Received().empty(); }));
    EXPECT_EQ(parser.Received()[0].bytes, "late");
    EXPECT_EQ(m_provider.GetReceiversCreated(), 2);  // the target and the resolver's

    CHostAddressResolution::SetDefaultSettings(saved);
    pTarget->Disconnect();
    pTarget->Release();
    close(dnsServer);
}

TEST(PendingDatagramPool, FiveEntriesThenRefusals)
{
    CPendingDatagramPool pool;
    SPendingDatagram* entries[CPendingDatagramPool::kEntryCount];
    // The loop variable is a reference to the array element, so each taken entry is stored for the
    // checks below.
    for (SPendingDatagram*& pEntry : entries) {
        pEntry = pool.Take();
        ASSERT_NE(pEntry, nullptr);
    }
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.GetRefusals(), 1);
    // Gives back an entry from the middle, so that the next take can be recognised: it is the only
    // free one and must be the same pointer.
    pool.GiveBack(entries[2]);
    pool.GiveBack(entries[2]);  // a second give-back changes nothing
    // Five taken and one returned leaves 4. Had the second give-back counted, it would be 3, and
    // two takes could then get the same entry.
    EXPECT_EQ(pool.GetInUse(), 4);
    EXPECT_EQ(pool.Take(), entries[2]);
    EXPECT_EQ(pool.Take(), nullptr);
    EXPECT_EQ(pool.GetMaxInUse(), 5);
}

TEST(TrafficCounter, CountsClosesPeriodsAndAdds)
{
    STrafficCounter counter;
    EXPECT_EQ(counter.CountPacket(100), 1);
    EXPECT_EQ(counter.qwTotalBytes, 100u);
    EXPECT_EQ(counter.qwTotalPackets, 1u);
    EXPECT_EQ(counter.dwPeriodBytes, 100u);
    EXPECT_EQ(counter.dwPeriodPackets, 1u);
    // Moves the 100 bytes of the running period to the last period and starts the new one at zero,
    // while the totals go on.
    counter.ClosePeriod();
    counter.CountPacket(20);
    EXPECT_EQ(counter.dwLastPeriodBytes, 100u);
    EXPECT_EQ(counter.dwPeriodBytes, 20u);
    STrafficCounter sum;
    // Adding the same counter twice doubles each field: 2 * (100 + 20) = 240 bytes in total, and 2
    // * 1 = 2 packets in the last period.
    sum.Add(counter);
    sum.Add(counter);
    EXPECT_EQ(sum.qwTotalBytes, 240u);
    EXPECT_EQ(sum.dwLastPeriodPackets, 2u);
    sum.Clear();
    EXPECT_EQ(sum.qwTotalBytes, 0u);
}
