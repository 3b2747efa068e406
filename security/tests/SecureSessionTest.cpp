// The secure packet session between two ends joined in memory: packet
// format, the key exchange, data with its keystream positions and sums, the
// pending queue and its completions, and hostile packets.
#include "security/securesession/SecureSession.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "faultscribe/FaultScribe.h"
#include "security/securesession/RSAKeyPair.h"
#include "security/securesession/RSAText.h"
#include "security/tests/SecureSessionTestSupport.h"

namespace {

std::string Block(size_t size, uint32_t seed)
{
    std::mt19937 random(seed);
    std::string block(size, '\0');
    for (char& c : block)
        c = static_cast<char>(random());
    return block;
}

// Both ends established: the client sent the first block.
void Establish(CWireEnd& client, CWireEnd& server, const std::string& first = "hello")
{
    ASSERT_TRUE(client.Send(first));
    Pump(client, server);
    ASSERT_EQ(client.Session().GetStage(), SECURE_STAGE_ESTABLISHED);
    ASSERT_EQ(server.Session().GetStage(), SECURE_STAGE_ESTABLISHED);
    ASSERT_EQ(server.m_delivered, first);
    server.m_delivered.clear();
    server.m_deliveries.clear();
}

// A key confirmation that carries this plain text, for the process key.
std::vector<uint8_t> KeyConfirmFor(const std::string& plain)
{
    std::string payload = EncryptRSAText(plain, GetProcessRSAKeyPair().publicKey);
    payload.push_back('\0');
    return MakeSecurePacket(SECURE_KEY_CONFIRM, payload);
}

TEST(SecureSession, ControlAndKeyRequestPacketsFollowTheWireFormat)
{
    CWireEnd client, server;
    ASSERT_TRUE(client.Send("x"));
    EXPECT_EQ(client.Session().GetStage(), SECURE_STAGE_CLIENT_REQUESTED);
    ASSERT_EQ(client.m_sent.size(), 1u);
    const std::vector<uint8_t> request = {0xCE, 0xED, 1, 0, 0, 0, 17, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(client.m_sent[0], request);
    EXPECT_TRUE(client.m_control[0]);
    EXPECT_EQ(client.m_infos, std::vector<std::wstring>{L"Secure session connection request was sent"});

    server.Receive(client.m_sent[0]);
    EXPECT_EQ(server.Session().GetStage(), SECURE_STAGE_SERVER_KEY_SENT);
    ASSERT_EQ(server.m_sent.size(), 1u);
    const std::vector<uint8_t>& keyRequest = server.m_sent[0];
    const SRSAKey& key = GetProcessRSAKeyPair().publicKey;
    const std::string text = key.modulus.ToString() + " 65537" + std::string(1, '\0');
    ASSERT_EQ(keyRequest.size(), text.size() + 17);  // 333 bytes for a 309-digit modulus
    EXPECT_EQ(ReadU32BE(keyRequest.data() + 3), keyRequest.size());
    EXPECT_EQ(ContentTypeOf(keyRequest), SECURE_KEY_REQUEST);
    EXPECT_EQ(std::string(keyRequest.begin() + 16, keyRequest.end() - 1), text);
    EXPECT_EQ(keyRequest.back(), 0);
    EXPECT_EQ(server.m_infos, std::vector<std::wstring>{L"Secure session connection request was recieved"});
}

TEST(SecureSession, ExchangeAgreesOnAKeystreamAndCarriesDataBothWays)
{
    CWireEnd client, server;
    Establish(client, server, "first block");
    EXPECT_EQ(client.Session().GetKeyLength(), 1024);
    EXPECT_EQ(server.Session().GetKeyLength(), 1024);
    EXPECT_EQ(std::memcmp(client.Session().GetKeystream(), server.Session().GetKeystream(), 1024), 0);
    EXPECT_EQ(client.m_infos.back(), L"Secure session connection confirmed");
    EXPECT_EQ(server.m_infos.back(), L"Secure session encryption confirmed");
    // The sent content types in order.
    std::vector<int> types;
    for (const auto& p : client.m_sent)
        types.push_back(ContentTypeOf(p));
    EXPECT_EQ(types, (std::vector<int>{SECURE_CONNECTION_REQUEST, SECURE_KEY_CONFIRM, SECURE_DATA}));
    EXPECT_EQ(ContentTypeOf(server.m_sent.back()), SECURE_ENCRYPTION_CONFIRMED);

    const std::string reply = Block(5000, 1);
    ASSERT_TRUE(server.Send(reply));
    const std::string more = Block(3000, 2);
    ASSERT_TRUE(client.Send(more));
    Pump(client, server);
    EXPECT_EQ(client.m_delivered, reply);
    EXPECT_EQ(server.m_delivered, more);
    // XOR-ed on the wire.
    const std::vector<uint8_t>& onWire = client.m_sent.back();
    EXPECT_NE(std::string(onWire.begin() + 16, onWire.end() - 1), more);
}

// The keystream restarts with the first and second data packets, then every
// eighth, and wherever a packet starts exactly at the wrap.
TEST(SecureSession, KeyRestartFlagMarksEveryResynchronisation)
{
    CWireEnd client, server;
    Establish(client, server, "12345");  // data packet 1
    std::vector<std::string> blocks = {std::string(1024, 'w')};  // packet 2 ends at the wrap
    for (int i = 0; i < 30; ++i)
        blocks.push_back(Block(5, 100 + i));
    std::string expected;
    for (const std::string& b : blocks) {
        ASSERT_TRUE(client.Send(b));
        expected += b;
    }
    Pump(client, server);
    EXPECT_EQ(server.m_delivered, expected);
    std::vector<int> flagged;
    int iData = 0;
    for (const auto& p : client.m_sent) {
        if (ContentTypeOf(p) != SECURE_DATA)
            continue;
        ++iData;
        if (HasKeyRestartFlag(p))
            flagged.push_back(iData);
    }
    EXPECT_EQ(flagged, (std::vector<int>{1, 2, 3, 10, 18, 26}));
}

TEST(SecureSession, ChecksumGuardsDataPackets)
{
    CWireEnd client, server;
    Establish(client, server);
    const std::string block = "checked bytes";
    ASSERT_TRUE(client.Send(block));
    std::vector<uint8_t> packet = client.m_sent.back();
    client.m_iCarried = client.m_sent.size();
    packet[20] ^= 0x01;
    server.Receive(packet);
    EXPECT_EQ(server.m_infos.back(), L"Checksum failed - droping packet");
    EXPECT_EQ(server.m_deliveries, std::vector<int>{0});

    // A checksum field of 0 is not compared.
    ASSERT_TRUE(client.Send(block));
    packet = client.m_sent.back();
    client.m_iCarried = client.m_sent.size();
    packet[7] = packet[8] = 0;
    packet[20] ^= 0x01;
    server.Receive(packet);
    ASSERT_EQ(server.m_deliveries.back(), static_cast<int>(block.size()));
    std::string damaged = block;
    damaged[4] ^= 0x01;
    EXPECT_EQ(server.m_delivered, damaged);
    EXPECT_TRUE(server.m_errors.empty());
}

TEST(SecureSession, LargestPayloadIsSentAndOneMoreIsRefused)
{
    CWireEnd client, server;
    Establish(client, server);
    const size_t sentBefore = client.m_sent.size();
    EXPECT_FALSE(client.Send(std::string(131056, 'a')));
    EXPECT_EQ(client.m_errors, std::vector<std::wstring>{L"SendSecurePacket - buffer overflow"});
    EXPECT_EQ(client.m_sent.size(), sentBefore);

    const std::string largest = Block(131055, 3);
    ASSERT_TRUE(client.Send(largest));
    EXPECT_EQ(client.m_sent.back().size(), 131072u);
    Pump(client, server);
    EXPECT_EQ(server.m_delivered, largest);
}

TEST(SecureSession, PendingQueueHoldsTenBlocksAndRepeatsTheRequestForADuplicate)
{
    CWireEnd client, server;
    CCompletionRecorder completions;
    std::vector<std::string> blocks;
    for (int i = 0; i < 11; ++i)
        blocks.push_back(Block(100 + i, 200 + i));
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(client.Send(blocks[i], &completions)) << i;
    EXPECT_EQ(client.Session().GetPendingCount(), 10);
    EXPECT_TRUE(completions.Done().empty());  // queued blocks complete when flushed
    ASSERT_EQ(client.m_sent.size(), 1u);

    // The eleventh is refused and the queue keeps its blocks.
    EXPECT_FALSE(client.Send(blocks[10], &completions));
    EXPECT_EQ(client.Session().GetPendingCount(), 10);
    EXPECT_EQ(client.m_sent.size(), 1u);

    // The last block again: the request goes out again, the block is not
    // queued twice, and this send completes at once.
    ASSERT_TRUE(client.Send(blocks[9], &completions));
    ASSERT_EQ(client.m_sent.size(), 2u);
    EXPECT_EQ(client.m_sent[1], client.m_sent[0]);
    EXPECT_TRUE(client.m_control[1]);
    EXPECT_EQ(client.m_infos.back(), L"Resending last secure request packet");
    ASSERT_EQ(completions.Done().size(), 1u);
    EXPECT_EQ(completions.Done()[0].iResult, 0);
    EXPECT_EQ(client.Session().GetPendingCount(), 10);

    Pump(client, server);
    // The repeated request reached the server after its key request went.
    EXPECT_EQ(server.m_infos[1], L"Unexpected content packet. Expected:4 Received:1");
    std::string expected;
    for (int i = 0; i < 10; ++i)
        expected += blocks[i];
    EXPECT_EQ(server.m_delivered, expected);
    const std::vector<SRecordedCompletion> done = completions.Done();
    ASSERT_EQ(done.size(), 11u);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(done[1 + i].pData, static_cast<const void*>(blocks[i].data()));
        EXPECT_EQ(done[1 + i].iLength, static_cast<int>(blocks[i].size()));
        EXPECT_EQ(done[1 + i].iResult, 0);
    }
    EXPECT_EQ(client.Session().GetPendingCount(), 0);
    // Flushed blocks go out as control sends.
    EXPECT_TRUE(client.m_control.back());
}

TEST(SecureSession, BlockSentWhenEstablishedCompletesAtOnce)
{
    CWireEnd client, server;
    Establish(client, server);
    CCompletionRecorder completions;
    const std::string block = "now";
    ASSERT_TRUE(client.Send(block, &completions));
    ASSERT_EQ(completions.Done().size(), 1u);
    EXPECT_EQ(completions.Done()[0].pData, static_cast<const void*>(block.data()));
    EXPECT_EQ(completions.Done()[0].iResult, 0);
    EXPECT_FALSE(client.m_control.back());
}

// A raw send the link refuses leaves no trace: the block is refused without
// completion and the keystream position stays, so later blocks decode.
TEST(SecureSession, RefusedRawSendKeepsBothEndsInStep)
{
    CWireEnd client, server;
    Establish(client, server);
    CCompletionRecorder completions;
    const int32_t iPosition = client.Session().GetSendPosition();
    client.m_iRefuseSends = 1;
    EXPECT_FALSE(client.Send(Block(700, 4), &completions));
    EXPECT_TRUE(completions.Done().empty());
    EXPECT_EQ(client.Session().GetSendPosition(), iPosition);
    std::string expected;
    for (int i = 0; i < 12; ++i) {
        const std::string block = Block(300, 10 + i);
        ASSERT_TRUE(client.Send(block));
        expected += block;
    }
    Pump(client, server);
    EXPECT_EQ(server.m_delivered, expected);
    EXPECT_EQ(std::count(server.m_infos.begin(), server.m_infos.end(), L"Checksum failed - droping packet"), 0);
}

TEST(SecureSession, RefusedConnectionRequestRefusesTheBlockAndARetryGoesOn)
{
    CWireEnd client, server;
    client.m_iRefuseSends = 1;
    EXPECT_FALSE(client.Send("first"));
    EXPECT_EQ(client.Session().GetPendingCount(), 0);
    ASSERT_TRUE(client.Send("first"));
    EXPECT_EQ(client.m_sent.size(), 1u);
    Pump(client, server);
    EXPECT_EQ(server.m_delivered, "first");
}

TEST(SecureSession, ResetDropsQueuedBlocks)
{
    CWireEnd client;
    CCompletionRecorder completions;
    ASSERT_TRUE(client.Send("a", &completions));
    ASSERT_TRUE(client.Send("b", &completions));
    client.Session().Reset();
    client.ReportCompletions();
    EXPECT_EQ(client.Session().GetStage(), SECURE_STAGE_INITIAL);
    EXPECT_EQ(client.Session().GetPendingCount(), 0);
    const std::vector<SRecordedCompletion> done = completions.Done();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].iResult, TRANSPORT_RESULT_DROPPED);
    EXPECT_EQ(done[1].iResult, TRANSPORT_RESULT_DROPPED);
}

