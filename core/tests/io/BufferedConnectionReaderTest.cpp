// The buffered reader over a scripted connection that delivers its bytes in
// chunks as they "arrive": reads, skips, and the marker scans with every
// sample split at every offset.
#include "core/io/BufferedConnectionReader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/AutoDeleteObject.h"
#include "core/io/Connection.h"

namespace {

// Delivers the chunks pushed so far, one chunk per read at most, as a
// socket delivers what has arrived. Keeps a count of reads.
class CScriptedConnection : public IConnection {
public:
    // Dropping empty strings keeps the queue state honest. AllCuts yields empty pieces, and an
    // empty chunk in the deque would report WAITING while Receive returned 0, which the reader
    // takes for a closed peer.
    void Push(const std::string& bytes)
    {
        if (!bytes.empty())
            m_chunks.push_back(bytes);
    }
    void Close() { m_bClosed = true; }
    int GetReceiveCalls() const { return m_iReceiveCalls; }
    bool WasDisconnected() const { return m_bDisconnected; }
    // Claims bytes are waiting without having any (a peer that closed).
    void ClaimWaiting() { m_bClaimWaiting = true; }

    void Disconnect() override { m_bDisconnected = true; }
    int GetCurrentWriteQueueLength() override { return 0; }
    int Send(const void*, int, IDataTransportHandler*) override { return 0; }
    // Serves from the front chunk alone and leaves what does not fit for the next call: with
    // "abcdef" queued and room for 3, one call gives "abc" and the next "def". The count goes up
    // before the early return, so a call that delivers nothing is counted too.
    int Receive(void* pBuffer, int iMaxLength) override
    {
        ++m_iReceiveCalls;
        if (m_chunks.empty() || iMaxLength <= 0)
            return 0;
        std::string& front = m_chunks.front();
        const size_t n = std::min(front.size(), static_cast<size_t>(iMaxLength));
        std::memcpy(pBuffer, front.data(), n);
        front.erase(0, n);
        if (front.empty())
            m_chunks.pop_front();
        return static_cast<int>(n);
    }
    int GetConnectionState() override { return CONNECTION_STATE_CONNECTED; }
    int Reconnect() override { return RECONNECT_IMPOSSIBLE; }
    // Queued chunks win over the closed flag, so bytes that arrived before a close can still be
    // read. CLOSED shows up once the deque is empty and no waiting bytes are claimed.
    int GetReadQueueState() override
    {
        if (!m_chunks.empty() || m_bClaimWaiting)
            return READ_QUEUE_STATE_WAITING;
        return m_bClosed ? READ_QUEUE_STATE_CLOSED : READ_QUEUE_STATE_EMPTY;
    }
    // Counts the front chunk alone, which is what a single Receive could deliver. With "abc" and
    // "de" queued the answer is 3, not 5.
    int GetAvailableReadQueueSize() override
    {
        if (m_chunks.empty())
            return m_bClaimWaiting ? 1 : 0;
        return static_cast<int>(m_chunks.front().size());
    }
    int GetAvailableWriteQueueLength() override { return 0; }
    int GetMaxWriteQueueLength() override { return 0; }
    int64_t GetOutputQueueDelayTime() override { return 0; }

    int Left() const
    {
        size_t n = 0;
        for (const std::string& chunk : m_chunks)
            n += chunk.size();
        return static_cast<int>(n);
    }

private:
    std::deque<std::string> m_chunks;
    bool m_bClosed = false;
    bool m_bClaimWaiting = false;
    bool m_bDisconnected = false;
    int m_iReceiveCalls = 0;
};

// The fixture takes its own reference before a reader sees the connection and gives it back in the
// destructor. The pointer therefore stays usable after a reader in the test body is gone, which
// the disconnect test relies on.
class BufferedConnectionReader : public ::testing::Test {
protected:
    BufferedConnectionReader() : m_pConnection(new AutoDeleteSimpleObjectImpl<CScriptedConnection>())
    {
        m_pConnection->AddRef();
    }
    ~BufferedConnectionReader() override { m_pConnection->Release(); }

