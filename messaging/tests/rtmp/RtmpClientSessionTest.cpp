// The publishing client's steps: handshake, connect, createStream, each
// answered or not by a server written here from the wire form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpClientSession.h"
#include "messaging/rtmp/RtmpHandshake.h"
#include "messaging/rtmp/RtmpSessionHandler.h"
#include "messaging/tests/RtmpTestBytes.h"

namespace {

// Counts the session's callbacks so that tests can tell whether the stream became ready and which
// messages were passed on. HandleRtmpPacket returns true, so a message that reaches it gives the
// session no reason to stop.
struct SReadyCounter : IRtmpSessionHandler {
    int iReady = 0;
    int iPackets = 0;
    void OnRtmpConnected() override { ++iReady; }
    void OnRtmpBytesReceived(int) override {}
    bool HandleRtmpPacket(const SRtmpChunkHeader&, const uint8_t*) override
    {
        ++iPackets;
        return true;
    }
};

// A command message (type 20), format 0, of the given values.
Bytes CommandMessage(const CAmfValueList& values, uint8_t byChunkStream, uint8_t byMessageStream)
{
    Bytes payload;
    // This has to be EXPECT: gtest's ASSERT macros return without a value and do not compile in a
    // function that returns Bytes.
    EXPECT_TRUE(EncodeValuesToBytes(values, payload, 1000));
    const size_t n = payload.size();
    // The length is three bytes, high byte first: 300 is 0x12C and goes out as 00 01 2C. No
    // continuation headers are put in, so a payload must fit in one chunk of the client's reader,
    // 128 bytes by default; the longest one used here, a Status, is about 73.
    Bytes header = {byChunkStream, 0, 0, 0, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                    static_cast<uint8_t>(n), 20, byMessageStream, 0, 0, 0};
    return Concat({header, payload});
}

// One command message on chunk stream 3, format 0.
Bytes ServerCommand(const std::string& name, double dTransaction, bool bNumberResult = false, double dNumber = 0)
{
    // dTransaction is what ties an answer to a request: the tests answer connect with 1 and
    // createStream with 2. The optional fourth value carries the stream id of a createStream
    // answer.
    CAmfValueList values;
    values.Add(SAmfValue::String(name));
    values.Add(SAmfValue::Number(dTransaction));
    values.Add(SAmfValue::OfType(AMF_NULL));
    if (bNumberResult)
        values.Add(SAmfValue::Number(dNumber));
    return CommandMessage(values, 0x03, 0);
}

// An "onStatus" with its information object, on the message stream.
Bytes Status(const std::string& level, const std::string& code)
{
    CAmfObject info;
    info.Add("level", SAmfValue::String(level));
    info.Add("code", SAmfValue::String(code));
    CAmfValueList values;
    values.Add(SAmfValue::String("onStatus"));
    values.Add(SAmfValue::Number(0));
    values.Add(SAmfValue::OfType(AMF_NULL));
    values.Add(SAmfValue::Object(std::move(info)));
    return CommandMessage(values, 0x05, 1);
}

// S0, S1 and S2 in one block, where only the version byte varies. S2 is filler and no echo of C1,
// so the tests rely on the client going on without such an echo.
Bytes ServerHandshake(uint8_t byVersion = 3)
{
    Bytes bytes(1 + 2 * kRtmpHandshakeSize, 0x5A);
    bytes[0] = byVersion;
    return bytes;
}

// What the client sent after its handshake bytes.
struct SSent {
    std::vector<std::string> commands;
    std::vector<int> controlTypes;
    std::string connectApp;
    std::string connectTcUrl;
};

// Parses the output with a fresh reader, which starts from the default chunk size and learns of
// changes from the stream itself. So skip has to land exactly after C2, and later checks read
// everything again from there instead of from the middle.
SSent ReadSent(const Bytes& output, size_t skip)
{
    CMemorySource source;
    // skip must not exceed output.size(): the subtraction is unsigned and would wrap to a huge
    // length.
    source.Append(output.data() + skip, output.size() - skip);
    CRtmpChunkReader reader;
    SSent sent;
    // The loop ends at the first result that is not a whole message, so an incomplete tail is left
    // out without an error.
    while (reader.ReadMessage(source) == RTMP_READ_MESSAGE) {
        const SRtmpChunkHeader& header = reader.GetHeader();
        if (header.type != 20) {
            sent.controlTypes.push_back(header.type);
            continue;
        }
        CAmfValueList values;
        DecodeValues(reader.GetPayload(), 0, header.length, values);
        if (values.GetCount() == 0 || values[0].GetString() == nullptr)
            continue;
        sent.commands.push_back(*values[0].GetString());
        // The connect values are name, transaction and command object, so the object is at index
        // 2; the count is checked before it is indexed.
        if (sent.commands.back() == "connect" && values.GetCount() >= 3 && values[2].GetObject() != nullptr) {
            const CAmfObject& object = *values[2].GetObject();
            if (const SAmfValue* pApp = object.Find("app"); pApp != nullptr && pApp->GetString() != nullptr)
                sent.connectApp = *pApp->GetString();
            if (const SAmfValue* pUrl = object.Find("tcUrl"); pUrl != nullptr && pUrl->GetString() != nullptr)
                sent.connectTcUrl = *pUrl->GetString();
        }
    }
    return sent;
}

class RtmpClientSessionTest : public testing::Test {
protected:
    // The session keeps a pointer to the handler, so the handler is declared first: members are
    // destroyed in reverse order and it outlives the session.
    SReadyCounter handler;
    CRtmpClientSession session{&handler, nullptr, "live", "rtmp://127.0.0.1:1935/live"};
    CMemorySource source{700};
    CCollectingSink sink;

