/*
 * Checks the plug-in from two sides: as a module loaded through the platform layer, reached by its
 * exports and its page resources, and as code linked into the test, where the page formatter, the
 * host and key checks and the settings reader are called directly. SGeoPaneModule ties the handle
 * and the export pointers to a scope, so viewers and resource data have to be finished with before
 * that scope ends. ReadPageFile supplies the page sources, both as the reference for the embedded
 * bytes and as the text whose placeholders are counted. The settings test redirects the registry
 * store through the process environment and puts the old value back at its end.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/RegistryStore.h"
#include "platform/ui/Module.h"
#include "platform/ui/Resources.h"
#include "plugins/geopane/MapTable.h"
#include "plugins/geopane/WebBrowserLocationsViewer.h"
#include "testing/DynamicSymbols.h"

namespace {

using PFNCreateViewer = IGlobalLocationsViewer* (*)();
using PFNGetName = const wchar_t* (*)();
using PFNGetMap = const wchar_t* (*)(uint32_t);
using PFNInitGeoPane = int (*)();

// The module loaded through the layer, with its four exports.
struct SGeoPaneModule {
    explicit SGeoPaneModule(const std::string& path) : hModule(LoadLibrary(path, &error))
    {
        // After a failed load the four pointers keep their null initial values, so a test asserts
        // the handle first and the pointers next before it calls through them.
        if (hModule == nullptr)
            return;
        pfnCreate = reinterpret_cast<PFNCreateViewer>(GetProcAddress(hModule, "CreateGlobalLocationsViewer"));
        pfnName = reinterpret_cast<PFNGetName>(GetProcAddress(hModule, "GetLibraryName"));
        pfnMap = reinterpret_cast<PFNGetMap>(GetProcAddress(hModule, "GetMapName"));
        pfnInit = reinterpret_cast<PFNInitGeoPane>(GetProcAddress(hModule, "Init"));
    }
    // Unloading takes the code behind the four pointers with it, and the code of the viewers made
    // by pfnCreate, so those must be released while this object lives.
    ~SGeoPaneModule()
    {
        if (hModule != nullptr)
            FreeLibrary(hModule);
    }
    HMODULE hModule;
    std::string error;
    PFNCreateViewer pfnCreate = nullptr;
    PFNGetName pfnName = nullptr;
    PFNGetMap pfnMap = nullptr;
    PFNInitGeoPane pfnInit = nullptr;
};

// Read in binary so that the bytes can be compared one for one with the embedded resource. A file
// that can't be opened gives an empty string and no error, which is why the placeholder test
// asserts that the text isn't empty.
std::string ReadPageFile(uint32_t nNumber)
{
    std::ifstream file(std::string(GEOPANE_RESOURCES_DIR) + "/" + std::to_string(nNumber) + ".html", std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

TEST(Interop_nm, GeoPaneExportsExactlyItsFourFunctions)
{
    REQUIRE_TOOL("nm");
    std::string output;
    // Comparing whole sets fails on an extra symbol as well as on a missing one, so a helper that
    // becomes visible by accident is caught here too.
    EXPECT_EQ(DefinedDynamicSymbols(GEOPANE_MODULE_PATH, &output),
              (std::set<std::string>{"CreateGlobalLocationsViewer", "GetLibraryName", "Init", "GetMapName"}))
        << output;
}

TEST(GeoPaneModule, ItNamesItselfAndItsThreeMapsAndMakesIndependentViewers)
{
    SGeoPaneModule module(GEOPANE_MODULE_PATH);
    ASSERT_NE(module.hModule, nullptr) << module.error;
    ASSERT_NE(module.pfnCreate, nullptr);
    ASSERT_NE(module.pfnName, nullptr);
    ASSERT_NE(module.pfnMap, nullptr);
    ASSERT_NE(module.pfnInit, nullptr);
    EXPECT_EQ(module.pfnInit(), 0);
    EXPECT_STREQ(module.pfnName(), L"GeoPane");
    const struct {
        uint32_t nIndex;
        const wchar_t* wszName;
    } maps[] = {{0, L"Bing Maps"}, {1, L"Google Maps/Earth"}, {2, L"Open Street Map"}, {3, nullptr}, {100, nullptr}};
    // Indexes 0 to 2 have names; 3 is the first one past the end and 100 is far beyond it, and
    // both must give a null pointer, not an empty string.
    for (const auto& map : maps) {
        if (map.wszName == nullptr)
            EXPECT_EQ(module.pfnMap(map.nIndex), nullptr) << map.nIndex;
        else
            EXPECT_STREQ(module.pfnMap(map.nIndex), map.wszName) << map.nIndex;
    }
    IGlobalLocationsViewer* pFirst = module.pfnCreate();
    IGlobalLocationsViewer* pSecond = module.pfnCreate();
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_NE(pFirst, pSecond);
    // The pointer from the factory carries no reference, so the caller has to take one itself; the
    // Release calls below then bring each count back to 0.
    EXPECT_EQ(pFirst->AddRef(), 1) << "a new viewer starts at 0";
    EXPECT_EQ(pSecond->AddRef(), 1);
    pFirst->SetMapID(1);
    pSecond->SetMapID(2);
    EXPECT_EQ(pFirst->GetMapID(), 1);
    // The viewer refuses the same first index past the end for which GetMapName gives null.
    EXPECT_FALSE(pFirst->SelectMap(3));
    EXPECT_EQ(pFirst->Release(), 0);
    // Read after the first viewer has dropped its last reference: the second still holds its own
    // number, so the two share no map ID.
    EXPECT_EQ(pSecond->GetMapID(), 2);
    EXPECT_EQ(pSecond->Release(), 0);
}

// The viewer finds its module from the address of its own code, so a
// copy under another name has its pages.
TEST(GeoPaneModule, ACopyUnderAnotherFileNameStillFindsItsPages)
{
    const std::string folder = UiMakePrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    const std::string copy = folder + "/other.gpv";
    std::filesystem::copy_file(GEOPANE_MODULE_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    {
        // The inner scope unloads the module before its file is removed below.
        SGeoPaneModule module(copy);
        ASSERT_NE(module.hModule, nullptr) << module.error;
        ASSERT_NE(module.pfnMap, nullptr);
        // An exported function serves as the address inside the copy's code; the lookup must lead
        // back to the handle this load returned.
        const HMODULE hFound = GetModuleHandleFromAddress(reinterpret_cast<const void*>(module.pfnMap));
        EXPECT_EQ(hFound, module.hModule);
        for (const uint32_t nPage : {101u, 102u, 103u}) {
            const SUiResource* pPage = FindResource(hFound, nPage, RT_HTML);
            ASSERT_NE(pPage, nullptr) << nPage;
            // Built from pointer and size, so the resource must match the file in length too, with
            // no terminator or padding counted in.
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(pPage->pData), pPage->size), ReadPageFile(nPage));
        }
        EXPECT_EQ(GetModuleHandle("geopane.gpv"), nullptr) << "not found by the original name";
    }
    std::filesystem::remove(copy);
}

TEST(GeoPanePages, EachPageHoldsExactlyTwoCoordinatesAndNoOtherConversionButTheViewersNamedTexts)
{
    for (const uint32_t nPage : {101u, 102u, 103u}) {
        SCOPED_TRACE(nPage);
        const std::string page = ReadPageFile(nPage);
        ASSERT_FALSE(page.empty());
        int nCoordinates = 0;
        // Each branch moves i past what it recognised before the next search. For "%%.6f" the
        // first branch skips both percent signs, so the ".6f" after them is plain text and isn't
        // counted as a coordinate.
        for (size_t i = page.find('%'); i != std::string::npos; i = page.find('%', i)) {
            if (page.compare(i, 2, "%%") == 0) {
                i += 2;
            } else if (page.compare(i, 2, "%{") == 0) {
                // For "%{key}" the closing brace is at i + 5, so the length is 5 - 2 = 3. Without
                // a closing brace the name runs to the end of the page and matches nothing in the
                // list.
                const std::string name = page.substr(i + 2, page.find('}', i) - i - 2);
                const char* const szPageNames[] = {"tilehosts", "tilekey", "googlehost", "binghost", "bingkey"};
                EXPECT_NE(std::find(std::begin(szPageNames), std::end(szPageNames), name), std::end(szPageNames)) << name;
                i += 2;
            } else {
                ASSERT_EQ(page.compare(i, 4, "%.6f"), 0) << page.substr(i, 10);
                ++nCoordinates;
                i += 4;
            }
        }
        // The formatter refuses a third coordinate but accepts fewer than two, as the "none" case
        // below shows, so a page that lost one would be noticed only here.
        EXPECT_EQ(nCoordinates, 2);
    }
}

TEST(GeoPanePages, TheFormatTakesOnlyTwoCoordinatesAndEscapedPercentSigns)
{
    struct SCase {
        const wchar_t* wszFormat;
        bool bOk;
        const wchar_t* wszPage;
    };
    // In the second case the escaped sign uses up no number, so -1.5 goes to the later "%.6f" and
    // the 2 is left over, which is allowed. Named texts may repeat, as "%{key}%{key}" does, and an
    // unknown, unclosed or empty name is refused.
    const SCase cases[] = {
        {L"a %.6f b %.6f c 100%%", true, L"a -1.500000 b 2.000000 c 100%"},
        {L"%%.6f %.6f", true, L"%.6f -1.500000"},
        {L"%s %.6f", false, L""},
        {L"%.6f %.6f %.6f", false, L""},
        {L"%d", false, L""},
        {L"end %", false, L""},
        {L"none", true, L"none"},
        {L"h=%{hosts} k=%{key}%{key}", true, L"h=[\"a\"] k=kk"},
        {L"%{other}", false, L""},
        {L"%{hosts", false, L""},
        {L"%{}", false, L""},
    };
    const GeoPaneNamedTexts named{{L"hosts", L"[\"a\"]"}, {L"key", L"k"}};
    for (const SCase& test : cases) {
        // Starting from old text shows that a refused format clears the result and doesn't leave
        // it as it was.
        std::wstring page = L"stale";
        EXPECT_EQ(FormatGeoPanePage(test.wszFormat, -1.5, 2, 32768, page, named), test.bOk) << test.wszFormat;
        EXPECT_EQ(page, test.wszPage) << test.wszFormat;
    }
    std::wstring page;
    // The limit counts a place for the terminator: 40000 characters are cut to 32768 - 1 = 32767,
    // and the call still succeeds.
    EXPECT_TRUE(FormatGeoPanePage(std::wstring(40000, L'x'), 0, 0, 32768, page));
    EXPECT_EQ(page.size(), 32767u) << "the page buffer's bound";
    // Written as a subtraction because 2147483648 doesn't fit a 32-bit int, so the lowest value
    // can't be written as one literal of that type.
    EXPECT_EQ(GeoPaneInteger(-2147483647 - 1), L"-2147483648");
    EXPECT_EQ(GeoPaneCoordinate(-0.0000004), L"-0.000000");
    // 301 digits before the point, the point and six decimals make 308 characters, so a short
    // fixed buffer wouldn't do.
    EXPECT_EQ(GeoPaneCoordinate(1e300).size(), 308u);
}

// Hosts and keys land inside the pages' scripts: only these forms do.
TEST(GeoPanePages, OnlyPlainHostsAndKeysOfTheirCharacterSetsAreTaken)
{
    const std::pair<const char*, bool> hosts[] = {
        {"http://127.0.0.1:8080", true}, {"https://tile.example.org", true}, {"http://a-b.c", true},
        {"ftp://host", false}, {"http://", false}, {"http://host/path", false}, {"http://host:", false},
        {"http://host:123456", false}, {"http://ho\"st", false}, {"http://host%20", false}, {"host", false},
        {"http://host\\", false},
    };
    for (const auto& [szHost, bOk] : hosts) {
        // The library check is the host check plus the https prefix; rfind from position 0 can
        // match only at the start.
        EXPECT_EQ(IsGeoPaneTileHost(szHost), bOk) << szHost;
        // The libraries only over https.
        EXPECT_EQ(IsGeoPaneLibraryHost(szHost), bOk && std::string(szHost).rfind("https://", 0) == 0) << szHost;
    }
    EXPECT_TRUE(IsGeoPaneTileKey("0123456789abcdef0123456789abcdef"));
    EXPECT_FALSE(IsGeoPaneTileKey("0123456789ABCDEF0123456789abcdef"));
    EXPECT_FALSE(IsGeoPaneTileKey("0123456789abcdef0123456789abcde"));
    // Still 32 characters long, so the quote and the percent sign alone must cause the refusal.
    EXPECT_FALSE(IsGeoPaneTileKey("0123456789abcdef0123456789abcd\"%"));
    EXPECT_FALSE(IsGeoPaneTileKey(""));
    const std::string bing = "Ab-_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
    EXPECT_TRUE(IsGeoPaneBingKey(bing));
    // 63 good characters plus one bad byte keep the length at 64, so it's the character that is
    // tested; the two checks after the loop test lengths 63 and 65.
    for (const char* szBad : {"\"", "%", " ", "/", "\\", "\xc3"})
        EXPECT_FALSE(IsGeoPaneBingKey(bing.substr(0, 63) + szBad)) << szBad;
    EXPECT_FALSE(IsGeoPaneBingKey(bing.substr(0, 63)));
    EXPECT_FALSE(IsGeoPaneBingKey(bing + "A"));
}

// What the engine may reach is what the pages may carry, by host and port.
TEST(GeoPanePages, TheEngineReachesTheCheckedHostsOfTheSettingsAndNoOther)
{
    SGeoPaneMapServices services;
    EXPECT_TRUE(GeoPaneAllowedHosts(services).empty());
    // The third entry fails the host check and the fourth repeats the first, so two remain. Plain
    // http is accepted for tiles, unlike for the library hosts below.
    services.tiles.hosts = {"http://127.0.0.1:8080", "https://tiles.example", "http://x\"];", "http://127.0.0.1:8080"};
    services.googleHost = "http://maps.example";  // not https: refused
    services.bingHost = "https://bing.example:8443";
    // Tile hosts come first, in their given order. The scheme is dropped, and an https host
    // without a port gets 443.
    EXPECT_EQ(GeoPaneAllowedHosts(services),
              (std::vector<std::string>{"127.0.0.1:8080", "tiles.example:443", "bing.example:8443"}));
}

// The settings are read from the registry store, which program and
// plug-in share.
TEST(GeoPanePages, TheMapServicesAreReadFromTheRegistryStore)
{
    const std::string folder = UiMakePrivateTempFolder();
    ASSERT_FALSE(folder.empty());
    const char* szBefore = getenv("XDG_CONFIG_HOME");
    // Copied because setenv may invalidate the text getenv points to; afterwards szBefore is only
    // compared with null.
    const std::string before = szBefore != nullptr ? szBefore : "";
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // Read after the redirect and before the key exists: missing settings give empty fields.
    const SGeoPaneMapServices empty = ReadGeoPaneMapServices();
    EXPECT_TRUE(empty.tiles.hosts.empty() && empty.tiles.key.empty() && empty.googleHost.empty() && empty.bingHost.empty() &&
                empty.bingKey.empty());
    HKEY hKey = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kGeoPaneSettingsKey, KEY_WRITE, &hKey), ERROR_SUCCESS);
    SRegistryValue hosts;
    hosts.type = REG_MULTI_SZ;
    hosts.texts = {L"http://a.example", L"http://b.example:81"};
    EXPECT_EQ(RegSetValueEx(hKey, L"TileHosts", hosts), ERROR_SUCCESS);
    // The Bing key here is far shorter than the 64 characters IsGeoPaneBingKey asks for, yet it is
    // expected back unchanged: reading doesn't validate, so whoever uses the values has to check
    // them.
    const std::pair<const wchar_t*, const wchar_t*> texts[] = {
        {L"TileKey", L"0123456789abcdef0123456789abcdef"}, {L"GoogleMapsHost", L"https://g.example"},
        {L"BingMapsHost", L"https://b.example"}, {L"BingMapsKey", L"key"}};
    for (const auto& [wszName, wszText] : texts) {
        SRegistryValue value;
        value.text = wszText;
        EXPECT_EQ(RegSetValueEx(hKey, wszName, value), ERROR_SUCCESS);
    }
    RegCloseKey(hKey);
    const SGeoPaneMapServices read = ReadGeoPaneMapServices();
    EXPECT_EQ(read.tiles.hosts, (std::vector<std::string>{"http://a.example", "http://b.example:81"}));
    EXPECT_EQ(read.tiles.key, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(read.googleHost, "https://g.example");
    EXPECT_EQ(read.bingHost, "https://b.example");
    EXPECT_EQ(read.bingKey, "key");
    // An unset variable and an empty one are different states, so the null check decides which of
    // the two is restored.
    if (szBefore != nullptr)
        setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    std::filesystem::remove_all(folder);
}
