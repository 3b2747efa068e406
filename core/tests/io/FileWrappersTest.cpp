/*
 * Checks the file-system helpers against a real folder and the path-text helpers against literal
 * strings. The text cases are plain tests, while those that touch the disk share a fixture that
 * gives them a scratch folder and installs a capturing logger as the global one. A test can
 * therefore compare both the result of a call and the exact line it logged. Where a check depends
 * on a stored creation time, the test first probes whether the file system keeps user attributes,
 * and expects less or skips if it does not.
 */
#include "core/io/FileWrappers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "core/tests/CoreTestSupport.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// Asks the system directly, so that folder checks do not lean on the helpers under test. The path
// is narrowed one character at a time, which is right for ASCII paths only. A missing path gives
// false because stat fails before the mode is looked at.
bool IsFolder(const std::wstring& path)
{
    struct stat st;
    return stat(std::string(path.begin(), path.end()).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileSystemKeepsUserAttributes(const std::string& folder)
{
    // Flags of 0 let the call create the attribute or replace it, so probing the same folder again
    // succeeds as well.
    return setxattr(folder.c_str(), "user.cvn.probe", "1", 1, 0) == 0;
}

} // namespace

TEST(FileWrappers, ErrorTextIsTheSystemsMessageOnOneLine)
{
    EXPECT_EQ(GetWin32ErrorText(ENOENT), L"No such file or directory");
    EXPECT_EQ(GetWin32ErrorText(EAGAIN), L"Resource temporarily unavailable");
    // A number without a system message gives an empty text, not a made-up "unknown error" one.
    EXPECT_EQ(GetWin32ErrorText(-1), L"");
    EXPECT_EQ(GetWin32ErrorText(100000), L"");
}

TEST(FileWrappers, PathTexts)
{
    EXPECT_EQ(GetPathSeparator(), L'/');
    std::wstring path = L"a";
    AddTrailingBackslash(path);
    EXPECT_EQ(path, L"a/");
    // Adding is idempotent: a path that ends in a separator stays as it is, and the backslash
    // below counts as one too.
    AddTrailingBackslash(path);
    EXPECT_EQ(path, L"a/");
    path = L"a\\";
    AddTrailingBackslash(path);
    EXPECT_EQ(path, L"a\\");
    // An empty path must stay empty, because a lone separator would turn it into the root folder.
    path.clear();
    AddTrailingBackslash(path);
    EXPECT_EQ(path, L"");

    // The separator is added in place, so the array needs a spare element: "ab/" takes four with
    // its terminator.
    wchar_t buffer[8] = L"ab";
    AddTrailingBackslashBuffer(buffer);
    EXPECT_STREQ(buffer, L"ab/");
    // The result is the length before the removal: 3 for "ab/", then 2 for "ab", where there is
    // nothing to remove, and 0 for an empty buffer.
    EXPECT_EQ(RemoveTrailingSlashBuffer(buffer), 3u);
    EXPECT_STREQ(buffer, L"ab");
    EXPECT_EQ(RemoveTrailingSlashBuffer(buffer), 2u);
    buffer[0] = L'\0';
    EXPECT_EQ(RemoveTrailingSlashBuffer(buffer), 0u);
    // One call takes off one slash, so "a//" keeps its first.
    path = L"a//";
    RemoveTrailingSlash(path);
    EXPECT_EQ(path, L"a/");

    std::wstring name;
    // The folder part keeps its trailing separator, so joining path and name again gives the
    // original text. Without a separator the whole text is the name; with one at the end the name
    // is empty.
    path = L"C:\\x\\y.txt";
    SplitFileName(path, name);
    EXPECT_EQ(path, L"C:\\x\\");
    EXPECT_EQ(name, L"y.txt");
    path = L"y.txt";
    SplitFileName(path, name);
    EXPECT_EQ(path, L"");
    EXPECT_EQ(name, L"y.txt");
    path = L"/a/b/";
    SplitFileName(path, name);
    EXPECT_EQ(path, L"/a/b/");
    EXPECT_EQ(name, L"");

    // Starting from "old" shows that the output is cleared when there is no extension. The dot in
    // "a.b" belongs to a folder and must not count.
    std::wstring extension = L"old";
    GetFileExtension(L"C:\\a.b\\file", extension);
    EXPECT_EQ(extension, L"");
    GetFileExtension(L"C:\\a\\file.tar.gz", extension);
    EXPECT_EQ(extension, L".gz");
    GetFileExtension(L"/a.b/file", extension);
    EXPECT_EQ(extension, L"");
}

TEST(FileWrappers, PeerPathGuards)
{
    // Two dots matter only when they are a whole path component, so "..a", "a.." and "..." pass.
    // One trailing slash and an empty text pass too.
    for (const wchar_t* wszGood : {L"rec/2015/07", L"a/", L"", L"..a/b", L"a..", L"a/.../b"})
        EXPECT_TRUE(HasNoParentReference(wszGood)) << wszGood;
    // Refused are a ".." component at the start, middle or end, a leading separator and a doubled
    // one, each with either kind of slash.
    for (const wchar_t* wszBad : {L"../x", L"a/../b", L"a//b", L"\\a", L"..", L"a\\..", L"/a", L"a\\\\b", L"a/.."})
        EXPECT_FALSE(HasNoParentReference(wszBad)) << wszBad;

    EXPECT_TRUE(IsPlainFileName(L"file.mp4"));
    EXPECT_TRUE(IsPlainFileName(L"..."));
    for (const wchar_t* wszBad : {L"", L"a\\b", L"a/b", L".", L".."})
        EXPECT_FALSE(IsPlainFileName(wszBad)) << wszBad;
}

TEST(FileWrappers, JoinPathUnderRootRefusesHostileNames)
{
    // The last three names are built with explicit lengths because a plain literal would end at
    // its first zero character. In the third, a C call would see just "ok/name" while the full 16
    // characters climb out of the folder.
    const std::wstring hostile[] = {
        L"..", L"a/../b", L"/etc/passwd", L"C:\\x", L"a\\..\\b", L"", L".", L"./a", L"a/./b", L"a/..",
        L"..\\..\\etc", L"\\\\server\\share", L"\\x", L"a//b", L"a\\\\b", L"a//", L"/", L"c:x", L"file.mp4:stream",
        std::wstring(L"a\0b", 3), std::wstring(L"\0", 1), std::wstring(L"ok/name\0/../../x", 16),
    };
    for (const std::wstring& name : hostile) {
        // A value from before the call shows that a refusal empties the output, so a caller that
        // ignores the result holds no usable path.
        std::wstring out = L"previous";
        EXPECT_FALSE(JoinPathUnderRoot(L"/srv/root", name, out)) << std::string(name.begin(), name.end());
        EXPECT_EQ(out, L"");
    }
    // Where an empty name stands for the root, it is still the only
    // harmless way out of the list.
    std::wstring out;
    EXPECT_FALSE(JoinPathUnderRoot(L"/srv/root", L"..", out, true));
    EXPECT_FALSE(JoinPathUnderRoot(L"", L"a", out));
}

TEST(FileWrappers, JoinPathUnderRootJoinsOrdinaryNames)
{
    // Both kinds of separator come out as '/', and one trailing slash of the name is dropped:
    // "folder/" gives "/srv/root/folder". A root that already ends in a slash gets no second one,
    // so "/" and "x" give "/x".
    struct SCase {
        const wchar_t* wszRoot;
        const wchar_t* wszName;
        const wchar_t* wszExpected;
    } cases[] = {
        {L"/srv/root", L"a", L"/srv/root/a"},
        {L"/srv/root/", L"rec/2015/07", L"/srv/root/rec/2015/07"},
        {L"/srv/root", L"rec\\2015\\07\\clip.mp4", L"/srv/root/rec/2015/07/clip.mp4"},
        {L"/srv/root", L"mixed\\and/both", L"/srv/root/mixed/and/both"},
        {L"/srv/root", L"folder/", L"/srv/root/folder"},
        {L"/srv/root", L"...", L"/srv/root/..."},
        {L"/srv/root", L"..a/b..", L"/srv/root/..a/b.."},
        {L"/", L"x", L"/x"},
        {L"rel", L"x y/\u00e9\U0001F600.txt", L"rel/x y/\u00e9\U0001F600.txt"},
    };
    for (const SCase& c : cases) {
        std::wstring out;
        EXPECT_TRUE(JoinPathUnderRoot(c.wszRoot, c.wszName, out)) << c.wszName;
        EXPECT_EQ(out, c.wszExpected);
    }
    std::wstring out;
    // With the last argument set, an empty name yields the root itself, without its trailing
    // slash.
    EXPECT_TRUE(JoinPathUnderRoot(L"/srv/root/", L"", out, true));
    EXPECT_EQ(out, L"/srv/root");
}

// The members are built in the order written and destroyed in reverse, so the scope that points at
// the logger ends before the logger does. Keep that order when adding members.
class FileWrappersDisk : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no test works on an invalid
    // folder.
    void SetUp() override { ASSERT_TRUE(m_folder.IsValid()); }

    CScratchFolder m_folder;
    CCapturingLogger m_logger{LOG_LEVEL_STATUS};
    CGlobalLoggerScope m_scope{&m_logger};
};

