/*
 * Feeds hand-written RTMP chunk streams to CRtmpChunkReader and compares the messages that come
 * out. Feed appends bytes to a memory source part by part, and ReadAll drains the reader after
 * each part until it wants more bytes or fails. Most format tests go through
 * ExpectSameAtEverySplit, which repeats the stream with different cuts, because the reader has to
 * resume from wherever the data stopped. The last tests cover the bound on held memory and a
 * failing source. Reader and source keep their state between parts, so each run starts with new
 * ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messaging/rtmp/RtmpChunkReader.h"
#include "messaging/tests/RtmpTestBytes.h"

namespace {

// The defaulted comparison covers all five fields, so a wrong timestamp or stream fails a test
// just as wrong payload does.
struct SMessage {
    int chunkStreamId;
    int type;
    uint32_t streamId;
    uint32_t timestamp;
    Bytes payload;
    bool operator==(const SMessage&) const = default;
};

// gtest uses this to print messages that differ. It gives the payload's length but not its bytes,
// so two messages may print alike and still be unequal.
std::ostream& operator<<(std::ostream& out, const SMessage& m)
{
    return out << "{cs " << m.chunkStreamId << " type " << m.type << " stream " << m.streamId << " ts "
               << m.timestamp << " length " << m.payload.size() << "}";
}

struct SReadResult {
    std::vector<SMessage> messages;
    int iLast = 0;  // the result that ended the reading
};

// Reads messages until the reader needs more bytes or fails.
void ReadAll(CRtmpChunkReader& reader, CMemorySource& source, SReadResult& result)
{
    for (;;) {
        const int iResult = reader.ReadMessage(source);
        result.iLast = iResult;
        if (iResult != RTMP_READ_MESSAGE)
            return;
        // Header and payload are copied out before the next ReadMessage, which moves the reader on
        // to another message.
        const SRtmpChunkHeader& h = reader.GetHeader();
        result.messages.push_back({h.chunkStreamId, h.type, h.streamId, h.timestamp,
                                   Bytes(reader.GetPayload(), reader.GetPayload() + h.length)});
    }
}

// The bytes fed in parts that end at the given offsets.
SReadResult Feed(const Bytes& bytes, const std::vector<size_t>& cuts, int64_t llBound = kRtmpDefaultMaxPartialBytes)
{
    CRtmpChunkReader reader(llBound);
    CMemorySource source;
    SReadResult result;
    size_t start = 0;
    for (size_t cut : cuts) {
        source.Append(bytes.data() + start, cut - start);
        start = cut;
        ReadAll(reader, source, result);
        // An error or refusal is final: the remaining parts are not fed, so a later result can't
        // hide it.
        if (result.iLast != RTMP_READ_MORE)
            return result;
    }
    source.Append(bytes.data() + start, bytes.size() - start);
    ReadAll(reader, source, result);
    return result;
}

// Whole, split at every offset, and a byte at a time: the same messages.
void ExpectSameAtEverySplit(const Bytes& bytes, const std::vector<SMessage>& expected,
                            int iLast = RTMP_READ_MORE)
{
    const SReadResult whole = Feed(bytes, {});
    EXPECT_EQ(whole.messages, expected);
    EXPECT_EQ(whole.iLast, iLast);
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        const SReadResult split = Feed(bytes, {cut});
        // ASSERT ends the loop at the first bad offset instead of reporting the same fault for
        // each one.
        ASSERT_EQ(split.messages, expected) << "split at " << cut;
        ASSERT_EQ(split.iLast, iLast) << "split at " << cut;
    }
    std::vector<size_t> everyByte;
    // The cuts stop before the last byte, which Feed appends itself after the final cut.
    for (size_t i = 1; i < bytes.size(); ++i)
        everyByte.push_back(i);
    const SReadResult bytewise = Feed(bytes, everyByte);
    EXPECT_EQ(bytewise.messages, expected);
    EXPECT_EQ(bytewise.iLast, iLast);
}

Bytes Pattern(size_t n, uint8_t seed)
{
    Bytes bytes(n);
    // Bytes 128 apart differ by 128 * 7 mod 256 = 128, so neighbouring chunks of the default size
    // have no equal byte at the same place, and a repeated or swapped one shows.
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

// Does no bounds check: from + n must not exceed the size.
Bytes Slice(const Bytes& bytes, size_t from, size_t n)
{
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(from + n));
}

} // namespace

TEST(RtmpChunkReader, A300ByteMessageInChunksOf128)
{
    // 0x12C is 300, sent as 128 + 128 + 44. The top two bits of a chunk's first byte are the
    // format and the low six the chunk stream, so C3 is format 3 on stream 3. Here it continues an
    // unfinished message and adds nothing to the timestamp.
    const Bytes payload = Pattern(300, 1);
    const Bytes bytes = Concat({Hex("03 000000 00012C 14 00000000"), Slice(payload, 0, 128), Hex("C3"),
                                Slice(payload, 128, 128), Hex("C3"), Slice(payload, 256, 44)});
    ExpectSameAtEverySplit(bytes, {{3, 20, 0, 0, payload}});
}

TEST(RtmpChunkReader, FormatsOneToThreeReuseTheStreamsHeader)
{
    // The first bytes 05, 45, 85 and C5 are formats 0 to 3 on chunk stream 5. The message stream
    // id is little-endian, unlike the other fields, so 01000000 is 1. Since the third message is
    // complete when C5 arrives, that chunk starts a new one and applies the last delta again: 1015
    // + 5 = 1020.
    const Bytes bytes = Concat({
        Hex("05 0003E8 000004 12 01000000"), Text("abcd"),  // format 0: ts 1000, stream 1
        Hex("45 00000A 000002 08"), Text("ef"),             // format 1: +10, new length and type
        Hex("85 000005"), Text("gh"),                       // format 2: +5, length and type reused
        Hex("C5"), Text("ij"),                              // format 3: a new message, +5 again
    });
    ExpectSameAtEverySplit(bytes, {{5, 18, 1, 1000, Text("abcd")},
                                   {5, 8, 1, 1010, Text("ef")},
                                   {5, 8, 1, 1015, Text("gh")},
                                   {5, 8, 1, 1020, Text("ij")}});
}

TEST(RtmpChunkReader, AZeroLengthMessageIsDeliveredAtOnce)
{
    // No payload byte follows the first header, so a reader that waited for one would take the
    // next header as data. The second message shows that the chunk stream is ready for use again.
    const Bytes bytes = Concat({Hex("03 000000 000000 14 00000000"), Hex("03 000000 000002 14 00000000"), Text("ok")});
    ExpectSameAtEverySplit(bytes, {{3, 20, 0, 0, {}}, {3, 20, 0, 0, Text("ok")}});
}

TEST(RtmpChunkReader, APeersChunkSizeTakesEffect)
{
    // 0x1000 is 4096, and the 10000 bytes go as 4096 + 4096 + 1808. The new size must be in force
    // before the next chunk is read: with 128 still set, the reader would look for a header inside
    // the payload.
    const Bytes payload = Pattern(10000, 3);
    const Bytes setChunkSize = Hex("02 000000 000004 01 00000000 00001000");
    const Bytes bytes = Concat({setChunkSize, Hex("06 000000 002710 09 01000000"), Slice(payload, 0, 4096),
                                Hex("C6"), Slice(payload, 4096, 4096), Hex("C6"), Slice(payload, 8192, 1808)});
    ExpectSameAtEverySplit(bytes, {{2, 1, 0, 0, Hex("00001000")}, {6, 9, 1, 0, payload}});
    CRtmpChunkReader reader;
    CMemorySource source;
    source.Append(setChunkSize);
    EXPECT_EQ(reader.ReadMessage(source), RTMP_READ_MESSAGE);
    // The reader applies the size itself while it delivers the message; the caller does not have
    // to pass it back.
    EXPECT_EQ(reader.GetIncomingChunkSize(), 4096);
}

TEST(RtmpChunkReader, ChunkSizesOfZeroOrWithTheTopBitAreRefused)
{
    // The limits are 1 and 0x7FFFFFFF. A size of zero would let no payload through, and values
    // with the top bit set would be negative as a signed int. RTMP_READ_MORE means that the
    // message was accepted and its bytes used up.
    struct SCase {
        const char* hex;
        int iResult;
    } cases[] = {
        {"02 000000 000004 01 00000000 00000000", RTMP_READ_REFUSED},
        {"02 000000 000004 01 00000000 80000000", RTMP_READ_REFUSED},
        {"02 000000 000004 01 00000000 FFFFFFFF", RTMP_READ_REFUSED},
        {"02 000000 000004 01 00000000 7FFFFFFF", RTMP_READ_MORE},
        {"02 000000 000004 01 00000000 00000001", RTMP_READ_MORE},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.hex);
        const SReadResult result = Feed(Hex(c.hex), {});
        EXPECT_EQ(result.iLast, c.iResult);
    }
}

TEST(RtmpChunkReader, InterleavedChunkStreamsKeepTheirOwnMessages)
{
    // The messages split as 128 + 72 and 128 + 22. They are expected in the order in which they
    // finish, and each C3 or C4 must pick up the length, type and payload of its own chunk stream.
    const Bytes a = Pattern(200, 5);
    const Bytes b = Pattern(150, 9);
    const Bytes bytes = Concat({Hex("03 000000 0000C8 14 00000000"), Slice(a, 0, 128),
                                Hex("04 000010 000096 12 01000000"), Slice(b, 0, 128), Hex("C3"), Slice(a, 128, 72),
                                Hex("C4"), Slice(b, 128, 22)});
    ExpectSameAtEverySplit(bytes, {{3, 20, 0, 0, a}, {4, 18, 1, 16, b}});
}

TEST(RtmpChunkReader, ExtendedTimestampsAlsoOnContinuingChunks)
{
    const Bytes first = Pattern(200, 11);
    const Bytes second = Pattern(200, 13);
    // FFFFFF in the three-byte field says that four more bytes hold the real value. They come
    // again after each C3, and if left unread they would end up in the payload. The timestamp of a
    // format 0 header also serves as the delta for a format 3 message, so the second one has
    // 0x01000000 + 0x01000000 = 0x02000000. The last delta, 0x10, would fit in three bytes but
    // must still be taken from the extended field.
    const Bytes bytes = Concat({
        Hex("03 FFFFFF 0000C8 09 01000000 01000000"), Slice(first, 0, 128), Hex("C3 01000000"), Slice(first, 128, 72),
        // A new message by format 3: the extended field again, the same delta.
        Hex("C3 01000000"), Slice(second, 0, 128), Hex("C3 01000000"), Slice(second, 128, 72),
        // Format 1 with an extended delta.
        Hex("43 FFFFFF 000001 08 00000010"), Text("x"),
    });
    ExpectSameAtEverySplit(bytes, {{3, 9, 1, 0x01000000, first}, {3, 9, 1, 0x02000000, second},
                                   {3, 8, 1, 0x02000010, Text("x")}});
}

TEST(RtmpChunkReader, TwoAndThreeByteBasicHeaders)
{
    const Bytes a = Pattern(200, 17);
    const Bytes b = Pattern(130, 19);
    // Low six bits of 0 mean one more id byte, and 1 means two, low byte first, with 64 added. So
    // 00 24 is 36 + 64 = 100, and 01 50 01 is 80 + 256 + 64 = 400. Continuing chunks use the same
    // long form.
    const Bytes bytes = Concat({Hex("00 24 000000 0000C8 14 00000000"), Slice(a, 0, 128), Hex("C0 24"),
                                Slice(a, 128, 72), Hex("01 5001 000007 000082 12 02000000"), Slice(b, 0, 128),
                                Hex("C1 5001"), Slice(b, 128, 2)});
    ExpectSameAtEverySplit(bytes, {{100, 20, 0, 0, a}, {400, 18, 2, 7, b}});
}

TEST(RtmpChunkReader, ANewHeaderInTheMiddleOfAMessageStartsOver)
{
    const Bytes lost = Pattern(200, 23);
    // 72 bytes of the first message are still due when a format 0 header arrives on its chunk
    // stream. The 128 bytes already held are dropped, and none of them may show up in the new
    // message.
    const Bytes bytes = Concat({Hex("03 000000 0000C8 14 00000000"), Slice(lost, 0, 128),
                                Hex("03 000000 000002 14 00000000"), Text("ok")});
    ExpectSameAtEverySplit(bytes, {{3, 20, 0, 0, Text("ok")}});
}

TEST(RtmpChunkReader, PartialMessagesAreBoundedTogether)
{
    struct SCase {
        const char* name;
        Bytes bytes;
        int64_t llBound;
        size_t messages;
        int iLast;
    };
    const Bytes big = Pattern(600, 29);
    const Bytes oneWhole = Concat({Hex("03 000000 000258 14 00000000"), Slice(big, 0, 128), Hex("C3"),
                                   Slice(big, 128, 128), Hex("C3"), Slice(big, 256, 128), Hex("C3"),
                                   Slice(big, 384, 128), Hex("C3"), Slice(big, 512, 88)});
    const Bytes twoPartial = Concat({Hex("03 000000 000258 14 00000000"), Slice(big, 0, 128),
                                     Hex("04 000000 000258 14 00000000"), Slice(big, 0, 128)});
    const Bytes wholeThenOther = Concat({oneWhole, Hex("04 000000 000258 14 00000000"), Slice(big, 0, 128)});
    // Each message announces 0x258 = 600 bytes. Two of them make 1200 and go past 1000 although
    // just 256 payload bytes have arrived, so it is the announced length that counts. The fourth
    // case passes under the same bound because the first message is finished before the second
    // begins.
    const SCase cases[] = {
        {"one message under the bound", oneWhole, 1000, 1, RTMP_READ_MORE},
        {"two partial messages past it", twoPartial, 1000, 0, RTMP_READ_NO_MEMORY},
        {"two partial messages within a larger one", twoPartial, 2000, 0, RTMP_READ_MORE},
        {"a finished message's memory goes to the next", wholeThenOther, 1000, 1, RTMP_READ_MORE},
        {"a message longer than the bound", oneWhole, 500, 0, RTMP_READ_NO_MEMORY},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // 37 has no factor in common with 128, so the cuts fall at changing places within the
        // chunks without trying each offset.
        for (size_t cut = 0; cut <= c.bytes.size(); cut += 37) {
            const SReadResult result = Feed(c.bytes, {cut}, c.llBound);
            EXPECT_EQ(result.messages.size(), c.messages) << cut;
            EXPECT_EQ(result.iLast, c.iLast) << cut;
        }
    }
}

TEST(RtmpChunkReader, ManyChunkStreamsCountAgainstTheBound)
{
    CRtmpChunkReader reader(64 * 1024);
    CMemorySource source;
    // Zero-length messages on ever new chunk streams hold no payload, only
    // their entries.
    for (int id = 320; id < 65599; ++id) {
        const Bytes header = Concat({Hex("01"), {static_cast<uint8_t>((id - 64) & 0xFF), static_cast<uint8_t>((id - 64) >> 8)},
                                     Hex("000000 000000 14 00000000")});
        source.Append(header);
    }
    int iResult;
    int iMessages = 0;
    while ((iResult = reader.ReadMessage(source)) == RTMP_READ_MESSAGE)
        ++iMessages;
    EXPECT_EQ(iResult, RTMP_READ_NO_MEMORY);
    // The bound must hold after the refusal too: the entry that did not fit may not be counted as
    // held.
    EXPECT_LE(reader.GetHeldBytes(), 64 * 1024);
    // Shows that the bound was reached by entries adding up, and not by the first one being
    // refused.
    EXPECT_GT(iMessages, 0);
}

TEST(RtmpChunkReader, AReadErrorIsReported)
{
    CRtmpChunkReader reader;
    CMemorySource source;
    // Two of 200 payload bytes, so the reader is in the middle of a message when the source fails.
    // The error must not look like RTMP_READ_MORE, or a caller would go on waiting for bytes.
    source.Append(Hex("03 000000 0000C8 14 00000000 0102"));
    EXPECT_EQ(reader.ReadMessage(source), RTMP_READ_MORE);
    source.Fail();
    EXPECT_EQ(reader.ReadMessage(source), RTMP_READ_ERROR);
}
