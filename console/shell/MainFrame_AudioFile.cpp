/*
 * Supplies audio file playback and recording downloads with what the main frame holds: a decoder
 * factory, an output device number, folders and a download dialog. The getters fall back to null,
 * -1 or an empty string when the relay, the settings or a library is absent. A download runs in a
 * dialog that outlives the call which started it, so the caller passes a callback, a context and a
 * tag along instead of waiting.
 */
#include "console/history/MediaDownloadStatusDlg.h"
#include "console/live/IAudioDecoderFactory.h"
#include "console/live/MediaPlayerLibraries.h"
#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "core/io/IAudioDecoder.h"
#include "platform/audio/WaveApi.h"
#include "recording/MediaRecorderConfiguration.h"
#include "relay/MessagingProtocolManagement.h"

namespace main_frame_audio_file {

// The current media player library's decoders.
class CCurrentLibraryDecoders final : public IAudioDecoderFactory {
public:
    explicit CCurrentLibraryDecoders(CMainFrame* pFrame) : m_pFrame(pFrame) {}
    IAudioDecoder* CreateDecoder(const char* szFormatName) override
    {
        // Asked anew for each decoder, so a change of player library takes effect with the next
        // one while callers keep the same factory pointer.
        const SMediaPlayerLibrary* pLibrary = m_pFrame->GetCurrentPlayerLibrary();
        if (pLibrary == nullptr || pLibrary->pfnCreateAudioDecoder == nullptr)
            return nullptr;
        return pLibrary->pfnCreateAudioDecoder(szFormatName);
    }

private:
    // Not owned: the frame stores this factory, which must not be used once the frame is gone.
    CMainFrame* m_pFrame;
};

}  // namespace main_frame_audio_file

std::wstring CMainFrame::GetLocalStorageFolder(int iStorageSource)
{
    CMediaRecorderConfiguration* pConfiguration = m_pRelay != nullptr ? m_pRelay->GetRecordingConfiguration() : nullptr;
    // Source 3 has its own folder; every other value, such as 0 or 2, is looked up as 1.
    return pConfiguration != nullptr ? pConfiguration->GetFolder(iStorageSource == 3 ? 3 : 1) : std::wstring();
}

IAudioDecoderFactory* CMainFrame::GetAudioDecoderFactory()
{
    if (!m_pAudioFileDecoders)
        m_pAudioFileDecoders = std::make_shared<main_frame_audio_file::CCurrentLibraryDecoders>(this);
    return m_pAudioFileDecoders.get();
}

int CMainFrame::GetAudioOutputDevice()
{
    if (m_pLocalSettings == nullptr || !m_pLocalSettings->AudioOutEnable || waveOutGetNumDevs() == 0)
        return -1;
    const UINT uDevice = AudioFindOutputDevice(m_pLocalSettings->AudioOutName.c_str());
    // WAVE_MAPPER is all bits set, which the cast would turn into -1, the answer for no output;
    // device 0 stands in for it.
    return uDevice == WAVE_MAPPER ? 0 : static_cast<int>(uDevice);
}

std::wstring CMainFrame::GetExportFolder()
{
    return m_pLocalSettings != nullptr ? m_pLocalSettings->ExportFolder : std::wstring();
}

void CMainFrame::SetExportFolder(const std::wstring& folder)
{
    if (m_pLocalSettings != nullptr)
        m_pLocalSettings->ExportFolder = folder;
}

bool CMainFrame::DownloadRecording(const SRecordingDownload& download, HWND hWndParent,
                                   RecordingDownloadCallback pCallback, void* pContext, int iTag)
{
    if (m_pRelay == nullptr)
        return false;
    auto* pDialog = new CMediaDownloadStatusDlg;
    pDialog->SetOwner(this);
    pDialog->SetDownloadSource(m_pRelay);
    pDialog->SetDownloadFile(download.iDeviceID, download.iHostType, download.iSource, download.directory,
                             download.name);
    pDialog->SetRecordingTimes(download.startingTime, download.endingTime);
    pDialog->SetOpenAfterDownload(true);
    pDialog->SetNotifyOwner(false);
    pDialog->SetCompletionCallback(pCallback, pContext, iTag);
    // Without a window the dialog is still ours to delete; once Create succeeds, it has to go
    // through Close instead.
    if (pDialog->Create(hWndParent) == nullptr) {
        delete pDialog;
        return false;
    }
    if (!pDialog->SendDownloadMediaFileRequest()) {
        pDialog->Close();  // its main window deletes it
        return false;
    }
    return true;
}