TEST_F(FileWrappersDisk, CreateDirectoryLoggedAcceptsExistingFoldersOnly)
{
    EXPECT_TRUE(CreateDirectoryLogged(m_folder.Path(L"a")));
    EXPECT_TRUE(CreateDirectoryLogged(m_folder.Path(L"a")));
    EXPECT_TRUE(m_logger.Messages().empty());

    // A file in the way and a missing parent both fail, with one line each. Just one level is made
    // here, hence error 2 for "missing/b".
    MakeFile(m_folder.Path(L"file"));
    EXPECT_FALSE(CreateDirectoryLogged(m_folder.Path(L"file")));
    EXPECT_FALSE(CreateDirectoryLogged(m_folder.Path(L"missing/b")));
    const auto messages = m_logger.Messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1], "Error creating directory " + m_folder.Native() + "/missing/b: (2) No such file or directory");
}

TEST_F(FileWrappersDisk, CreateDirectoryPathMakesEveryLevel)
{
    ASSERT_TRUE(CreateDirectoryLogged(m_folder.Path(L"A")));
    for (const wchar_t* wszForm : {L"A\\B\\C\\", L"A/B/C/"}) {
        const std::wstring top = m_folder.Path(L"A/B");
        // The inner folder goes first because rmdir removes empty folders only. In the first round
        // neither exists and the calls fail without effect. "A" stays, so the walk starts from an
        // existing parent in both rounds.
        rmdir(std::string(top.begin(), top.end()).append("/C").c_str());
        rmdir(std::string(top.begin(), top.end()).c_str());
        const size_t before = m_logger.Messages().size();

        std::wstring path = m_folder.Path(wszForm);
        EXPECT_TRUE(CreateDirectoryPath(path));
        EXPECT_TRUE(IsFolder(m_folder.Path(L"A/B/C")));
        // Missing parents are what the walk is for: nothing is logged.
        EXPECT_EQ(m_logger.Messages().size(), before);
        EXPECT_TRUE(CreateDirectoryPath(path));  // exists now
    }
    // Mixed and doubled separators are tolerated: the text names the four levels 1, 2, 3 and 4.
    EXPECT_TRUE(CreateDirectoryPath(m_folder.Path(L"1\\2/3//4")));
    EXPECT_TRUE(IsFolder(m_folder.Path(L"1/2/3/4")));
}

