// Dialogs 311 and 271 as real widgets on the off-screen desktop, their
// texts read back by tesseract.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "console/history/AlarmSettingsDlg.h"
#include "console/history/VMDChannelParamsDlg.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/PicturePixels.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/TestUserMonitor.h"

namespace motion_detection_shot_test {

// Dark text on light, enlarged, as tesseract reads screen text best.
std::string ReadText(const std::string& shot)
{
    // The enlarged copy is written next to the shot under a longer name, so the original grab
    // stays unscaled. If the conversion fails, the result is an empty string and the callers'
    // searches for words in it fail.
    const std::string large = shot + ".large.png";
    if (RunTool("convert '" + shot + "' -resize 300% '" + large + "'", "").exitCode != 0)
        return std::string();
    // Mode 11 looks for sparse text in no particular order, which suits scattered labels. The
    // callers therefore search for single phrases and do not compare the whole output.
    return RunTool("tesseract '" + large + "' - --psm 11 2>/dev/null", "").output;
}

// Drains the calling thread's message queue and then pumps the backend, twenty rounds over,
// because handling one message or paint can queue the next. It is a fixed number of rounds and
// does not wait for a condition.
void Settle(HWND hWnd)
{
    for (int i = 0; i < 20; ++i) {
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
        UiTestPump(hWnd);
    }
}

TEST(Interop_tesseract, TheMotionAndAlarmDialogsTextsReadBack)
{
    // The tools are checked before a desktop is started. A missing tool skips the test on a
    // developer's machine but fails it where CI is set, so a build server cannot pass without
    // having read the texts.
    if (RunTool("command -v tesseract && command -v convert", "").exitCode != 0) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract or convert is not installed";
        GTEST_SKIP() << "tesseract or convert is not installed";
    }
    CScratchFolder scratch;
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    CTestUserMonitor frame;
    {
        // The inner block destroys this modeless dialog before the modal one runs, and before the
        // frame it points to goes away.
        CVMDChannelParamsDlg dialog(&frame, nullptr);
        ASSERT_TRUE(dialog.Create(frame.GetMainWindow()));
        dialog.SetChannel(12, 0);
        Settle(dialog.GetWindow());
        const std::string shot = scratch.Native() + "/vmd-channel.png";
        SUiImage image;
        ASSERT_TRUE(GrabPicture(dialog.GetWindow(), shot, &image));
        if (const char* szKeep = getenv("CORVANE_KEEP_VMD_DIALOG_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");
        const std::string text = ReadText(shot);
        for (const char* szText : {"Enable Visual Motion Detection", "Spacial Threshold:"})
            EXPECT_NE(text.find(szText), std::string::npos) << szText << " not in: " << text;
    }
    CScriptedResponder responder;
    std::string alarmText;
    // The handler runs while DoModal below is still in progress, so what it reads must land in
    // alarmText, which outlives the dialog.
    responder.ExpectDialogRun(CAlarmSettingsDlg::kDialogID, [&](HWND hDlg) {
        Settle(hDlg);
        const std::string shot = scratch.Native() + "/contact-alarm.png";
        SUiImage image;
        // EXPECT and not ASSERT: an early return here would skip the IDCANCEL command below, which
        // is what ends the modal run.
        EXPECT_TRUE(GrabPicture(hDlg, shot, &image));
        if (const char* szKeep = getenv("CORVANE_KEEP_ALARM_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");
        alarmText = ReadText(shot);
        SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, 0), 0);
    });
    CAlarmSettingsDlg alarm;
    EXPECT_EQ(alarm.DoModal(), IDCANCEL);
    EXPECT_NE(alarmText.find("During a contact alarm"), std::string::npos) << alarmText;
}

}  // namespace motion_detection_shot_test