// A block the server side sends while it answers the exchange waits for
// the exchange to end instead of starting an exchange of its own.
TEST(SecureSession, ServerBlockDuringItsExchangeFollowsTheConfirmation)
{
    CWireEnd client, server;
    ASSERT_TRUE(client.Send("from client"));
    server.Receive(client.m_sent[0]);
    client.m_iCarried = 1;
    ASSERT_TRUE(server.Send("from server"));
    EXPECT_EQ(server.m_sent.size(), 1u);  // the key request only
    EXPECT_EQ(server.Session().GetStage(), SECURE_STAGE_SERVER_KEY_SENT);
    Pump(client, server);
    EXPECT_EQ(server.m_delivered, "from client");
    EXPECT_EQ(client.m_delivered, "from server");
}

TEST(SecureSession, ForeignPacketsAreDroppedOrFailTheLink)
{
    CWireEnd client;
    ASSERT_TRUE(client.Send("x"));
    struct SCase {
        std::vector<uint8_t> packet;
        std::wstring info;
        std::wstring error;
    };
    std::vector<uint8_t> version2 = MakeSecurePacket(SECURE_KEY_REQUEST, "");
    version2[2] = 2;
    const SCase cases[] = {
        {MakeSecurePacket(SECURE_CONNECTION_REQUEST, ""), L"Unexpected content packet. Expected:3 Received:1", L""},
        {MakeSecurePacket(77, ""), L"Unexpected content packet. Expected:3 Received:77", L""},
        {version2, L"Unsupported packet version - droping packet", L""},
        {std::vector<uint8_t>(version2.begin(), version2.begin() + 16), L"", L"ReceiveSecurePacket - packet too short"},
        {std::vector<uint8_t>(131090, 0), L"", L"ReceiveSecurePacket - buffer overflow"},
        {MakeSecurePacket(SECURE_KEY_REQUEST, std::string(1235, '9') + " 65537"), L"", L"Invalid secure key request"},
        {MakeSecurePacket(SECURE_KEY_REQUEST, "1234567x 65537"), L"", L"Invalid secure key request"},
        {MakeSecurePacket(SECURE_KEY_REQUEST, "12345678 65536"), L"", L"Invalid secure key request"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.packet.size());
        client.m_infos.clear();
        client.m_errors.clear();
        client.Receive(c.packet);
        EXPECT_EQ(client.Session().GetStage(), SECURE_STAGE_CLIENT_REQUESTED);
        EXPECT_EQ(client.m_infos.empty() ? L"" : client.m_infos.back(), c.info);
        EXPECT_EQ(client.m_errors.empty() ? L"" : client.m_errors.back(), c.error);
    }
    // The longest modulus a key request may carry is answered.
    client.Receive(MakeSecurePacket(SECURE_KEY_REQUEST, std::string(1234, '9') + " 3" + std::string(1, '\0')));
    EXPECT_EQ(client.Session().GetStage(), SECURE_STAGE_CLIENT_CONFIRMED);
    EXPECT_EQ(ContentTypeOf(client.m_sent.back()), SECURE_KEY_CONFIRM);
}

