/*
 * Exercises file access on real files in a scratch folder: opening, positions and sizes, copying,
 * text decoding, and writers that replace a whole file. Most tests set up a file with MakeFile or
 * CFileAccess, run one operation, and compare the bytes on disk, read back through a standard
 * stream so that the check does not depend on the class under test. Failures are also checked
 * through the error code and the last message caught by the fixture's logger. The atomic saves are
 * judged by content, mode bits and the number of files left in the folder.
 */
#include "core/io/FileAccess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/io/AtomicSave.h"
#include "core/io/FileWrappers.h"
#include "core/io/MemBlockPtr.h"
#include "core/tests/CoreTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// Narrows each wide character to one char, which is correct for ASCII paths only. Names used in
// these tests have to stay within that.
std::string Native(const std::wstring& path)
{
    return std::string(path.begin(), path.end());
}

// A file that cannot be opened reads as "", the same as an empty one. Where that difference
// matters, the test asks FileExists as well.
std::string ReadBack(const std::wstring& path)
{
    std::ifstream in(Native(path), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A reader that counts its calls and serves a fixed text.
class CCountingReader : public IFileReader {
public:
    explicit CCountingReader(std::string data) : m_data(std::move(data)) {}
    // Returns less than asked for when the text runs out, and 0 from then on. Calls that return 0
    // are counted too, so a test can see whether a copy probed for the end.
    int Read(void* pBuffer, int iSize) override
    {
        ++m_iCalls;
        const size_t n = std::min(static_cast<size_t>(iSize), m_data.size() - m_position);
        std::memcpy(pBuffer, m_data.data() + m_position, n);
        m_position += n;
        return static_cast<int>(n);
    }
    bool Seek(int64_t) override { return false; }
    int64_t Tell() override { return static_cast<int64_t>(m_position); }

    int m_iCalls = 0;

private:
    std::string m_data;
    size_t m_position = 0;
};

} // namespace

class FileAccessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

    CScratchFolder m_folder;
    // Declared before the scope that takes its address, so it is built first and destroyed last.
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_scope{&m_logger};
};

TEST_F(FileAccessTest, OpenModes)
{
    const std::wstring missing = m_folder.Path(L"missing");
    CFileAccess file;
    // Modes 1 and 4 need an existing file, while 2 and 3 create a missing one, as shown further
    // down.
    for (int mode : {1, 4}) {
        EXPECT_FALSE(file.Open(missing, mode, true));
        EXPECT_EQ(file.GetLastErrorCode(), 2);
        EXPECT_EQ(m_logger.Messages().back(),
                  "Error opening file " + Native(missing) + ": (2) No such file or directory");
    }
    EXPECT_FALSE(file.Open(missing, 5, true));
    EXPECT_FALSE(file.Open(missing, 0, true));
    EXPECT_EQ(m_logger.Messages().size(), 2u);  // bad modes log nothing
    EXPECT_FALSE(file.IsOpen());
    EXPECT_FALSE(file.Open(m_folder.Path(), 1, true));  // a folder is no file

    const std::wstring path = m_folder.Path(L"f");
    MakeFile(path, "hello");
    // Mode 3 keeps existing content and starts at offset 0, so writing one byte turns "hello" into
    // "Jello".
    ASSERT_TRUE(file.Open(path, 3, false));
    EXPECT_EQ(file.Tell(), 0);
    EXPECT_EQ(file.GetSize(), 5);
    EXPECT_EQ(file.Write("J", 1), 1);
    file.Close();
    EXPECT_EQ(ReadBack(path), "Jello");

    // Mode 2 empties an existing file. The file is left open on purpose: the next Open has to work
    // on an object that is already in use.
    ASSERT_TRUE(file.Open(path, 2, false));
    EXPECT_EQ(file.GetSize(), 0);
    ASSERT_TRUE(file.Open(m_folder.Path(L"new"), 3, true));
    EXPECT_TRUE(file.IsOpen());
    file.Close();
    EXPECT_TRUE(FileExists(m_folder.Path(L"new")));

    // Read-only files refuse writes and say so.
    ASSERT_TRUE(file.Open(path, 1, true));
    EXPECT_EQ(file.Write("x", 1), 0);
    EXPECT_EQ(file.GetLastErrorCode(), EBADF);
    EXPECT_EQ(m_logger.Messages().back(), "Error writing to file: (9) Bad file descriptor");
}

