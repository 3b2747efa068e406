/*
 * Drives the TLS session class in both roles over in-memory connections and checks the records it
 * sends, the alerts it ends on and the text it logs. Some tests build raw records by hand, feed
 * them to a single session and split its reply back into records. Others join a client and a
 * server in a pair and pump bytes between them, at times altering bytes on the way. In the
 * hand-fed tests nothing happens on Feed alone: GetReadQueueState makes the session work through
 * the input, and TakeSent then drains its reply. The last tests cover stored credentials and the
 * stack a large-key handshake needs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <sys/stat.h>

#include "platform/Thread.h"
#include "testing/ScratchFolder.h"
#include "security/tests/TlsTestSupport.h"

using Access = SStdSecureSessionTestAccess;

namespace {

// Puts the five-byte record header before the body: type, major version 3, the given minor, then
// the body length with the high byte first. The length has only two bytes, so a body must stay
// below 65536 bytes.
Bytes Record(uint8_t type, uint8_t minor, const Bytes& body)
{
    Bytes record = {type, 3, minor, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    record.insert(record.end(), body.begin(), body.end());
    return record;
}

// Handshake messages carry a three-byte length, high byte first. It is taken from the body passed
// in, so a body cut short still makes a message that is complete in itself.
Bytes Handshake(uint8_t type, const Bytes& body)
{
    Bytes message = {type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                     static_cast<uint8_t>(body.size())};
    message.insert(message.end(), body.begin(), body.end());
    return message;
}

// The body is laid out as version, 32 fixed "random" bytes, an empty session id, the suite list
// and one compression method, null. One suite without extensions gives 2 + 32 + 1 + 2 + 2 + 2 = 41
// bytes.
Bytes ClientHelloBody(uint8_t major, uint8_t minor, const std::vector<int>& suites, bool bExtensions = false)
{
    Bytes body = {major, minor};
    const Bytes random = Pattern(32, 7);
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(0);
    // The list length counts bytes, not suites: three suites give 6. An empty list is still
    // written, with length 0.
    body.push_back(static_cast<uint8_t>(suites.size() * 2 >> 8));
    body.push_back(static_cast<uint8_t>(suites.size() * 2));
    for (int code : suites) {
        body.push_back(static_cast<uint8_t>(code >> 8));
        body.push_back(static_cast<uint8_t>(code));
    }
    body.push_back(1);
    body.push_back(0);
    if (bExtensions) {
        const Bytes extensions = {0x00, 0x08, 0xFF, 0x01, 0x00, 0x01, 0x00, 0x00, 0x23, 0x00, 0x00};
        body.insert(body.end(), extensions.begin(), extensions.end() - 3);
        body.insert(body.end(), extensions.end() - 3, extensions.end());
    }
    return body;
}

struct SRecordView {
    uint8_t type;
    uint8_t minor;
    Bytes body;
};

// Walks the headers and copies each whole record. A header or body cut off at the end stops the
// walk and is dropped without a sign, so callers check the number of records or that there is at
// least one. The major version byte is not kept.
std::vector<SRecordView> SplitRecords(const Bytes& bytes)
{
    std::vector<SRecordView> records;
    for (size_t pos = 0; pos + 5 <= bytes.size();) {
        // High byte first, so length bytes 0x01 0x02 give 258.
        const size_t n = static_cast<size_t>(bytes[pos + 3] << 8 | bytes[pos + 4]);
        if (pos + 5 + n > bytes.size())
            break;
        records.push_back({bytes[pos], bytes[pos + 2], Bytes(bytes.begin() + pos + 5, bytes.begin() + pos + 5 + n)});
        pos += 5 + n;
    }
    return records;
}

// Counts the reports and keeps the values of the latest one, so a test can tell a missing report
// from a repeated one.
class CCountingHandler : public IDataTransportHandler {
public:
    bool OnTransported(const void* pData, int iByteCount, int iResult) override
    {
        ++m_iCalls;
        m_pData = pData;
        m_iBytes = iByteCount;
        m_iResult = iResult;
        return true;
    }
    int m_iCalls = 0;
    const void* m_pData = nullptr;
    int m_iBytes = 0;
    // Starts at 1 because the tests look for 0 on success and a negative value on failure; neither
    // check can pass before a report has come in.
    int m_iResult = 1;
};

class StdSecureSessionServerHello : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseServerCredentials(TestCredentials());
        link.Assign(new CMemoryConnection);
        server.SetConnection(link.Get());
        server.SetServerRole(true);
        server.SetLogger(&log);
    }
    // The records the server answered the hello with.
    std::vector<SRecordView> Answer(const Bytes& helloBody, uint8_t recordMinor = 1)
    {
        link->m_bConnected = true;  // a fatal alert closed it
        link->Feed(Record(22, recordMinor, Handshake(1, helloBody)));
        // The poll reads the fed record and writes the reply within the same call, so the reply
        // can be taken right after it.
        server.GetReadQueueState();
        return SplitRecords(link->TakeSent());
    }

    // Members are destroyed in reverse order, so the session goes first, while the logger it was
    // given still exists.
    CStickyPtr<CMemoryConnection> link;
    CTestXMLLogger log;
    CTestSecureSession server;
};

} // namespace

// The first case offers 0x0035 last and still expects it, so the order of the client's list must
// not decide. In the third case only 0x002F is shared with the server, and the unknown codes
// around it are passed over. With nothing in common, or an empty list, the reply starts with a
// fatal alert.
TEST_F(StdSecureSessionServerHello, PicksTheSuiteByOwnPreference)
{
    struct SCase {
        std::vector<int> offered;
        int chosen;  // 0: fatal alert 40
    };
    const SCase cases[] = {
        {{0x000A, 0x002F, 0x0035}, 0x0035},
        {{0x000A}, 0x000A},
        {{0x0004, 0x002F, 0xC013}, 0x002F},
        {{0x0004, 0x0005}, 0},
        {{}, 0},
    };
    for (const SCase& c : cases) {
        // Each case needs a session back at its start, and the link is drained so that bytes left
        // from the previous case are not taken for this answer.
        server.Reset();
        link->TakeSent();
        const std::vector<SRecordView> records = Answer(ClientHelloBody(3, 1, c.offered));
        ASSERT_FALSE(records.empty());
        if (c.chosen == 0) {
            EXPECT_EQ(records[0].type, 21);
            EXPECT_EQ(records[0].body, (Bytes{2, 40}));
            continue;
        }
        // The reply is three records with one message each: server hello (2), certificate (11) and
        // the empty hello done (14).
        ASSERT_EQ(records.size(), 3u);
        const Bytes& hello = records[0].body;
        // Four header bytes, two of version, 32 random bytes and the session id length make 39.
        // With the suite at offset 43, that leaves a four-byte session id, and the compression
        // byte after the suite brings the total to 46.
        ASSERT_EQ(hello.size(), 46u);
        EXPECT_EQ(hello[0], 2);
        EXPECT_EQ((hello[43] << 8 | hello[44]), c.chosen);
        EXPECT_EQ(records[1].body[0], 11);
        EXPECT_EQ(records[2].body, (Bytes{14, 0, 0, 0}));
    }
}

// The record header has minor 1 in every case, so the answer must follow the version inside the
// hello. Minor 3 and 2 come down to 1, minor 0 is answered as it is, and major 2 is refused.
TEST_F(StdSecureSessionServerHello, VersionsAreCappedOrRefused)
{
    struct SCase {
        uint8_t major, minor;
        int answeredMinor;  // -1: fatal alert 40
    };
    const SCase cases[] = {{3, 3, 1}, {3, 2, 1}, {3, 1, 1}, {3, 0, 0}, {2, 0, -1}};
    for (const SCase& c : cases) {
        server.Reset();
        link->TakeSent();
        const std::vector<SRecordView> records = Answer(ClientHelloBody(c.major, c.minor, {0x0035}, true));
        ASSERT_FALSE(records.empty());
        if (c.answeredMinor < 0) {
            EXPECT_EQ(records[0].type, 21);
            EXPECT_EQ(records[0].body, (Bytes{2, 40}));
            EXPECT_TRUE(log.Contains("Client hello incompatible version"));
            continue;
        }
        EXPECT_EQ(records[0].type, 22);
        EXPECT_EQ(records[0].minor, c.answeredMinor);
        // Offset 5 is the minor version in the server hello: four bytes of message header, then
        // the major. It must agree with the minor in the record header.
        EXPECT_EQ(records[0].body[5], c.answeredMinor);
    }
}

// The same 3.0 version is accepted by default in the version test, so the refusal here comes from
// the switch alone.
TEST_F(StdSecureSessionServerHello, Ssl3CanBeTurnedOff)
{
    server.SetAllowSsl3(false);
    const std::vector<SRecordView> records = Answer(ClientHelloBody(3, 0, {0x0035}));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records[0].body, (Bytes{2, 40}));
}

// The message header always states the shortened length, so the session sees a complete message
// whose body ends too early and cannot simply wait for more bytes. The cuts run from 0 to 36
// bytes; 36 leaves just one of the two bytes of the suite list length.
TEST_F(StdSecureSessionServerHello, TruncatedHellosAreRefusedAtEveryLength)
{
    const Bytes full = ClientHelloBody(3, 1, {0x0035});
    // A suite list cut short ends before the code; shorter still fails.
    for (size_t n = 0; n < 2 + 32 + 1 + 2; ++n) {
        server.Reset();
        link->TakeSent();
        const std::vector<SRecordView> records = Answer(Bytes(full.begin(), full.begin() + n));
        ASSERT_FALSE(records.empty()) << n;
        EXPECT_EQ(records[0].body, (Bytes{2, 40})) << n;
    }
}

// Sends a server messages it must not get as the first one: those a server itself sends, a
// Finished before any key, and types it does not know. Each must end in fatal alert 10.
TEST_F(StdSecureSessionServerHello, MessagesOfTheOtherRoleAreUnexpected)
{
    for (uint8_t type : {2, 11, 14, 12, 0, 20, 99}) {
        server.Reset();
        link->TakeSent();
        link->m_bConnected = true;
        link->Feed(Record(22, 1, Handshake(type, Bytes(4, 0))));
        server.GetReadQueueState();
        const std::vector<SRecordView> answer = SplitRecords(link->TakeSent());
        ASSERT_FALSE(answer.empty()) << int(type);
        EXPECT_EQ(answer.back().body, (Bytes{2, 10})) << int(type);
    }
}

// The text passed to Handshake is given to the client before keys exist and must reach the server
// once they do. Equal master secrets show that both sides derived the same keys, not merely that
// data got through.
TEST(StdSecureSession, HandshakeExchangesDataBothWays)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    ASSERT_TRUE(pair.Handshake(Text("held until established"))) << pair.clientLog.All() << pair.serverLog.All();
    EXPECT_EQ(pair.serverReceived, Text("held until established"));
    const Bytes answer = Text("answer");
    // Send returns the number of plaintext bytes taken, 6 here, and not the size of the encrypted
    // record.
    EXPECT_EQ(pair.server.Send(answer.data(), static_cast<int>(answer.size()), nullptr), 6);
    pair.Pump();
    EXPECT_EQ(pair.clientReceived, answer);
    std::string description;
    pair.client.GetDescription(description);
    EXPECT_EQ(description, "TLS 1.0 with AES-256");
    EXPECT_EQ(0, std::memcmp(Access::MasterSecret(pair.client), Access::MasterSecret(pair.server), 48));
}

// A Send before the handshake is accepted at once, but its handler must stay silent until the data
// really goes out. It then gets the caller's own pointer back with result 0.
TEST(StdSecureSession, HeldOutputReportsToItsHandlerOnce)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    CCountingHandler early;
    const Bytes first = Text("first");
    EXPECT_EQ(pair.client.Send(first.data(), 5, &early), 5);
    EXPECT_EQ(early.m_iCalls, 0);
    pair.Pump();
    EXPECT_EQ(early.m_iCalls, 1);
    EXPECT_EQ(early.m_iResult, 0);
    EXPECT_EQ(early.m_pData, first.data());
    EXPECT_EQ(pair.serverReceived, first);

    // Held output that never goes out is reported as dropped on reset.
    CTestSecureSession client;
    CStickyPtr<CMemoryConnection> link(new CMemoryConnection);
    client.SetConnection(link.Get());
    CCountingHandler dropped;
    client.Send(first.data(), 5, &dropped);
    // The handler is declared after the session and so is destroyed before it. The reset has to
    // deliver the report while the handler still exists.
    client.Reset();
    EXPECT_EQ(dropped.m_iCalls, 1);
    EXPECT_LT(dropped.m_iResult, 0);
}

TEST(StdSecureSession, LargeSendIsCutIntoRecords)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    ASSERT_TRUE(pair.Handshake());
    // Clears away the handshake's records, so that sent[0] is the first record of the Send under
    // test.
    pair.clientLink->m_sent.clear();
    pair.clientLink->m_taken = 0;
    // One byte more than the 16384 a TLS record may carry, the smallest size that needs a second
    // record.
    const Bytes data = Pattern(16385, 3);
    CCountingHandler handler;
    EXPECT_EQ(pair.client.Send(data.data(), static_cast<int>(data.size()), &handler), 16385);
    const auto& sent = pair.clientLink->m_sent;
    ASSERT_EQ(sent.size(), 2u);
    // 16384 + 20 MAC + 12 padding, and 1 + 20 + 11 with AES.
    EXPECT_EQ(sent[0].bytes.size(), 5u + 16416);
    // Only the last record carries a handler, so the caller hears once for the whole Send and not
    // once per record.
    EXPECT_FALSE(sent[0].bHandler);
    EXPECT_EQ(sent[1].bytes.size(), 5u + 32);
    EXPECT_TRUE(sent[1].bHandler);
    EXPECT_EQ(handler.m_iCalls, 1);
    pair.serverReceived.clear();
    pair.Pump();
    EXPECT_EQ(pair.serverReceived, data);

    // A 5-byte fragment fills two AES blocks; nothing at all sends nothing.
    pair.clientLink->m_sent.clear();
    pair.clientLink->m_taken = 0;
    EXPECT_EQ(pair.client.Send(data.data(), 5, nullptr), 5);
    EXPECT_EQ(pair.client.Send(data.data(), 0, nullptr), 0);
    ASSERT_EQ(pair.clientLink->m_sent.size(), 1u);
    EXPECT_EQ(pair.clientLink->m_sent[0].bytes.size(), 5u + 32);
}

TEST(StdSecureSession, SendsFromAnotherThreadDoNotInterleaveWithTheHandshake)
{
    // The owner's thread writes while the polling side runs the handshake
    // and its flush; every record must keep its sequence and IV.
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    // The numbered pieces "0;" to "299;" make a lost, repeated or swapped piece show up in the
    // final comparison. The total length also tells the loop below when everything has arrived.
    std::string expected;
    for (int i = 0; i < 300; ++i)
        expected += std::to_string(i) + ";";
    std::atomic<bool> bDone{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i) {
            const std::string piece = std::to_string(i) + ";";
            pair.client.Send(piece.data(), static_cast<int>(piece.size()), nullptr);
            // Yields on six of the 300 rounds, to give the polling thread a chance to run between
            // writes.
            if (i % 50 == 0)
                std::this_thread::yield();
        }
        bDone = true;
    });
    // Pumps until the writer is done and all its bytes are in. The cap on rounds turns a stall
    // into a failed comparison instead of an endless loop.
    for (int round = 0; round < 20000 && (!bDone || pair.serverReceived.size() < expected.size()); ++round)
        pair.Pump();
    writer.join();
    // Pieces sent after the loop gave up may still be on the link. With the writer joined, this
    // pump runs without competing sends.
    pair.Pump();
    EXPECT_EQ(std::string(pair.serverReceived.begin(), pair.serverReceived.end()), expected)
        << pair.serverLog.All();
}

// The sequence number goes into each record's MAC, and in TLS 1.0 the last cipher block is the
// next record's IV. Had the client kept the advanced state after the failed send, the server would
// reject "next", because it never saw "lost".
TEST(StdSecureSession, FailedInnerSendRollsTheRecordStateBack)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    ASSERT_TRUE(pair.Handshake());
    const uint64_t sequence = Access::WriteSequence(pair.client);
    pair.clientLink->m_iFailSends = 1;
    CCountingHandler handler;
    const Bytes lost = Text("lost");
    // Failure is reported twice over: Send returns 0 and the handler gets one negative result.
    EXPECT_EQ(pair.client.Send(lost.data(), 4, &handler), 0);
    EXPECT_EQ(handler.m_iCalls, 1);
    EXPECT_LT(handler.m_iResult, 0);
    EXPECT_EQ(Access::WriteSequence(pair.client), sequence);
    EXPECT_TRUE(pair.clientLog.Contains("Failed to send encrypted record"));
    pair.serverReceived.clear();
    const Bytes next = Text("next");
    EXPECT_EQ(pair.client.Send(next.data(), 4, nullptr), 4);
    pair.Pump();
    EXPECT_EQ(pair.serverReceived, next);
}

// Whichever part of the record is hit, the server must give the same alert 20. A separate answer
// for bad padding would tell the sender something about the decrypted bytes.
TEST(StdSecureSession, FlippedBitGivesBadRecordMAC)
{
    // Positions in the 37-byte record of a 5-byte fragment: data, MAC,
    // padding, padding length.
    for (size_t position : {5u, 12u, 30u, 36u}) {
        STestSessionPair pair;
        pair.TrustServer(TestCredentials());
        ASSERT_TRUE(pair.Handshake());
        pair.tamper = [position](Bytes& bytes) {
            if (bytes.size() > position)
                bytes[position] ^= 0x01;
        };
        const Bytes data = Text("12345");
        pair.client.Send(data.data(), 5, nullptr);
        pair.Pump();
        EXPECT_TRUE(pair.serverLog.Contains("Invalid record hash value")) << position;
        EXPECT_TRUE(pair.serverLog.Contains("Description=\"20\"")) << pair.serverLog.All();
        EXPECT_TRUE(pair.clientLog.Contains("Received alert")) << position;
        // The two roles react differently: the server's link is disconnected, while the client's
        // link is asked to reconnect.
        EXPECT_EQ(pair.server.GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
        EXPECT_EQ(pair.serverLink->m_iDisconnects, 1);
        EXPECT_EQ(pair.clientLink->m_iReconnects, 1);
    }
}

TEST(StdSecureSession, RecordLengthNotAMultipleOfTheBlockGivesDecryptionFailed)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    ASSERT_TRUE(pair.Handshake());
    // Fed straight to the server, bypassing the client. 33 bytes are two AES blocks and one byte
    // over, so the length check must refuse the record before decryption, with alert 21.
    pair.serverLink->Feed(Record(23, 1, Bytes(33, 0)));
    pair.server.GetReadQueueState();
    EXPECT_TRUE(pair.serverLog.Contains("Invalid encryption data length"));
    EXPECT_TRUE(pair.serverLog.Contains("Description=\"21\""));
    // Too short for a MAC: the session ends on bad_record_mac, no read past it.
    STestSessionPair second;
    second.TrustServer(TestCredentials());
    ASSERT_TRUE(second.Handshake());
    // One whole block passes the length check, but 16 bytes cannot hold the 20-byte MAC.
    second.serverLink->Feed(Record(23, 1, Bytes(16, 0)));
    second.server.GetReadQueueState();
    EXPECT_TRUE(second.serverLog.Contains("Description=\"20\""));
    EXPECT_EQ(Access::ReadState(second.server), 2);
}

// The records arrive before any handshake: an unknown content type, application data that comes
// too early, and an alert of a single byte that gives a fatal level but no description. Each must
// close the session and disconnect the link once.
TEST(StdSecureSession, UnexpectedRecordsEndTheSession)
{
    struct SCase {
        Bytes record;
        const char* szLogged;
    };
    const SCase cases[] = {
        {Record(24, 1, {1, 2, 3}), "Unknown TLS content type"},
        {Record(23, 1, Text("early data")), "Description=\"10\""},
        {Record(21, 1, {2}), "Received alert"},
    };
    for (const SCase& c : cases) {
        CTestXMLLogger log;  // outlives the session that logs to it
        CTestSecureSession server;
        CStickyPtr<CMemoryConnection> link(new CMemoryConnection);
        server.SetConnection(link.Get());
        server.SetServerRole(true);
        server.SetLogger(&log);
        link->Feed(c.record);
        EXPECT_EQ(server.GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
        EXPECT_TRUE(log.Contains(c.szLogged)) << log.All();
        EXPECT_EQ(Access::ReadState(server), 2);
        EXPECT_EQ(link->m_iDisconnects, 1);
    }
    // A warning alert is only logged.
    CTestSecureSession server;
    CStickyPtr<CMemoryConnection> link(new CMemoryConnection);
    server.SetConnection(link.Get());
    server.SetServerRole(true);
    link->Feed(Record(21, 1, {1, 0}));
    server.GetReadQueueState();
    EXPECT_EQ(Access::ReadState(server), 0);
    EXPECT_EQ(link->m_iDisconnects, 0);
}

// The hello is encrypted with the client's current keys, so it passes decryption and the MAC. The
// refusal with alert 10 therefore comes from the handshake state and not from a damaged record.
TEST(StdSecureSession, RenegotiationIsRefused)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    ASSERT_TRUE(pair.Handshake());
    // A hello under the session's keys, as a client would send it.
    const Bytes hello = Handshake(1, ClientHelloBody(3, 1, {0x0035}));
    pair.serverLink->TakeSent();
    ASSERT_TRUE(SStdSecureSessionTestAccess::Encoder(pair.client) != nullptr);
    ASSERT_TRUE(Access::SendEncrypted(pair.client, 22, hello));
    pair.Pump();
    EXPECT_TRUE(pair.serverLog.Contains("Description=\"10\"")) << pair.serverLog.All();
}

TEST(StdSecureSession, ClientRefusesServerMessagesOutOfPlace)
{
    struct SCase {
        Bytes message;
        int alert;
        bool bNoSsl3 = false;
    };
    // The base hello has version 3.2, 32 random bytes, an empty session id, suite 0x0035 and null
    // compression. The version's minor is at index 1 and the suite's low byte at 2 + 32 + 1 + 1 =
    // 36.
    Bytes hello = {3, 2};
    const Bytes random = Pattern(32, 1);
    hello.insert(hello.end(), random.begin(), random.end());
    const Bytes tail = {0, 0x00, 0x35, 0};
    hello.insert(hello.end(), tail.begin(), tail.end());
    Bytes unknownSuite = hello;
    // Set back to a version the client accepts, so that suite 0x0005 is the only thing wrong with
    // this message.
    unknownSuite[1] = 1;
    unknownSuite[36] = 0x05;
    Bytes ssl3 = hello;
    ssl3[1] = 0;
    const SCase cases[] = {
        {Handshake(2, ssl3), 40, true},           // SSL 3.0 turned off
        {Handshake(2, hello), 40},                // TLS 1.1 never offered
        {Handshake(2, unknownSuite), 40},         // suite outside the table
        {Handshake(12, Bytes(10, 0)), 10},        // ServerKeyExchange
        {Handshake(1, Bytes(40, 0)), 10},         // ClientHello to a client
        {Handshake(14, {}), 10},                  // ServerHelloDone before a hello
        {Handshake(20, Bytes(12, 0)), 10},        // Finished before any key
    };
    for (const SCase& c : cases) {
        CTestSecureSession client;
        CStickyPtr<CMemoryConnection> link(new CMemoryConnection);
        client.SetConnection(link.Get());
        client.SetAllowSsl3(!c.bNoSsl3);
        // The first Send makes the client open the handshake. Its hello is drained next, so that
        // only the reaction to the fed message remains to be checked.
        client.Send("x", 1, nullptr);
        link->TakeSent();
        link->Feed(Record(22, 1, c.message));
        client.GetReadQueueState();
        const std::vector<SRecordView> answer = SplitRecords(link->TakeSent());
        ASSERT_FALSE(answer.empty());
        EXPECT_EQ(answer.back().body, (Bytes{2, static_cast<uint8_t>(c.alert)}));
        EXPECT_EQ(link->m_iReconnects, 1);
    }
}

// An empty host name skips the name check but not the need for a trust anchor. A wrong name fails
// even with the certificate trusted, and a matching name fails without trust; both end in alert
// 42.
TEST(StdSecureSession, ServerCertificateMustBeTrustedAndIssuedToTheHost)
{
    struct SCase {
        bool bTrust;
        const char* szHost;
        bool bEstablished;
    };
    const SCase cases[] = {
        {true, "localhost", true}, {true, "", true}, {true, "other.example", false}, {false, "localhost", false}};
    for (const SCase& c : cases) {
        STestSessionPair pair;
        UseServerCredentials(TestCredentials());
        // The server's own certificate serves as the anchor. It is added here by hand so that each
        // case can leave it out.
        if (c.bTrust)
            pair.client.AddTrustAnchor(TestCredentials().certificateDer.data(),
                                       TestCredentials().certificateDer.size());
        pair.client.SetPeerHostName(c.szHost);
        EXPECT_EQ(pair.Handshake(), c.bEstablished) << c.szHost;
        if (!c.bEstablished) {
            EXPECT_TRUE(pair.clientLog.Contains("Server certificate not accepted"));
            EXPECT_TRUE(pair.clientLog.Contains("Description=\"42\""));
        }
    }
}

// Only the ciphertext is altered and its length stays as it was, so the message still parses and
// the fault lies in the RSA value alone. The server logs the failure, but the client sees no alert
// of its own for it, just the one for a bad record.
TEST(StdSecureSession, CorruptKeyExchangeFailsLikeABadRecord)
{
    // The client's key exchange record (TLS 1.0): record header, handshake
    // header, two length bytes, then the ciphertext.
    constexpr size_t kCipherAt = 11;
    struct SCase {
        const char* szName;
        void (*pTamper)(Bytes& cipher);
    };
    // All 0xFF exceeds any other number of that length, so it cannot be below the modulus. Zero
    // and one are unchanged by RSA and so decrypt to themselves, without valid padding.
    const SCase cases[] = {
        {"one bit flipped", [](Bytes& cipher) { cipher[9] ^= 0x80; }},
        {"not below the modulus", [](Bytes& cipher) { std::fill(cipher.begin(), cipher.end(), 0xFF); }},
        {"zero", [](Bytes& cipher) { std::fill(cipher.begin(), cipher.end(), 0x00); }},
        {"one", [](Bytes& cipher) {
             std::fill(cipher.begin(), cipher.end(), 0x00);
             cipher.back() = 1;
         }},
    };
    for (const SCase& c : cases) {
        STestSessionPair pair;
        pair.TrustServer(TestCredentials());
        pair.tamper = [&c](Bytes& bytes) {
            // Picks out the write that starts with the client key exchange: handshake record 22,
            // message type 0x10. The size test comes first, so the header bytes read here and
            // below exist.
            if (bytes.size() > kCipherAt + 64 && bytes[0] == 22 && bytes[5] == 0x10) {
                // The records after it may come in the same write.
                const size_t length = static_cast<size_t>(bytes[9] << 8 | bytes[10]);
                // A failed assertion leaves only this lambda. The test is marked as failed, but
                // the handshake goes on with the bytes unaltered.
                ASSERT_LE(kCipherAt + length, bytes.size());
                Bytes cipher(bytes.begin() + kCipherAt, bytes.begin() + static_cast<long>(kCipherAt + length));
                c.pTamper(cipher);
                std::copy(cipher.begin(), cipher.end(), bytes.begin() + kCipherAt);
            }
        };
        EXPECT_FALSE(pair.Handshake()) << c.szName;
        EXPECT_TRUE(pair.serverLog.Contains("Client Key Exchange Failed")) << c.szName;
        // The substitute secret gives other keys: the client's Finished
        // record fails its MAC, exactly as any corrupt record would.
        EXPECT_FALSE(pair.serverLog.Contains("Client Key Exchange Accepted")) << c.szName;
        EXPECT_TRUE(pair.serverLog.Contains("Description=\"20\"")) << c.szName;
        EXPECT_TRUE(pair.serverReceived.empty()) << c.szName;
    }
}

TEST(StdSecureSession, PublicKeyOnlyFromASoundRSAKey)
{
    // SEQUENCE { SEQUENCE { rsaEncryption, NULL }, BIT STRING { 0, SEQUENCE { n, e } } }
    auto Der = [](uint8_t tag, const Bytes& content) {
        Bytes out = {tag};
        if (content.size() < 128) {
            out.push_back(static_cast<uint8_t>(content.size()));
        } else if (content.size() < 256) {
            out.push_back(0x81);
            out.push_back(static_cast<uint8_t>(content.size()));
        } else {
            out.push_back(0x82);
            out.push_back(static_cast<uint8_t>(content.size() >> 8));
            out.push_back(static_cast<uint8_t>(content.size()));
        }
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    auto KeyInfo = [&](const Bytes& n, const Bytes& e) {
        Bytes algorithm = Der(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01});
        const Bytes null = {0x05, 0x00};
        algorithm.insert(algorithm.end(), null.begin(), null.end());
        Bytes numbers = Der(0x02, n);
        const Bytes exponent = Der(0x02, e);
        numbers.insert(numbers.end(), exponent.begin(), exponent.end());
        // A BIT STRING starts with the number of unused bits, here 0, before the key itself.
        Bytes bits = {0};
        const Bytes key = Der(0x30, numbers);
        bits.insert(bits.end(), key.begin(), key.end());
        Bytes info = Der(0x30, algorithm);
        const Bytes bitString = Der(0x03, bits);
        info.insert(info.end(), bitString.begin(), bitString.end());
        return Der(0x30, info);
    };
    Bytes odd = Pattern(128, 9);
    // With the top bit clear, DER reads the modulus as positive without a leading zero byte, so
    // the extracted modulus can be compared with these bytes directly. The first byte 0xC1 below
    // sets that bit and makes the number negative.
    odd[0] = 0x7F;
    odd.back() |= 1;
    Bytes even = odd;
    even.back() &= 0xFE;
    Bytes negative = odd;
    negative[0] = 0xC1;
    struct SCase {
        Bytes n, e;
        bool bUsable;
    };
    // Usable means a positive odd modulus with exponent 3 or 65537. An even, zero or negative
    // modulus is refused, and so are the exponents 0, 1 and 2.
    const SCase cases[] = {
        {odd, {0x01, 0x00, 0x01}, true}, {odd, {3}, true},   {even, {3}, false},
        {{0}, {3}, false},               {negative, {3}, false}, {odd, {1}, false},
        {odd, {2}, false},               {odd, {0}, false},
    };
    for (const SCase& c : cases) {
        CTestSecureSession session;
        Access::ServerCertificate(session) = KeyInfo(c.n, c.e);
        Bytes modulus, exponent;
        EXPECT_EQ(Access::FindPublicKey(session, modulus, exponent), c.bUsable) << ToHex(c.n).substr(0, 4);
        if (c.bUsable) {
            EXPECT_EQ(modulus, odd);
        }
    }
    // Deep nesting ends the walk without a key.
    Bytes deep = KeyInfo(odd, {3});
    for (int i = 0; i < 40; ++i)
        deep = Der(0x30, deep);
    CTestSecureSession session;
    Access::ServerCertificate(session) = deep;
    Bytes modulus, exponent;
    EXPECT_FALSE(Access::FindPublicKey(session, modulus, exponent));
    // Cut short at every length: never a key, never a read past the end.
    const Bytes whole = KeyInfo(odd, {3});
    for (size_t n = 0; n < whole.size(); ++n) {
        Access::ServerCertificate(session).assign(whole.begin(), whole.begin() + n);
        EXPECT_FALSE(Access::FindPublicKey(session, modulus, exponent)) << n;
    }
}

// The flight is made once and replayed to new clients. That works because nothing in the server's
// hello, certificate and hello done is computed from the client's hello. Both ends of the range
// count: a cut at 0 or at the full size delivers the flight in one piece.
TEST(StdSecureSession, ServerFlightSplitAtEveryOffsetGivesTheSameResult)
{
    UseServerCredentials(TestCredentials());
    // One server flight, answered to a hello made by a first client.
    STestSessionPair source;
    source.TrustServer(TestCredentials());
    source.client.Send("x", 1, nullptr);
    source.serverLink->Feed(source.clientLink->TakeSent());
    source.server.GetReadQueueState();
    const Bytes flight = source.serverLink->TakeSent();
    ASSERT_GT(flight.size(), 100u);
    for (size_t cut = 0; cut <= flight.size(); ++cut) {
        CTestSecureSession client;
        CStickyPtr<CMemoryConnection> link(new CMemoryConnection);
        client.SetConnection(link.Get());
        client.AddTrustAnchor(TestCredentials().certificateDer.data(), TestCredentials().certificateDer.size());
        client.Send("x", 1, nullptr);
        link->TakeSent();
        link->Feed(Bytes(flight.begin(), flight.begin() + cut));
        // The first part must be processed before the rest is fed; otherwise the two would join up
        // on the link and the cut would test nothing.
        client.GetReadQueueState();
        link->Feed(Bytes(flight.begin() + cut, flight.end()));
        client.GetReadQueueState();
        // Key exchange, ChangeCipherSpec and Finished.
        const std::vector<SRecordView> answer = SplitRecords(link->TakeSent());
        // Exactly three also shows that the "x" is still held back, since no Finished has come
        // from the server.
        ASSERT_EQ(answer.size(), 3u) << cut;
        EXPECT_EQ(answer[0].body[0], 0x10);
        EXPECT_EQ(answer[1].type, 20);
        EXPECT_EQ(answer[2].type, 22);
    }
}

// Each link hands over a single byte per read, so headers and bodies are put together across many
// reads. The log line confirms that the partial-read path was taken.
TEST(StdSecureSession, ReadsOneByteAtATime)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    pair.clientLink->m_chunk = 1;
    pair.serverLink->m_chunk = 1;
    ASSERT_TRUE(pair.Handshake(Text("slow"))) << pair.clientLog.All();
    EXPECT_EQ(pair.serverReceived, Text("slow"));
    EXPECT_TRUE(pair.clientLog.Contains("Secure static record partial read"));
}

// Before the handshake the length is 0, even though Send already accepts data to hold. Afterwards
// it is 1048576 - 21 = 1048555.
TEST(StdSecureSession, WriteQueueLengthAfterTheHandshakeOnly)
{
    STestSessionPair pair;
    pair.TrustServer(TestCredentials());
    EXPECT_EQ(pair.client.GetAvailableWriteQueueLength(), 0);
    ASSERT_TRUE(pair.Handshake());
    EXPECT_EQ(pair.client.GetAvailableWriteQueueLength(), (1 << 20) - 21);
    std::string description;
    CTestSecureSession fresh;
    fresh.GetDescription(description);
    EXPECT_EQ(description, "SSL Handshake");
}

// The first call creates the file and the second must load it: equal certificate and key show that
// nothing was generated anew. The mask 0777 strips the file type from the mode, leaving read and
// write for the owner alone.
TEST(StdSecureSession, GeneratedCredentialsAreStoredPrivately)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder.Native() + "/tls-server";
    std::string certificate, key;
    ASSERT_TRUE(LoadOrCreateServerCredentials(path, 1024, "relay.example", certificate, key));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string again, againKey;
    ASSERT_TRUE(LoadOrCreateServerCredentials(path, 1024, "relay.example", again, againKey));
    EXPECT_EQ(again, certificate);
    EXPECT_EQ(againKey, key);
}

namespace {

// Carries the outcome out of the worker thread, which fills it; the test reads it after the join.
struct SBigKeyRun {
    bool bEstablished = false;
    std::string log;
};

int RunBigKeyHandshake(void* pArgument)
{
    auto* pRun = static_cast<SBigKeyRun*>(pArgument);
    STestSessionPair pair;
    pair.TrustServer(TestCredentials(4096));
    pRun->bEstablished = pair.Handshake();
    // The logs are copied out because the pair, loggers included, lives on the worker's stack and
    // is gone when the function returns.
    pRun->log = pair.clientLog.All() + pair.serverLog.All();
    return 0;
}

} // namespace

// Runs a whole handshake, both roles, on a thread started with a stack size of 100000. Using more
// than the stack holds would bring down the test program rather than fail an expectation.
TEST(StdSecureSession, FourKilobitHandshakeFitsTheThreadStack)
{
    TestCredentials(4096);  // made here, on the big stack of the test
    SBigKeyRun run;
    SPlatformThreadHandle handle;
    ASSERT_EQ(PlatformStartThread(100000, RunBigKeyHandshake, &run, &handle), 0);
    int iExit = -1;
    ASSERT_TRUE(PlatformJoinThread(&handle, &iExit));
    EXPECT_TRUE(run.bEstablished) << run.log;
}