    CScriptedConnection* m_pConnection;
};

// The sample cut into pieces at the given offsets.
std::vector<std::string> Cut(const std::string& sample, const std::vector<size_t>& offsets)
{
    // Offsets must be ascending and within the sample, because at - from is unsigned. Equal
    // offsets give an empty piece: "abc" cut at {1, 1} becomes "a", "", "bc". There is one piece
    // more than there are offsets.
    std::vector<std::string> pieces;
    size_t from = 0;
    for (size_t at : offsets) {
        pieces.push_back(sample.substr(from, at - from));
        from = at;
    }
    pieces.push_back(sample.substr(from));
    return pieces;
}

// Every way of cutting the sample once or twice.
std::vector<std::vector<std::string>> AllCuts(const std::string& sample)
{
    std::vector<std::vector<std::string>> cuts;
    // Since j starts at i and both may reach the size, the pairs include cuts at the very ends and
    // double cuts, which amount to a single cut or none. A sample of n bytes gives (n+1)(n+2)/2
    // cuts of three pieces each, so 561 for the 32 bytes of kRequest.
    for (size_t i = 0; i <= sample.size(); ++i)
        for (size_t j = i; j <= sample.size(); ++j)
            cuts.push_back(Cut(sample, {i, j}));
    return cuts;
}

const std::string kRequest = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nBODY";
const size_t kHeaderLength = kRequest.find("\r\n\r\n");

} // namespace

// The first read pulls the whole ten-byte chunk into the buffer and hands out 4, so 6 stay. The
// next one takes those 6 and, with its single refill, the 3 bytes of "abc", giving 9 of the 12
// asked for.
TEST_F(BufferedConnectionReader, ReadTakesWhatIsAvailableAndKeepsTheRest)
{
    m_pConnection->Push("0123456789");
    m_pConnection->Push("abc");
    CBufferedConnectionReader reader(m_pConnection, 64);
    char out[16] = {};
    EXPECT_EQ(reader.Read(out, 4, false), 4);
    EXPECT_EQ(std::string(out, 4), "0123");
    EXPECT_EQ(reader.GetBufferedCount(), 6);
    // Six bytes in the buffer plus the three that the connection still offers.
    EXPECT_EQ(reader.GetAvailableReadQueueSize(), 6 + 3);
    EXPECT_EQ(reader.GetPosition(), 4);

    // Without read-all one refill at most; with it, on while bytes come.
    EXPECT_EQ(reader.Read(out, 12, false), 9);
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
    m_pConnection->Push("de");
    m_pConnection->Push("fg");
    EXPECT_EQ(reader.Read(out, 12, true), 4);
    EXPECT_EQ(std::string(out, 4), "defg");
    // The position counts bytes handed out, not bytes fetched: 4 + 9 + 4.
    EXPECT_EQ(reader.GetPosition(), 17);
    EXPECT_EQ(reader.Read(out, 0, true), 0);
}

// A refill with capacity 16 brings 15 bytes at most, so getting 50 bytes past the 3 buffered ones
// in one non-read-all call shows that the data went straight into the destination. The buffered
// bytes must come out first or the order would break.
TEST_F(BufferedConnectionReader, LargeReadsBypassTheBuffer)
{
    std::string data;
    for (int i = 0; i < 100; ++i)
        data += static_cast<char>('A' + i % 26);
    m_pConnection->Push(data.substr(0, 5));
    m_pConnection->Push(data.substr(5, 50));
    m_pConnection->Push(data.substr(55));
    CBufferedConnectionReader reader(m_pConnection, 16);
    char first[2];
    ASSERT_EQ(reader.Read(first, 2, false), 2);  // 3 stay buffered
    std::string out(98, '\0');
    // Without read-all only what the connection offers at once.
    EXPECT_EQ(reader.Read(out.data(), 98, false), 3 + 50);
    // The destination is filled from offset 53, right behind the 3 + 50 bytes already there. The
    // remaining 45 are exactly the last chunk.
    EXPECT_EQ(reader.Read(out.data() + 53, 45, true), 45);
    EXPECT_EQ(out, data.substr(2));
    EXPECT_EQ(reader.GetBufferedCount(), 0);
    EXPECT_EQ(reader.GetPosition(), 100);
}

