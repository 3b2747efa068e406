// The media player plug-ins of a folder: what a record holds for each kind
// of library, which files the scan takes, and the private copies that serve
// a library that hosts one player per module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console/live/LibraryAttachedMediaStreamPlayer.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/tests/PluginTestSupport.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/log/LogLevel.h"
#include "testing/CapturingLogger.h"

namespace {

// The result is 0 for a loaded library, 1 for a file that cannot be loaded and 2 for a library
// without a player factory. The last three fields are compared only when it is 0.
struct SPlayerLoadCase {
    const char* szFixture;
    const char* szFileName;
    int iResult;
    const wchar_t* wszName;
    bool bMultiple;
    bool bDecoder;
};

const SPlayerLoadCase kPlayerLoadCases[] = {
    {"player_full", "full.mpl", 0, L"Full Player", true, true},
    {"player_no_factory", "nofactory.mpl", 2, nullptr, true, false},
    {"not_elf", "text.mpl", 1, nullptr, true, false},
    {"player_plain", "a.b.mpl", 0, L"a.b", true, false},
    {"player_twin", "c.d.mpl", 0, L"Twin", true, false},
    {"player_single", "single.mpl", 0, L"single", false, false},
};

// Tells a player served from a private copy from one made in the library's own module, for which
// the cast gives null.
CLibraryAttachedMediaStreamPlayer* AsAttached(IMediaStreamPlayer* pPlayer)
{
    return dynamic_cast<CLibraryAttachedMediaStreamPlayer*>(pPlayer);
}

// Nested folders under the base such that the folder, its separator and a
// file name of the length make a path of the total length.
std::string MakeFolderForPathLength(const std::string& base, size_t total, size_t nameLength)
{
    // Only the last component of the base is created here, so its parent must exist, and the base
    // must be short enough to leave room for the name. The caller checks the length reached.
    std::string folder = base;
    mkdir(folder.c_str(), 0700);
    while (folder.size() + 1 + nameLength < total) {
        const size_t room = total - nameLength - folder.size() - 1;  // the next components and their '/'
        // 200 stays below the usual limit of 255 bytes for one component. With a total of 300, a
        // name of 5 and a base of 50 the room is 244: a component of 200 leaves 43, one of 42
        // follows, and 294 + 1 + 5 makes 300.
        size_t component = std::min<size_t>(room - 1, 200);
        // With a room of 202, a component of 200 would leave a single character, enough for the
        // '/' alone. Taking 199 leaves two, for the '/' and a name of one letter.
        if (room - component - 1 == 1)
            --component;  // no room would be left for a separator and a name
        folder += "/" + std::string(component, 'x');
        mkdir(folder.c_str(), 0700);
    }
    return folder;
}

// Narrows character by character, so it gives the right path only for ASCII.
std::string NativeOf(const std::wstring& path)
{
    return std::string(path.begin(), path.end());
}

} // namespace

TEST(MediaPlayerLibraries, EachKindOfLibraryLoadsToItsResultAndRecord)
{
    for (const SPlayerLoadCase& test : kPlayerLoadCases) {
        SCOPED_TRACE(test.szFileName);
        CScratchFolder folder;
        const std::string path = PlaceFixture(folder.Native(), test.szFixture, test.szFileName);
        SMediaPlayerLibrary library;
        ASSERT_EQ(library.Load(folder.Path(), WidePath(test.szFileName)), test.iResult);
        if (test.iResult != 0) {
            // A failed load must leave nothing behind, also when the file was a proper library
            // that merely lacked the factory.
            EXPECT_EQ(library.hModule, nullptr);
            EXPECT_TRUE(MappingsOf(path).empty());
            continue;
        }
        EXPECT_EQ(library.path, WidePath(path));
        EXPECT_EQ(library.name, test.wszName);
        EXPECT_NE(library.pfnCreatePlayer, nullptr);
        EXPECT_EQ(library.bSupportsMultiplePlayers, test.bMultiple);
        // The audio decoder is optional: a library without one still loads with result 0.
        EXPECT_EQ(library.pfnCreateAudioDecoder != nullptr, test.bDecoder);
        EXPECT_EQ(LoadsOf(path), 1);
        library.Unload();
        EXPECT_EQ(library.hModule, nullptr);
        EXPECT_TRUE(MappingsOf(path).empty());
    }
}

