// The secure internet connection over links in memory (framing, reading out,
// queue lengths, completions, failure and reset, input split anywhere) and
// over loopback TCP, where a client moves 1 MB to a server.
#include "security/securesession/SecureInternetConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/BufferedConnectionReader.h"
#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "net/ConnectionProtocolManagement.h"
#include "net/ConnectionsListener.h"
#include "net/SocketConnectionsProvider.h"
#include "net/SocketTrafficListener.h"
#include "security/tests/CryptoTestBytes.h"
#include "security/tests/SecureSessionTestSupport.h"

namespace {

// One end of a link in memory: what it sends lands in its peer's inbox.
class CMemoryLink : public IInternetConnection {
public:
    // Counts references but never deletes, because the link is a plain member of SSecureEnd and
    // lives as long as that does.
    int AddRef() override { return ++m_iRefs; }
    int Release() override { return --m_iRefs; }

    void Disconnect() override { ++m_iDisconnects; }
    int GetCurrentWriteQueueLength() override { return 0; }
    // Delivers at once: the bytes are in the peer's inbox and the handler has been called before
    // Send returns. A refusal returns 0, moves nothing and leaves the handler alone. Without a
    // peer the bytes are just recorded in m_sent.
    int Send(const void* pData, int iLength, IDataTransportHandler* pHandler) override
    {
        if (m_bRefuse)
            return 0;
        if (m_pPeer != nullptr)
            m_pPeer->m_inbox.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        m_sent.append(static_cast<const char*>(pData), static_cast<size_t>(iLength));
        if (pHandler != nullptr)
            pHandler->OnTransported(pData, iLength, 0);
        return iLength;
    }
    // Moves m_readAt forward and leaves the bytes in m_inbox. The inbox thus keeps everything that
    // ever arrived, and tests copy it to replay a whole stream.
    int Receive(void* pBuffer, int iMaxLength) override
    {
        const int iCount = std::min(iMaxLength, Unread());
        if (iCount <= 0)
            return 0;
        std::memcpy(pBuffer, m_inbox.data() + m_readAt, static_cast<size_t>(iCount));
        m_readAt += static_cast<size_t>(iCount);
        return iCount;
    }
    int GetConnectionState() override { return CONNECTION_STATE_CONNECTED; }
    int Reconnect() override
    {
        ++m_iReconnects;
        return RECONNECT_STARTED;
    }
    int GetReadQueueState() override { return Unread() > 0 ? READ_QUEUE_STATE_WAITING : READ_QUEUE_STATE_EMPTY; }
    int GetAvailableReadQueueSize() override { return Unread(); }
    int GetAvailableWriteQueueLength() override { return m_iWritable; }
    int GetMaxWriteQueueLength() override { return m_iMaxWrite; }
    // This delay, the address and the port are distinctive fixed values, so a test can tell that
    // the secure connection passes them through from the link.
    int64_t GetOutputQueueDelayTime() override { return 77; }
    const char* GetAddress() override { return "127.0.0.9"; }
    int GetPort() override { return 4242; }
    void SetAddress(const char*) override {}
    void SetInterfaceName(const wchar_t*) override {}
    bool Connect(const char*, bool, int, IConnectionProtocolManagement*) override
    {
        ++m_iConnects;
        return true;
    }
    bool IsIdleFor(int64_t) override { return false; }

    int Unread() const { return static_cast<int>(m_inbox.size() - m_readAt); }

    CMemoryLink* m_pPeer = nullptr;
    std::string m_inbox;
    size_t m_readAt = 0;
    std::string m_sent;
    bool m_bRefuse = false;
    int m_iWritable = 262104;
    int m_iMaxWrite = 262104;
    int m_iRefs = 0;
    int m_iDisconnects = 0;
    int m_iReconnects = 0;
    int m_iConnects = 0;
};

class CTextLogger : public IXMLLogger {
public:
    // The count is fixed because the logger lives on the test's stack and must not be deleted
    // through Release.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return 1; }
    // Keeps just the level and the text attribute of the message's root element, which Has then
    // compares exactly.
    void LogMessage(int iLevel, CXMLLogMessage* pMessage) override
    {
        std::wstring text;
        pMessage->GetRoot().GetAttribute(L"cvn:Text", text);
        m_texts.push_back({iLevel, text});
    }
    bool Has(int iLevel, const std::wstring& text) const
    {
        return std::find(m_texts.begin(), m_texts.end(), std::make_pair(iLevel, text)) != m_texts.end();
    }
    std::vector<std::pair<int, std::wstring>> m_texts;
};

// A secure connection over one memory link, with its reader.
struct SSecureEnd {
    // The order matters: the reader holds the link's address, so the link is declared first and
    // destroyed last. The destructor body releases the secure connection before either of them
    // goes.
    CMemoryLink link;
    std::unique_ptr<CBufferedConnectionReader> pReader;
    CSecureInternetConnection* p = nullptr;

