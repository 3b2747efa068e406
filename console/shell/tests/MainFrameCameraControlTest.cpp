// The camera control's preset buttons as the main frame answers them.
#include <gtest/gtest.h>

#include "console/shell/MainFrame.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/ScriptedResponder.h"

namespace main_frame_camera_test {

// Shows that the special presets window is created once and reused for another engine, and that
// the default preset runs as a dialog answered by a script.
TEST(MainFrameCameraControl, SpecialPresetsOpenOnceAndTheDefaultPresetRunsModally)
{
    StartHeadlessUi();
    CScratchXdgFolders xdg;
    CMessageLoop loop;
    UiSetThreadMessageLoop(&loop);
    {
        auto pFrame = std::make_unique<CMainFrame>();
        ASSERT_NE(pFrame->CreateMainWindow(), nullptr);
        pFrame->ShowSpecialPresets(5, 0);
        const HWND hPresets = FindWindow(nullptr, L"Special Presets");
        ASSERT_NE(hPresets, nullptr);
        EXPECT_TRUE(IsWindowVisible(hPresets));
        // Shown again for another engine: the same window.
        pFrame->ShowSpecialPresets(5, 1);
        EXPECT_EQ(FindWindow(nullptr, L"Special Presets"), hPresets);
        CScriptedResponder responder;
        // The answer has to be scripted beforehand, because a modal dialog returns to the caller
        // only when it has ended.
        responder.ExpectDialog(325, IDCANCEL);
        pFrame->RunDefaultCameraPreset(pFrame->GetWindow(), 5, 0);
        // The window is destroyed and its remaining messages are handled while the frame still
        // exists; the frame itself goes at the end of the block.
        DestroyWindow(pFrame->GetWindow());
        DrainThreadQueue();
    }
    UiSetThreadMessageLoop(nullptr);
}

}  // namespace main_frame_camera_test
