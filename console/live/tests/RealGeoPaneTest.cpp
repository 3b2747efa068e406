// GeoPane from the program folder, as the console finds it there.
#include <gtest/gtest.h>

#include "console/live/LocationsViewerLibraries.h"
#include "console/live/tests/PluginTestSupport.h"
#include "records/history/IGlobalLocationsViewer.h"

TEST(RealGeoPane, TheProgramFolderListsGeoPaneWithItsThreeMapsAndItsViewersAreCounted)
{
    CLocationsViewerLibraries libraries(WidePath(GEOPANE_PROGRAM_FOLDER));
    const int iIndex = libraries.FindByName(L"GeoPane");
    // A negative index means not found and ends the test before Get.
    ASSERT_GE(iIndex, 0);
    const SLocationsViewerLibrary* pLibrary = libraries.Get(iIndex);
    // The literals are joined at compile time, so the folder macro must end with its separator.
    EXPECT_EQ(pLibrary->path, WidePath(GEOPANE_PROGRAM_FOLDER "geopane.gpv"));
    EXPECT_EQ(pLibrary->mapNames, (std::vector<std::wstring>{L"Bing Maps", L"Google Maps/Earth", L"Open Street Map"}));
    IGlobalLocationsViewer* pViewer = pLibrary->pfnCreateViewer();
    ASSERT_NE(pViewer, nullptr);
    // A new viewer starts without references; this first one is given back by the Release below,
    // which reaches 0.
    EXPECT_EQ(pViewer->AddRef(), 1);
    EXPECT_TRUE(pViewer->SelectMap(2));
    // Three names make indexes 0 to 2 valid, so 3 is the first refused.
    EXPECT_FALSE(pViewer->SelectMap(3));
    EXPECT_EQ(pViewer->Release(), 0);
}
