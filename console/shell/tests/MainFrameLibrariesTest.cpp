// The frame's plug-in libraries: the lists it builds from its plug-in
// folder, the libraries and the map it chooses from them and from the
// session, the provider that a connect takes, and the teardown that leaves
// none of them loaded.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console/live/LocationsViewerLibraries.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/live/NetworkConnectionsProviderLibraries.h"
#include "console/live/tests/PluginTestSupport.h"
#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "console/shell/MonitorAppParamsStorage.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/log/MultipleLoggers.h"
#include "records/console/MonitorConnectionParameters.h"

namespace {

using PFNGivenLogger = ITextLogger* (*)();

// Gives each test a folder with five plug-in files: two players, two map libraries and one
// connections provider. The files must be in place before Start(), because the frame builds its
// lists from the folder it gets in its constructor. Start() is separate from SetUp() so that a
// test can take measurements before any library is loaded.
class MainFrameLibraries : public testing::Test {
protected:
    void SetUp() override
    {
        StartHeadlessUi();
        UiSetThreadMessageLoop(&m_loop);
        ASSERT_TRUE(m_plugins.IsValid());
        // The positions matter: the destructor test names the second player and both map libraries
        // by their index in this list.
        m_paths = {
            PlaceFixture(m_plugins.Native(), "player_twin", "p1.mpl"),
            PlaceFixture(m_plugins.Native(), "player_full", "p2.mpl"),
            PlaceFixture(m_plugins.Native(), "map_none", "m1.gpv"),
            PlaceFixture(m_plugins.Native(), "map_three", "m2.gpv"),
            PlaceFixture(m_plugins.Native(), "provider_counting", "Counting.ncpr"),
        };
    }
    void TearDown() override
    {
        m_pFrame.reset();
        UiSetThreadMessageLoop(nullptr);
    }
    void Start() { m_pFrame = std::make_unique<CMainFrame>(m_plugins.Path()); }

    CScratchXdgFolders m_xdg;
    CMessageLoop m_loop;
    CScratchFolder m_plugins;
    std::vector<std::string> m_paths;
    std::unique_ptr<CMainFrame> m_pFrame;
};

} // namespace

// Follows one frame from its first choices through four sets of names to a save. The cases build
// on each other, so their order cannot be changed freely.
TEST_F(MainFrameLibraries, TheFirstLibrariesAreCurrentUntilTheSessionNamesOthers)
{
    Start();
    const CNetworkConnectionsProviderLibraries* pProviders = m_pFrame->GetNetworkProviders();
    // One provider file was placed; the second entry, Windows Sockets, comes from the program
    // itself and stands behind the plug-in.
    ASSERT_EQ(pProviders->GetCount(), 2);
    EXPECT_EQ(pProviders->Get(0)->name, L"Counting");
    EXPECT_EQ(pProviders->Get(1)->name, L"Windows Sockets");
    ASSERT_EQ(m_pFrame->GetMediaPlayerLibraries()->GetCount(), 2);
    ASSERT_EQ(m_pFrame->GetLocationsViewerLibraries()->GetCount(), 2);
    ASSERT_NE(m_pFrame->GetCurrentPlayerLibrary(), nullptr);
    EXPECT_EQ(m_pFrame->GetCurrentPlayerLibrary()->name, L"Twin");
    // The first map library offers no map.
    ASSERT_NE(m_pFrame->GetCurrentLocationsViewerLibrary(), nullptr);
    EXPECT_EQ(m_pFrame->GetCurrentLocationsViewerLibrary()->name, L"m1");
    EXPECT_EQ(m_pFrame->GetCurrentMap(), -1);

    struct SCase {
        const wchar_t* wszPlayer;
        const wchar_t* wszViewer;
        const wchar_t* wszMap;
        const wchar_t* wszCurrentPlayer;
        const wchar_t* wszCurrentViewer;
        int iMap;
    };
    // In the second case the empty player name keeps Full Player from the case before. An unknown
    // map name falls back to map 0 where the library has maps, and a library without maps gives -1
    // whatever name is asked for.
    const SCase cases[] = {
        {L"Full Player", L"Atlas", L"Terrain", L"Full Player", L"Atlas", 2},
        {L"", L"Atlas", L"no such map", L"Full Player", L"Atlas", 0},
        {L"Twin", L"m1", L"Terrain", L"Twin", L"m1", -1},
        {L"no such player", L"no such viewer", L"Streets", L"Twin", L"m1", -1},
    };
    SLocalMonitorSettings* pSettings = m_pFrame->GetLocalSettings();
    for (const SCase& test : cases) {
        SCOPED_TRACE(std::string(test.wszPlayer, test.wszPlayer + wcslen(test.wszPlayer)));
        pSettings->VideoPlayerLibraryName = test.wszPlayer;
        pSettings->LocationViewersLibraryName = test.wszViewer;
        pSettings->MapName = test.wszMap;
        m_pFrame->ApplyAllLocalSettings();
        EXPECT_EQ(m_pFrame->GetCurrentPlayerLibrary()->name, test.wszCurrentPlayer);
        EXPECT_EQ(m_pFrame->GetCurrentLocationsViewerLibrary()->name, test.wszCurrentViewer);
        EXPECT_EQ(m_pFrame->GetCurrentMap(), test.iMap);
    }

    // A save writes the current names back.
    m_pFrame->GetSessionStorage()->SetFileName(m_xdg.DataPath(L"Saved.cvn"));
    pSettings->VideoPlayerLibraryName = L"Full Player";
    pSettings->LocationViewersLibraryName = L"Atlas";
    pSettings->MapName = L"Satellite";
    m_pFrame->ApplyAllLocalSettings();
    // The names are spoilt after they were applied, so the right ones can only come back from the
    // frame's current choices during the save.
    pSettings->VideoPlayerLibraryName = pSettings->LocationViewersLibraryName = pSettings->MapName = L"stale";
    EXPECT_TRUE(m_pFrame->SaveAppConfig());
    EXPECT_EQ(pSettings->VideoPlayerLibraryName, L"Full Player");
    EXPECT_EQ(pSettings->LocationViewersLibraryName, L"Atlas");
    EXPECT_EQ(pSettings->MapName, L"Satellite");
}