// SetPosition gives the counter a new base, from which reads count on: 1000 + 10 = 1010. Reset
// puts it back to 0, although 20 of the 30 bytes were never read.
TEST_F(BufferedConnectionReader, PositionFollowsSetPosition)
{
    m_pConnection->Push(std::string(30, 'x'));
    CBufferedConnectionReader reader(m_pConnection, 64);
    reader.SetPosition(1000);
    char out[10];
    ASSERT_EQ(reader.Read(out, 10, false), 10);
    EXPECT_EQ(reader.GetPosition(), 1010);
    reader.Reset();
    EXPECT_EQ(reader.GetPosition(), 0);
}

// A peek fills an empty buffer but does not top up one that holds data. That is why asking for 16
// gives the 5 bytes of "hello" and not " world" as well, and why the second peek starts at the 'h'
// again.
TEST_F(BufferedConnectionReader, ReadWithoutAdvanceAndSkip)
{
    m_pConnection->Push("hello");
    m_pConnection->Push(" world");
    CBufferedConnectionReader reader(m_pConnection, 64);
    char out[16] = {};
    EXPECT_EQ(reader.ReadWithoutAdvance(out, 3), 3);
    EXPECT_EQ(std::string(out, 3), "hel");
    EXPECT_EQ(reader.ReadWithoutAdvance(out, 16), 5);
    EXPECT_EQ(reader.Skip(4, false), 4);
    // Only one buffered byte, and no refill without the flag.
    EXPECT_EQ(reader.Skip(3, false), 1);
    // The buffer is empty now, so the flag lets the skip fetch " world" and drop " wo", which
    // leaves "rld" for the read below.
    EXPECT_EQ(reader.Skip(3, true), 3);
    EXPECT_EQ(reader.Read(out, 16, false), 3);
    EXPECT_EQ(std::string(out, 3), "rld");
    // With nothing left to fetch, the flag does not make the skip wait; it returns 0.
    EXPECT_EQ(reader.Skip(5, true), 0);
}

// A marker must be non-null, at least one byte long and at most capacity - 1 bytes, here 7,
// because the buffer holds no more unread bytes than that. A longer one could never be seen whole.
TEST_F(BufferedConnectionReader, InvalidMarkersReadNothing)
{
    m_pConnection->Push("abc\r\n");
    CBufferedConnectionReader reader(m_pConnection, 8);
    int iCount = -1;
    char out[8];
    std::string text;
    EXPECT_EQ(reader.ReadUntilText("", 0, iCount), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadUntilText("\n", -1, iCount), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadUntilText(nullptr, 1, iCount), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadUntilText("12345678", 8, iCount), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadBytesUntilText(out, 8, "", 0, iCount), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadStringEndingWith(text, "", true, 0), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadStringEndingWith(text, nullptr, true, 0), READER_TEXT_INVALID_MARKER);
    EXPECT_EQ(reader.ReadStringEndingWith(text, "12345678", true, 0), READER_TEXT_INVALID_MARKER);
    // The marker is checked before the connection is touched, so the rejected calls cost no bytes
    // and "abc\r\n" is still there for the valid scan below.
    EXPECT_EQ(m_pConnection->GetReceiveCalls(), 0);
    // The longest marker that fits still works.
    m_pConnection->Push("xx1234567");
    EXPECT_EQ(reader.ReadUntilText("1234567", 7, iCount), READER_TEXT_FOUND);
    // The count covers the bytes before the marker across both chunks: 5 from "abc\r\n" and 2 from
    // "xx".
    EXPECT_EQ(iCount, 7);
}

