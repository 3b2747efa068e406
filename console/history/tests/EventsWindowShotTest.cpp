// The events window and the find dialog on real widgets off screen: the
// events window's size from its dialog units, its texts read back by
// tesseract, and the find dialog's calendar and device box.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "console/history/FindMediaRecordingsDlg.h"
#include "console/history/tests/EventsWindowTestSupport.h"
#include "platform/ui/Controls.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/PicturePixels.h"
#include "testing/RunTool.h"

namespace events_window_shot_test {

using namespace events_window_support;

class EventsWindowShot : public EventsWindowFixture {
protected:
    bool StartUi() override { return StartOffscreenDesktop(m_runtime.Native()); }

    // The events window with three alarms, grabbed; the picture's path.
    std::string ShowThreeAlarms()
    {
        // All three are alarms, so the online mode's "Alarms only" filter hides none of them.
        Log(m_iAlarm, 7, 1);
        Log(m_iAlarm, 8, 2);
        Log(m_iAlarm, 9, 3);
        m_dialog.Popup();
        m_dialog.DisplayOnlineEvents();
        // Pending messages have to be handled before the grab, or the picture may lack rows not
        // painted yet.
        UiTestPump(m_dialog.GetWindow());
        const std::string path = m_runtime.Native() + "/events-window.png";
        SUiImage shot;
        // An empty path tells the caller that the grab failed; m_shot then keeps its old value.
        if (!GrabPicture(m_dialog.GetWindow(), path, &shot))
            return std::string();
        m_shot = shot;
        return path;
    }

    CScratchFolder m_runtime;
    SUiImage m_shot;
};

TEST_F(EventsWindowShot, TheEventsWindowHasTheSizeOfItsDialogUnitsAndShowsItsRows)
{
    const std::string path = ShowThreeAlarms();
    ASSERT_FALSE(path.empty());
    // The rectangle starts at 0, 0, as a client rectangle does, so right and bottom are the width
    // and height to compare.
    const RECT units = DialogUnitsToPixels(RECT{0, 0, 445, 219});
    RECT client{};
    GetClientRect(m_dialog.GetWindow(), &client);
    EXPECT_EQ(client.right, units.right);
    EXPECT_EQ(client.bottom, units.bottom);
    EXPECT_GE(m_shot.width, units.right);
    EXPECT_GE(m_shot.height, units.bottom);
    EXPECT_EQ(RowCount(List()), 3);
    if (const char* szKeep = getenv("CORVANE_KEEP_SHOTS"))
        RunTool("cp '" + path + "' '" + szKeep + "'", "");
}

// The same scene for a test of the tesseract suite.
class CEventsWindowScene final : public EventsWindowShot {
public:
    // The fixture can be made as an object only once TestBody is defined; it stays empty because
    // the TEST below drives the scene itself through Start, Show and Stop.
    void TestBody() override {}
    void Start() { SetUp(); }
    void Stop() { TearDown(); }
    std::string Show() { return ShowThreeAlarms(); }
    std::string Folder() const { return m_runtime.Native(); }
};

TEST(Interop_tesseract, TheEventsWindowsColumnsFilterAndADeviceNameReadBack)
{
    // A missing tool fails the run where CI is set and skips it elsewhere, so a CI run cannot pass
    // without reading the texts.
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    CEventsWindowScene scene;
    scene.Start();
    // A skip inside SetUp returns from SetUp alone, so the caller has to look for it and leave.
    if (::testing::Test::IsSkipped())
        return;
    const std::string path = scene.Show();
    ASSERT_FALSE(path.empty());
    // Three times the size gives tesseract larger letters to read.
    const std::string large = scene.Folder() + "/events-window-large.png";
    ASSERT_EQ(RunTool("convert '" + path + "' -resize 300% '" + large + "'", "").exitCode, 0);
    // Mode 11 looks for scattered text in no set order, so the words are searched one by one, not
    // as lines.
    const std::string text = RunTool("tesseract '" + large + "' - --psm 11 2>/dev/null", "").output;
    for (const char* szText : {"Time", "Device", "Comment", "Alarms only", "Truck7"})
        EXPECT_NE(text.find(szText), std::string::npos) << szText << " not in: " << text;
    scene.Stop();
}

TEST_F(EventsWindowShot, TheFindDialogShowsTheSelectedDayAndTheDeviceNames)
{
    // With today pinned the selected day is known, whatever day the test runs.
    PinCalendarToday(2012, 5, 1);
    m_monitor.deviceNames[12] = L"Van12";
    CFindMediaRecordingsDlg dialog(&m_monitor);
    dialog.AddDevice(7);
    dialog.AddDevice(12);
    dialog.SetDateQueryToken(1);
    const HWND hDlg = dialog.Create(m_monitor.GetMainWindow());
    ASSERT_NE(hDlg, nullptr);
    ShowWindow(hDlg, SW_SHOWNORMAL);
    UiTestPump(hDlg);
    SYSTEMTIME selected;
    SendDlgItemMessage(hDlg, CFindMediaRecordingsDlg::kCalendarID, MCM_GETCURSEL, 0, reinterpret_cast<LPARAM>(&selected));
    EXPECT_EQ(selected.wDay, 1);
    EXPECT_EQ(SendDlgItemMessage(hDlg, CFindMediaRecordingsDlg::kDeviceBoxID, CB_GETCOUNT, 0, 0), 2);
    const std::string path = m_runtime.Native() + "/find-recordings.png";
    SUiImage shot;
    ASSERT_TRUE(GrabPicture(hDlg, path, &shot));
    EXPECT_GT(shot.width, kMonthCalendarWidth / 2);
    if (const char* szKeep = getenv("CORVANE_KEEP_FIND_SHOT"))
        RunTool("cp '" + path + "' '" + szKeep + "'", "");
    // Drops the pinned day, which would otherwise stay for later tests in the same process.
    UiSetTodayForTests(nullptr);
}

}  // namespace events_window_shot_test