TEST(MediaPlayerLibraries, TheScanTakesRegularFilesWithTheExtensionOfAnyCase)
{
    CScratchFolder folder;
    {
        // The folder is read in the constructor, so the empty case has to come before the first
        // file is placed.
        CMediaPlayerLibraries empty(folder.Path());
        EXPECT_EQ(empty.GetCount(), 0);
        EXPECT_EQ(empty.Get(0), nullptr);
        EXPECT_EQ(empty.FindByName(L"X"), -1);
    }
    // One file qualifies. The .so holds the same library under another extension, and d.mpl has
    // the extension but is a folder.
    PlaceFixture(folder.Native(), "player_plain", "X.MPL");
    PlaceFixture(folder.Native(), "player_plain", "player.so");
    ASSERT_EQ(mkdir((folder.Native() + "/d.mpl").c_str(), 0700), 0);
    CMediaPlayerLibraries libraries(folder.Path());
    ASSERT_EQ(libraries.GetCount(), 1);
    EXPECT_EQ(libraries.Get(0)->name, L"X");
    // An index equal to the count and a negative one both give null.
    EXPECT_EQ(libraries.Get(1), nullptr);
    EXPECT_EQ(libraries.Get(-1), nullptr);
}

TEST(MediaPlayerLibraries, FindByNameGivesTheFirstOfTwoLibrariesOfOneName)
{
    CScratchFolder folder;
    PlaceFixture(folder.Native(), "player_twin", "first.mpl");
    PlaceFixture(folder.Native(), "player_twin", "second.mpl");
    CMediaPlayerLibraries libraries(folder.Path());
    ASSERT_EQ(libraries.GetCount(), 2);
    ASSERT_EQ(libraries.FindByName(L"Twin"), 0);
    EXPECT_EQ(libraries.Get(0)->path, folder.Path(L"first.mpl"));
    // The name must match exactly, in case and in full: neither twin nor the beginning Twi is
    // found.
    EXPECT_EQ(libraries.FindByName(L"twin"), -1);
    EXPECT_EQ(libraries.FindByName(L"Twi"), -1);
}

TEST(MediaPlayerLibraries, APathLongerThanTheRecordsHoldIsNotLoaded)
{
    // 259 UTF-16 units fit; 260 and a 300-character path do not.
    CScratchFolder folder;
    const std::string fileName = "p.mpl";
    for (const size_t length : {size_t{259}, size_t{260}, size_t{300}}) {
        SCOPED_TRACE(length);
        // Each length gets a folder of its own, so the scan below meets a single file.
        const std::string sub = MakeFolderForPathLength(folder.Native() + "/" + std::to_string(length), length,
                                                        fileName.size());
        ASSERT_EQ(sub.size() + 1 + fileName.size(), length);
        PlaceFixture(sub, "player_plain", fileName);
        SMediaPlayerLibrary library;
        // The same working library is used for each length, so only the length of the path can
        // make the load fail.
        EXPECT_EQ(library.Load(WidePath(sub + "/"), WidePath(fileName)), length <= 259 ? 0 : 1);
        // Also called after a failed load, so unloading a record that holds no module has to be
        // harmless.
        library.Unload();
        CMediaPlayerLibraries scanned(WidePath(sub));
        EXPECT_EQ(scanned.GetCount(), length <= 259 ? 1 : 0);
    }
}

TEST(MediaPlayerLibraries, ALibraryThatHostsSeveralPlayersMakesThemInItsOwnModule)
{
    CScratchFolder folder;
    CPluginCalls calls;
    const std::string path = PlaceFixture(folder.Native(), "player_full", "full.mpl");
    {
        CMediaPlayerLibraries libraries(folder.Path());
        ASSERT_EQ(libraries.GetCount(), 1);
        EXPECT_EQ(calls.Count("Init " + path), 1);
        IMediaStreamPlayer* pFirst = libraries.Get(0)->CreatePlayer();
        IMediaStreamPlayer* pSecond = libraries.Get(0)->CreatePlayer();
        ASSERT_NE(pFirst, nullptr);
        ASSERT_NE(pSecond, nullptr);
        EXPECT_EQ(AsAttached(pFirst), nullptr);
        // The first word of an object with virtual methods points to its class's table, which lies
        // in the module that defines the class. Its address therefore tells whose code made the
        // player.
        EXPECT_EQ(GetModuleHandleFromAddress(*reinterpret_cast<void**>(pFirst)), libraries.Get(0)->hModule);
        // A reference is taken before use, so that the Release below gives back the test's own.
        // Both players are released before the collection unloads the module their code lives in.
        pFirst->AddRef();
        pSecond->AddRef();
        EXPECT_TRUE(pFirst->Start());
        pFirst->Release();
        pSecond->Release();
        EXPECT_EQ(LoadsOf(path), 1);
        EXPECT_EQ(calls.Count("Destroy " + path), 0);
    }
    EXPECT_EQ(calls.Count("Destroy " + path), 1);
    EXPECT_TRUE(MappingsOf(path).empty());
}

