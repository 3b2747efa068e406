#include "console/shell/MainFrame.h"

#include "relay/MessagingProtocolManagement.h"

// The events window and pane.

CEventsHistory* CMainFrame::GetLiveEventsHistory()
{
    return m_pRelay != nullptr ? m_pRelay->GetLiveEventsHistory() : nullptr;
}

bool CMainFrame::HasSelectedMapViewer()
{
    // The frame keeps no live-locations map viewer selection yet.
    return false;
}

bool CMainFrame::GetDeviceLocation(int32_t iDeviceID, SDeviceLocation& location)
{
    return m_pRelay != nullptr && m_pRelay->GetDeviceLocation(iDeviceID, location);
}

void CMainFrame::ShowLiveLocationFrame(int32_t, HWND)
{
    // The live location frames come with the frame's map viewers.
}