TEST_F(BufferedConnectionReader, ReadStringEndingWithIncludesTheMarker)
{
    m_pConnection->Push("abc\ndef");
    CBufferedConnectionReader reader(m_pConnection, 64);
    std::string line;
    EXPECT_EQ(reader.ReadStringEndingWith(line, "\n", true, 0), READER_TEXT_FOUND);
    EXPECT_EQ(line, "abc\n");
    EXPECT_EQ(reader.GetBufferedCount(), 3);
    std::string rest;
    // A scan that ends in NOT_YET may already have moved text into the output, so the caller has
    // to pass the same string again. The later call completes "def" with "g" instead of starting
    // over.
    EXPECT_EQ(reader.ReadStringEndingWith(rest, "\n", false, 0), READER_TEXT_NOT_YET);
    m_pConnection->Push("g\nh");
    EXPECT_EQ(reader.ReadStringEndingWith(rest, "\n", false, 0), READER_TEXT_FOUND);
    EXPECT_EQ(rest, "defg");
    // Without the flag the marker stays unread.
    char next[2];
    ASSERT_EQ(reader.Read(next, 2, false), 2);
    EXPECT_EQ(std::string(next, 2), "\nh");
}

TEST_F(BufferedConnectionReader, ReadStringEndingWithFindsTheMarkerAfterAZeroByte)
{
    // The explicit length of 6 is needed because a plain literal would end at the zero byte. The
    // search has to go by the buffered length for the same reason; a search for a terminated
    // string would stop after "ab".
    m_pConnection->Push(std::string("ab\0cd\n", 6));
    CBufferedConnectionReader reader(m_pConnection, 64);
    std::string line;
    EXPECT_EQ(reader.ReadStringEndingWith(line, "\n", true, 0), READER_TEXT_FOUND);
    EXPECT_EQ(line, std::string("ab\0cd\n", 6));
}

// The limit applies to the whole output, including what the caller had in it: "12" plus the 7
// bytes of "abcdef\n" makes 9, over the limit of 8.
TEST_F(BufferedConnectionReader, ReadStringEndingWithMaximumLength)
{
    m_pConnection->Push("abcdef\nrest");
    CBufferedConnectionReader reader(m_pConnection, 64);
    std::string line = "12";
    // Found, but too long: the output stays as it was.
    EXPECT_EQ(reader.ReadStringEndingWith(line, "\n", true, 8), READER_TEXT_OVERFLOW);
    EXPECT_EQ(line, "12");
    line.clear();
    // The line that was too long has been passed over, so this scan starts at "rest". Its 4 bytes
    // just meet the limit of 4, which is not an overflow yet.
    EXPECT_EQ(reader.ReadStringEndingWith(line, "\n", false, 4), READER_TEXT_NOT_YET);
    // Not found and the window alone is too long: all is dropped.
    m_pConnection->Push("0123456789");
    line = "x";
    EXPECT_EQ(reader.ReadStringEndingWith(line, "\n", false, 5), READER_TEXT_OVERFLOW);
    EXPECT_EQ(line, "");
    EXPECT_EQ(reader.GetBufferedCount(), 0);
}

// Overflow here is a pause, not a loss. The first call delivers 5 bytes, and the second goes on at
// the sixth and finds the marker after 3 more. The count is that of each call, not a running
// total.
TEST_F(BufferedConnectionReader, ReadBytesUntilTextStopsWhenTheDestinationIsFull)
{
    m_pConnection->Push("12345678\r\n");
    CBufferedConnectionReader reader(m_pConnection, 64);
    char out[5];
    int iCount = 0;
    EXPECT_EQ(reader.ReadBytesUntilText(out, 5, "\r\n", 2, iCount), READER_TEXT_OVERFLOW);
    EXPECT_EQ(iCount, 5);
    EXPECT_EQ(std::string(out, 5), "12345");
    EXPECT_EQ(reader.ReadBytesUntilText(out, 5, "\r\n", 2, iCount), READER_TEXT_FOUND);
    EXPECT_EQ(std::string(out, 3), "678");
    EXPECT_EQ(iCount, 3);
    // The marker itself is left for the caller.
    EXPECT_EQ(reader.Skip(2, false), 2);
    EXPECT_EQ(reader.GetBufferedCount(), 0);
}