TEST_F(FileWrappersDisk, CreateDirectoryPathFailures)
{
    EXPECT_FALSE(CreateDirectoryPath(L""));
    std::wstring longPath = m_folder.Path(L"deep/");
    // Pads the whole path, not just the last name, to 300 characters. The creation fails as long
    // as the part before the padding is shorter than 45, since the last name then exceeds the
    // usual limit of 255 bytes.
    longPath.resize(300, L'x');
    const size_t before = m_logger.Messages().size();
    EXPECT_FALSE(CreateDirectoryPath(longPath));
    EXPECT_EQ(m_logger.Messages().size() - before, 1u);

    // One line, for the level that cannot be made.
    MakeFile(m_folder.Path(L"blocker"));
    const size_t beforeBlocked = m_logger.Messages().size();
    EXPECT_FALSE(CreateDirectoryPath(m_folder.Path(L"blocker/x/y")));
    const auto messages = m_logger.Messages();
    ASSERT_EQ(messages.size() - beforeBlocked, 1u);
    EXPECT_EQ(messages.back(), "Error creating directory " + m_folder.Native() + "/blocker: (17) File exists");
}

TEST_F(FileWrappersDisk, FilesAreListedByArchiveAttributeAndSuffix)
{
    std::vector<std::wstring> names;
    EXPECT_EQ(FindFiles(m_folder.Path(L"missing"), L".xml", names), -1);
    EXPECT_EQ(FindFolders(m_folder.Path(L"missing"), names), -1);

    // A folder whose name fits the suffix is not counted as a file, yet it makes the result 0.
    // With ".txt" nothing fits at all, and the result is -1, as for a missing folder.
    ASSERT_TRUE(CreateDirectoryLogged(m_folder.Path(L"only.xml")));
    EXPECT_EQ(FindFiles(m_folder.Native().empty() ? L"" : m_folder.Path(), L".xml", names), 0);
    EXPECT_EQ(FindFiles(m_folder.Path(), L".txt", names), -1);

    MakeFile(m_folder.Path(L"b.xml"));
    MakeFile(m_folder.Path(L"a.XML"));
    MakeFile(m_folder.Path(L"c.xmlx"));
    MakeFile(m_folder.Path(L".hidden.xml"));
    // The earlier entry shows that names are appended and that the count of 3 leaves it out. The
    // suffix ignores case, ".xmlx" does not match, hidden files are listed, and the order is
    // sorted although "b.xml" was made first.
    names = {L"kept"};
    EXPECT_EQ(FindFiles(m_folder.Path(), L".xml", names), 3);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"kept", L".hidden.xml", L"a.XML", L"b.xml"}));

    ASSERT_TRUE(CreateDirectoryLogged(m_folder.Path(L".dot")));
    ASSERT_TRUE(CreateDirectoryLogged(m_folder.Path(L"sub")));
    names.clear();
    // Unlike the file search, the folder search leaves out names with a leading dot.
    EXPECT_EQ(FindFolders(m_folder.Path(), names), 2);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"only.xml", L"sub"}));
}

