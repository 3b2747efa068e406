#include "console/shell/MainFrame.h"

#include "core/log/DailyDebugLog.h"

// The relay core's life cycle as the frame drives it. Its place in the
// constructor's order is fixed: it is made right after the network layer,
// configured once the branding names are known, and its polling, storage
// and sending threads start before anything that registers with it.
//
// RELAY CORE: not part of this build yet; every step below is where it goes.

void CMainFrame::CreateRelayCore()
{
}

void CMainFrame::ConfigureRelayCore()
{
}

void CMainFrame::StartRelayThreads()
{
}

IRelayDeviceServices* CMainFrame::RelayDeviceServices() const
{
    return nullptr;
}

int CMainFrame::RegisterMonitorHandler(IMonitorHandler*)
{
    return 0;
}

void CMainFrame::ShutDownRelayCore(bool bSaveLogs)
{
    if (m_bRelayShutDown)
        return;
    m_bRelayShutDown = true;
    if (m_pDailyDebugLog == nullptr)
        return;
    if (bSaveLogs)
        m_pDailyDebugLog->SaveLog(false);
    m_pDailyDebugLog->Detach();
}

void CMainFrame::ReleaseRelayCore()
{
}
