/*
 * Works out the paths the frame uses: data folders under the user's application-data folder, and
 * companion programs beside the running one. Data folders are created as their paths are set,
 * while programs are only looked for and their presence is kept in flags.
 */
#include "console/shell/MainFrame.h"

#include "core/io/FileWrappers.h"
#include "core/text/UTF8.h"
#include "platform/FileSystem.h"

namespace {

// The per-user application-data folder, made when missing; empty when no
// home is known or it cannot be made. There is no machine-wide one here.
std::wstring GetApplicationDataFolder()
{
    const std::string folder = PlatformGetAppDataFolder();
    if (folder.empty())
        return std::wstring();
    std::wstring wide;
    UTF8ToWide(folder.data(), folder.size(), wide);
    if (!CreateDirectoryPath(wide))
        return std::wstring();
    return wide;
}

} // namespace

bool CMainFrame::InitDataFolders()
{
    const std::wstring appData = GetApplicationDataFolder();
    // Checked before any member is set, so a failure leaves the earlier paths as they were.
    if (appData.empty())
        return false;
    m_dataFolder = appData + L"/CVN";
    CreateDirectoryLogged(m_dataFolder);
    m_defaultSessionPath = m_dataFolder + L"/DefaultSession.cvn";
    m_eventLogsFolder = m_dataFolder + L"/EventLogs";
    CreateDirectoryLogged(m_eventLogsFolder);
    m_locationsFolder = m_dataFolder + L"/Locations";
    CreateDirectoryLogged(m_locationsFolder);
    m_devicesFolder = m_dataFolder + L"/Devices";
    CreateDirectoryLogged(m_devicesFolder);
    return true;
}

void CMainFrame::DetectCompanionPrograms()
{
    GetModuleFolder(m_programFolder);
    GetModuleFileNameOnly(m_programFileName);
    if (m_programFolder.empty()) {
        // Paths and flags are reset together, so a repeated call leaves no stale path behind.
        m_locationsViewerPath.clear();
        m_browserToolPath.clear();
        m_bLocationsViewerPresent = false;
        m_bBrowserToolPresent = false;
        return;
    }
    // No separator is added, so m_programFolder has to end in one: "/opt/app/" gives
    // "/opt/app/trackreplay".
    m_locationsViewerPath = m_programFolder + L"trackreplay";
    m_bLocationsViewerPresent = FileExists(m_locationsViewerPath);
    m_browserToolPath = m_programFolder + L"emulset";
    m_bBrowserToolPresent = FileExists(m_browserToolPath);
}