TEST(MediaPlayerLibraries, ALibraryOfOnePlayerPerModuleServesEachPlayerFromAPrivateCopy)
{
    CScratchFolder folder;
    CPluginCalls calls;
    const std::string path = PlaceFixture(folder.Native(), "player_single", "single.mpl");
    struct stat library {};
    ASSERT_EQ(stat(path.c_str(), &library), 0);
    CMediaPlayerLibraries libraries(folder.Path());
    ASSERT_EQ(libraries.GetCount(), 1);
    ASSERT_FALSE(libraries.Get(0)->bSupportsMultiplePlayers);

    // Both players exist at the same time, so one copy cannot serve them in turn.
    IMediaStreamPlayer* pPlayers[2] = {libraries.Get(0)->CreatePlayer(), libraries.Get(0)->CreatePlayer()};
    std::string copies[2];
    for (int i = 0; i < 2; ++i) {
        ASSERT_NE(AsAttached(pPlayers[i]), nullptr);
        pPlayers[i]->AddRef();
        // The paths are kept as strings because they are still checked after the players, and with
        // them GetCopyPath, are gone.
        copies[i] = NativeOf(AsAttached(pPlayers[i])->GetCopyPath());
        // Running a thread of the copy's code when it is released.
        EXPECT_TRUE(pPlayers[i]->Start());
    }
    ASSERT_NE(copies[0], copies[1]);
    const std::string copyFolder = copies[0].substr(0, copies[0].rfind('/'));
    EXPECT_EQ(copies[1].substr(0, copies[1].rfind('/')), copyFolder);
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder would fail the check below.
    ASSERT_EQ(lstat(copyFolder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Only the owner may enter or write the folder the copies are loaded from. The mask drops the
    // file type bits from the mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, geteuid());
    // A copy is named after the library's file and the process id, with a further part that tells
    // the copies of one process apart.
    const std::string prefix = "single.mpl." + std::to_string(getpid()) + ".";
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);
        EXPECT_EQ(copy.substr(copyFolder.size() + 1, prefix.size()), prefix);
        ASSERT_EQ(stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, library.st_mtim.tv_sec);
        EXPECT_EQ(st.st_mtim.tv_nsec / 100, library.st_mtim.tv_nsec / 100);  // file times count 100 ns
        EXPECT_EQ(LoadsOf(copy), 1);
        EXPECT_EQ(calls.Count("Init " + copy), 1);
    }
    // The library itself was initialised once by the scan. Making players initialises the copies
    // and not the original again.
    EXPECT_EQ(calls.Count("Init " + path), 1);
    EXPECT_EQ(LoadsOf(path), 1);

    // Releasing one player must destroy, unmap and delete its own copy while the other copy stays
    // in use.
    pPlayers[0]->Release();
    EXPECT_FALSE(PathExists(copies[0]));
    EXPECT_TRUE(MappingsOf(copies[0]).empty());
    EXPECT_EQ(calls.Count("Destroy " + copies[0]), 1);
    EXPECT_TRUE(PathExists(copies[1]));
    EXPECT_EQ(calls.Count("Destroy " + copies[1]), 0);

    pPlayers[1]->Release();
    EXPECT_FALSE(PathExists(copies[1]));
    // The shared folder goes with the last copy in it.
    EXPECT_FALSE(PathExists(copyFolder));
    for (const std::string& copy : copies) {
        EXPECT_EQ(calls.Count("Init " + copy), 1);
        EXPECT_EQ(calls.Count("Destroy " + copy), 1);
        EXPECT_TRUE(MappingsOf(copy).empty());
    }
    // The original stays loaded after both players are gone, because the collection still holds
    // it.
    EXPECT_EQ(LoadsOf(path), 1);
    EXPECT_EQ(calls.Count("Destroy " + path), 0);
}

TEST(MediaPlayerLibraries, ALibraryThatCannotBeCopiedGivesNoPlayerAndTheCopyErrorLine)
{
    CScratchFolder folder;
    const std::string path = PlaceFixture(folder.Native(), "player_single", "single.mpl");
    CMediaPlayerLibraries libraries(folder.Path());
    ASSERT_EQ(libraries.GetCount(), 1);
    // The file goes after the scan, so the record is complete and only the copying can fail.
    ASSERT_EQ(unlink(path.c_str()), 0);
    CCapturingLogger logger;
    // Installed after the scan, so the logger receives only what CreatePlayer reports.
    CGlobalLoggerScope scope(&logger);
    EXPECT_EQ(libraries.Get(0)->CreatePlayer(), nullptr);
    const std::vector<std::string> errors = logger.MessagesFrom(LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    // Searching backwards from position 0 can match only at the start, so this compares the
    // beginning of the line. The rest of the copy's name varies from run to run.
    EXPECT_EQ(errors[0].rfind("Error copying file " + path + " to single.mpl.", 0), 0u) << errors[0];
}