TEST_F(BufferedConnectionReader, ReadBytesUntilTextFullBeforeAMarkerThatHasNotCome)
{
    m_pConnection->Push("abcdefghij");
    CBufferedConnectionReader reader(m_pConnection, 64);
    char out[4];
    int iCount = 0;
    EXPECT_EQ(reader.ReadBytesUntilText(out, 4, "\r\n", 2, iCount), READER_TEXT_OVERFLOW);
    EXPECT_EQ(iCount, 4);
    // Only the four delivered bytes are consumed; the other six remain readable.
    EXPECT_EQ(reader.GetPosition(), 4);
}

// Bytes that do not match are passed over as they are scanned, so the nine bytes need no room in a
// buffer that takes three at a time: "abc", "def", "ghi".
TEST_F(BufferedConnectionReader, ReadUntilCharThatNeverComes)
{
    m_pConnection->Push("abcdef");
    m_pConnection->Push("ghi");
    CBufferedConnectionReader reader(m_pConnection, 4);  // three bytes a refill
    int iCount = 0;
    EXPECT_FALSE(reader.ReadUntilChar('\n', true, iCount));
    EXPECT_EQ(iCount, 9);
    EXPECT_EQ(reader.GetBufferedCount(), 0);
    EXPECT_EQ(reader.GetPosition(), 9);
    m_pConnection->Push("j\nk");
    iCount = 0;
    EXPECT_TRUE(reader.ReadUntilChar('\n', true, iCount));
    // One byte, the 'j', comes before the newline. With the flag set the newline is consumed as
    // well, so the next read gives 'k'.
    EXPECT_EQ(iCount, 1);
    char next;
    ASSERT_EQ(reader.Read(&next, 1, false), 1);
    EXPECT_EQ(next, 'k');
}

TEST_F(BufferedConnectionReader, ReadQueueStateAndAvailableSize)
{
    CBufferedConnectionReader reader(m_pConnection, 64);
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_STATE_EMPTY);
    EXPECT_EQ(reader.GetAvailableReadQueueSize(), 0);
    m_pConnection->Push("ab");
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_STATE_WAITING);
    EXPECT_EQ(reader.GetBufferedCount(), 2);  // the state check refilled
    // The buffer has to be empty before the claim is tested, or the buffered bytes alone would
    // make the state WAITING.
    EXPECT_EQ(reader.Skip(2, false), 2);
    // "Waiting" with nothing to deliver is a closed peer.
    m_pConnection->ClaimWaiting();
    EXPECT_EQ(reader.GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
    // The connection itself still claims one byte here; the reader reports 0 after its refill came
    // back empty.
    EXPECT_EQ(reader.GetAvailableReadQueueSize(), 0);

    // A reader without a connection acts as a closed one with no data. Reads give 0 and scans end
    // without a match, so callers need no null check of their own.
    CBufferedConnectionReader without(nullptr, 64);
    EXPECT_EQ(without.GetReadQueueState(), READ_QUEUE_STATE_CLOSED);
    EXPECT_EQ(without.GetAvailableReadQueueSize(), 0);
    char out[4];
    int iCount = 0;
    EXPECT_EQ(without.Read(out, 4, true), 0);
    EXPECT_EQ(without.ReadUntilText("\n", 1, iCount), READER_TEXT_NOT_YET);
    EXPECT_FALSE(without.ReadUntilChar('\n', true, iCount));
}

