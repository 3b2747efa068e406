// What the main frame answers the audio file player: the decoders of the
// current library, the output device, the storage and export folders, and
// the download dialog.
#include <gtest/gtest.h>

#include <memory>

#include "console/live/IAudioDecoderFactory.h"
#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"
#include "recording/MediaRecorderConfiguration.h"
#include "relay/MessagingProtocolManagement.h"

namespace main_frame_audio_file_test {

TEST(MainFrameAudioFile, TheFrameAnswersThePlayersQuestions)
{
    StartHeadlessUi();
    CScratchXdgFolders xdg;
    CMessageLoop loop;
    UiSetThreadMessageLoop(&loop);
    {
        CMainFrame frame;
        // The test program's folder holds no player library: no decoder.
        IAudioDecoderFactory* pFactory = frame.GetAudioDecoderFactory();
        ASSERT_NE(pFactory, nullptr);
        EXPECT_EQ(frame.GetAudioDecoderFactory(), pFactory);
        EXPECT_EQ(pFactory->CreateDecoder("aac"), nullptr);

        frame.GetLocalSettings()->AudioOutEnable = false;
        EXPECT_EQ(frame.GetAudioOutputDevice(), -1);

        frame.SetExportFolder(L"/exports/");
        EXPECT_EQ(frame.GetExportFolder(), L"/exports/");
        EXPECT_EQ(frame.GetLocalSettings()->ExportFolder, L"/exports/");

        CMediaRecorderConfiguration* pConfiguration = frame.GetRelayCore()->GetRecordingConfiguration();
        ASSERT_NE(pConfiguration, nullptr);
        EXPECT_EQ(frame.GetLocalStorageFolder(1), pConfiguration->GetFolder(1));
        EXPECT_EQ(frame.GetLocalStorageFolder(3), pConfiguration->GetFolder(3));

        // The request goes out through the download dialog, which the
        // operator then cancels.
        SRecordingDownload download;
        download.iDeviceID = 5;
        download.iHostType = 1;
        download.iSource = 1;
        download.directory = L"2020/01 January/01";
        download.name = L"rec";
        EXPECT_TRUE(frame.DownloadRecording(download, nullptr, nullptr, nullptr, 1));
        const HWND hDialog = FindWindow(nullptr, L"Download Status");
        ASSERT_NE(hDialog, nullptr);
        SendMessage(hDialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        DrainThreadQueue();
        EXPECT_EQ(FindWindow(nullptr, L"Download Status"), nullptr);
    }
    UiSetThreadMessageLoop(nullptr);
}

}  // namespace main_frame_audio_file_test