TEST_F(FileWrappersDisk, TimesAreReadSetAndCopied)
{
    const std::wstring source = m_folder.Path(L"source");
    const std::wstring target = m_folder.Path(L"target");
    MakeFile(source, "content");
    const bool bAttributes = FileSystemKeepsUserAttributes(m_folder.Native());

    // 2020-01-02 03:04:05.1234567 UTC and two later times.
    const uint64_t creation = 132224882451234567ULL;
    // 10000000 units make one second, so access lies an hour and write a minute after creation.
    // Three different values reveal any mix-up among them.
    const uint64_t access = creation + 10000000ULL * 3600;
    const uint64_t write = creation + 10000000ULL * 60;
    // Where the creation time cannot be stored the call returns false, but the access and write
    // times are still set, as the checks below expect in either case.
    const bool bSet = SetFileTimes(source, &creation, &access, &write);
    EXPECT_EQ(bSet, bAttributes);

    uint64_t c = 0, a = 0, w = 0;
    ASSERT_TRUE(GetFileTimes(source, &c, &a, &w));
    EXPECT_EQ(a, access);
    EXPECT_EQ(w, write);
    if (bAttributes) {
        EXPECT_EQ(c, creation);
    }

    ASSERT_TRUE(CopyFileKeepTimes(source, target));
    ASSERT_TRUE(GetFileTimes(target, &c, &a, &w));
    EXPECT_EQ(a, access);
    EXPECT_EQ(w, write);
    if (bAttributes) {
        EXPECT_EQ(c, creation);
    }
    EXPECT_EQ(GetFileSizeByName(target), 7);

    // Folders have times too; a missing path fails with its line.
    EXPECT_TRUE(GetFileTimes(m_folder.Path(), &c, nullptr, nullptr));
    EXPECT_FALSE(SetFileTimes(m_folder.Path(L"missing"), &creation, nullptr, nullptr));
    m_logger.Messages();
    EXPECT_FALSE(GetFileTimes(m_folder.Path(L"missing"), &c, &a, &w));
    EXPECT_EQ(m_logger.Messages().back(),
              "Error opening file for time of " + m_folder.Native() + "/missing: (2) No such file or directory");
}

TEST_F(FileWrappersDisk, CopyOntoItselfKeepsTheFile)
{
    const std::wstring file = m_folder.Path(L"self");
    MakeFile(file, "precious");
    // Opening the target for writing would empty the source before it was read. The size of 8
    // afterwards proves that the copy was refused in time.
    EXPECT_FALSE(CopyFileKeepTimes(file, file));
    EXPECT_EQ(GetFileSizeByName(file), 8);
    // A failed copy must not leave an empty target behind.
    EXPECT_FALSE(CopyFileKeepTimes(m_folder.Path(L"missing"), m_folder.Path(L"t")));
    EXPECT_FALSE(FileExists(m_folder.Path(L"t")));
}

