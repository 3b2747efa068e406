// The recording results window on real widgets off screen: five rows and
// the player pane of a selected audio row. The splitter bar is probed in
// the grab, the headers and a row read back by tesseract.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/history/RecordingResultsWindow.h"
#include "console/live/VisualAudioFilePlayerWindow.h"
#include "console/live/audio/tests/LiveAudioTestSupport.h"
#include "console/live/tests/VisualAudioTestSupport.h"
#include "platform/ui/ListView.h"
#include "platform/ui/Splitter.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestItemViews.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/DesktopBackend.h"
#include "platform/ui/tests/PicturePixels.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace recordings_shot_test {

// Builds one recording that ends at minute 59 of the hour it starts in: "10:20:00" keeps its first
// three characters, "10:", and becomes "10:59:00", a length of 39 minutes. Type 1 gets the audio
// extension and the other types the video one.
SMediaFileEntry ShotEntry(const std::wstring& name, int32_t iType, const std::wstring& time)
{
    SMediaFileEntry entry;
    entry.m_iMediaType = iType;
    entry.m_name = name;
    entry.m_extension = iType == 1 ? L".AAC" : L".cvn";
    entry.m_iDeviceID = 5;
    entry.m_iAudioChannel = 0;
    entry.m_startingTime = L"2012/05/01 " + time;
    entry.m_endingTime = L"2012/05/01 " + time.substr(0, 3) + L"59:00";
    return entry;
}

// Wraps entries in the message the results window takes its lists from. The directory "day"
// matters for the local audio row, because Start writes that row's file to "store/day".
SMonitorMessage ShotList(int32_t iHostType, int32_t iDeviceID, std::vector<SMediaFileEntry> entries)
{
    SMonitorMessage message;
    message.m_eType = MonitorMessageMediaFilesList;
    message.m_iStorageHostType = iHostType;
    message.m_iStorageSource = 1;
    message.m_iDeviceID = iDeviceID;
    message.m_directory = L"day";
    message.m_mediaFiles = std::move(entries);
    return message;
}

// Three rows from device 5 and two from the console's own storage, the
// console's audio row selected.
class CResultsScene {
public:
    // False when there is no desktop backend.
    bool Start()
    {
        // Qt reads its platform name when the application object is created, so this must come
        // before the backend starts. A platform set by the caller is kept; an empty value counts
        // as unset.
        if (getenv("QT_QPA_PLATFORM") == nullptr || *getenv("QT_QPA_PLATFORM") == '\0')
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // Qt expects the runtime folder to belong to the user with mode 0700, so the scratch
        // folder is used for it and its mode is tightened to match.
        setenv("XDG_RUNTIME_DIR", m_scratch.Native().c_str(), 1);
        chmod(m_scratch.Native().c_str(), 0700);
        RegisterDesktopBackend();
        if (UiStartBackend(false).backend != EUiBackend::Desktop)
            return false;
        // From here on Stop has something to take down. If Start returned false above, the flag
        // stays off and Stop does nothing.
        m_bDesktop = true;
        AudioSetVirtualSink({SVirtualAudioSink::EKind::Discard, "", nullptr});
        // Made after the backend started, so its windows have views.
        m_pOwner = std::make_unique<CTestUserMonitor>();
        m_pOwner->iAudioOutputDevice = static_cast<int>(LiveVirtualOutput());
        m_pOwner->pAudioDecoderFactory = &m_factory;
        m_pOwner->localStorageFolder = m_scratch.Path(L"store");
        EXPECT_EQ(std::system(("mkdir -p '" + m_scratch.Native() + "/store/day'").c_str()), 0);
        // This is the recording behind row "l2": the storage folder, the message's directory, the
        // entry's name and its extension together give "store/day/l2.AAC". The player needs it to
        // become ready below.
        EXPECT_TRUE(visual_audio_test::WriteBytes(m_scratch.Path(L"store/day/l2.AAC"),
                                                  visual_audio_test::PatternPcm(16000)));
        m_pWindow = std::make_unique<CRecordingResultsWindow>();
        m_pWindow->SetUserMonitor(m_pOwner.get());
        m_pWindow->SetDeviceFilter(5);
        m_pWindow->SetSearchText(L"2012/05/01");
        m_hWnd = m_pWindow->Create(nullptr);
        EXPECT_NE(m_hWnd, nullptr);
        // The two calls come from different hosts, three rows from the device and two from the
        // console, and the second must add to the first. The item count of 5 below checks that.
        m_pWindow->SetMediaFiles(ShotList(1, 5, {ShotEntry(L"d1", 2, L"10:00:00"), ShotEntry(L"d2", 2, L"10:20:00"),
                                                 ShotEntry(L"d3", 3, L"10:40:00")}));
        m_pWindow->SetMediaFiles(ShotList(3, 0, {ShotEntry(L"l1", 2, L"10:05:00"), ShotEntry(L"l2", 1, L"10:30:00")}));
        MoveWindow(m_hWnd, 0, 0, 750, 610, true);
        Pump();
        const HWND hList = m_pWindow->GetListView();
        EXPECT_EQ(SendMessage(hList, LVM_GETITEMCOUNT, 0, 0), 5);
        // Rows count from 0, so row 4 is the last of the five, "l2", the audio entry whose file
        // was written above.
        EXPECT_TRUE(UiTestClickListRow(hList, 4, 1));
        Pump();
        CVisualAudioFilePlayerWindow& player = m_pWindow->GetPlayer();
        // Loading goes on after the click, so messages are pumped until the player reports ready.
        // A grab taken sooner could show the pane half filled.
        EXPECT_TRUE(visual_audio_test::PumpUntil(
            [&] { return player.GetState().iStage == CVisualAudioFilePlayerWindow::kStageReady; }));
        Pump();
        m_shot = m_scratch.Native() + "/recording-results.png";
        EXPECT_TRUE(GrabPicture(m_hWnd, m_shot, &m_image));
        if (const char* szKeep = getenv("CORVANE_KEEP_RECORDINGS_SHOT"))
            RunTool("cp '" + m_shot + "' '" + szKeep + "'", "");
        return true;
    }
    // Takes things down in the reverse of the order they were made: the window first, as it points
    // to the owner, then the owner, then the backend that supplies their views. Clearing the flag
    // makes a second call harmless, which matters because the destructor calls it again.
    void Stop()
    {
        if (!m_bDesktop)
            return;
        m_pWindow.reset();
        m_pOwner.reset();
        UiStopBackend();
        m_bDesktop = false;
    }
    // Covers tests that leave early through a failed ASSERT and never reach their own Stop.
    ~CResultsScene() { Stop(); }

