/*
 * Builds one playback command for a device and a moment and passes it to SendDeviceCommand. The
 * tests run in order of preference and the first that holds sets the role and the target; the last
 * branch needs no relay at all.
 */
#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/MainFrame.h"
#include "core/TraceScope.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/MessagingProtocolManagement.h"

// The recording of a moment comes from whoever holds it: the device when
// the relay core knows it, else the server, else this console.
void CMainFrame::RequestAbstractMediaPlayback(int32_t iDeviceID, const std::wstring& timeText, int iSeconds,
                                              int iVideoChannel, int iIndex)
{
    CTraceScope trace("MF::RAMP");
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandInitializeAbstractPlayback;
    int32_t iServerID = 0;
    if (m_pRelay != nullptr && m_pRelay->IsKnownDevice(iDeviceID)) {
        command.SetMachineRole(1);
        command.m_iDeviceID = iDeviceID;
        command.m_iStorageSource = 1;
    } else if (m_pRelay != nullptr && m_pRelay->FindConnectionContextId(false, iServerID)) {
        // FindConnectionContextId has filled iServerID by now. The command is addressed to that
        // id, while m_iSourceDeviceID below still names the device whose recording is wanted.
        command.SetMachineRole(2);
        command.m_iDeviceID = iServerID;
    } else {
        command.SetMachineRole(3);
        command.m_iDeviceID = 0;
    }
    command.m_iSourceDeviceID = iDeviceID;
    command.m_timeText = timeText;
    command.m_iTime = iSeconds;
    command.m_iVideoChannel = iVideoChannel;
    command.m_iAudioChannel = -1;
    command.m_iIndex = iIndex;
    command.m_iPlaybackType = 1;
    command.m_bSendLocations = m_pLocalSettings != nullptr && m_pLocalSettings->SendLocations;
    SendDeviceCommand(command, 0);
}