    SSecureEnd()
    {
        pReader = std::make_unique<CBufferedConnectionReader>(&link, kSecureFetchBlockSize);
        p = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
        // This reference belongs to the struct and is given back in the destructor.
        p->AddRef();
        p->SetLink(&link, pReader.get());
    }
    ~SSecureEnd() { p->Release(); }

    // Reads everything that can be read now.
    std::string Drain(int iChunk = 65536)
    {
        // Receive also handles the packets of the key exchange, so draining an end moves the
        // exchange on even when no data comes out. A small iChunk makes one packet take several
        // calls.
        std::string out;
        std::vector<char> buffer(static_cast<size_t>(iChunk));
        for (int n; (n = p->Receive(buffer.data(), iChunk)) > 0;)
            out.append(buffer.data(), static_cast<size_t>(n));
        return out;
    }
};

void Join(SSecureEnd& a, SSecureEnd& b)
{
    a.link.m_pPeer = &b.link;
    b.link.m_pPeer = &a.link;
}

// Lets both ends read until neither link carries anything new.
void Settle(SSecureEnd& a, SSecureEnd& b, std::string* pA = nullptr, std::string* pB = nullptr)
{
    // Runs at least two rounds even when both links look quiet, and at most 20, so two ends that
    // keep answering each other can't hang the test.
    for (int i = 0; i < 20 && (a.link.Unread() > 0 || b.link.Unread() > 0 || i < 2); ++i) {
        // The names tell the sender: fromA is read at b and therefore goes to pB. The output
        // strings are appended to, not replaced, so they collect over several calls.
        const std::string fromA = b.Drain();
        const std::string fromB = a.Drain();
        if (pB != nullptr)
            *pB += fromA;
        if (pA != nullptr)
            *pA += fromB;
    }
}

// A header of a connection request that announces the given length.
std::string HeaderAnnouncing(uint32_t length)
{
    // The packet is built with an empty payload and then gets a new length, a big-endian number at
    // offset 3. No bytes are added, so the announced length and the real one may differ.
    std::vector<uint8_t> packet = MakeSecurePacket(SECURE_CONNECTION_REQUEST, "");
    WriteU32BE(length, packet.data() + 3);
    return std::string(packet.begin(), packet.end());
}

TEST(SecureInternetConnection, ExchangeAndDataOverMemoryLinks)
{
    SSecureEnd client, server;
    Join(client, server);
    CCompletionRecorder completions;
    const std::string first = RandomBytes(4000, 1);
    // Queued during the exchange: the length comes back at once, the
    // completion when the block goes out.
    EXPECT_EQ(client.p->Send(first.data(), static_cast<int>(first.size()), &completions), 4000);
    EXPECT_TRUE(completions.Done().empty());
    // The block waiting for the exchange takes up the queue, so no more room is offered until it
    // has gone out.
    EXPECT_EQ(client.p->GetAvailableWriteQueueLength(), 0);
    std::string atClient, atServer;
    Settle(client, server, &atClient, &atServer);
    EXPECT_EQ(atServer, first);
    ASSERT_EQ(completions.Done().size(), 1u);
    EXPECT_EQ(completions.Done()[0].iResult, 0);
    // The handler gets the caller's own pointer back, not the address of an internal copy.
    EXPECT_EQ(completions.Done()[0].pData, static_cast<const void*>(first.data()));
    // The link has far more room than one packet can use, so the largest payload is the limit.
    EXPECT_EQ(client.p->GetAvailableWriteQueueLength(), kSecureMaxPayload);

    const std::string reply = RandomBytes(70000, 2);
    EXPECT_EQ(server.p->Send(reply.data(), static_cast<int>(reply.size()), &completions), 70000);
    ASSERT_EQ(completions.Done().size(), 2u);  // sent at once
    Settle(client, server, &atClient, &atServer);
    EXPECT_EQ(atClient, reply);
    EXPECT_FALSE(client.p->IsFailed());
    EXPECT_FALSE(server.p->IsFailed());
}

TEST(SecureInternetConnection, QueueLengthsCountCallerBytes)
{
    SSecureEnd end;
    EXPECT_EQ(end.p->GetMaxWriteQueueLength(), kSecureMaxPayload);
    // A packet needs 17 bytes besides its payload, and these are taken off what the link offers:
    // 1000 - 17 = 983 and 5000 - 17 = 4983. Room for 10 bytes can't hold even those, so the answer
    // is 0 and not -7.
    end.link.m_iWritable = 1000;
    end.link.m_iMaxWrite = 5000;
    EXPECT_EQ(end.p->GetAvailableWriteQueueLength(), 983);
    EXPECT_EQ(end.p->GetMaxWriteQueueLength(), 4983);
    end.link.m_iWritable = 10;
    EXPECT_EQ(end.p->GetAvailableWriteQueueLength(), 0);
    // A negative length from the link does not mean a full queue: the answer is then the largest
    // payload.
    end.link.m_iWritable = -1;
    EXPECT_EQ(end.p->GetAvailableWriteQueueLength(), kSecureMaxPayload);
    EXPECT_EQ(end.p->GetOutputQueueDelayTime(), 77);
    EXPECT_EQ(end.p->GetPort(), 4242);
    EXPECT_STREQ(end.p->GetAddress(), "127.0.0.9");
}

TEST(SecureInternetConnection, ReadingInPiecesFetchesTheNextPacketOnlyAfterwards)
{
    SSecureEnd client, server;
    Join(client, server);
    const std::string a = RandomBytes(1000, 3), b = RandomBytes(500, 4);
    // This byte completes the key exchange. After it the two blocks below leave at once, as two
    // separate packets, instead of waiting in the queue.
    ASSERT_EQ(client.p->Send("x", 1, nullptr), 1);
    std::string ignored;
    Settle(client, server, &ignored, &ignored);
    ASSERT_EQ(client.p->Send(a.data(), 1000, nullptr), 1000);
    ASSERT_EQ(client.p->Send(b.data(), 500, nullptr), 500);
    std::string got;
    char buffer[100];
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(server.p->Receive(buffer, 100), 100);
        got.append(buffer, 100);
    }
    // Nine reads took 900 of the 1000 bytes. The second packet must still be whole, 500 bytes of
    // payload and 17 around them; some of it may already sit in the reader's buffer, so that count
    // is added to the link's.
    EXPECT_EQ(server.p->GetAvailableReadQueueSize(), 100);
    EXPECT_EQ(server.p->GetReadQueueState(), READ_QUEUE_STATE_WAITING);
    // The second packet is still unread below.
    EXPECT_EQ(server.pReader->GetBufferedCount() + server.link.Unread(), 500 + 17);
    // This read empties the first packet exactly, and the Drain below can then fetch the second.
    ASSERT_EQ(server.p->Receive(buffer, 100), 100);
    got.append(buffer, 100);
    EXPECT_EQ(got, a);
    EXPECT_EQ(server.Drain(), b);
    EXPECT_EQ(server.p->GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
}

// The stream from a client, fed to fresh servers in two pieces split at
// chosen and seeded offsets, gives the same bytes every time.
TEST(SecureInternetConnection, InputSplitAnywhereGivesTheSameBytes)
{
    SSecureEnd client, server;
    Join(client, server);
    std::string expected;
    std::string ignored, atServer;
    // Blocks of 40, 70 and 100 bytes. Settling after each one completes the exchange with the
    // first and keeps the packets in order.
    for (int i = 0; i < 3; ++i) {
        const std::string block = RandomBytes(40 + 30 * i, 10 + i);
        ASSERT_EQ(client.p->Send(block.data(), static_cast<int>(block.size()), nullptr),
                  static_cast<int>(block.size()));
        expected += block;
        Settle(client, server, &ignored, &atServer);
    }
    ASSERT_EQ(atServer, expected);
    // The inbox still holds what the server has read, so this is all the client sent, exchange
    // included. A fresh server can decode it without a live client; its answers go no further than
    // its own link.
    const std::string stream = server.link.m_inbox;

    std::vector<size_t> offsets;
    for (size_t i = 0; i <= 40; ++i)
        offsets.push_back(i);
    // Needs 7 bytes at each packet start: three before the length field and its four.
    for (size_t at = 0; at + 7 <= stream.size();) {  // around every packet boundary
        // The length counts the whole packet, so adding it leads to the start of the next one.
        // Splits from five bytes before to five after that point cut headers as well as packet
        // ends; the clamp keeps them within the stream.
        const uint32_t length = ReadU32BE(reinterpret_cast<const uint8_t*>(stream.data()) + at + 3);
        at += length;
        for (int d = -5; d <= 5; ++d)
            offsets.push_back(
                static_cast<size_t>(std::clamp<long>(static_cast<long>(at) + d, 0, static_cast<long>(stream.size()))));
    }
    std::mt19937 random(77);
    // The + 1 lets the split fall at the very end, which leaves the second piece empty.
    for (int i = 0; i < 20; ++i)
        offsets.push_back(random() % (stream.size() + 1));

    for (size_t split : offsets) {
        SCOPED_TRACE(split);
        SSecureEnd fresh;
        fresh.link.m_inbox = stream.substr(0, split);
        // Reads of 37 bytes are shorter than the smallest block of 40, so each block also comes
        // out in pieces. A packet cut by the split has to wait, without an error, until the rest
        // is added.
        std::string got = fresh.Drain(37);
        fresh.link.m_inbox += stream.substr(split);
        got += fresh.Drain(37);
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(fresh.p->IsFailed());
    }
}

// Damaged client streams fed in random pieces: at worst the connection
// fails, and a reset one then takes a sound stream again.
TEST(SecureInternetConnection, HostileStreamsFailOnlyTheirConnection)
{
    SSecureEnd client, server;
    Join(client, server);
    std::string ignored, atServer;
    const std::string block = RandomBytes(300, 21);
    ASSERT_EQ(client.p->Send(block.data(), 300, nullptr), 300);
    Settle(client, server, &ignored, &atServer);
    ASSERT_EQ(atServer, block);
    const std::string stream = server.link.m_inbox;

    std::mt19937 random(4711);
    // One target goes through all the rounds, so each also shows whether the reset clears what the
    // damage before it left behind.
    SSecureEnd target;
    for (int i = 0; i < 200; ++i) {
        std::string damaged = stream;
        // Four kinds of damage: the stream is cut short, one to six bytes are overwritten, 1 to 40
        // random bytes are inserted, or up to 599 random bytes take the place of the whole stream.
        switch (random() % 4) {
        case 0:
            damaged.resize(random() % damaged.size());
            break;
        case 1:
            for (int n = 1 + static_cast<int>(random() % 6); n > 0; --n)
                damaged[random() % damaged.size()] = static_cast<char>(random());
            break;
        case 2:
            damaged.insert(random() % damaged.size(), RandomBytes(1 + random() % 40, random()));
            break;
        default:
            damaged = RandomBytes(random() % 600, random());
            break;
        }
        // Connect resets the session whether or not the last round failed. The read position goes
        // back to 0 along with the new inbox, since it counted bytes of the old one.
        target.p->Connect("127.0.0.1", false, 1, nullptr);
        target.link.m_inbox = damaged;
        target.link.m_readAt = 0;
        while (target.link.Unread() > 0 && !target.p->IsFailed()) {
            const size_t before = target.link.m_readAt;
            target.Drain(1 + static_cast<int>(random() % 500));
            // A round also ends when a drain takes nothing from the link; otherwise a connection
            // that stopped reading without failing would keep the loop going forever.
            if (target.link.m_readAt == before)
                break;
        }
    }
    target.p->Connect("127.0.0.1", false, 1, nullptr);
    target.link.m_inbox = stream;
    target.link.m_readAt = 0;
    // After 200 damaged streams a sound one must decode completely.
    EXPECT_EQ(target.Drain(), block);
    EXPECT_FALSE(target.p->IsFailed());
}

TEST(SecureInternetConnection, AnnouncedLengthIsBoundedBothWays)
{
    struct SCase {
        uint32_t length;
        bool bFails;
        const wchar_t* wszText;
    };
    // 131072 and 17 are the largest and smallest lengths accepted. 0xFFFFFFFF would be -1 as a
    // signed number, so expecting the overflow text for it shows that the length is compared as
    // unsigned.
    const SCase cases[] = {
        {131072, false, L""},
        {131073, true, L"Fetch buffer overflow"},
        {0xFFFFFFFFu, true, L"Fetch buffer overflow"},
        {17, false, L""},
        {16, true, L"Fetch packet too short"},
        {0, true, L"Fetch packet too short"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.length);
        SSecureEnd end;
        CTextLogger logger;
        end.p->SetLogger(&logger);
        std::string packet = HeaderAnnouncing(c.length);
        // An accepted length needs all its bytes, or the connection would merely wait for the
        // rest. A refused one gets none, because the header alone has to make it fail.
        if (!c.bFails)
            packet.resize(c.length, '\0');
        end.link.m_inbox = packet;
        end.Drain();
        EXPECT_EQ(end.p->IsFailed(), c.bFails);
        if (c.bFails) {
            EXPECT_TRUE(logger.Has(3, c.wszText));
            EXPECT_EQ(end.p->GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
        } else {
            // A connection request: the key request went back.
            EXPECT_FALSE(end.link.m_sent.empty());
        }
    }
}

TEST(SecureInternetConnection, FailedConnectionRefusesUntilReset)
{
    SSecureEnd end;
    CTextLogger logger;
    end.p->SetLogger(&logger);
    end.link.m_inbox = HeaderAnnouncing(131073);
    // Asking how much can be read is enough to fetch the header, so the connection fails here
    // without any Receive.
    EXPECT_EQ(end.p->GetAvailableReadQueueSize(), 0);
    ASSERT_TRUE(end.p->IsFailed());
    CCompletionRecorder completions;
    // A failed connection turns the block down with -1 and doesn't call the handler, so no
    // completion may be expected for it.
    EXPECT_EQ(end.p->Send("abc", 3, &completions), -1);
    EXPECT_EQ(end.p->GetAvailableWriteQueueLength(), 0);
    EXPECT_EQ(end.p->GetAvailableReadQueueSize(), 0);
    EXPECT_TRUE(completions.Done().empty());

    // Each of the three resets gives a working connection that passes the
    // call on to the link.
    end.p->Reconnect();
    EXPECT_FALSE(end.p->IsFailed());
    EXPECT_EQ(end.link.m_iReconnects, 1);
    // Nobody answers on this link, so the exchange doesn't finish and the block stays queued. Its
    // completion comes only with the reset by Connect below.
    EXPECT_EQ(end.p->Send("abc", 3, &completions), 3);

    // A block too large for a packet is an error report: the link fails.
    std::string big(kSecureMaxPayload + 1, 'b');
    EXPECT_EQ(end.p->Send(big.data(), static_cast<int>(big.size()), nullptr), -1);
    EXPECT_TRUE(end.p->IsFailed());
    EXPECT_TRUE(logger.Has(3, L"SendSecurePacket - buffer overflow"));
    EXPECT_TRUE(end.p->Connect("127.0.0.1", false, 1, nullptr));
    EXPECT_FALSE(end.p->IsFailed());
    EXPECT_EQ(end.link.m_iConnects, 1);
    // The queued block of before the reset completed as dropped.
    ASSERT_EQ(completions.Done().size(), 1u);
    EXPECT_EQ(completions.Done()[0].iResult, TRANSPORT_RESULT_DROPPED);

    // Appended, because the bytes before it count as read already. A length of 5 is below the
    // minimum of 17, which makes the connection fail once more for the third reset.
    end.link.m_inbox += HeaderAnnouncing(5);
    end.Drain();
    EXPECT_TRUE(end.p->IsFailed());
    end.p->Disconnect();
    EXPECT_FALSE(end.p->IsFailed());
    EXPECT_EQ(end.link.m_iDisconnects, 1);
}

TEST(SecureInternetConnection, RefusedLinkSendIsReportedAndLosesNothingLater)
{
    SSecureEnd client, server;
    Join(client, server);
    std::string atClient, atServer;
    ASSERT_EQ(client.p->Send("hello", 5, nullptr), 5);
    Settle(client, server, &atClient, &atServer);
    ASSERT_EQ(atServer, "hello");
    CCompletionRecorder completions;
    client.link.m_bRefuse = true;
    // The link's 0 becomes -1 for the caller. Unlike an oversized block, a refusal is no failure:
    // the connection stays usable and the handler isn't called.
    EXPECT_EQ(client.p->Send("lost", 4, &completions), -1);
    EXPECT_TRUE(completions.Done().empty());
    EXPECT_FALSE(client.p->IsFailed());
    client.link.m_bRefuse = false;
    // The server never saw the refused packet. Had it moved on any state that both ends must keep
    // in step, this block would not decode.
    const std::string later = RandomBytes(3000, 9);
    ASSERT_EQ(client.p->Send(later.data(), 3000, &completions), 3000);
    Settle(client, server, &atClient, &atServer);
    EXPECT_EQ(atServer, "hello" + later);
}

// ---- Loopback TCP ----

// One end of a TCP link: wraps the connection when it opens and reads the
// decoded bytes on the polling thread. A server end echoes a digest-like
// tail once it has the whole stream.
class CSecureTcpEnd : public IConnectionProtocolManagement {
public:
    explicit CSecureTcpEnd(size_t expected = 0) : m_expected(expected) {}
    ~CSecureTcpEnd()
    {
        // The secure connection uses the reader and the link, and the reader uses the link, so
        // they go in that order.
        if (m_pSecure != nullptr)
            m_pSecure->Release();
        m_pReader.reset();
        if (m_pLink != nullptr)
            m_pLink->Release();
    }

    int ManageConnectionProtocol(bool, const char*, const char*, int, const char*, int,
                                 IInternetConnection* pConnection, int iEvent, INetworkConnectionsProvider*) override
    {
        // Events come on the polling thread while the test looks on from its own. The lock is held
        // for the whole event, so a waiting test never sees a half-finished one.
        std::unique_lock<std::mutex> lock(m_mutex);
        // An end wraps just one connection; a second connected event changes nothing. The
        // reference taken here keeps the link alive until the destructor.
        if (iEvent == CONNECTION_EVENT_CONNECTED && m_pSecure == nullptr) {
            pConnection->AddRef();
            m_pLink = pConnection;
            m_pReader = std::make_unique<CBufferedConnectionReader>(pConnection, kSecureFetchBlockSize);
            m_pSecure = new AutoDeleteThreadObjectImpl<CSecureInternetConnection>();
            m_pSecure->AddRef();
            m_pSecure->SetLink(pConnection, m_pReader.get());
            m_bConnected = true;
        } else if (iEvent == CONNECTION_EVENT_READABLE && m_pSecure != nullptr) {
            std::vector<char> buffer(65536);
            // One event may stand for several packets, so it reads until nothing more comes out.
            for (int n; (n = m_pSecure->Receive(buffer.data(), static_cast<int>(buffer.size()))) > 0;)
                m_received.append(buffer.data(), static_cast<size_t>(n));
            // An expected size of 0 marks an end that doesn't answer. Otherwise the last 1000
            // bytes go back once, when the count is exact; the expected size must therefore be at
            // least 1000, or the subtraction would wrap.
            if (m_expected > 0 && m_received.size() == m_expected && !m_bAnswered) {
                m_bAnswered = true;
                const std::string tail = m_received.substr(m_received.size() - 1000);
                m_iAnswerResult = m_pSecure->Send(tail.data(), static_cast<int>(tail.size()), nullptr);
            }
        } else if (iEvent == CONNECTION_EVENT_CLOSED) {
            m_bClosed = true;
        }
        m_changed.notify_all();
        return 0;
    }

    template <class Predicate>
    bool WaitUntil(Predicate predicate)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked under the lock after each event, and false comes back after 30
        // seconds. Callers also accept m_bClosed, so a lost connection ends the wait early.
        return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return predicate(*this); });
    }

    // The pointer is borrowed: it is valid only while this end exists, and null before the
    // connection has opened.
    CSecureInternetConnection* Secure()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_pSecure;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_expected;
    IInternetConnection* m_pLink = nullptr;
    std::unique_ptr<CBufferedConnectionReader> m_pReader;
    CSecureInternetConnection* m_pSecure = nullptr;
    std::string m_received;
    bool m_bConnected = false;
    bool m_bClosed = false;
    bool m_bAnswered = false;
    int m_iAnswerResult = 0;
};

