/*
 * Tests the gzip class over memory, over real files and against the gzip tools. Compress() and
 * Decompress() each run one complete pass, and ReadAll() keeps both the bytes and the result that
 * ended the reading, since plain data ends with 0 and gzip data with -1. A good gzip stream ends
 * with -1 as well, so the tests compare the delivered bytes too. Damaged, cut and split inputs are
 * made from good members by changing bytes at known offsets. Compressed output is complete only
 * after Close(), which therefore comes before any use of the writer's bytes.
 */
#include "core/io/GZFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "core/io/FileAccess.h"
#include "testing/CapturingLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// A reader over bytes in memory that hands out at most iFirstPiece bytes on
// its first read (to split the input at any offset) and then up to the
// count asked for.
class CBytesReader : public IFileReader {
public:
    // A firstPiece of 0 means no limit on the first read.
    explicit CBytesReader(std::string data, size_t firstPiece = 0) : m_data(std::move(data)), m_firstPiece(firstPiece) {}
    int Read(void* pBuffer, int iSize) override
    {
        size_t n = std::min(static_cast<size_t>(iSize), m_data.size() - m_position);
        // The limit serves once and is then cleared. With a first piece of 5 and 100 bytes of
        // data, reads of 64 return 5, 64 and 31. Seeking does not bring the limit back.
        if (m_firstPiece > 0) {
            n = std::min(n, m_firstPiece);
            m_firstPiece = 0;
        }
        std::memcpy(pBuffer, m_data.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }
    bool Seek(int64_t iPosition) override
    {
        // The position just behind the last byte is allowed, and reading there returns 0.
        if (iPosition < 0 || static_cast<size_t>(iPosition) > m_data.size())
            return false;
        m_position = static_cast<size_t>(iPosition);
        return true;
    }
    int64_t Tell() override { return static_cast<int64_t>(m_position); }

private:
    std::string m_data;
    // Never exceeds the size of m_data, so the subtraction in Read() cannot wrap around.
    size_t m_position = 0;
    size_t m_firstPiece;
};

// A writer into memory that takes at most m_limit bytes in all.
class CBytesWriter : public IFileWriter {
public:
    int Write(const void* pData, int iSize) override
    {
        // The inner minimum keeps the subtraction from wrapping below zero. With a limit of 100
        // and 90 bytes held, a write of 20 stores 10 and returns 10.
        const size_t n = std::min(static_cast<size_t>(iSize), m_limit - std::min(m_limit, m_data.size()));
        m_data.append(static_cast<const char*>(pData), n);
        return static_cast<int>(n);
    }
    // Refusing to seek shows that compressing gets by with sequential output, even when the gzip
    // object itself is asked to seek.
    bool Seek(int64_t) override { return false; }
    bool Flush() override { return true; }

