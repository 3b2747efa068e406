#include "console/shell/MainFrame.h"

#include <string>

#include "console/history/MediaDownloadStatusDlg.h"
#include "console/shell/PrivateMessages.h"
#include "core/TraceScope.h"
#include "net/packets/BinaryPacketRecords.h"
#include "platform/ui/Window.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "records/messages/MonitorMessage.h"
#include "streams/MonitorHandler.h"

namespace {

// What a private message carries in lParam and who frees it.
struct SPrivateMessage {
    UINT uMsg;
    // Frees the copy the poster made; null when lParam is no copy.
    PayloadDeleter deleter;
};

// Every private message the frame takes. Their handlers follow with the
// windows they update; until then a message is taken, its copy freed, and
// the answer is 0.
constexpr SPrivateMessage kPrivateMessages[] = {
    {WMU_MESSAGES_LOG_CLOSED, nullptr},
    {WMU_PLAYBACK_FRAME_CREATED, nullptr},
    {WMU_DEVICE_STATUS, nullptr},
    {WMU_DEVICE_CONFIG, nullptr},
    {WMU_DEVICE_RULES, nullptr},
    {WMU_STATUS_EXTENSION, nullptr},
    {WMU_STREAM_TEST_SUCCESS, nullptr},  // consumed with no effect
    {WMU_DEVICE_DISCONNECTED, nullptr},
    {WMU_NODE_CONNECTION, &DeletePayload<SMonitorMessage>},
    {WMU_NODE_DISCONNECTION, &DeletePayload<SMonitorMessage>},
    {WMU_DEVICE_LOCATION, nullptr},
    {WMU_MEDIA_FILES_LIST, &DeletePayload<SMonitorMessage>},
    {WMU_DEVICE_EVENT, &DeletePayload<SCaptureDeviceEvent>},
    {WMU_SIGNAL_QUALITY, nullptr},
    {WMU_LIVE_FRAME_CLOSED, nullptr},
    {WMU_PLAYBACK_WINDOW, nullptr},
    {WMU_DOWNLOAD_DIALOG_CLOSED, &DeletePayload<CMediaDownloadStatusDlg>},  // deletes the closed dialog
    {WMU_VOICE_DETECTION, nullptr},
    {WMU_TRANSLATE_TEXTS, nullptr},
    {WMU_GPS_STATUS, nullptr},
    {WMU_BATTERY_REPORT, &DeletePayload<SMeasurements>},
    {WMU_RECORDING_STATUS, nullptr},
    {WMU_RECORDING_STATUS_CHANGE, nullptr},
    {WMU_DURATION_REPORT, nullptr},
    {WMU_UPGRADE_SETUP_READY, nullptr},      // lParam: the upgrader itself
    {WMU_UPGRADE_DOWNLOAD_STARTED, nullptr},  // lParam: the upgrader itself
    {WMU_WIRELESS_LINK_REPORT, &DeleteWirelessLinkReport},
    {WMU_INPUT_PORT_ALARM, nullptr},
    {WMU_INPUT_PORT_DEFAULT, nullptr},
    {WMU_INPUT_PORT_REMOVED, nullptr},  // consumed with no effect
    {WMU_EMPTY_VIEWER_SLOT, nullptr},
    {WMU_ALARM_TEXT, &DeletePayload<std::wstring>},
    {WMU_LOCATION_FRAME_CLOSED, nullptr},
    {WMU_LOCATION_CLEARED, nullptr},
    {WMU_TALK_REOPENED, nullptr},
    {WMU_VIDEO_CHANNEL_SETTINGS, &DeletePayload<SVideoChannelSettingsRecord>},
    {WMU_NEW_MEDIA_SECTION, &DeletePayload<SMonitorMessage>},
    {WMU_RECORDING_NOT_FOUND, &DeletePayload<SMonitorMessage>},
    {WMU_DEVICE_GEOFENCES, nullptr},
    {WMU_STORAGE_CONDITIONS, &DeletePayload<SMonitorMessage>},
    {WMU_ROUTING_STATISTICS, &DeletePayload<SMonitorMessage>},
    {WMU_REPAINT_VIEWER_SLOT, nullptr},
    {WMU_VIDEO_RECORDING_CHANGE, nullptr},
};

const SPrivateMessage* FindPrivateMessage(UINT uMsg)
{
    for (const SPrivateMessage& entry : kPrivateMessages)
        if (entry.uMsg == uMsg)
            return &entry;
    return nullptr;
}

} // namespace

bool CMainFrame::OnPrivateMessage(UINT uMsg, WPARAM, LPARAM lParam, LRESULT& lResult)
{
    const SPrivateMessage* pEntry = FindPrivateMessage(uMsg);
    if (pEntry == nullptr)
        return false;
    if (pEntry->deleter != nullptr && lParam != 0)
        pEntry->deleter(lParam);
    lResult = 0;
    return true;
}

bool CMainFrame::OnCommand(UINT uID, LRESULT& lResult)
{
    switch (uID) {
    case kCommandExit:
        PostMessage(m_hWnd, WM_CLOSE, 0, 0);
        lResult = 0;
        return true;
    case kCommandPaneClose:
        lResult = 0;
        return true;
    default:
        lResult = 0;
        return OnSessionCommand(uID);
    }
}

void CMainFrame::OnTimer(UINT_PTR uID)
{
    CTraceScope trace("MF::OT");
    switch (uID) {
    case kTimerConnect:
        KillTimer(m_hWnd, kTimerConnect);
        Connect();
        break;
    default:
        break;
    }
}

bool CMainFrame::ProcessWindowMessage(HWND, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult)
{
    switch (uMsg) {
    case WM_CREATE:
        lResult = OnCreate();
        return true;
    case WM_DESTROY:
        OnDestroy();
        lResult = 0;
        return true;
    case WM_CLOSE:
        OnClose();
        lResult = 0;
        return true;
    case WM_SIZE:
        // The status bar keeps to the bottom edge; no panes to lay out yet.
        if (m_hWndStatusBar != nullptr)
            SendMessage(m_hWndStatusBar, WM_SIZE, 0, 0);
        return false;
    case WM_MOVE:
        lResult = 0;
        return true;
    case WM_COMMAND:
        return OnCommand(static_cast<UINT>(wParam & 0xFFFF), lResult);
    case WM_TIMER:
        OnTimer(static_cast<UINT_PTR>(wParam));
        lResult = 0;
        return true;
    default:
        break;
    }
    if (uMsg > WM_USER && uMsg <= WM_USER + 55)
        return OnPrivateMessage(uMsg, wParam, lParam, lResult);
    return false;
}

bool CMainFrame::PreTranslateMessage(MSG*)
{
    // No accelerators and no modeless windows yet.
    return false;
}

bool CMainFrame::OnIdle()
{
    return false;
}