// SetSize keeps the position unless it would lie behind the new end. From 50, cutting to 100
// leaves 50; from 150 it moves to 100; growing to 300 leaves it at 100.
TEST_F(FileAccessTest, PositionsAndSizes)
{
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.Path(L"f"), 2, true));
    std::string data(200, 'a');
    ASSERT_EQ(file.Write(data.data(), 200), 200);

    ASSERT_TRUE(file.Seek(50));
    EXPECT_TRUE(file.SetSize(100));
    EXPECT_EQ(file.Tell(), 50);
    EXPECT_EQ(file.GetSize(), 100);
    ASSERT_TRUE(file.Seek(150));
    EXPECT_TRUE(file.SetSize(100));
    EXPECT_EQ(file.Tell(), 100);
    EXPECT_TRUE(file.SetSize(300));
    EXPECT_EQ(file.Tell(), 100);
    EXPECT_FALSE(file.SetSize(-1));

    EXPECT_TRUE(file.WriteAt(10, 3, "xyz"));
    // WriteAt moves the position to the end of what it wrote, 10 + 3, and does not restore the old
    // one.
    EXPECT_EQ(file.Tell(), 13);
    char back[3];
    ASSERT_TRUE(file.Seek(10));
    EXPECT_EQ(file.Read(back, 3), 3);
    EXPECT_EQ(std::string(back, 3), "xyz");
    EXPECT_TRUE(file.Flush());

    EXPECT_FALSE(file.Seek(-5));
    EXPECT_EQ(m_logger.Messages().back(), "Error setting file position to -5: (22) Invalid argument");
    ASSERT_TRUE(file.Seek(300));
    EXPECT_EQ(file.Read(back, 3), 0);
}

// A full piece says nothing about the end, so 1024 bytes take two full reads and a third that
// returns 0. A piece shorter than 512 ends the copy at once, so "tail" takes one.
TEST_F(FileAccessTest, CopyReadsInPiecesOf512)
{
    CFileAccess file;
    ASSERT_TRUE(file.Open(m_folder.Path(L"copy"), 2, true));
    CCountingReader source(std::string(1024, 'q'));
    EXPECT_EQ(file.Copy(&source), 1024);
    EXPECT_EQ(source.m_iCalls, 3);
    CCountingReader shortSource("tail");
    EXPECT_EQ(file.Copy(&shortSource), 4);
    EXPECT_EQ(shortSource.m_iCalls, 1);
    EXPECT_EQ(file.GetSize(), 1028);
}

TEST_F(FileAccessTest, TextEncodingDetection)
{
    // Without a byte order mark the position of the zero bytes decides: zeros in second place give
    // 2, in first place 3, none at all 1. An incomplete mark such as EF BB is ordinary text with
    // header length 0, and fewer than two bytes cannot be judged.
    struct SCase {
        std::string bytes;
        bool bDetected;
        int iEncoding;
        int iHeader;
    } cases[] = {
        {"\xEF\xBB\xBF" "A", true, 1, 3},
        {"\xFF\xFE" "A\0", true, 2, 2},
        {"\xFE\xFF", true, 3, 2},
        {std::string("A\0B\0", 4), true, 2, 0},
        {std::string("\0A", 2), true, 3, 0},
        {"AB", true, 1, 0},
        {"\xEF\xBB", true, 1, 0},
        {"A", false, 0, 0},
        {"", false, 0, 0},
        {std::string("\0\0A", 3), false, 0, 0},
    };
    for (const SCase& c : cases) {
        const std::wstring path = m_folder.Path(L"enc");
        MakeFile(path, c.bytes);
        CFileAccess file;
        ASSERT_TRUE(file.Open(path, 1, true));
        int iEncoding = 0, iHeader = -1;
        EXPECT_EQ(file.DetectTextFileEncoding(iEncoding, iHeader), c.bDetected) << c.bytes;
        if (c.bDetected) {
            EXPECT_EQ(iEncoding, c.iEncoding) << c.bytes;
            EXPECT_EQ(iHeader, c.iHeader) << c.bytes;
        }
    }
}

TEST_F(FileAccessTest, ReadTextFileByEncoding)
{
    // The bytes 3D D8 00 DE are the little-endian surrogate pair D83D DE00: 0x10000 + 0x3D * 0x400
    // + 0x200 = 0x1F600, one character of the result. The odd "!" behind it is half a unit and is
    // dropped. Strings with zero bytes carry a length because a literal would end at the first
    // zero.
    struct SCase {
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"\xEF\xBB\xBF" "caf\xC3\xA9 \xF0\x9F\x98\x80", L"caf\u00e9 \U0001F600"},
        {"plain", L"plain"},
        {std::string("\xFF\xFE" "h\0i\0" "\x3D\xD8\x00\xDE" "!", 11), L"hi\U0001F600"},
        {std::string("\xFE\xFF\0h\0i", 6), L"hi"},
        {std::string("\0h\0i", 4), L"hi"},
        {"\xFF\xFE", L""},
    };
    for (const SCase& c : cases) {
        const std::wstring path = m_folder.Path(L"text");
        SCOPED_TRACE(c.bytes);
        MakeFile(path, c.bytes);
        // Starts non-empty to show that the result replaces the old text, also when the file holds
        // just a byte order mark.
        std::wstring text = L"old";
        EXPECT_TRUE(CFileAccess::ReadTextFile(path, text));
        EXPECT_EQ(text, c.text);
    }
    const std::wstring one = m_folder.Path(L"one");
    MakeFile(one, "A");
    std::wstring text;
    EXPECT_FALSE(CFileAccess::ReadTextFile(one, text));
    EXPECT_EQ(m_logger.Messages().back(), "No detection of text encoding for file: " + Native(one));
    EXPECT_FALSE(CFileAccess::ReadTextFile(m_folder.Path(L"missing"), text));
}

