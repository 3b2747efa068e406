#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/ByteOrder.h"
#include "core/text/DateTime.h"
#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpServerSession.h"
#include "messaging/tests/FakeRtmpRelay.h"
#include "messaging/tests/RtmpTestBytes.h"

namespace {

uint32_t NowMilliseconds()
{
    return static_cast<uint32_t>(GetSystemTimeMicroseconds() / 1000);
}

Bytes C1()
{
    Bytes c1(1536);
    for (size_t i = 0; i < c1.size(); ++i)
        c1[i] = static_cast<uint8_t>(i * 31 + 7);
    for (size_t i = 4; i < 8; ++i)
        c1[i] = 0;
    return c1;
}

// A command message from a player, in 128-byte chunks on chunk stream 3.
Bytes Chunked(const Bytes& payload, uint32_t dwStreamId)
{
    Bytes bytes(12);
    SRtmpChunkHeader(3, 0, static_cast<int>(payload.size()), 20, dwStreamId).Write(bytes.data());
    for (size_t offset = 0; offset < payload.size(); offset += 128) {
        if (offset > 0)
            bytes.push_back(0xC3);
        bytes.insert(bytes.end(), payload.begin() + static_cast<long>(offset),
                     payload.begin() + static_cast<long>(std::min(payload.size(), offset + 128)));
    }
    return bytes;
}

Bytes ChunkedCommand(const CAmfValueList& values, uint32_t dwStreamId)
{
    uint8_t buffer[4096];
    const int iLength = EncodeValues(values, buffer, 0, sizeof(buffer));
    if (iLength <= 0) {
        ADD_FAILURE() << "the command does not encode";
        return {};
    }
    return Chunked(Bytes(buffer, buffer + iLength), dwStreamId);
}

Bytes ConnectCommand()
{
    CAmfObject properties;
    AddProperty(properties, "app", SAmfValue::String("live"));
    AddProperty(properties, "flashVer", SAmfValue::String("LNX 9,0,124,2"));
    AddProperty(properties, "tcUrl", SAmfValue::String("rtmp://127.0.0.1:1935/live"));
    AddProperty(properties, "fpad", SAmfValue::Boolean(false));
    AddProperty(properties, "capabilities", SAmfValue::Number(15));
    AddProperty(properties, "audioCodecs", SAmfValue::Number(4071));
    AddProperty(properties, "videoCodecs", SAmfValue::Number(252));
    AddProperty(properties, "videoFunction", SAmfValue::Number(1));
    CAmfValueList values;
    values.Add(SAmfValue::String("connect"));
    values.Add(SAmfValue::Number(1));
    values.Add(SAmfValue::Object(std::move(properties)));
    return ChunkedCommand(values, 0);
}

Bytes SimpleCommand(const char* name, double dTransaction, const char* argument, uint32_t dwStreamId)
{
    CAmfValueList values;
    values.Add(SAmfValue::String(name));
    values.Add(SAmfValue::Number(dTransaction));
    values.Add(SAmfValue::OfType(AMF_NULL));
    if (argument != nullptr)
        values.Add(SAmfValue::String(argument));
    return ChunkedCommand(values, dwStreamId);
}

struct SSessionRun {
    CFakeRtmpRelay relay;
    CRtmpServerSession session{&relay, nullptr};
    CMemorySource source;
    CCollectingSink sink;
    bool bOpen = true;

    SSessionRun() { relay.Attach(&session); }

