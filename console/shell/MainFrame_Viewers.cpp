/*
 * Supplies the viewers with settings, positions, titles and port names, and takes their slot
 * requests, which do nothing here. The answers come from the local settings, the relay's recorder
 * configuration and the last device records read through the GetLastDevice methods. Each source
 * may be missing, and then a default, a null pointer or false is returned.
 */
#include "console/shell/MainFrame.h"

#include "console/shell/LocalMonitorSettings.h"
#include "core/log/MultipleLoggers.h"
#include "recording/MediaRecorderConfiguration.h"
#include "core/xml/LanguageTexts.h"
#include "records/device/CaptureDeviceConfiguration.h"
#include "records/device/CaptureDeviceStatus.h"
#include "relay/MessagingProtocolManagement.h"

// What the viewer slots ask of the frame. The main view has no slots
// container yet, so the slot operations have nothing to act on.

void CMainFrame::RedrawSlot(int) {}
void CMainFrame::HandleSlotStopped(int) {}
void CMainFrame::SelectViewer(int, int, int) {}
void CMainFrame::DropOnViewer(int) {}
void CMainFrame::ToggleSingleViewer(int) {}
void CMainFrame::ShowViewerMenu(int, int, int) {}
void CMainFrame::HandleStreamViewerClosed(int32_t, int32_t, int) {}

IGlobalLocationsViewer* CMainFrame::CreateLocationsViewer(int)
{
    return nullptr;  // no map viewer library is current
}

void CMainFrame::ReleaseLocationsViewer(IGlobalLocationsViewer*) {}

SLiveViewSettings CMainFrame::GetLiveViewSettings()
{
    SLiveViewSettings settings;
    // Without local settings the viewer gets the defaults of SLiveViewSettings.
    if (m_pLocalSettings != nullptr) {
        settings.bKeepOriginalAspectRatio = m_pLocalSettings->GetVideoOptions().OriginalAspectRatio;
        settings.bDisplayZones = m_pLocalSettings->DisplayZones;
        settings.bTrackLocationsLive = m_pLocalSettings->TrackLocationsLive;
        settings.iMinimalPlottingDistance = m_pLocalSettings->MinimalPlottingDistance;
        settings.bShowVideoLatency = m_pLocalSettings->VideoLatency;
    }
    return settings;
}

bool CMainFrame::GetDevicePositionOrDefault(int32_t iDeviceID, double& dLatitude, double& dLongitude)
{
    if (m_pLocalSettings == nullptr)
        return false;
    const auto& positions = m_pLocalSettings->GetLastLocations();
    // A position stored for this device is preferred; otherwise the general last location is used.
    // The result is true in both cases, so it does not tell which one was given.
    if (auto it = positions.find(iDeviceID); it != positions.end()) {
        dLatitude = it->second.first;
        dLongitude = it->second.second;
    } else {
        m_pLocalSettings->GetLastLocation(dLatitude, dLongitude);
    }
    return true;
}

IXMLLogger* CMainFrame::GetXMLLogger()
{
    return m_pMultipleLoggers;
}

IMediaRecorderConfiguration* CMainFrame::GetRecorderConfiguration()
{
    return m_pRelay != nullptr ? m_pRelay->GetRecordingConfiguration() : nullptr;
}

std::wstring CMainFrame::GetViewerTitle(int iKind, int32_t iDeviceID, int32_t iChannel)
{
    if (iDeviceID == 0)
        return iKind == 2 ? L"Locations Map" : L"Video";
    std::wstring name;
    CCaptureDeviceStatus status;
    // An empty name counts as no name. The status is fetched in any case, because the channel name
    // may come from it.
    const bool bHasName = GetLastDeviceName(iDeviceID, name) && !name.empty();
    const bool bHasStatus = GetLastDeviceStatus(iDeviceID, status);
    // With nothing known the raw numbers are shown: device 7, channel 0 gives "7-0".
    if (!bHasName && !bHasStatus)
        return std::to_wstring(iDeviceID) + L"-" + std::to_wstring(iChannel);
    if (!bHasName)
        name = std::to_wstring(iDeviceID);
    if (iKind == 2)
        return name;
    std::wstring channel;
    // Only kind 1 with a status can use a channel name. Otherwise the number is shown counted from
    // 1: device "Gate", channel 0 gives "Gate - 1".
    if (iKind != 1 || !bHasStatus || !status.GetVideoChannelName(iChannel, channel) || channel.empty())
        channel = std::to_wstring(iChannel + 1);
    return name + L" - " + channel;
}

bool CMainFrame::GetDeviceOutputPortNames(int32_t iDeviceID, std::vector<std::wstring>& names)
{
    auto translated = [this](const wchar_t* wszText, const wchar_t* wszKey) {
        std::wstring text = wszText;
        if (m_pLanguageTexts != nullptr)
            m_pLanguageTexts->Translate(wszKey, text);
        return text;
    };
    // Put in before the configuration is read, so a false result still leaves this one entry.
    names = {translated(L"None", L"NONE")};
    CCaptureDeviceConfiguration configuration;
    if (!GetLastDeviceConfiguration(iDeviceID, configuration))
        return false;
    // The configuration names no port: each is a numbered switch.
    const std::wstring switchText = translated(L"Switch", L"SWITCH");
    // With two ports the list is None, Switch 1, Switch 2, so an entry's index equals its switch
    // number.
    for (size_t i = 0; i < configuration.OutputPorts.size(); ++i)
        names.push_back(switchText + L" " + std::to_wstring(i + 1));
    return true;
}