TEST(SecureSession, KeyConfirmationAcceptsKeyLengthsUpTo1024)
{
    struct SCase {
        const char* szPlain;
        int iKeyLength;  // 0: refused
        const wchar_t* wszError;
    };
    const SCase cases[] = {
        {"1024 5000 131073", 1024, L""},
        {"1 4096 131072", 1, L""},
        {"16 6000 2", 16, L""},
        {"1025 5000 131073", 0, L"Confirmation key overflow"},
        {"0 5000 131073", 0, L"Confirmation key overflow"},
        {"99999999999 5000 131073", 0, L"Confirmation key overflow"},
        {"-5 5000 131073", 0, L"Invalid secure key confirmation"},
        {"16 50x0 131073", 0, L"Invalid secure key confirmation"},
        {"16 5000 1", 0, L"Invalid secure key confirmation"},
        {"16 5000", 0, L"Invalid secure key confirmation"},
        {"16  5000 131073", 0, L"Invalid secure key confirmation"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szPlain);
        CWireEnd server;
        server.Receive(MakeSecurePacket(SECURE_CONNECTION_REQUEST, ""));
        ASSERT_EQ(server.Session().GetStage(), SECURE_STAGE_SERVER_KEY_SENT);
        server.Receive(KeyConfirmFor(c.szPlain));
        if (c.iKeyLength > 0) {
            EXPECT_TRUE(server.m_errors.empty());
            EXPECT_EQ(server.Session().GetStage(), SECURE_STAGE_ESTABLISHED);
            EXPECT_EQ(server.Session().GetKeyLength(), c.iKeyLength);
            EXPECT_EQ(ContentTypeOf(server.m_sent.back()), SECURE_ENCRYPTION_CONFIRMED);
        } else {
            ASSERT_EQ(server.m_errors.size(), 1u);
            EXPECT_EQ(server.m_errors[0], c.wszError);
            EXPECT_EQ(server.Session().GetKeyLength(), 0);
            EXPECT_EQ(server.m_sent.size(), 1u);
        }
    }
}

