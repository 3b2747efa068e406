/*
 * Checks the bytes that CRtmpMessageWriter puts into an output queue, either against written-out
 * hex or by reading them back with the chunk reader and the value decoder. The tests of the writer
 * put it on a queue of its own and drain that queue between sends, so each comparison sees just
 * the newest bytes. The writer remembers its outgoing chunk size, so order matters: once a test
 * raises it, a reader must be given the Set Chunk Size message before anything sent later. The
 * last test calls the message builder directly, without a queue.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "messaging/rtmp/AmfValue.h"
#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/rtmp/RtmpMessageWriter.h"
#include "messaging/rtmp/RtmpOutputQueue.h"
#include "messaging/tests/RtmpTestBytes.h"

namespace {

// What the writer queued, drained in one go.
Bytes Written(CRtmpOutputQueue& queue)
{
    // Draining empties the queue, so a second call returns just what was sent after the first.
    // Some tests call it only to discard a message.
    CCollectingSink sink;
    queue.Drain(sink);
    return sink.bytes;
}

struct SControlCase {
    const char* name;
    std::function<bool(CRtmpMessageWriter&)> send;
    const char* hex;
};

// The values of the one message the bytes hold.
CAmfValueList ReadBackValues(const Bytes& bytes, SRtmpChunkHeader& header)
{
    // A new reader assumes chunks of 128 bytes. If the writer was told otherwise, bytes must begin
    // with its Set Chunk Size message. When no whole message can be read, the returned list is
    // empty and the caller's count check fails.
    CRtmpChunkReader reader;
    CMemorySource source;
    source.Append(bytes);
    CAmfValueList values;
    do {  // past a chunk size message, which the reader takes in
        if (reader.ReadMessage(source) != RTMP_READ_MESSAGE)
            return values;
        header = reader.GetHeader();
    } while (header.type == 1);
    // Decoding must use up exactly the length in the header, and nothing may follow the message;
    // stray bytes in either place fail here.
    EXPECT_EQ(DecodeValues(reader.GetPayload(), 0, header.length, values), header.length);
    EXPECT_EQ(source.GetLeft(), 0u);
    return values;
}

// Gives null both for a value that is no object and for a name that is absent.
const SAmfValue* AmfMember(const SAmfValue& value, const char* name)
{
    const CAmfObject* pObject = value.GetObject();
    return pObject != nullptr ? pObject->Find(name) : nullptr;
}

// The placeholder makes an absent or non-string member show up as a readable mismatch instead of a
// null dereference.
std::string StringMember(const SAmfValue& value, const char* name)
{
    const SAmfValue* pMember = AmfMember(value, name);
    return pMember != nullptr && pMember->GetString() != nullptr ? *pMember->GetString() : "<missing>";
}

} // namespace

TEST(RtmpMessageWriter, ProtocolControlMessagesByteForByte)
{
    // The first row reads: chunk stream 2, time 0, length 4, type 5, stream 0, value 0x1312D0,
    // which is 1250000. User control messages have length 6, a two-byte event and a four-byte
    // argument, so event 32 is 00 20. In the video info frame the time 0x123456 stands in the
    // header, the stream id 1 is written low byte first, and the last byte is 01 without the flag
    // and 00 with it.
    const SControlCase cases[] = {
        {"window acknowledgement size", [](CRtmpMessageWriter& w) { return w.SendWindowAckSize(); },
         "02 00 00 00 00 00 04 05 00 00 00 00 00 13 12 D0"},
        {"peer bandwidth", [](CRtmpMessageWriter& w) { return w.SendSetPeerBandwidth(); },
         "02 00 00 00 00 00 05 06 00 00 00 00 00 13 12 D0 02"},
        {"stream begin 1", [](CRtmpMessageWriter& w) { return w.SendStreamBegin(1); },
         "02 00 00 00 00 00 06 04 00 00 00 00 00 00 00 00 00 01"},
        {"stream begin 0", [](CRtmpMessageWriter& w) { return w.SendStreamBegin(0); },
         "02 00 00 00 00 00 06 04 00 00 00 00 00 00 00 00 00 00"},
        {"user control event 32", [](CRtmpMessageWriter& w) { return w.SendUserControlEvent32(1); },
         "02 00 00 00 00 00 06 04 00 00 00 00 00 20 00 00 00 01"},
        {"set chunk size", [](CRtmpMessageWriter& w) { return w.SendSetChunkSize(1048576); },
         "02 00 00 00 00 00 04 01 00 00 00 00 00 10 00 00"},
        {"video info frame", [](CRtmpMessageWriter& w) { return w.SendVideoInfoFrame(0x123456, 1, false); },
         "04 12 34 56 00 00 02 09 01 00 00 00 57 01"},
        {"video info frame with the flag", [](CRtmpMessageWriter& w) { return w.SendVideoInfoFrame(0, 1, true); },
         "04 00 00 00 00 00 02 09 01 00 00 00 57 00"},
    };
    // Each case gets a fresh writer, so the one that changes the chunk size cannot affect those
    // after it.
    for (const SControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRtmpOutputQueue queue;
        CRtmpMessageWriter writer(queue);
        EXPECT_TRUE(c.send(writer));
        EXPECT_EQ(Written(queue), Hex(c.hex));
    }
}

TEST(RtmpMessageWriter, TheConnectResultStartsWithItsValuesAndFitsIn1000Bytes)
{
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue);
    ASSERT_TRUE(writer.SendSetChunkSize(1048576));  // one piece, so the payload is contiguous
    const Bytes setChunkSize = Written(queue);
    ASSERT_TRUE(writer.SendConnectResult(0));
    const Bytes bytes = Written(queue);
    ASSERT_GT(bytes.size(), 12u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), Hex("03 000000"));
    // Three bytes, high byte first. That the total is exactly 12 more shows that no continuation
    // headers were put into the payload.
    const int iLength = (bytes[4] << 16) | (bytes[5] << 8) | bytes[6];
    EXPECT_EQ(bytes[0], 0x03);
    EXPECT_EQ(bytes[7], 20);
    EXPECT_EQ(static_cast<int>(bytes.size()), 12 + iLength);
    EXPECT_LE(iLength, 1000);
    // The string "_result" with its marker and length, then the number 1 as a double (3F F0 and
    // six zeros), then the marker that opens an object. The transaction is thus 1, although the
    // argument of SendConnectResult is 0.
    const Bytes prefix = Hex("02 00 07 5F 72 65 73 75 6C 74 00 3F F0 00 00 00 00 00 00 03");
    EXPECT_EQ(Bytes(bytes.begin() + 12, bytes.begin() + 12 + static_cast<long>(prefix.size())), prefix);

    SRtmpChunkHeader header;
    // The result is longer than 128 bytes, so without the Set Chunk Size message in front the
    // reader would look for a continuation header in the middle of it.
    const CAmfValueList values = ReadBackValues(Concat({setChunkSize, bytes}), header);
    ASSERT_EQ(values.GetCount(), 4u);
    EXPECT_EQ(StringMember(values[2], "fmsVer"), "FMS/3,5,7,7009");
    EXPECT_EQ(AmfMember(values[2], "capabilities")->GetNumber(), 31);
    EXPECT_EQ(AmfMember(values[2], "mode")->GetNumber(), 1);
    EXPECT_EQ(StringMember(values[3], "code"), "NetConnection.Connect.Success");
    EXPECT_EQ(StringMember(values[3], "description"), "Connection succeeded");
    EXPECT_EQ(AmfMember(values[3], "objectEncoding")->GetNumber(), 0);
    const SAmfEcmaArray* pData = AmfMember(values[3], "data")->GetEcmaArray();
    ASSERT_NE(pData, nullptr);
    EXPECT_EQ(*pData->pNamed->Find("version")->GetString(), "3,5,7,7009");
}

TEST(RtmpMessageWriter, CommandsAreChunkedUntilTheChunkSizeChanges)
{
    const Bytes payload = Hex(std::string(600, 'A'));  // 300 bytes of 0xAA
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue);
    ASSERT_TRUE(writer.SendRtmpCommand(payload.data(), 300, 1));
    const Bytes before = Written(queue);
    const Bytes header = Hex("03 000000 00012C 14 01000000");
    const Bytes chunk(128, 0xAA);
    // 300 bytes split into 128 + 128 + 44. Each continuation starts with C3, which is format 3 in
    // the top two bits and chunk stream 3 in the rest.
    EXPECT_EQ(before, Concat({header, chunk, Hex("C3"), chunk, Hex("C3"), Bytes(44, 0xAA)}));

    ASSERT_TRUE(writer.SendSetChunkSize(1048576));
    // Drops the Set Chunk Size message itself, so that the comparison below holds just the
    // command.
    Written(queue);
    EXPECT_EQ(writer.GetOutgoingChunkSize(), 1048576);
    ASSERT_TRUE(writer.SendRtmpCommand(payload.data(), 300, 1));
    EXPECT_EQ(Written(queue), Concat({header, Bytes(300, 0xAA)}));
}

// A null code marks a message without an information object; for it the check stops after the
// first three values.
struct SStatusCase {
    const char* name;
    std::function<bool(CRtmpMessageWriter&)> send;
    const char* command;
    const char* code;         // of the object, or null
    const char* description;  // or null
};

TEST(RtmpMessageWriter, StatusesCarryTheirCodesAndTexts)
{
    // Codes are compared exactly, and the two buffer codes are spelt "Netstream" with a small s,
    // unlike the others.
    const SStatusCase cases[] = {
        {"play reset", [](CRtmpMessageWriter& w) { return w.SendPlayReset("live/x", 1); }, "onStatus",
         "NetStream.Play.Reset", "Playing and resetting."},
        {"buffer empty", [](CRtmpMessageWriter& w) { return w.SendBufferEmpty("live/x", 1); }, "onStatus",
         "Netstream.Buffer.Empty", "Buffer is empty."},
        {"buffer full", [](CRtmpMessageWriter& w) { return w.SendBufferFull("live/x", 1); }, "onStatus",
         "Netstream.Buffer.Full", "Buffer is full."},
        {"play start", [](CRtmpMessageWriter& w) { return w.SendPlayStart(1, 5000); }, "onStatus",
         "NetStream.Play.Start", "Starting to stream"},
        {"FC subscribe", [](CRtmpMessageWriter& w) { return w.SendOnFCSubscribe("x", 0); }, "onFCSubscribe",
         "NetStream.Play.Start", "x"},
        {"result", [](CRtmpMessageWriter& w) { return w.SendRtmpResult(0, 4); }, "_result", nullptr, nullptr},
        {"bandwidth done", [](CRtmpMessageWriter& w) { return w.SendOnBWDone(0); }, "onBWDone", nullptr, nullptr},
    };
    for (const SStatusCase& c : cases) {
        SCOPED_TRACE(c.name);
        CRtmpOutputQueue queue;
        CRtmpMessageWriter writer(queue);
        // An arbitrary id, set before sending, that must come back as clientid in each onStatus
        // object.
        writer.SetClientId(77);
        ASSERT_TRUE(c.send(writer));
        SRtmpChunkHeader header;
        // No Set Chunk Size is needed here: writer and reader both start at 128.
        const CAmfValueList values = ReadBackValues(Written(queue), header);
        EXPECT_EQ(header.chunkStreamId, 3);
        EXPECT_EQ(header.type, 20);
        ASSERT_GE(values.GetCount(), 3u);
        EXPECT_EQ(*values[0].GetString(), c.command);
        EXPECT_EQ(values[2].GetType(), AMF_NULL);
        if (c.code == nullptr)
            continue;
        ASSERT_EQ(values.GetCount(), 4u);
        EXPECT_EQ(StringMember(values[3], "code"), c.code);
        EXPECT_EQ(StringMember(values[3], "description"), c.description);
        // onFCSubscribe carries a code and a description too, but its level and client id are not
        // checked.
        if (std::string(c.command) == "onStatus") {
            EXPECT_EQ(StringMember(values[3], "level"), "status");
            EXPECT_EQ(AmfMember(values[3], "clientid")->GetNumber(), 77);
        }
    }
}

TEST(RtmpMessageWriter, TheStreamNumberResultAndDataMessages)
{
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue);
    ASSERT_TRUE(writer.SendRtmpResultNumber(0, 2, 1));
    SRtmpChunkHeader header;
    CAmfValueList values = ReadBackValues(Written(queue), header);
    ASSERT_EQ(values.GetCount(), 4u);
    // The second argument of SendRtmpResultNumber is the transaction and the third is the number
    // returned.
    EXPECT_EQ(values[1].GetNumber(), 2);
    EXPECT_EQ(values[3].GetNumber(), 1);

    ASSERT_TRUE(writer.SendRtmpSampleAccess(1));
    EXPECT_EQ(Written(queue), Concat({Hex("04 000000 000018 12 01000000 02 0011"), Text("|RtmpSampleAccess"),
                                      Hex("01 00 01 00")}));
    // The length 0x2C is 44: 11 bytes for "onStatus", 1 for the object marker, 6 for the key, 23
    // for its string value and 3 for the end of the object.
    ASSERT_TRUE(writer.SendDataStart(1));
    EXPECT_EQ(Written(queue), Concat({Hex("04 000000 00002C 12 01000000 02 0008"), Text("onStatus"),
                                      Hex("03 0004"), Text("code"), Hex("02 0014"), Text("NetStream.Data.Start"),
                                      Hex("00 00 09")}));
}

TEST(RtmpMessageWriter, ValuesThatDoNotFitTheirBufferSendNothing)
{
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue);
    // Long enough to overflow the buffer of both calls. A refused send must leave no part of a
    // message in the queue, and the writer must still work for the short name afterwards.
    const std::string longName(480, 'n');
    EXPECT_FALSE(writer.SendPublish(longName, "live", 1));
    EXPECT_FALSE(writer.SendOnStatus(longName, 1, "NetStream.Play.Start", "x"));
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_TRUE(writer.SendPublish("x", "live", 1));
    EXPECT_FALSE(queue.IsEmpty());
}

TEST(RtmpMessageWriter, MediaWithAnExtendedTimestampRepeatsItOnEveryChunk)
{
    CRtmpOutputQueue queue;
    CRtmpMessageWriter writer(queue);
    const Bytes payload(200, 0x27);
    // The time 0x01000000 needs more than three bytes, so the header field holds FFFFFF and the
    // real value follows in four bytes. It is repeated after C6, the continuation byte for chunk
    // stream 6; the payload splits into 128 + 72.
    ASSERT_TRUE(writer.SendRtmpMessage(SRtmpChunkHeader(6, 0x01000000, 200, 9, 1), payload.data(), 200));
    EXPECT_EQ(Written(queue), Concat({Hex("06 FFFFFF 0000C8 09 01000000 01000000"), Bytes(128, 0x27),
                                      Hex("C6 01000000"), Bytes(72, 0x27)}));
}


TEST(RtmpMessageWriter, WholeMessagesReadBackAtTheirTimesPastTheTimestampWrap)
{
    // Chosen around the limit of the three-byte field: 0xFFFFFE still fits, while 0xFFFFFF is
    // itself the mark for an extended timestamp and so already needs one. The last is the largest
    // 32-bit time.
    const uint32_t times[] = {0, 0xFFFFFE, 0xFFFFFF, 0x1000000 + 16770000, 0xFFFFFFFF};
    const Bytes payload(300, 0x17);
    for (const int iChunkSize : {128, 1048576}) {
        // One reader serves all times of a chunk size, so a time carried over from the message
        // before would show.
        CMemorySource source;
        CRtmpChunkReader reader;
        if (iChunkSize != 128) {
            // Tells the reader about chunks of 0x00100000, or 1048576, bytes. BuildRtmpMessage
            // writes no such message itself; it merely follows the size it is given.
            source.Append(Hex("02 000000 000004 01 00000000 00100000"));
            ASSERT_EQ(reader.ReadMessage(source), RTMP_READ_MESSAGE);
        }
        for (const uint32_t dwTime : times) {
            SCOPED_TRACE(dwTime);
            Bytes message;
            // The header is passed with length 0; the real length comes from the separate
            // argument, and 300 is what reads back.
            ASSERT_TRUE(BuildRtmpMessage(SRtmpChunkHeader(4, dwTime, 0, 9, 1), payload.data(), 300, iChunkSize,
                                         message));
            source.Append(message);
            ASSERT_EQ(reader.ReadMessage(source), RTMP_READ_MESSAGE);
            EXPECT_EQ(reader.GetHeader().timestamp, dwTime);
            EXPECT_EQ(reader.GetHeader().length, 300);
            EXPECT_EQ(Bytes(reader.GetPayload(), reader.GetPayload() + 300), payload);
            EXPECT_EQ(source.GetLeft(), 0u);
        }
    }
    // The byte put in beforehand shows that a refusal clears the output. The payload holds just
    // 300 bytes, so the excessive length has to be refused before anything is copied.
    Bytes message = {1};
    EXPECT_FALSE(BuildRtmpMessage(SRtmpChunkHeader(4, 0, 0, 9, 1), payload.data(), kRtmpMaxMessageLength + 1, 128,
                                  message));
    EXPECT_TRUE(message.empty());
}