    const SUiImage& Image() const { return m_image; }
    const std::string& Shot() const { return m_shot; }
    const std::string& Folder() const { return m_scratch.Native(); }
    CRecordingResultsWindow& Window() { return *m_pWindow; }

private:
    // Lets posted messages and layout work settle, over several rounds because one can cause the
    // next. The condition given is true from the start, so nothing particular is waited for.
    void Pump()
    {
        for (int i = 0; i < 20; ++i) {
            visual_audio_test::PumpUntil([] { return true; });
            UiTestPump(m_hWnd);
        }
    }

    // The members are destroyed from the bottom up, so the scratch folder, the audio guard and the
    // decoder factory outlive the owner and the window that use them.
    CScratchFolder m_scratch;
    SAudioVirtualChoiceGuard m_guard;
    visual_audio_test::CPassThroughFactory m_factory;
    std::unique_ptr<CTestUserMonitor> m_pOwner;
    std::unique_ptr<CRecordingResultsWindow> m_pWindow;
    HWND m_hWnd = nullptr;
    bool m_bDesktop = false;
    std::string m_shot;
    SUiImage m_image;
};

TEST(RecordingsShot, TheSplitterBarStandsAtSixtyPercentOfTheHeight)
{
    CResultsScene scene;
    if (!scene.Start())
        GTEST_SKIP() << "no desktop backend";
    const SUiImage& image = scene.Image();
    RECT client{};
    GetClientRect(scene.Window().GetWindow(), &client);
    // The grab must have one pixel row per client row, since the bar's position below is measured
    // in image rows.
    ASSERT_EQ(image.height, client.bottom - client.top);
    // The bar's face across the whole width, between the two panes.
    const SRgb face{240, 240, 240};
    int iBarTop = -1;
    // Looks for the first row that is entirely the bar's colour, from a quarter of the height,
    // below the headers, down to nine tenths. Each row is sampled every 7 pixels with 5 left out
    // at both edges, and the first other colour ends it, so text or a list line rules a row out
    // quickly.
    for (int y = image.height / 4; y < image.height * 9 / 10 && iBarTop < 0; ++y) {
        bool bFace = true;
        for (int x = 5; x < image.width - 5 && bFace; x += 7)
            bFace = PixelOf(image, x, y) == face;
        if (bFace)
            iBarTop = y;
    }
    ASSERT_GE(iBarTop, 0) << "no bar in " << scene.Shot();
    // For a picture 610 rows high the bar is expected at row 366, give or take 3.
    EXPECT_NEAR(iBarTop, image.height * 60 / 100, 3);
    scene.Stop();
}

TEST(Interop_tesseract, TheResultsHeadersAndARowReadBack)
{
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    CResultsScene scene;
    if (!scene.Start())
        GTEST_SKIP() << "no desktop backend";
    const std::string large = scene.Folder() + "/recording-results-large.png";
    // The crop keeps the top 200 rows at full width, where the headers and the list rows stand,
    // and leaves the player pane out of the recognition. Tripling the size makes the small screen
    // text readable.
    ASSERT_EQ(RunTool("convert '" + scene.Shot() + "' -crop 750x200+0+0 -resize 300% '" + large + "'", "").exitCode, 0);
    const std::string text = RunTool("tesseract '" + large + "' - --psm 11 2>/dev/null", "").output;
    // "10:05:00" is the start time of "l1" alone, so finding it shows that a row of the second
    // list was drawn along with the headers.
    for (const char* szText : {"Start", "Duration", "Host", "Category", "10:05:00"})
        EXPECT_NE(text.find(szText), std::string::npos) << szText << " not in: " << text;
    scene.Stop();
}

}  // namespace recordings_shot_test