TEST(SecureSession, KeystreamIsTheLowDigitsOfRepeatedSquares)
{
    CWireEnd end;
    ASSERT_TRUE(end.Session().SetXKey(1024, BigInt(5000u), BigInt(131073u)));
    const std::vector<uint8_t> expected = ExpectedKeystream(1024, 5000, 131073);
    EXPECT_EQ(std::vector<uint8_t>(end.Session().GetKeystream(), end.Session().GetKeystream() + 1024), expected);
    // A large modulus: x stays below it, and the bytes still come from the
    // lowest three digits.
    ASSERT_TRUE(end.Session().SetXKey(8, BigInt(123456789u), BigInt(4000000007u)));
    EXPECT_EQ(std::vector<uint8_t>(end.Session().GetKeystream(), end.Session().GetKeystream() + 8),
              ExpectedKeystream(8, 123456789, 4000000007u));
    EXPECT_FALSE(end.Session().SetXKey(0, BigInt(5000u), BigInt(131073u)));
    EXPECT_FALSE(end.Session().SetXKey(1025, BigInt(5000u), BigInt(131073u)));
    EXPECT_FALSE(end.Session().SetXKey(16, BigInt(5000u), BigInt(1u)));
    EXPECT_EQ(end.Session().GetKeyLength(), 8);
}