TEST_F(FileWrappersDisk, SortFilesByTimeOrdersByCreation)
{
    if (!FileSystemKeepsUserAttributes(m_folder.Native()))
        GTEST_SKIP() << "the file system keeps no user attributes";
    const wchar_t* names[] = {L"late", L"early", L"middle"};
    const uint64_t times[] = {300, 100, 200};
    for (int i = 0; i < 3; ++i) {
        MakeFile(m_folder.Path(names[i]));
        // The times lie 100 units apart, so the order is right only if the full resolution is
        // kept. The files are made in another order than the one expected, so their real age
        // cannot produce it.
        const uint64_t t = 132224882450000000ULL + times[i];
        ASSERT_TRUE(SetFileTimes(m_folder.Path(names[i]), &t, nullptr, nullptr));
    }
    // A name without a file stays in the list and sorts before the others.
    std::vector<std::wstring> list = {L"late", L"gone", L"early", L"middle"};
    SortFilesByTime(list, m_folder.Path());
    EXPECT_EQ(list, (std::vector<std::wstring>{L"gone", L"early", L"middle", L"late"}));
}

TEST_F(FileWrappersDisk, DeleteMoveAndRename)
{
    const std::wstring a = m_folder.Path(L"a");
    MakeFile(a, "A");
    MakeFile(m_folder.Path(L"b"), "BB");
    EXPECT_TRUE(FileExists(a));
    EXPECT_FALSE(FileExists(m_folder.Path()));  // a folder is no file
    // Cut at the zero character this would name the existing file "a", so the helper has to refuse
    // it.
    EXPECT_FALSE(FileExists(std::wstring(L"a\0", 2)));

    // A move never replaces the target.
    EXPECT_FALSE(MoveFileLogged(a, m_folder.Path(L"b")));
    EXPECT_EQ(GetFileSizeByName(m_folder.Path(L"b")), 2);
    EXPECT_TRUE(RenameFileInFolder(m_folder.Path(), L"a", L"c"));
    EXPECT_FALSE(FileExists(a));
    EXPECT_TRUE(FileExists(m_folder.Path(L"c")));
    // The replacing rename takes the target's place in one step.
    MakeFile(a, "AAA");
    EXPECT_TRUE(ReplaceFileLogged(a, m_folder.Path(L"b")));
    EXPECT_FALSE(FileExists(a));
    EXPECT_EQ(GetFileSizeByName(m_folder.Path(L"b")), 3);
    // The source is gone by now, and the failed replacement leaves the target with its 3 bytes.
    EXPECT_FALSE(ReplaceFileLogged(a, m_folder.Path(L"b")));
    EXPECT_EQ(GetFileSizeByName(m_folder.Path(L"b")), 3);

    EXPECT_TRUE(DeleteFileLogged(m_folder.Path(L"c")));
    EXPECT_FALSE(DeleteFileLogged(m_folder.Path(L"c")));
    EXPECT_EQ(m_logger.Messages().back(),
              "Error deleting file " + m_folder.Native() + "/c: (2) No such file or directory");
    // Files and folders have separate calls: deleting a file refuses a folder, which is then still
    // there for the folder call to remove.
    ASSERT_TRUE(CreateDirectoryLogged(m_folder.Path(L"d")));
    EXPECT_FALSE(DeleteFileLogged(m_folder.Path(L"d")));
    EXPECT_TRUE(RemoveDirectoryLogged(m_folder.Path(L"d")));
    EXPECT_FALSE(RemoveDirectoryLogged(m_folder.Path(L"d")));
}

TEST_F(FileWrappersDisk, NothingIsLoggedAboveLevelThree)
{
    // This logger takes the place of the fixture's. The deletion still fails as usual; just its
    // line is held back.
    CCapturingLogger quiet(4);
    CGlobalLoggerScope scope(&quiet);
    EXPECT_FALSE(DeleteFileLogged(m_folder.Path(L"missing")));
    EXPECT_TRUE(quiet.Messages().empty());
}

TEST(FileWrappers, ProgramAndSystemFolders)
{
    std::wstring folder, name, temp;
    GetModuleFolder(folder);
    GetModuleFileNameOnly(name);
    GetTempFolder(temp);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), L'/');
    EXPECT_EQ(folder.back(), L'/');
    // Tied to the name of the test program, so renaming that program means changing this text.
    EXPECT_EQ(name, L"corvane_core_tests");
    // Works by plain joining because the folder comes with its trailing slash.
    EXPECT_TRUE(FileExists(folder + name));
    EXPECT_EQ(temp.back(), L'/');

    uint64_t total = 0, free = 0;
    EXPECT_TRUE(GetDiskFreeSpace(folder, total, free));
    EXPECT_GT(total, 0u);
    EXPECT_LE(free, total);
}