    void Start(const Bytes& firstBytes)
    {
        source.Append(firstBytes);
        bOpen = session.PrepareRtmpHandshake(source) && session.ReadRtmp(source) && session.DrainOutput(sink);
    }
    void Give(const Bytes& bytes)
    {
        source.Append(bytes);
        if (bOpen)
            bOpen = session.ReadRtmp(source) && session.DrainOutput(sink);
    }
};

// The session fed the bytes in two parts cut at the offset (C0 always first).
void RunSplit(SSessionRun& run, const Bytes& bytes, size_t cut)
{
    cut = std::max<size_t>(cut, 1);
    run.Start(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
    run.Give(Bytes(bytes.begin() + static_cast<long>(cut), bytes.end()));
}

struct SReceived {
    int type;
    std::string first;  // the first AMF0 value, for commands and data
    std::string code;   // the "code" of the status object, or empty
    uint32_t dwControl = 0;
};

// What a player reads after S0, S1 and S2.
std::vector<SReceived> PlayerReads(const Bytes& output)
{
    std::vector<SReceived> received;
    CRtmpChunkReader reader;
    CMemorySource source;
    source.Append(output.data() + 3073, output.size() - 3073);
    while (reader.ReadMessage(source) == RTMP_READ_MESSAGE) {
        const SRtmpChunkHeader& h = reader.GetHeader();
        SReceived r{h.type, "", ""};
        if (h.type == 18 || h.type == 20) {
            CAmfValueList values;
            DecodeValues(reader.GetPayload(), 0, h.length, values);
            if (values.GetCount() > 0 && values[0].GetString() != nullptr)
                r.first = *values[0].GetString();
            for (const SAmfValue& value : values.GetValues())
                if (value.GetObject() != nullptr && value.GetObject()->Find("code") != nullptr)
                    r.code = *value.GetObject()->Find("code")->GetString();
        } else if (h.length >= 4) {
            r.dwControl = ReadU32BE(reader.GetPayload() + h.length - 4);
        }
        received.push_back(r);
    }
    return received;
}

} // namespace

TEST(RtmpServerSession, TheHandshakeEchoesC1AsS2WithTheServerTime)
{
    const Bytes c1 = C1();
    const Bytes c2(1536, 0x42);
    const Bytes all = Concat({Hex("03"), c1, c2});
    for (size_t cut = 1; cut <= all.size(); ++cut) {
        SSessionRun run;
        const uint32_t dwBefore = NowMilliseconds();
        RunSplit(run, all, cut);
        const uint32_t dwAfter = NowMilliseconds();
        ASSERT_TRUE(run.bOpen) << cut;
        ASSERT_EQ(run.session.GetRtmpState(), 3) << cut;
        ASSERT_EQ(run.relay.iConnectedReports, 1) << cut;
        ASSERT_EQ(run.relay.llReceived, 3072) << cut;
        const Bytes& out = run.sink.bytes;
        ASSERT_EQ(out.size(), 3073u) << cut;
        ASSERT_EQ(out[0], 3);
        const uint8_t* pS1 = out.data() + 1;
        const uint8_t* pS2 = out.data() + 1537;
        const uint32_t dwS1Time = ReadU32BE(pS1);
        const uint32_t dwS2Time = ReadU32BE(pS2 + 4);
        ASSERT_TRUE(dwS1Time - dwBefore <= dwAfter - dwBefore) << cut;
        ASSERT_TRUE(dwS2Time - dwS1Time <= dwAfter - dwS1Time) << cut;
        ASSERT_EQ(ReadU32BE(pS1 + 4), 0u);
        ASSERT_TRUE(std::equal(pS2, pS2 + 4, c1.begin()));
        ASSERT_TRUE(std::equal(pS2 + 8, pS2 + 1536, c1.begin() + 8)) << cut;
    }
}

TEST(RtmpServerSession, TheS1FillerIsNotConstant)
{
    SSessionRun first;
    SSessionRun second;
    first.Start(Concat({Hex("03"), C1()}));
    second.Start(Concat({Hex("03"), C1()}));
    ASSERT_EQ(first.sink.bytes.size(), 3073u);
    const Bytes filler(first.sink.bytes.begin() + 9, first.sink.bytes.begin() + 1537);
    const Bytes other(second.sink.bytes.begin() + 9, second.sink.bytes.begin() + 1537);
    EXPECT_NE(filler, other);
    EXPECT_NE(std::count(filler.begin(), filler.end(), filler[0]), static_cast<long>(filler.size()));
}

// A player's conversation up to play, answered in the relay core's order.
TEST(RtmpServerSession, APlayerIsAnsweredInOrderAtEverySplit)
{
    const Bytes bytes = Concat({Hex("03"), C1(), Bytes(1536, 0x42), ConnectCommand(),
                                Hex("02 000000 000004 05 00000000 00989680"),  // window acknowledgement size
                                SimpleCommand("createStream", 2, nullptr, 0),
                                SimpleCommand("FCSubscribe", 3, "x", 0), SimpleCommand("play", 4, "x", 1)});
    const std::vector<std::pair<int, std::string>> expected = {
        {5, ""}, {6, ""}, {4, ""}, {20, "_result"},                // connect
        {20, "onBWDone"},                                          // window acknowledgement size
        {20, "_result"},                                           // createStream
        {20, "onFCSubscribe"},                                     // FCSubscribe
        {1, ""}, {4, ""}, {20, "onStatus"},                        // play
        {20, "onStatus"}, {18, "|RtmpSampleAccess"}, {18, "onStatus"}, {4, ""},  // first media
    };
    for (size_t cut = 1; cut <= bytes.size(); cut += (cut < 3073 ? 97 : 1)) {
        SSessionRun run;
        RunSplit(run, bytes, cut);
        ASSERT_TRUE(run.bOpen) << cut;
        ASSERT_EQ(run.relay.commands, (std::vector<std::string>{"connect", "createStream", "FCSubscribe", "play"}))
            << cut;
        EXPECT_EQ(run.relay.app, "live");
        EXPECT_EQ(run.relay.playedStream, "x");
        const std::vector<SReceived> received = PlayerReads(run.sink.bytes);
        ASSERT_EQ(received.size(), expected.size()) << cut;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(received[i].type, expected[i].first) << cut << " message " << i;
            ASSERT_EQ(received[i].first, expected[i].second) << cut << " message " << i;
        }
        EXPECT_EQ(received[2].dwControl, 0u);        // stream begin 0
        EXPECT_EQ(received[7].dwControl, 1048576u);  // chunk size
        EXPECT_EQ(received[8].dwControl, 1u);        // stream begin 1
        EXPECT_EQ(received[9].code, "NetStream.Play.Reset");
        EXPECT_EQ(received[10].code, "NetStream.Play.Start");
        EXPECT_EQ(received[12].code, "NetStream.Data.Start");
        EXPECT_EQ(received[13].dwControl, 1u);
    }
}