    // One turn of the client at time llNow, which the deadlines are counted from. Draining right
    // after reading puts the reply to an answer into sink.bytes before the next check. A failed
    // assertion leaves only this helper, not the calling test.
    void Read(int64_t llNow)
    {
        ASSERT_TRUE(session.ReadRtmp(source, llNow));
        ASSERT_TRUE(session.DrainOutput(sink));
    }
};

}  // namespace

TEST_F(RtmpClientSessionTest, EachAnswerLeadsToTheNextStepUntilTheStreamIsKnown)
{
    ASSERT_TRUE(session.Start(0));
    ASSERT_TRUE(session.DrainOutput(sink));
    ASSERT_EQ(sink.bytes.size(), 1u + kRtmpHandshakeSize);
    EXPECT_EQ(sink.bytes[0], 3);
    EXPECT_EQ(session.GetStep(), RtmpClientHandshake);

    Bytes server = ServerHandshake();
    source.Append(server);
    Read(1);
    ASSERT_EQ(session.GetStep(), RtmpClientConnectSent);
    // C2 echoes S1.
    const Bytes c2(sink.bytes.begin() + 1 + kRtmpHandshakeSize, sink.bytes.begin() + 1 + 2 * kRtmpHandshakeSize);
    // sink.bytes keeps everything since Start, so C0 is at 0, C1 begins at 1 and C2 at 1 +
    // kRtmpHandshakeSize. S1 begins at 1 in the server's block in the same way.
    EXPECT_EQ(c2, Bytes(server.begin() + 1, server.begin() + 1 + kRtmpHandshakeSize));
    SSent sent = ReadSent(sink.bytes, 1 + 2 * kRtmpHandshakeSize);
    ASSERT_EQ(sent.commands, std::vector<std::string>{"connect"});
    EXPECT_EQ(sent.connectApp, "live");
    EXPECT_EQ(sent.connectTcUrl, "rtmp://127.0.0.1:1935/live");

    // A status of another transaction changes nothing.
    source.Append(ServerCommand("onBWDone", 0));
    Read(2);
    EXPECT_EQ(session.GetStep(), RtmpClientConnectSent);
    // Transaction 1 matches the connect, and this answer alone moves the session on to
    // createStream.
    source.Append(ServerCommand("_result", 1));
    Read(3);
    EXPECT_EQ(session.GetStep(), RtmpClientCreateSent);
    // The 7 is the fourth value of the answer to transaction 2 and comes back from GetStreamId
    // below.
    source.Append(ServerCommand("_result", 2, true, 7));
    Read(4);
    EXPECT_EQ(session.GetStep(), RtmpClientReady);
    EXPECT_EQ(session.GetStreamId(), 7u);
    EXPECT_EQ(handler.iReady, 1);
    sent = ReadSent(sink.bytes, 1 + 2 * kRtmpHandshakeSize);
    EXPECT_EQ(sent.commands, (std::vector<std::string>{"connect", "createStream"}));
    ASSERT_FALSE(sent.controlTypes.empty());
    EXPECT_EQ(sent.controlTypes[0], 1);  // Set Chunk Size before createStream
    // Later messages go to the handler.
    source.Append(ServerCommand("onStatus", 0));
    Read(5);
    // A count of 1 also shows that the answers to connect and createStream, and the early
    // onBWDone, were consumed by the session and not handed over.
    EXPECT_EQ(handler.iPackets, 1);
    source.Append(Status("status", "NetStream.Publish.Start"));
    Read(6);
    EXPECT_EQ(handler.iPackets, 2);
}