// Runs the listener on a thread of its own from construction until Stop. The listener must outlive
// it.
class CPolling {
public:
    explicit CPolling(CSocketTrafficListener& listener)
        : m_thread([this, &listener] {
              while (!m_bStop.load()) {
                  const int iResult = listener.Wait(5);
                  // Without the pause an idle or failing listener could keep the loop spinning at
                  // full speed.
                  if (iResult == SOCKET_WAIT_IDLE || iResult == SOCKET_WAIT_FAILED)
                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          })
    {
    }
    ~CPolling() { Stop(); }
    void Stop()
    {
        m_bStop = true;
        // Makes a second call harmless: the destructor calls Stop again after the test has done
        // so.
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // Declared before the thread because members are initialised in this order, and the thread
    // reads the flag as soon as it starts.
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

TEST(SecureInternetConnection, ClientMovesOneMegabyteToAServerOverLoopbackTcp)
{
    constexpr size_t kTotal = 1024 * 1024;
    const std::string data = RandomBytes(kTotal, 2026);
    CSocketTrafficListener listener;
    CSocketConnectionsProvider provider;
    provider.SetSocketTrafficListener(&listener);
    CPolling polling(listener);

    CSecureTcpEnd serverEnd(kTotal), clientEnd;
    // Port 0 asks the system for a free one; the server call puts the real number here for the
    // client to use.
    int iPort = 0;
    IConnectionsListener* pServer = provider.CreateConnectionsServer("127.0.0.1", &iPort, &serverEnd);
    ASSERT_NE(pServer, nullptr);
    pServer->AddRef();
    IInternetConnection* pClientLink = provider.CreateReliableConnection();
    pClientLink->AddRef();
    ASSERT_TRUE(pClientLink->Connect("127.0.0.1", false, iPort, &clientEnd));
    ASSERT_TRUE(clientEnd.WaitUntil([](CSecureTcpEnd& e) { return e.m_bConnected || e.m_bClosed; }));
    ASSERT_TRUE(clientEnd.m_bConnected);
    CSecureInternetConnection* pSecure = clientEnd.Secure();

    // Blocks of seeded sizes; a refused one (queue full during the
    // exchange, the TCP queue full later) is offered again.
    CCompletionRecorder completions;
    std::mt19937 random(5);
    size_t sent = 0;
    int iTaken = 0;
    int iRefused = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sent < kTotal && std::chrono::steady_clock::now() < deadline) {
        // Sizes run from 1 to 16384 bytes, and the last block is cut so that the sum is exactly
        // kTotal.
        const int iSize = static_cast<int>(std::min<size_t>(1 + random() % 16384, kTotal - sent));
        for (;;) {
            const int iResult = pSecure->Send(data.data() + sent, iSize, &completions);
            if (iResult == iSize)
                break;
            // -1 on a connection that hasn't failed means there is no room yet. The same block is
            // offered again after a pause in which the polling thread can empty the queues; the
            // deadline keeps this from going on forever.
            ASSERT_EQ(iResult, -1);
            ASSERT_FALSE(pSecure->IsFailed());
            ++iRefused;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        }
        sent += static_cast<size_t>(iSize);
        ++iTaken;
    }
    ASSERT_EQ(sent, kTotal);
    ASSERT_TRUE(serverEnd.WaitUntil([&](CSecureTcpEnd& e) { return e.m_received.size() >= kTotal || e.m_bClosed; }));
    ASSERT_TRUE(clientEnd.WaitUntil([](CSecureTcpEnd& e) { return e.m_received.size() >= 1000 || e.m_bClosed; }));
    {
        std::lock_guard<std::mutex> guard(serverEnd.m_mutex);
        // Compared with == inside EXPECT_TRUE so that a mismatch prints the size and not a
        // megabyte of bytes.
        EXPECT_TRUE(serverEnd.m_received == data) << serverEnd.m_received.size();
        EXPECT_EQ(serverEnd.m_iAnswerResult, 1000);
        EXPECT_FALSE(serverEnd.m_pSecure->IsFailed());
    }
    {
        std::lock_guard<std::mutex> guard(clientEnd.m_mutex);
        EXPECT_EQ(clientEnd.m_received, data.substr(kTotal - 1000));
    }
    const std::vector<SRecordedCompletion> done = completions.Done();
    // Each accepted block completes once and with result 0, while refused offers leave no
    // completion, however often they were repeated.
    EXPECT_EQ(static_cast<int>(done.size()), iTaken);
    EXPECT_TRUE(std::all_of(done.begin(), done.end(), [](const SRecordedCompletion& c) { return c.iResult == 0; }));
    // Recorded and not checked, since the number of refusals depends on timing.
    RecordProperty("refused_sends", iRefused);

    pSecure->Disconnect();
    if (CSecureInternetConnection* pServerSecure = serverEnd.Secure())
        pServerSecure->Disconnect();
    pServer->Disconnect();
    // The two ends were declared after polling and so are destroyed before it. The thread has to
    // stop here, or it might still call an end that is gone.
    polling.Stop();
    pServer->Release();
    pClientLink->Release();
}

} // namespace
