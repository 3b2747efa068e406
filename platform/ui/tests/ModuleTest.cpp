/*
 * Loads the fixture plug-ins as real shared libraries and checks binding, load counts, private
 * copies and the names they export. Private copies live in a temporary folder that appears with
 * the first copy and goes with the last, so the tests look at the file system both while copies
 * are loaded and after FreeLibrary. Handles are released within each test, because a module left
 * loaded would change the counts and the folder that later tests see.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include "platform/Thread.h"
#include "platform/ui/Module.h"
#include "platform/ui/Surface.h"
#include "platform/ui/tests/UiTestWindow.h"

namespace {

using FixtureAddFn = int (*)(int, int);
using FixtureNextCallFn = int (*)();
using FixtureOwnModuleFn = HMODULE (*)();
using FixtureDrawFn = bool (*)(HWND, uint32_t, uint32_t);

// Gives null when the module has no such export. The cast checks nothing, so TFunction must match
// the signature the fixture was built with.
template <class TFunction>
TFunction Bind(HMODULE hModule, const char* szName)
{
    return reinterpret_cast<TFunction>(GetProcAddress(hModule, szName));
}

bool PathExists(const std::string& path)
{
    struct stat st {};
    // lstat does not follow links, so a link with a missing target still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string FolderOf(const std::string& path)
{
    // "/tmp/a/b.so" gives "/tmp/a". A path without a slash comes back whole.
    return path.substr(0, path.rfind('/'));
}

}  // namespace

TEST(UiModules, EachFixtureLoadsBindsCallsAndUnloadsAsItIsBuilt)
{
    std::string error;
    HMODULE hExporting = LoadLibrary(UI_FIXTURE_EXPORTING, &error);
    ASSERT_NE(hExporting, nullptr) << error;
    auto add = Bind<FixtureAddFn>(hExporting, "FixtureAdd");
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add(2, 3), 5);
    EXPECT_EQ(GetProcAddress(hExporting, "NoSuchExport"), nullptr);
    EXPECT_TRUE(FreeLibrary(hExporting));
    EXPECT_FALSE(FreeLibrary(hExporting)) << "one load, one release";

    HMODULE hMissing = LoadLibrary(UI_FIXTURE_MISSING, &error);
    ASSERT_NE(hMissing, nullptr) << error;
    // This fixture's FixtureAdd returns -1 instead of the sum, so the result also shows which of
    // the two modules was bound. A missing export does not stop the load; it shows up as null from
    // GetProcAddress.
    EXPECT_EQ(Bind<FixtureAddFn>(hMissing, "FixtureAdd")(2, 3), -1);
    EXPECT_EQ(GetProcAddress(hMissing, "FixtureNextCall"), nullptr);
    EXPECT_TRUE(FreeLibrary(hMissing));

    for (const char* szBroken : {UI_FIXTURE_NOT_ELF, "/nonexistent/folder/plugin.mpl"}) {
        // Cleared so that text from the previous round cannot satisfy the search for the file name
        // below.
        error.clear();
        EXPECT_EQ(LoadLibrary(szBroken, &error), nullptr) << szBroken;
        EXPECT_NE(error.find(szBroken), std::string::npos) << "dlerror names the file: " << error;
    }
}

TEST(UiModules, AModuleFindsItsOwnHandleAndFileNameFromItsAddresses)
{
    HMODULE hModule = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hModule, nullptr);
    EXPECT_EQ(Bind<FixtureOwnModuleFn>(hModule, "FixtureOwnModule")(), hModule);
    EXPECT_EQ(GetModuleFileName(hModule), UI_FIXTURE_EXPORTING);
    // The bare file name finds the module as well as the full path does.
    EXPECT_EQ(GetModuleHandle("ui_fixture_exporting.so"), hModule);
    // A second load is the same module, counted.
    EXPECT_EQ(LoadLibrary(UI_FIXTURE_EXPORTING), hModule);
    // Two loads need two releases: the handle can still be found after the first and is gone after
    // the second. The GetModuleHandle calls in between add nothing to the count.
    EXPECT_TRUE(FreeLibrary(hModule));
    EXPECT_EQ(GetModuleHandle(UI_FIXTURE_EXPORTING), hModule);
    EXPECT_TRUE(FreeLibrary(hModule));
    EXPECT_EQ(GetModuleHandle(UI_FIXTURE_EXPORTING), nullptr);

    // The program is a module too.
    HMODULE hProgram = GetModuleHandle(nullptr);
    // Static, so that its address lies in the program's own image; a plain local would be on the
    // stack, which belongs to no module.
    static const int kInProgram = 0;
    EXPECT_EQ(GetModuleHandleFromAddress(&kInProgram), hProgram);
    // Only the part after the last slash is compared, so the build folder does not matter.
    EXPECT_EQ(GetModuleFileName(hProgram).substr(GetModuleFileName(hProgram).rfind('/') + 1), "corvane_platform_ui_tests");
}

TEST(UiModules, PrivateCopiesKeepSeparateStateInAFolderOnlyTheUserCanWrite)
{
    // The source's times travel with the copy.
    const std::string source = UI_FIXTURE_EXPORTING;
    struct stat sourceStat {};
    ASSERT_EQ(stat(source.c_str(), &sourceStat), 0);

    std::string error;
    HMODULE hFirst = LoadLibraryPrivateCopy(source, &error);
    ASSERT_NE(hFirst, nullptr) << error;
    HMODULE hSecond = LoadLibraryPrivateCopy(source, &error);
    ASSERT_NE(hSecond, nullptr) << error;
    // Loading the same path twice would give one handle, as in the test above; copies are separate
    // files and so separate modules.
    ASSERT_NE(hFirst, hSecond);

    auto nextFirst = Bind<FixtureNextCallFn>(hFirst, "FixtureNextCall");
    auto nextSecond = Bind<FixtureNextCallFn>(hSecond, "FixtureNextCall");
    // Each copy has its own counter: two calls in the first give 1 and 2, and the second still
    // starts at 1.
    EXPECT_EQ(nextFirst(), 1);
    EXPECT_EQ(nextFirst(), 2);
    EXPECT_EQ(nextSecond(), 1);
    EXPECT_EQ(Bind<FixtureOwnModuleFn>(hSecond, "FixtureOwnModule")(), hSecond);

    const std::string firstPath = GetModuleFileName(hFirst);
    const std::string secondPath = GetModuleFileName(hSecond);
    ASSERT_NE(firstPath, secondPath);
    const std::string folder = FolderOf(firstPath);
    EXPECT_EQ(folder, FolderOf(secondPath));
    // While copies are loaded this call returns the folder they are in, not a new one.
    EXPECT_EQ(folder, UiMakePrivateTempFolder());
    const char* szTemp = getenv("TMPDIR");
    // TMPDIR counts only when it is an absolute path; unset, empty or relative, it gives way to
    // /tmp.
    EXPECT_EQ(FolderOf(folder), szTemp != nullptr && szTemp[0] == '/' ? std::string(szTemp) : std::string("/tmp"));

    struct stat folderStat {};
    ASSERT_EQ(lstat(folder.c_str(), &folderStat), 0);
    EXPECT_TRUE(S_ISDIR(folderStat.st_mode));
    // The mask keeps the set-id and sticky bits too, so the mode must be exactly 0700 with nothing
    // added.
    EXPECT_EQ(folderStat.st_mode & 07777, 0700u);
    EXPECT_EQ(folderStat.st_uid, geteuid());
    struct stat copyStat {};
    ASSERT_EQ(lstat(firstPath.c_str(), &copyStat), 0);
    EXPECT_TRUE(S_ISREG(copyStat.st_mode));
    EXPECT_EQ(copyStat.st_mtim.tv_sec, sourceStat.st_mtim.tv_sec);
    // Whole steps of 100 ns are compared: 123456789 and 123456700 both give 1234567, so digits
    // below a step may be lost in the copy.
    EXPECT_EQ(copyStat.st_mtim.tv_nsec / 100, sourceStat.st_mtim.tv_nsec / 100) << "times keep 100 ns steps";

    // Releasing a private copy also deletes its file. The folder stays as long as another copy is
    // in it.
    EXPECT_TRUE(FreeLibrary(hFirst));
    EXPECT_FALSE(PathExists(firstPath));
    EXPECT_TRUE(PathExists(folder)) << "the second copy still lives there";
    EXPECT_TRUE(FreeLibrary(hSecond));
    EXPECT_FALSE(PathExists(secondPath));
    EXPECT_FALSE(PathExists(folder)) << "the folder goes with the last copy";

    EXPECT_EQ(LoadLibraryPrivateCopy(UI_FIXTURE_NOT_ELF, &error), nullptr);
    EXPECT_EQ(LoadLibraryPrivateCopy("/nonexistent/plugin.gpv", &error), nullptr);
    // A failed load must clean up after itself, whether the source could not be loaded or did not
    // exist.
    EXPECT_FALSE(PathExists(folder));
}

TEST(UiModules, ANamedPrivateCopyTakesOnlyANewPlainName)
{
    const std::string source = UI_FIXTURE_EXPORTING;
    std::string error;
    bool bCopied = false;
    HMODULE hCopy = LoadLibraryPrivateCopyAs(source, "plugin.mpl.77.1", &error, &bCopied);
    ASSERT_NE(hCopy, nullptr) << error;
    EXPECT_TRUE(bCopied);
    const std::string path = GetModuleFileName(hCopy);
    // The chosen name is used unchanged, directly inside the shared private folder.
    EXPECT_EQ(path, UiMakePrivateTempFolder() + "/plugin.mpl.77.1");

    // A name in use is never replaced: the loaded copy stays as it is.
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    // Set to 0 so that the EEXIST seen below can only come from this call.
    errno = 0;
    EXPECT_EQ(LoadLibraryPrivateCopyAs(source, "plugin.mpl.77.1", &error, &bCopied), nullptr);
    EXPECT_FALSE(bCopied);
    EXPECT_EQ(errno, EEXIST);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    // The same inode means the file was neither replaced nor deleted and written again under the
    // loaded module.
    EXPECT_EQ(after.st_ino, before.st_ino);

    // These names are empty, stand for a folder, or contain a slash that would lead out of the
    // private folder or into a subfolder.
    for (const char* szName : {"", ".", "..", "../plugin.mpl", "sub/plugin.mpl"}) {
        SCOPED_TRACE(szName);
        // Preset to true, so the check passes only if the refused call itself writes false.
        bCopied = true;
        EXPECT_EQ(LoadLibraryPrivateCopyAs(source, szName, &error, &bCopied), nullptr);
        EXPECT_FALSE(bCopied);
    }
    const std::string folder = FolderOf(path);
    EXPECT_TRUE(FreeLibrary(hCopy));
    EXPECT_FALSE(PathExists(path));
    EXPECT_FALSE(PathExists(folder));
}

TEST(UiModules, APluginDrawsIntoTheProgramsWindowAndPostsToItsQueue)
{
    CUiTestWindows windows;
    // The plug-in posts to this thread by id, which works only if the thread already has a queue.
    ASSERT_TRUE(UiCreateThreadMessageQueue());
    int nPaints = 0;
    HWND hWnd = windows.Create([&](HWND hWndPaint, UINT uMsg, WPARAM, LPARAM, LRESULT*) {
        if (uMsg != WM_PAINT)
            return false;
        ++nPaints;
        PAINTSTRUCT paint;
        // Draws nothing, so the pixels the plug-in wrote are still there for the check at the end;
        // the pair marks the pending paint as done.
        BeginPaint(hWndPaint, &paint);
        EndPaint(hWndPaint, &paint);
        return true;
    });
    ASSERT_NE(hWnd, nullptr);
    CUiTestWindows::Pump();
    // The pump has used up any paint that came from creating the window, so the count below covers
    // only the plug-in's invalidation.
    nPaints = 0;

    HMODULE hModule = LoadLibrary(UI_FIXTURE_EXPORTING);
    ASSERT_NE(hModule, nullptr);
    auto draw = Bind<FixtureDrawFn>(hModule, "FixtureDrawAndNotify");
    ASSERT_TRUE(draw(hWnd, PlatformGetCurrentThreadId(), 0xFF112233u));

    bool bThreadMessage = false;
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // A message posted to the thread has no window and would vanish in DispatchMessage, so it
        // has to be noticed here; a plain Pump would lose it.
        if (msg.hwnd == nullptr && msg.message == WM_USER + 7 && msg.wParam == 42)
            bThreadMessage = true;
        DispatchMessage(&msg);
    }
    EXPECT_TRUE(bThreadMessage) << "the plug-in posted to this program's queue";
    EXPECT_EQ(nPaints, 1) << "the plug-in's invalidation reached this program's window";
    HDC hDC = GetDC(hWnd);
    SSurfacePixels pixels;
    ASSERT_TRUE(GetSurfacePixels(hDC, &pixels));
    EXPECT_EQ(pixels.pPixels[0], 0xFF112233u);
    ReleaseDC(hWnd, hDC);
    EXPECT_TRUE(FreeLibrary(hModule));
}

TEST(Interop_nm, TheFixturesExportExactlyTheirNames)
{
    if (system("command -v nm >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nm is not installed";
    const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
        {UI_FIXTURE_EXPORTING, {"FixtureAdd", "FixtureDrawAndNotify", "FixtureNextCall", "FixtureOwnModule"}},
        {UI_FIXTURE_MISSING, {"FixtureAdd"}},
    };
    for (const auto& [path, expected] : cases) {
        // The quotes keep a path with spaces in one piece, and --defined-only leaves out symbols
        // the fixture merely imports.
        FILE* pPipe = popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
        ASSERT_NE(pPipe, nullptr);
        std::set<std::string> names;
        char line[512];
        while (fgets(line, sizeof line, pPipe) != nullptr) {
            std::string text = line;
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            // The name follows the last space: "0000000000001130 T FixtureAdd" gives "FixtureAdd".
            // Without a space, rfind returns npos, npos + 1 wraps to 0 and the whole line is kept.
            names.insert(text.substr(text.rfind(' ') + 1));
        }
        // pclose returns the exit status, so a failing nm is reported as such and not just as a
        // list of missing names.
        EXPECT_EQ(pclose(pPipe), 0);
        // The sets must be equal, so an extra export fails the test just as a missing one does.
        EXPECT_EQ(names, expected) << path;
        HMODULE hModule = LoadLibrary(path);
        ASSERT_NE(hModule, nullptr);
        for (const std::string& name : expected)
            EXPECT_NE(GetProcAddress(hModule, name.c_str()), nullptr) << name;
        FreeLibrary(hModule);
    }
}