// A command that nests past the AMF0 limit reaches the relay core whole and
// fails to decode there; the link goes on.
TEST(RtmpServerSession, DeepNestingInACommandIsRefusedAndTheLinkGoesOn)
{
    Bytes payload = Hex("02 0004 706C6179 00 4010000000000000");  // "play", 4
    for (int i = 0; i < 100000; ++i)
        payload.push_back(AMF_OBJECT), payload.push_back(0), payload.push_back(1), payload.push_back('a');
    const Bytes deep = Chunked(payload, 1);
    SSessionRun run;
    run.Start(Concat({Hex("03"), C1(), Bytes(1536, 0x42), ConnectCommand()}));
    run.Give(deep);
    run.Give(SimpleCommand("createStream", 2, nullptr, 0));
    EXPECT_TRUE(run.bOpen);
    EXPECT_EQ(run.relay.iUndecodable, 1);
    EXPECT_EQ(run.relay.commands, (std::vector<std::string>{"connect", "createStream"}));
}

TEST(RtmpServerSession, ReadFailuresCloseTheLink)
{
    struct SCase {
        const char* name;
        Bytes after;
    } cases[] = {
        {"a chunk size of zero", Hex("02 000000 000004 01 00000000 00000000")},
        {"a chunk size with the top bit", Hex("02 000000 000004 01 00000000 80000001")},
        {"a message past the memory bound", Hex("03 000000 FFFFFF 14 00000000 00")},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CFakeRtmpRelay relay;
        SRtmpSessionSettings settings;
        settings.llMaxPartialBytes = 1 << 20;
        CRtmpServerSession session(&relay, nullptr, settings);
        relay.Attach(&session);
        CMemorySource source;
        source.Append(Concat({Hex("03"), C1(), Bytes(1536, 0x42)}));
        ASSERT_TRUE(session.PrepareRtmpHandshake(source));
        ASSERT_TRUE(session.ReadRtmp(source));
        source.Append(c.after);
        EXPECT_FALSE(session.ReadRtmp(source));
    }
    CFakeRtmpRelay relay;
    CRtmpServerSession session(&relay, nullptr);
    CMemorySource source;
    source.Append(Hex("03"));
    ASSERT_TRUE(session.PrepareRtmpHandshake(source));
    source.Fail();
    EXPECT_FALSE(session.ReadRtmp(source));
}

// A full output queue refuses a status: the session reports the link broken.
TEST(RtmpServerSession, AStatusThatDoesNotFitTheOutputQueueBreaksTheLink)
{
    CFakeRtmpRelay relay;
    SRtmpSessionSettings settings;
    settings.llMaxQueuedBytes = 3073 + 100;  // the handshake and a little more
    CRtmpServerSession session(&relay, nullptr, settings);
    relay.Attach(&session);
    CMemorySource source;
    source.Append(Concat({Hex("03"), C1(), Bytes(1536, 0x42), ConnectCommand()}));
    ASSERT_TRUE(session.PrepareRtmpHandshake(source));
    EXPECT_FALSE(session.ReadRtmp(source));  // nothing drained: the connect result does not fit
    EXPECT_TRUE(session.GetOutputQueue().IsBroken());
    CCollectingSink sink;
    EXPECT_FALSE(session.DrainOutput(sink));
}