    std::string m_data;
    size_t m_limit = SIZE_MAX;
};

std::string Compress(const std::string& data)
{
    CBytesWriter writer;
    CGZFile gz;
    EXPECT_TRUE(gz.OpenWrite(&writer));
    EXPECT_EQ(gz.Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    // Closing finishes the compressed data and adds the trailer; without it the returned bytes
    // would be a cut-off member.
    gz.Close();
    return writer.m_data;
}

struct SReadResult {
    std::string data;
    int last = 0;  // the result of the read that delivered nothing
};

SReadResult ReadAll(CGZFile& gz, int iPiece = 4096)
{
    SReadResult result;
    std::string buffer(static_cast<size_t>(iPiece), '\0');
    // The bound ends the loop even if Read() kept returning data forever, so such an error fails a
    // test and does not hang it.
    for (int guard = 0; guard < 1000000; ++guard) {
        const int got = gz.Read(buffer.data(), iPiece);
        if (got <= 0) {
            result.last = got;
            break;
        }
        result.data.append(buffer.data(), static_cast<size_t>(got));
    }
    return result;
}

SReadResult Decompress(const std::string& file, size_t firstPiece = 0, int iPiece = 4096)
{
    CBytesReader reader(file, firstPiece);
    CGZFile gz;
    EXPECT_TRUE(gz.OpenRead(&reader));
    return ReadAll(gz, iPiece);
}

// Compressible but not trivial data.
std::string SampleData(size_t size)
{
    std::string data;
    data.reserve(size);
    // A fixed start value and unsigned arithmetic that wraps give the same text in each run, so
    // failures can be repeated.
    uint32_t x = 12345;
    while (data.size() < size) {
        x = x * 1103515245 + 12345;
        data += "line " + std::to_string((x >> 16) % 1000) + (x % 7 == 0 ? "\n" : " ");
    }
    // The loop stops after a whole word and may overshoot, so the text is cut to the exact size.
    data.resize(size);
    return data;
}

// A member whose header carries every optional field.
std::string MemberWithAllHeaderFields(const std::string& data)
{
    // Builds a new header and puts the compressed data and trailer of an ordinary member behind
    // it, leaving out that member's own 10 header bytes.
    const std::string plain = Compress(data);
    // The flag byte 0x1E is 0x02 + 0x04 + 0x08 + 0x10, one bit for each of the four optional parts
    // below. Explicit lengths keep the zero bytes, which would otherwise end the literals. The
    // header comes to 10 + 5 + 9 + 10 + 2 = 36 bytes.
    std::string header("\x1F\x8B\x08\x1E\0\0\0\0\0\x03", 10);
    header += std::string("\x03\0xyz", 5);     // extra field of 3 bytes
    header += std::string("name.txt\0", 9);   // file name
    header += std::string("a comment\0", 10); // comment
    header += std::string("\x12\x34", 2);      // header CRC, not checked
    return header + plain.substr(10);
}

// Writes the lowest byte first, so 22 becomes 22, 0, 0, 0. The string must already reach at least
// four bytes past the offset.
void SetLittleEndian32(std::string& bytes, size_t offset, uint32_t value)
{
    for (int k = 0; k < 4; ++k)
        bytes[offset + k] = static_cast<char>(value >> (8 * k));
}

} // namespace

TEST(GZFile, WritesTheHeaderAndTrailerOfAbc)
{
    const std::string file = Compress("abc");
    // 10 bytes of header and 8 of trailer are the least a member can have. Stopping here keeps the
    // offsets below within the string.
    ASSERT_GE(file.size(), 18u);
    EXPECT_EQ(file.substr(0, 10), std::string("\x1F\x8B\x08\0\0\0\0\0\0\x0B", 10));
    // The trailer holds the CRC-32 of the data, 0x352441C2 for "abc", and then the uncompressed
    // length 3, both with the lowest byte first.
    EXPECT_EQ(file.substr(file.size() - 8), std::string("\xC2\x41\x24\x35\x03\0\0\0", 8));

    CBytesReader reader(file);
    CGZFile gz;
    ASSERT_TRUE(gz.OpenRead(&reader));
    char buffer[16];
    EXPECT_EQ(gz.Read(buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(gz.Tell(), 3);
    // The reader cannot tell the end from an error: the end reads as -1.
    EXPECT_EQ(gz.Read(buffer, sizeof(buffer)), -1);
    EXPECT_EQ(gz.Read(buffer, sizeof(buffer)), -1);
}

TEST(GZFile, RoundTripsAcrossBuffersAndMembers)
{
    const std::string data = SampleData(300000);
    CBytesWriter writer;
    CGZFile gz;
    ASSERT_TRUE(gz.OpenWrite(&writer));
    // The pieces grow as 1, 4, 13, 40 and so on, wrapping below 50000, so writes end at irregular
    // places. The last one is cut to what is left.
    for (size_t at = 0, piece = 1; at < data.size(); at += piece, piece = piece * 3 % 50000 + 1) {
        const int n = static_cast<int>(std::min(piece, data.size() - at));
        ASSERT_EQ(gz.Write(data.data() + at, n), n);
    }
    EXPECT_TRUE(gz.Flush());
    // The position counts uncompressed bytes, whatever the size of the output.
    EXPECT_EQ(gz.Tell(), static_cast<int64_t>(data.size()));
    gz.Close();
    EXPECT_LT(writer.m_data.size(), data.size() / 2);

    for (int piece : {1000, 16384, 70000}) {
        const SReadResult result = Decompress(writer.m_data, 0, piece);
        EXPECT_EQ(result.data, data) << piece;
        EXPECT_EQ(result.last, -1);
    }
    // Members placed one after the other read as one stream, without a sign of the border between
    // them.
    const SReadResult both = Decompress(writer.m_data + Compress("second member"));
    EXPECT_EQ(both.data, data + "second member");
    EXPECT_EQ(both.last, -1);
    EXPECT_EQ(Decompress(MemberWithAllHeaderFields("flags") + Compress("")).data, "flags");
}

TEST(GZFile, PlainDataPassesThrough)
{
    // The single "P" is shorter than the two bytes that identify gzip, so it also tests the
    // decision on too little input.
    for (const std::string& plain : {std::string("plain text\nwith lines\n"), std::string("P"), SampleData(40000)}) {
        CBytesReader reader(plain);
        CGZFile gz;
        ASSERT_TRUE(gz.OpenRead(&reader));
        const SReadResult result = ReadAll(gz, 1000);
        EXPECT_EQ(result.data, plain);
        EXPECT_EQ(result.last, 0);  // a transparent stream ends with 0
        EXPECT_EQ(gz.Tell(), static_cast<int64_t>(plain.size()));
        // Rewind() returns where the data begins in the input, which is 0 without a header.
        EXPECT_EQ(gz.Rewind(), 0);
        EXPECT_EQ(ReadAll(gz).data, plain);
    }
    // Nothing at all is an error at once.
    EXPECT_EQ(Decompress("").last, -1);
    EXPECT_EQ(Decompress("").data, "");
}

TEST(GZFile, CorruptMembersReportErrors)
{
    const std::string good = Compress("payload of the member");
    const size_t end = good.size();

    std::string badCrc = good;
    // The checksum starts 8 bytes before the end, and changing one bit of it is enough.
    badCrc[end - 8] ^= 0x01;
    std::string badLength = good;
    // The text has 21 bytes, so 22 is wrong by just one.
    SetLittleEndian32(badLength, end - 4, 22);
    std::string badFlags = good;
    badFlags[3] = '\x20';
    std::string badMethod = good;
    badMethod[2] = '\x07';
    std::string badDeflate = good;
    badDeflate[10] = '\xFF';  // reserved block type
    std::string badSecond = good + good;
    badSecond[2 * end - 8] ^= 0x01;

    struct SCase {
        const char* szName;
        const std::string& file;
        // The trailer follows the data, so a wrong checksum or length is noticed after the bytes
        // have been handed out. A bad header is noticed before any are.
        std::string delivered;
    } cases[] = {
        {"crc", badCrc, "payload of the member"},          // data first, then the error
        {"length", badLength, "payload of the member"},
        {"flags", badFlags, ""},
        {"method", badMethod, ""},
        {"deflate", badDeflate, ""},
        {"second member", badSecond, "payload of the memberpayload of the member"},
    };
    for (const SCase& c : cases) {
        const SReadResult result = Decompress(c.file);
        EXPECT_EQ(result.data, c.delivered) << c.szName;
        EXPECT_EQ(result.last, -1) << c.szName;
    }
}

TEST(GZFile, InputCutAtEveryByte)
{
    const std::string data = SampleData(3000);
    const std::string file = MemberWithAllHeaderFields(data) + Compress("tail");
    // Runs from no input to the whole file. Whatever the cut, the bytes delivered must be a prefix
    // of the real data, and all of it is required only when nothing is cut.
    for (size_t cut = 0; cut <= file.size(); ++cut) {
        const SReadResult result = Decompress(file.substr(0, cut));
        if (cut == 1) {
            EXPECT_EQ(result.data, file.substr(0, 1));  // one byte is not gzip: passed through
            continue;
        }
        const std::string whole = data + "tail";
        ASSERT_LE(result.data.size(), whole.size()) << cut;
        EXPECT_EQ(result.data, whole.substr(0, result.data.size())) << cut;
        EXPECT_EQ(result.last, -1) << cut;
        if (cut == file.size()) {
            EXPECT_EQ(result.data, whole);
        }
    }
}

TEST(GZFile, InputSplitAtEveryByteReadsTheSame)
{
    const std::string file = MemberWithAllHeaderFields("first ") + Compress("second");
    // The first read ends at each offset in turn, so it falls inside the header fields, the
    // compressed data and the trailers of both members.
    for (size_t split = 1; split < file.size(); ++split) {
        const SReadResult result = Decompress(file, split);
        EXPECT_EQ(result.data, "first second") << split;
        EXPECT_EQ(result.last, -1) << split;
    }
}

TEST(GZFile, SeekingWhileReading)
{
    const std::string data = SampleData(50000);
    const std::string file = MemberWithAllHeaderFields(data);
    CBytesReader reader(file);
    CGZFile gz;
    ASSERT_TRUE(gz.OpenRead(&reader));
    char buffer[10];
    // Compressed data cannot be entered in the middle, so going forward means unpacking and
    // discarding what lies between.
    ASSERT_TRUE(gz.Seek(30000));
    EXPECT_EQ(gz.Tell(), 30000);
    ASSERT_EQ(gz.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), data.substr(30000, 10));
    ASSERT_TRUE(gz.Seek(5));  // back: rewinds and skips
    ASSERT_EQ(gz.Read(buffer, 10), 10);
    EXPECT_EQ(std::string(buffer, 10), data.substr(5, 10));
    // This is 2147483648, one more than a signed 32-bit number can hold. The cast comes before the
    // shift so that the test itself does not overflow.
    EXPECT_FALSE(gz.Seek(int64_t(1) << 31));
    EXPECT_FALSE(gz.Seek(-1));
    EXPECT_FALSE(gz.Seek(60000));  // beyond the data

    // Once the end has read as an error, rewinding still works.
    ReadAll(gz);
    // The expected value is the length of the header, 36 here: the file without the part that
    // follows an ordinary 10-byte header.
    EXPECT_EQ(gz.Rewind(), static_cast<int64_t>(file.size() - (Compress(data).size() - 10)));
    EXPECT_EQ(ReadAll(gz).data, data);
    ASSERT_TRUE(gz.Seek(49990));
    EXPECT_EQ(gz.Read(buffer, 10), 10);
}

TEST(GZFile, SeekingWhileWritingAddsZeros)
{
    CBytesWriter writer;
    CGZFile gz;
    ASSERT_TRUE(gz.OpenWrite(&writer));
    ASSERT_EQ(gz.Write("head", 4), 4);
    // From position 4 this adds 20000 zeros to the data. Going back is refused, since written data
    // cannot be taken back.
    EXPECT_TRUE(gz.Seek(20004));
    EXPECT_EQ(gz.Tell(), 20004);
    EXPECT_FALSE(gz.Seek(100));
    ASSERT_EQ(gz.Write("end", 3), 3);
    gz.Close();
    EXPECT_EQ(Decompress(writer.m_data).data, "head" + std::string(20000, '\0') + "end");
}

TEST(GZFile, ModesAndFailures)
{
    CBytesWriter writer;
    CBytesReader reader(Compress("x"));
    CGZFile gz;
    char buffer[4];
    // Without an open stream, reading and writing return -2, while Rewind() and Tell() return -1.
    // Close() is allowed all the same.
    EXPECT_EQ(gz.Read(buffer, 4), -2);
    EXPECT_EQ(gz.Write("x", 1), -2);
    EXPECT_FALSE(gz.Flush());
    EXPECT_EQ(gz.Rewind(), -1);
    EXPECT_EQ(gz.Tell(), -1);
    gz.Close();

    ASSERT_TRUE(gz.OpenWrite(&writer));
    EXPECT_EQ(gz.Read(buffer, 4), -2);
    EXPECT_EQ(gz.Rewind(), -1);
    // Opening for reading while the write stream is still open is allowed and switches the object
    // over.
    ASSERT_TRUE(gz.OpenRead(&reader));
    EXPECT_EQ(gz.Write("x", 1), -2);
    EXPECT_FALSE(gz.Flush());
    EXPECT_FALSE(gz.OpenRead(nullptr));

    // A writer that takes nothing: no header, no stream.
    CBytesWriter full;
    // The header is written while opening, so a full writer is noticed there and not at the first
    // Write().
    full.m_limit = 0;
    EXPECT_FALSE(gz.OpenWrite(&full));
    // One that gives out in the middle: writing reports it, closing copes.
    CBytesWriter shortWriter;
    // Leaves room for the header, so opening succeeds, but the sample text compresses to far more
    // than that.
    shortWriter.m_limit = 100;
    ASSERT_TRUE(gz.OpenWrite(&shortWriter));
    const std::string data = SampleData(200000);
    EXPECT_LT(gz.Write(data.data(), static_cast<int>(data.size())), static_cast<int>(data.size()));
    EXPECT_FALSE(gz.Flush());
    gz.Close();
}

TEST(GZFile, OpensFiles)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    CCapturingLogger logger;
    CGlobalLoggerScope scope(&logger);
    const std::wstring path = folder.Path(L"f.gz");
    CGZFile gz;
    // Mode 2 with false writes and mode 1 with true reads. Mode 4 is refused below without harm to
    // the file, which is read back afterwards.
    ASSERT_TRUE(gz.Open(path, 2, false));
    ASSERT_EQ(gz.Write("file data", 9), 9);
    gz.Close();
    EXPECT_FALSE(gz.Open(path, 4, false));
    ASSERT_TRUE(gz.Open(path, 1, true));
    EXPECT_EQ(ReadAll(gz).data, "file data");
    // A header of 10 bytes means that no optional field, such as the file's name, was written.
    EXPECT_EQ(gz.Rewind(), 10);
    EXPECT_FALSE(gz.Open(folder.Path(L"missing"), 1, true));
}

class Interop_gzip : public ::testing::Test {
protected:
    void SetUp() override { REQUIRE_TOOL("gzip"); }
};

TEST_F(Interop_gzip, GzipAcceptsWhatWeWrite)
{
    // The empty text is included because it must still produce a complete file that gzip accepts.
    for (const std::string& data : {std::string("abc"), std::string(), SampleData(200000)}) {
        const std::string file = Compress(data);
        EXPECT_EQ(RunTool("gzip -t", file).exitCode, 0);
        const SToolResult unpacked = RunTool("zcat", file);
        EXPECT_EQ(unpacked.exitCode, 0);
        EXPECT_EQ(unpacked.output, data);
    }
}

TEST_F(Interop_gzip, WeReadWhatGzipWrites)
{
    const std::string data = SampleData(100000);
    const SToolResult fast = RunTool("gzip -1 -c", data);
    const SToolResult best = RunTool("gzip -9 -c", data);
    ASSERT_EQ(fast.exitCode, 0);
    ASSERT_EQ(best.exitCode, 0);
    EXPECT_EQ(Decompress(fast.output).data, data);
    EXPECT_EQ(Decompress(best.output).data, data);
    const SReadResult both = Decompress(fast.output + best.output);
    EXPECT_EQ(both.data, data + data);
    EXPECT_EQ(both.last, -1);

    // With the file's name (and time) in the header.
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    const std::string path = folder.Native() + "/named file.txt";
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before gzip reads it.
    std::ofstream(path, std::ios::binary) << data;
    const SToolResult named = RunTool("gzip -N -c '" + path + "'", "");
    ASSERT_EQ(named.exitCode, 0);
    ASSERT_GT(named.output.size(), 4u);
    // Makes sure that the name really is in the header; otherwise the check below would not test
    // skipping it.
    EXPECT_EQ(named.output[3] & 0x08, 0x08);
    EXPECT_EQ(Decompress(named.output).data, data);
}