// The inner blocks end each reader's life before the flag is checked. The first shows that leaving
// the connection open is the default.
TEST_F(BufferedConnectionReader, DisconnectsOnDestroyOnlyWhenAsked)
{
    {
        CBufferedConnectionReader reader(m_pConnection, 16);
    }
    EXPECT_FALSE(m_pConnection->WasDisconnected());
    {
        CBufferedConnectionReader reader(m_pConnection, 16);
        reader.SetDisconnectOnDestroy(true);
    }
    EXPECT_TRUE(m_pConnection->WasDisconnected());
}

// One byte of the capacity is not available for data, so a capacity of 1 holds nothing, just like
// 0 or a negative one. Refills and peeks give 0, and even a one-byte marker is too long.
TEST_F(BufferedConnectionReader, ZeroAndTinyCapacities)
{
    m_pConnection->Push("abc");
    for (int iCapacity : {-5, 0, 1}) {
        CBufferedConnectionReader reader(m_pConnection, iCapacity);
        EXPECT_EQ(reader.RefillBuffer(0), 0);
        int iCount = 0;
        EXPECT_EQ(reader.ReadUntilText("\n", 1, iCount), READER_TEXT_INVALID_MARKER);
        EXPECT_FALSE(reader.ReadUntilChar('c', true, iCount));
        char out[1];
        EXPECT_EQ(reader.ReadWithoutAdvance(out, 1), 0);
    }
    // A read of at least the capacity still goes straight through.
    CBufferedConnectionReader reader(m_pConnection, 0);
    char out[3];
    // Getting all three bytes also shows that none of the readers in the loop took a byte from the
    // connection.
    EXPECT_EQ(reader.Read(out, 3, true), 3);
}

// The request header arrives cut anywhere; each scan resumes where the last
// one stopped and finds the marker once, at the same place.
TEST_F(BufferedConnectionReader, MarkerScansGiveOneResultAtEveryCut)
{
    // Capacity 5 is the smallest that admits the four-byte marker, 8 forces several refills, and
    // 64 can hold the whole 32-byte request.
    for (int iCapacity : {5, 8, 64}) {
        for (const std::vector<std::string>& pieces : AllCuts(kRequest)) {
            // Each of the three readers consumes its input, so each needs a connection of its own.
            // The test neither adds nor releases a reference to these, so the pointers are for use
            // only while the readers of this round live.
            auto* pConnection = new AutoDeleteSimpleObjectImpl<CScriptedConnection>();
            CBufferedConnectionReader string(pConnection, iCapacity);
            auto* pPass = new AutoDeleteSimpleObjectImpl<CScriptedConnection>();
            CBufferedConnectionReader pass(pPass, iCapacity);
            auto* pCopy = new AutoDeleteSimpleObjectImpl<CScriptedConnection>();
            CBufferedConnectionReader copy(pCopy, iCapacity);
            std::string header;
            int iPassed = 0;
            std::string copied;
            int iStringResult = READER_TEXT_NOT_YET;
            int iPassResult = READER_TEXT_NOT_YET;
            int iCopyResult = READER_TEXT_NOT_YET;
            // For cut 0/0 the whole request comes with the last piece, leaving one call per
            // reader. With capacity 5 that call must keep refilling, four bytes at most each time,
            // until it reaches the marker.
            for (const std::string& piece : pieces) {
                pConnection->Push(piece);
                pPass->Push(piece);
                pCopy->Push(piece);
                // A scan is not repeated after its match, since another call would run into "BODY"
                // and spoil the result.
                if (iStringResult == READER_TEXT_NOT_YET)
                    iStringResult = string.ReadStringEndingWith(header, "\r\n\r\n", true, 0);
                if (iPassResult == READER_TEXT_NOT_YET) {
                    int iCount = 0;
                    iPassResult = pass.ReadUntilText("\r\n\r\n", 4, iCount);
                    iPassed += iCount;
                }
                if (iCopyResult == READER_TEXT_NOT_YET) {
                    // 64 bytes exceed the whole request, so this copy cannot stop for a full
                    // destination and the result is either FOUND or NOT_YET.
                    char out[64];
                    int iCount = 0;
                    iCopyResult = copy.ReadBytesUntilText(out, sizeof(out), "\r\n\r\n", 4, iCount);
                    copied.append(out, static_cast<size_t>(iCount));
                }
            }
            const std::string where = "capacity " + std::to_string(iCapacity) + ", pieces " +
                                      std::to_string(pieces[0].size()) + "/" + std::to_string(pieces[1].size());
            ASSERT_EQ(iStringResult, READER_TEXT_FOUND) << where;
            EXPECT_EQ(header, kRequest.substr(0, kHeaderLength + 4)) << where;
            char body[8] = {};
            // Eight bytes are asked for and four come: the string scan took the marker along, so
            // exactly the body is left.
            EXPECT_EQ(string.Read(body, 8, true), 4) << where;
            EXPECT_EQ(std::string(body, 4), "BODY") << where;

            ASSERT_EQ(iPassResult, READER_TEXT_FOUND) << where;
            EXPECT_EQ(iPassed, static_cast<int>(kHeaderLength)) << where;
            // The position is 24, not 28, because this scan stops in front of the marker.
            EXPECT_EQ(pass.GetPosition(), static_cast<int64_t>(kHeaderLength)) << where;

            ASSERT_EQ(iCopyResult, READER_TEXT_FOUND) << where;
            EXPECT_EQ(copied, kRequest.substr(0, kHeaderLength)) << where;
            char marker[4];
            ASSERT_EQ(copy.Read(marker, 4, true), 4) << where;
            EXPECT_EQ(std::string(marker, 4), "\r\n\r\n") << where;
        }
    }
}