void* ExchangeOnBareThread(void* pResult)
{
    {
        CWireEnd client, server;
        const std::string block(2000, 'q');
        bool bOk = client.Send(block);
        Pump(client, server);
        *static_cast<bool*>(pResult) = bOk && server.m_delivered == block;
    }
    FreeThreadExVarsStorage();
    return nullptr;
}

// The server side answers the first connection request on the thread that
// reads it, whose stack is 100000 bytes.
TEST(SecureSession, ExchangeFitsAnExactSmallStack)
{
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 100000), 0);
    bool bDone = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, &ExchangeOnBareThread, &bDone), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_TRUE(bDone);
}

// Seeded hostile input against sessions in every stage: truncated and
// damaged packets, lengths that disagree, non-digit and oversized moduli,
// bad key lengths. None of it may end the process. Each packet is either
// dropped with the stage left as it was, taken as the content type the stage
// expects (moving on to the stage that follows it), or reported as an error,
// which closes the link: nothing more is fed to that end.
TEST(SecureSession, HostilePacketsLeaveTheStageOrCloseTheLink)
{
    auto following = [](int iStage) {
        switch (iStage) {
        case SECURE_STAGE_INITIAL: return static_cast<int>(SECURE_STAGE_SERVER_KEY_SENT);
        case SECURE_STAGE_CLIENT_REQUESTED: return static_cast<int>(SECURE_STAGE_CLIENT_CONFIRMED);
        default: return static_cast<int>(SECURE_STAGE_ESTABLISHED);
        }
    };
    int iClosed = 0;
    int iMoved = 0;
    int iKept = 0;
    auto feed = [&](CWireEnd& end, const std::vector<uint8_t>& packet) {
        const int iBefore = end.Session().GetStage();
        const size_t errors = end.m_errors.size();
        end.Receive(packet);
        const int iAfter = end.Session().GetStage();
        if (end.m_errors.size() > errors) {
            ++iClosed;
            return false;
        }
        if (iAfter == iBefore) {
            ++iKept;
            return true;
        }
        ++iMoved;
        EXPECT_GE(packet.size(), static_cast<size_t>(kSecurePacketOverhead));
        if (packet.size() >= static_cast<size_t>(kSecurePacketOverhead)) {
            EXPECT_EQ(ContentTypeOf(packet), iBefore);
        }
        EXPECT_EQ(iAfter, following(iBefore)) << "from stage " << iBefore;
        return true;
    };

    std::mt19937 random(20261216);
    // Samples of every content type from a real exchange.
    CWireEnd sampleClient, sampleServer;
    Establish(sampleClient, sampleServer);
    ASSERT_TRUE(sampleClient.Send(Block(64, 5)));
    std::vector<std::vector<uint8_t>> samples = sampleClient.m_sent;
    samples.insert(samples.end(), sampleServer.m_sent.begin(), sampleServer.m_sent.end());

    auto digits = [&](size_t count, bool bPoison) {
        std::string text;
        for (size_t i = 0; i < count; ++i)
            text.push_back(static_cast<char>('0' + random() % 10));
        if (bPoison && !text.empty())
            text[random() % text.size()] = static_cast<char>("x -+\0\xff"[random() % 6]);
        return text;
    };
    auto hostile = [&]() -> std::vector<uint8_t> {
        switch (random() % 8) {
        case 0: {  // a truncated sample
            const std::vector<uint8_t>& s = samples[random() % samples.size()];
            return std::vector<uint8_t>(s.begin(), s.begin() + static_cast<long>(random() % s.size()));
        }
        case 1: {  // damaged bytes
            std::vector<uint8_t> s = samples[random() % samples.size()];
            for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n)
                s[random() % s.size()] = static_cast<uint8_t>(random());
            return s;
        }
        case 2: {  // a length field that disagrees
            std::vector<uint8_t> s = samples[random() % samples.size()];
            WriteU32BE(static_cast<uint32_t>(random()), s.data() + 3);
            return s;
        }
        case 3: {  // key requests with bad moduli and exponents
            const size_t count = random() % 3 == 0 ? 1235 + random() % 2000 : random() % 40;
            std::string text = digits(count, random() % 2 == 0) + " " + digits(1 + random() % 12, random() % 3 == 0);
            if (random() % 2 == 0)
                text.push_back('\0');
            return MakeSecurePacket(SECURE_KEY_REQUEST, text);
        }
        case 4: {  // key confirmations with bad key lengths and numbers
            static const char* const lengths[] = {"0", "1025", "-1", "99999", "", "4294967296", "1024", "x"};
            std::string plain = std::string(lengths[random() % 8]) + " ";
            plain += digits(random() % 70, random() % 4 == 0) + " " + digits(random() % 70, random() % 4 == 0);
            return KeyConfirmFor(plain);
        }
        case 5: {  // key confirmations whose numbers are not ciphertext
            return MakeSecurePacket(SECURE_KEY_CONFIRM, digits(1 + random() % 400, random() % 2 == 0) + " ");
        }
        case 6: {  // random bytes
            std::vector<uint8_t> s(random() % 64);
            for (uint8_t& b : s)
                b = static_cast<uint8_t>(random());
            return s;
        }
        default: {  // a data packet with a random body and sum
            return MakeSecurePacket(SECURE_DATA, Block(random() % 200, random()), static_cast<uint16_t>(random()),
                                    static_cast<uint16_t>(random() % 2));
        }
        }
    };

    for (int i = 0; i < 3000; ++i) {
        CWireEnd end;
        switch (i % 4) {
        case 0:
            break;  // initial
        case 1:
            ASSERT_TRUE(end.Send("queued"));  // client, request sent
            break;
        case 2:
            end.Receive(samples[0]);  // server, key request sent
            break;
        default:
            if (!end.Send("queued"))
                break;
            end.Receive(sampleServer.m_sent[0]);  // client, key confirm sent
            break;
        }
        for (int n = 0; n < 3; ++n) {
            if (!feed(end, hostile()))
                break;
        }
    }
    // All three outcomes occur.
    EXPECT_GT(iClosed, 0);
    EXPECT_GT(iMoved, 0);
    EXPECT_GT(iKept, 0);
    // An established session takes the same without leaving its stage (an
    // error report would close its link; the stage stays all the same).
    for (int i = 0; i < 500; ++i) {
        sampleServer.Receive(hostile());
        ASSERT_EQ(sampleServer.Session().GetStage(), SECURE_STAGE_ESTABLISHED) << i;
    }
}

} // namespace
