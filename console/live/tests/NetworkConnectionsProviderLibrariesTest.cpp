// The network provider plug-ins of a folder and the choice of the provider
// that the connections use.
#include <gtest/gtest.h>

#include <string>

#include "console/live/NetworkConnectionsProviderLibraries.h"
#include "console/live/tests/PluginTestSupport.h"
#include "core/log/LogLevel.h"
#include "testing/CapturingLogger.h"

namespace {

using PFNGivenLogger = ITextLogger* (*)();

// Asks the record's library for its provider directly, past ChooseProvider, so that a test can
// compare the two answers. The index must be below GetCount(), because the record is used without
// a check.
INetworkConnectionsProvider* PluginProvider(const CNetworkConnectionsProviderLibraries& libraries, int iIndex)
{
    return libraries.Get(iIndex)->pfnGetProvider();
}

} // namespace

TEST(NetworkConnectionsProviderLibraries, TheStoredNameOrTheFirstRecordChoosesTheProvider)
{
    struct SCase {
        bool bPlugin;
        const wchar_t* wszStored;
        bool bBuiltIn;
    };
    // A stored name counts only when a record bears it. The first record is the fallback, so "no
    // such provider" and the empty name both give the plug-in when there is one, and the built-in
    // provider when there is none.
    const SCase cases[] = {
        {false, L"", true},
        {false, L"Counting", true},
        {true, L"no such provider", false},
        {true, L"", false},
        {true, L"Counting", false},
        {true, kBuiltInProviderName, true},
    };
    for (const SCase& test : cases) {
        SCOPED_TRACE(testing::Message() << test.bPlugin << " " << std::string(test.wszStored, test.wszStored + wcslen(test.wszStored)));
        CScratchFolder folder;
        if (test.bPlugin)
            PlaceFixture(folder.Native(), "provider_counting", "Counting.ncpr");
        // Two decoys that must not be listed: a library with the right extension that is a player,
        // and a real provider with the wrong extension. Either one would raise the count checked
        // below.
        PlaceFixture(folder.Native(), "player_plain", "NotAProvider.ncpr");
        PlaceFixture(folder.Native(), "provider_counting", "provider.so");
        CNetworkConnectionsProviderLibraries libraries(folder.Path());
        libraries.AddSocketsProvider();
        // The second call must add nothing: the count stays at 1, or at 2 with the plug-in.
        libraries.AddSocketsProvider();
        ASSERT_EQ(libraries.GetCount(), test.bPlugin ? 2 : 1);
        // The built-in record comes after the plug-in, which is why index 0 below is the plug-in
        // whenever one was placed.
        const SNetworkConnectionsProviderLibrary* pLast = libraries.Get(libraries.GetCount() - 1);
        EXPECT_EQ(pLast->name, kBuiltInProviderName);
        EXPECT_TRUE(pLast->path.empty());
        EXPECT_EQ(pLast->hModule, nullptr);
        CCapturingLogger logger;
        INetworkConnectionsProvider* pChosen = libraries.ChooseProvider(test.wszStored, &logger);
        if (test.bBuiltIn) {
            EXPECT_EQ(pChosen, GetSocketConnectionsProvider());
        } else {
            ASSERT_NE(pChosen, nullptr);
            EXPECT_NE(pChosen, GetSocketConnectionsProvider());
            EXPECT_EQ(pChosen, PluginProvider(libraries, 0));
            // The fixture library reports the logger it was given, which shows that ChooseProvider
            // passed its own logger on to the library.
            auto pfnGivenLogger = reinterpret_cast<PFNGivenLogger>(libraries.Get(0)->Export("GivenLogger"));
            ASSERT_NE(pfnGivenLogger, nullptr);
            EXPECT_EQ(pfnGivenLogger(), &logger);
        }
        // A name that matches no record is no error; the fallback is silent.
        EXPECT_TRUE(logger.MessagesFrom(LOG_LEVEL_ERROR).empty());
    }
}

TEST(NetworkConnectionsProviderLibraries, ALibraryThatGivesNoProviderFallsBackToTheBuiltInOneWithAnErrorLine)
{
    CScratchFolder folder;
    const std::string path = PlaceFixture(folder.Native(), "provider_null", "Null.ncpr");
    CNetworkConnectionsProviderLibraries libraries(folder.Path());
    // The library is listed although it gives no provider; that shows only when the provider is
    // asked for.
    ASSERT_EQ(libraries.GetCount(), 1);
    EXPECT_EQ(libraries.Get(0)->name, L"Null");
    EXPECT_EQ(libraries.Get(0)->path, WidePath(path));
    EXPECT_EQ(libraries.ChooseProvider(L"Null", nullptr), nullptr);  // no built-in entry yet
    libraries.AddSocketsProvider();
    CCapturingLogger logger;
    EXPECT_EQ(libraries.ChooseProvider(L"Null", &logger), GetSocketConnectionsProvider());
    // One line, not one for each attempt, and it names the file so that a user can find the faulty
    // library.
    const std::vector<std::string> errors = logger.MessagesFrom(LOG_LEVEL_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(path), std::string::npos) << errors[0];
}

TEST(NetworkConnectionsProviderLibraries, UnloadingFreesEveryPluginButKeepsNothing)
{
    CScratchFolder folder;
    const std::string path = PlaceFixture(folder.Native(), "provider_counting", "Counting.ncpr");
    CNetworkConnectionsProviderLibraries libraries(folder.Path());
    libraries.AddSocketsProvider();
    ASSERT_EQ(LoadsOf(path), 1);
    libraries.UnloadAll();
    // The built-in record goes too, so nothing can be chosen until records are added again.
    EXPECT_EQ(libraries.GetCount(), 0);
    EXPECT_TRUE(MappingsOf(path).empty());
}