// After the first chunk the buffer ends in "\r\n\r", three quarters of a marker. Those bytes must
// be held back; passing them over would lose the match that the "\n" completes, and the count
// would not be 3.
TEST_F(BufferedConnectionReader, MarkerSpanningTwoRefills)
{
    m_pConnection->Push("abc\r\n\r");
    m_pConnection->Push("\nxyz");
    CBufferedConnectionReader reader(m_pConnection, 64);
    int iCount = 0;
    EXPECT_EQ(reader.ReadUntilText("\r\n\r\n", 4, iCount), READER_TEXT_FOUND);
    EXPECT_EQ(iCount, 3);
    EXPECT_EQ(reader.GetPosition(), 3);
}

TEST_F(BufferedConnectionReader, LinesAtEveryCut)
{
    const std::string sample = "one\ntwo\n\nfour\n";
    const std::vector<std::string> expected = {"one\n", "two\n", "\n", "four\n"};
    for (const std::vector<std::string>& pieces : AllCuts(sample)) {
        auto* pConnection = new AutoDeleteSimpleObjectImpl<CScriptedConnection>();
        // Three bytes fit at a time, so even "one\n" needs two refills, however the sample is cut.
        CBufferedConnectionReader reader(pConnection, 4);
        std::vector<std::string> lines;
        std::string line;
        for (const std::string& piece : pieces) {
            pConnection->Push(piece);
            // One piece can complete several lines, hence the loop. When it ends, the unfinished
            // part stays in the string for the next piece; it is cleared only after a full line,
            // as the reader appends.
            while (reader.ReadStringEndingWith(line, "\n", true, 0) == READER_TEXT_FOUND) {
                lines.push_back(line);
                line.clear();
            }
        }
        EXPECT_EQ(lines, expected) << pieces[0].size() << "/" << pieces[1].size();
        int iCount = 0;
        // The sample ends in a newline, so after the last line nothing may be left over, not even
        // a byte to count.
        EXPECT_FALSE(reader.ReadUntilChar('\n', true, iCount));
        EXPECT_EQ(iCount, 0);
    }
}