TEST_F(FileAccessTest, WholeFileWriters)
{
    const std::wstring path = m_folder.Path(L"whole");
    EXPECT_EQ(WriteBufferToFile(path, "abc", 3), 3);
    EXPECT_EQ(ReadBack(path), "abc");
    // Zero bytes is a valid request that leaves an empty file, unlike a negative length or a
    // missing folder, which give -1.
    EXPECT_EQ(WriteBufferToFile(path, "", 0), 0);
    EXPECT_EQ(ReadBack(path), "");
    EXPECT_EQ(WriteBufferToFile(m_folder.Path(L"no/such"), "abc", 3), -1);
    EXPECT_EQ(WriteBufferToFile(path, "abc", -1), -1);

    CFileAccess file;
    ASSERT_TRUE(file.Open(path, 2, true));
    EXPECT_TRUE(WriteUTF8BOM(file));
    file.Close();
    EXPECT_EQ(ReadBack(path), "\xEF\xBB\xBF");
}

TEST_F(FileAccessTest, AtomicSaveReplacesWholeOrNothing)
{
    const std::wstring path = m_folder.Path(L"settings.xml");
    MakeFile(path, "old content");
    // Gives the old file a mode that the replacement has to take over, checked after the
    // successful save.
    chmod(Native(path).c_str(), 0600);

    // An abandoned save leaves the old file and no temporary behind.
    EXPECT_FALSE(SaveFileAtomically(path, [](IFileWriter& writer) {
        writer.Write("partial", 7);
        return false;
    }));
    EXPECT_EQ(ReadBack(path), "old content");
    std::vector<std::wstring> names;
    // One file means just settings.xml; a temporary left behind would make it two.
    EXPECT_EQ(FindFiles(m_folder.Path(), L"", names), 1);

    EXPECT_TRUE(SaveBufferAtomically(path, "new", 3));
    EXPECT_EQ(ReadBack(path), "new");
    struct stat st;
    ASSERT_EQ(stat(Native(path).c_str(), &st), 0);
    // The mask 07777 keeps the permission bits together with the set-id and sticky bits and
    // removes the file type.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    names.clear();
    EXPECT_EQ(FindFiles(m_folder.Path(), L"", names), 1);

    EXPECT_TRUE(SaveBufferAtomically(m_folder.Path(L"fresh"), "", 0));
    EXPECT_TRUE(FileExists(m_folder.Path(L"fresh")));
    EXPECT_FALSE(SaveBufferAtomically(m_folder.Path(L"no/such/file"), "x", 1));
}

TEST_F(FileAccessTest, AtomicSaveWithModeGivesExactlyThatMode)
{
    // Reports success only if all six bytes were written, as the return value decides whether the
    // save goes through.
    const auto write = [](IFileWriter& writer) { return writer.Write("secret", 6) == 6; };
    struct SCase {
        const wchar_t* wszName;
        int iOldMode;  // -1: no old file
    };
    // An old file's looser or tighter bits never survive a save with a mode.
    for (const SCase& c : {SCase{L"new.cvn", -1}, SCase{L"shared.cvn", 0644}, SCase{L"open.cvn", 0666},
                           SCase{L"owner.cvn", 0700}}) {
        const std::wstring path = m_folder.Path(c.wszName);
        if (c.iOldMode >= 0) {
            MakeFile(path, "old");
            chmod(Native(path).c_str(), static_cast<mode_t>(c.iOldMode));
        }
        ASSERT_TRUE(SaveFileAtomically(path, write, 0600));
        struct stat st;
        ASSERT_EQ(stat(Native(path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << Native(path);
        EXPECT_EQ(ReadBack(path), "secret");
    }

    // A failed save leaves its cause in errno.
    errno = 0;
    EXPECT_FALSE(SaveFileAtomically(m_folder.Path(L"no/such/file"), write, 0600));
    EXPECT_EQ(errno, ENOENT);
}