TEST_F(RtmpClientSessionTest, RefusalsEndTheSession)
{
    struct SCase {
        const char* szName;
        Bytes answers;
    };
    const SCase cases[] = {
        {"wrong server version", ServerHandshake(6)},
        {"connect refused", Concat({ServerHandshake(), ServerCommand("_error", 1)})},
        {"createStream refused", Concat({ServerHandshake(), ServerCommand("_result", 1), ServerCommand("_error", 2)})},
        {"stream id 0", Concat({ServerHandshake(), ServerCommand("_result", 1), ServerCommand("_result", 2, true, 0)})},
    };
    // All answers are in the input before the first read, so a single ReadRtmp has to pass through
    // the accepted steps and return false at the refusal. In the last case the transaction
    // matches, but stream id 0 is not accepted and the handler is not told of a stream.
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SReadyCounter counter;
        CRtmpClientSession client(&counter, nullptr, "live", "rtmp://h/live");
        CMemorySource input;
        input.Append(c.answers);
        ASSERT_TRUE(client.Start(0));
        EXPECT_FALSE(client.ReadRtmp(input, 1));
        EXPECT_EQ(counter.iReady, 0);
    }
}

TEST_F(RtmpClientSessionTest, ARefusedPublishEndsTheSession)
{
    ASSERT_TRUE(session.Start(0));
    // Handshake and both answers arrive together, so one read takes the session to ready.
    source.Append(Concat({ServerHandshake(), ServerCommand("_result", 1), ServerCommand("_result", 2, true, 1)}));
    Read(1);
    ASSERT_EQ(handler.iReady, 1);
    source.Append(Status("error", "NetStream.Publish.BadName"));
    // Unlike the Publish.Start status in the first test, this one stops the session itself and
    // does not reach the handler.
    EXPECT_FALSE(session.ReadRtmp(source, 2));
    EXPECT_EQ(handler.iPackets, 0);
}

TEST_F(RtmpClientSessionTest, EveryStepBeforeTheStreamHasItsDeadline)
{
    constexpr int64_t kTimeout = 1000;
    ASSERT_TRUE(session.Start(100));
    // The limit is inclusive: started at 100 with a timeout of 1000, the step is in time at 1099
    // and overdue at 1100.
    EXPECT_FALSE(session.IsStepOverdue(100 + kTimeout - 1, kTimeout));
    EXPECT_TRUE(session.IsStepOverdue(100 + kTimeout, kTimeout));
    source.Append(ServerHandshake());
    // This read comes long after 1100 and still succeeds: IsStepOverdue only reports, and ending
    // the session is left to the caller.
    Read(5000);
    // The connect's deadline counts from when it was sent.
    EXPECT_FALSE(session.IsStepOverdue(5000 + kTimeout - 1, kTimeout));
    EXPECT_TRUE(session.IsStepOverdue(5000 + kTimeout, kTimeout));
    source.Append(ServerCommand("_result", 1));
    Read(9000);
    EXPECT_TRUE(session.IsStepOverdue(9000 + kTimeout, kTimeout));
    source.Append(ServerCommand("_result", 2, true, 1));
    Read(9500);
    // Once the stream is known there is no step left to wait for, so even a very late time is not
    // overdue.
    EXPECT_FALSE(session.IsStepOverdue(1000000, kTimeout));
}
