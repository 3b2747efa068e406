/*
 * Answers the questions that other parts of the console put to the frame, mostly by passing them
 * on. The lookups of last records go to the device information object, commands and the monitor id
 * to the behavior. Either object may be absent: the lookups then return false without touching
 * their output arguments, so callers must test the result before using them.
 */
#include "console/shell/MainFrame.h"

#include "console/shell/PCApplicationMonitorBehavior.h"
#include "core/log/MultipleLoggers.h"
#include "platform/ui/Responder.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "streams/CaptureDeviceInformationExchange.h"

// The devices' last records come from their folders.

bool CMainFrame::GetLastDeviceConfiguration(int32_t iDeviceID, CCaptureDeviceConfiguration& configuration)
{
    return m_pDeviceInformation != nullptr &&
           m_pDeviceInformation->GetLastDeviceConfiguration(iDeviceID, configuration);
}

bool CMainFrame::GetLastDeviceGeoFences(int32_t iDeviceID, CGeoFencesList& fences)
{
    return m_pDeviceInformation != nullptr && m_pDeviceInformation->GetLastDeviceGeoFences(iDeviceID, fences);
}

bool CMainFrame::GetLastDeviceName(int32_t iDeviceID, std::wstring& name)
{
    return m_pDeviceInformation != nullptr && m_pDeviceInformation->GetLastDeviceName(iDeviceID, name);
}

bool CMainFrame::GetLastDeviceSelfImage(int32_t iDeviceID, CMemBlockPtr& image, std::wstring& extension,
                                        std::string& hash)
{
    return m_pDeviceInformation != nullptr &&
           m_pDeviceInformation->GetLastDeviceSelfImage(iDeviceID, image, extension, hash);
}

bool CMainFrame::GetLastDeviceStatus(int32_t iDeviceID, CCaptureDeviceStatus& status)
{
    return m_pDeviceInformation != nullptr && m_pDeviceInformation->GetLastDeviceStatus(iDeviceID, status);
}

bool CMainFrame::GetLastDeviceFenceName(int32_t iDeviceID, int32_t iFenceIndex, std::wstring& name)
{
    return m_pDeviceInformation != nullptr && m_pDeviceInformation->GetLastDeviceFenceName(iDeviceID, iFenceIndex, name);
}

bool CMainFrame::SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption)
{
    // Without a behavior there is nobody to send through, and the caller learns it from the
    // result.
    if (m_pBehavior == nullptr)
        return false;
    // The command arrives as const, so the behavior gets a copy of its own to work on and the
    // caller's object stays as it was.
    SCaptureDeviceCommand stamped(command);
    return m_pBehavior->SendCaptureDeviceCommand(stamped, iOption);
}

void CMainFrame::ShowMessageBox(const wchar_t* wszText, const wchar_t* wszTitle)
{
    MessageBox(m_hWnd, wszText, wszTitle, MB_OK);
}

// Overwrites the whole record with default values, so nothing the caller had in it remains.
void CMainFrame::GetTunnelSettings(STunnelSettings& settings)
{
    // The tunnel settings come with the local settings of a session.
    settings = STunnelSettings();
}

IRelayDeviceServices* CMainFrame::GetRelayDeviceServices()
{
    return RelayDeviceServices();
}

int32_t CMainFrame::GetLocalMonitorID()
{
    // 0 stands for having no behavior, so it should not be taken for the id of a monitor.
    return m_pBehavior != nullptr ? m_pBehavior->GetMonitorId() : 0;
}

void CMainFrame::RequestLocalFolderLists(const std::wstring&, int, int)
{
    // The console keeps no lists of its local folders yet: nothing to read
    // again.
}

// Playback frames.

ITextLogger* CMainFrame::GetPlayerLogger()
{
    return m_pMultipleLoggers;
}
