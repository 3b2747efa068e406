/*
 * Winds down the main frame's background work in a fixed order, in full for a normal close and in
 * a shorter form after a fault. Both ways stop the serial ports listener, cut the behavior off
 * from the window, shut down the relay core and unregister the loggers last, so the earlier steps
 * can still log. The full way also kills timers, saves the session and the device information, and
 * drops port forwarding and connections. Neither waits for the listener's thread; that is a
 * separate call with a time limit.
 */
#include "console/shell/MainFrame.h"

#include <sys/stat.h>

#include <string>

#include "console/shell/PCApplicationMonitorBehavior.h"
#include "core/IScheduler.h"
#include "core//Stopwatch.h"
#include "core/TraceScope.h"
#include "core/log/DailyDebugLog.h"
#include "core/log/LogLevel.h"
#include "core/log/MultipleLoggers.h"
#include "platform/PlatformSystemInfo.h"
#include "platform/ui/MessageLoop.h"
#include "relay/links/ApplicationConnectivity.h"
#include "streams/CaptureDeviceInformationExchange.h"
#include "streams/tunnels/PortForwardingListener.h"
#include "streams/tunnels/SerialPortsListener.h"

namespace {

// Work in flight on the network threads gets this long to end, before and
// after the relay core shuts down.
constexpr uint32_t kCloseSettleMs = 200;

// Linux lists the threads of a process under /proc/self/task by kernel thread ID, so stat fails
// once the thread is gone. The ID must be the kernel's, not a pthread_t.
bool ThreadIsAlive(uint32_t dwThreadID)
{
    struct stat info;
    const std::string path = "/proc/self/task/" + std::to_string(dwThreadID);
    return stat(path.c_str(), &info) == 0;
}

} // namespace

void CMainFrame::StopSerialPortsListener()
{
    if (m_pSerialPortsListener != nullptr)
        m_pSerialPortsListener->Stop();
}

// Returns false only when the time runs out, and the thread is then left unjoined. Call
// StopSerialPortsListener first, or the wait is likely to use up the whole limit.
bool CMainFrame::JoinSerialPortsListener(uint32_t dwTimeLimitMs)
{
    if (m_pSerialPortsListener == nullptr)
        return true;
    const uint32_t dwThreadID = m_pSerialPortsListener->GetThreadID();
    if (dwThreadID != 0) {
        CStopwatch waited;
        waited.Start();
        while (ThreadIsAlive(dwThreadID)) {
            // The limit is in milliseconds and the stopwatch in microseconds, so 200 becomes
            // 200000. Widening before the multiplication keeps limits above 4294967 ms from
            // wrapping in 32 bits.
            if (waited.GetElapsedMicroseconds() >= int64_t(dwTimeLimitMs) * 1000) {
                if (g_pGlobalLogger != nullptr)
                    g_pGlobalLogger->LogFormat(3, "Serial ports listener did not end within %u ms", dwTimeLimitMs);
                return false;
            }
            PlatformSleepMilliseconds(5);
        }
    }
    // Join takes no time limit, hence the polling before it; by now the thread was seen to end or
    // had no ID.
    m_pSerialPortsListener->Join();
    return true;
}

void CMainFrame::DetachBehavior()
{
    if (m_pBehavior == nullptr)
        return;
    // Flag first: a thread that still finds the window has seen no closing.
    m_pBehavior->SetClosing(true);
    m_pBehavior->SetProtocolManagement(nullptr);
    m_pBehavior->SetMainWindow(nullptr);
}

void CMainFrame::StopConnectivity()
{
    if (m_pConnectivity != nullptr) {
        m_pConnectivity->DisconnectAll();
        m_pConnectivity->Stop();
    }
    if (m_pDeviceInformation != nullptr)
        m_pDeviceInformation->SaveAll();
}

void CMainFrame::RemoveLoggers()
{
    if (m_pMultipleLoggers != nullptr)
        m_pMultipleLoggers->UnregisterAllLoggers();
}

void CMainFrame::PrepareCloseUI()
{
    CTraceScope trace("MF::PCUIA");
    if (m_hWnd != nullptr) {
        KillTimer(m_hWnd, kTimerInterfaces);
        KillTimer(m_hWnd, kTimerVideoDelay);
        KillTimer(m_hWnd, kTimerConnect);
    }
    SaveSessionOnClose();
    StopSerialPortsListener();
    if (m_pPortForwarding != nullptr)
        m_pPortForwarding->RemoveAll();
    DetachBehavior();
    StopConnectivity();
    PlatformSleepMilliseconds(kCloseSettleMs);
    ShutDownRelayCore(true);
    PlatformSleepMilliseconds(kCloseSettleMs);
    RemoveLoggers();
}

void CMainFrame::StopAfterFault()
{
    CTraceScope trace("MF::SAF");
    StopSerialPortsListener();
    DetachBehavior();
    // The device folders are not saved: a new copy reads them as they are.
    ShutDownRelayCore(false);
    RemoveLoggers();
}
