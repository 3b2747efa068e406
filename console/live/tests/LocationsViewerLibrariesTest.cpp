// The map viewer plug-ins of a folder: the map names each kind of library
// gives, the order of its calls, the lookup by name and the unloading.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/live/LocationsViewerLibraries.h"
#include "console/live/tests/PluginTestSupport.h"

namespace {

// The expected calls are kept without the library's path, which is known only once the fixture
// lies in its scratch folder.
struct SMapNamesCase {
    const char* szFixture;
    std::vector<std::wstring> names;
    std::vector<std::string> calls;  // before the path
};

} // namespace

TEST(LocationsViewerLibraries, EachLibraryListsTheMapNamesItGivesAfterItsInit)
{
    // Names are asked for by rising index until one is missing, so three names take four calls, 0
    // to 3. The library without names gets its Init and no more.
    const SMapNamesCase cases[] = {
        {"map_three",
         {L"Streets", L"Satellite", L"Terrain"},
         {"Init", "GetMapName 0", "GetMapName 1", "GetMapName 2", "GetMapName 3"}},
        {"map_none", {}, {"Init"}},
        {"map_null_first", {}, {"Init", "GetMapName 0"}},
    };
    for (const SMapNamesCase& test : cases) {
        SCOPED_TRACE(test.szFixture);
        CScratchFolder folder;
        CPluginCalls calls;
        const std::string path = PlaceFixture(folder.Native(), test.szFixture, "maps.gpv");
        {
            // The inner block ends the collection, whose destructor must call Destroy and unmap
            // the file before the checks that follow it.
            CLocationsViewerLibraries libraries(folder.Path());
            ASSERT_EQ(libraries.GetCount(), 1);
            EXPECT_EQ(libraries.Get(0)->mapNames, test.names);
            EXPECT_NE(libraries.Get(0)->pfnCreateViewer, nullptr);
            std::vector<std::string> expected;
            for (const std::string& call : test.calls)
                expected.push_back(call + " " + path);
            EXPECT_EQ(calls.Lines(), expected);
        }
        EXPECT_EQ(calls.Lines().back(), "Destroy " + path);
        EXPECT_TRUE(MappingsOf(path).empty());
    }
}

TEST(LocationsViewerLibraries, FindByNameGivesTheFirstAndUnloadingGoesInListOrder)
{
    CScratchFolder folder;
    CPluginCalls calls;
    const std::string first = PlaceFixture(folder.Native(), "map_three", "a.gpv");
    const std::string second = PlaceFixture(folder.Native(), "map_three", "b.GPV");
    PlaceFixture(folder.Native(), "not_elf", "c.gpv");
    CLocationsViewerLibraries libraries(folder.Path());
    // The extension counts in either case, and the file that is no library is skipped, which
    // leaves two of three.
    ASSERT_EQ(libraries.GetCount(), 2);
    // Both files give the name Atlas, so index 0 must be a.gpv. The file's own name, a, finds
    // nothing.
    EXPECT_EQ(libraries.FindByName(L"Atlas"), 0);
    EXPECT_EQ(libraries.Get(0)->path, WidePath(first));
    EXPECT_EQ(libraries.FindByName(L"a"), -1);
    libraries.UnloadAll();
    EXPECT_EQ(libraries.GetCount(), 0);
    const std::vector<std::string> lines = calls.Lines();
    ASSERT_GE(lines.size(), 2u);
    // The Destroy lines are the last two recorded, in the order of the list.
    EXPECT_EQ(lines[lines.size() - 2], "Destroy " + first);
    EXPECT_EQ(lines.back(), "Destroy " + second);
}