TEST_F(MainFrameLibraries, AConnectTakesTheNamedProviderOrTheFirstAndGivesItTheFrameLogger)
{
    Start();
    const SNetworkConnectionsProviderLibrary* pPlugin = m_pFrame->GetNetworkProviders()->Get(0);
    // The plug-in exports a function that tells which logger it was handed. This makes it visible
    // from outside whether the frame has set the plug-in up.
    auto pfnGivenLogger = reinterpret_cast<PFNGivenLogger>(pPlugin->Export("GivenLogger"));
    ASSERT_NE(pfnGivenLogger, nullptr);
    CMonitorConnectionParameters* pParameters = m_pFrame->GetConnectionParameters();
    // Without a connection type and network time, the connects below choose a provider but have no
    // server to reach.
    pParameters->ConnectionType = ConnectionTypeNone;
    pParameters->EnableNetworkTime = false;

    pParameters->NetworkConnectionsProvider = L"Windows Sockets";
    m_pFrame->Connect();
    EXPECT_EQ(m_pFrame->GetCurrentProvider(), GetSocketConnectionsProvider());
    // The built-in provider was named, so the plug-in has not been given a logger, even though it
    // is loaded and first in the list.
    EXPECT_EQ(pfnGivenLogger(), nullptr);

    pParameters->NetworkConnectionsProvider = L"no such provider";
    m_pFrame->Connect();
    // An unknown name falls back to the first entry of the list, here the plug-in, and not to the
    // built-in provider.
    EXPECT_EQ(m_pFrame->GetCurrentProvider(), pPlugin->pfnGetProvider());
    EXPECT_NE(m_pFrame->GetCurrentProvider(), GetSocketConnectionsProvider());
    // The cast takes the logger interface of the fan-out object, so both sides are compared as the
    // same type of pointer.
    EXPECT_EQ(pfnGivenLogger(), static_cast<ITextLogger*>(m_pFrame->GetFanOutLogger()));
}

TEST_F(MainFrameLibraries, TheDestructorUnloadsEveryListInOrderAndLeavesNoThreadBehind)
{
    CPluginCalls calls;
    // Counted before the frame exists, so threads started by the frame or by the player must have
    // ended for the number to match again.
    const int iThreadsBefore = CountProcessThreads();
    Start();
    for (const std::string& path : m_paths)
        EXPECT_EQ(LoadsOf(path), 1) << path;
    IMediaStreamPlayer* pPlayer = m_pFrame->GetCurrentPlayerLibrary()->CreatePlayer();
    ASSERT_NE(pPlayer, nullptr);
    // The player is given back before the frame goes, because its code lives in a library that the
    // frame unloads.
    pPlayer->AddRef();
    EXPECT_TRUE(pPlayer->Start());
    pPlayer->Release();

    m_pFrame.reset();
    for (const std::string& path : m_paths)
        EXPECT_TRUE(MappingsOf(path).empty()) << path;
    // The media list goes first, then the map list.
    std::vector<std::string> destroyed;
    for (const std::string& line : calls.Lines())
        if (line.rfind("Destroy ", 0) == 0)
            destroyed.push_back(line.substr(8));
    // Only these three libraries leave a "Destroy " line; the first player and the provider are
    // not expected here. The eight characters of that prefix are cut off above, which leaves the
    // path.
    EXPECT_EQ(destroyed, (std::vector<std::string>{m_paths[1], m_paths[2], m_paths[3]}));
    // Waits for the number instead of comparing it once, since a thread may still be ending when
    // the frame is already gone.
    EXPECT_TRUE(WaitUntil([&] { return CountProcessThreads() == iThreadsBefore; }))
        << CountProcessThreads() << " threads, " << iThreadsBefore << " before";
}
