#pragma once
// "Export Recordings": a period of one device's recordings, events and
// locations copied (or its recordings joined) from the console's
// recordings folder into a folder the operator chooses. The export runs on
// the window's thread; its log lines are the only progress shown. Only
// "Close" ends the dialog: Esc and the close box leave it open.
#include <cstdint>
#include <memory>
#include <string>

#include "console/history/EditBoxTextLogger.h"
#include "core/text/DateTime.h"
#include "platform/ui/WindowTypes.h"

class IUserMonitor;

class CExportRecordingsDlg {
public:
    static constexpr int kDialogID = 326;
    enum : int {
        kStartDateID = 1194,
        kEndDateID = 1195,
        kDeviceListID = 1014,
        kUpdateID = 1200,
        kIntegrateID = 1033,
        kOutputFolderID = 1121,
        kBrowseID = 1020,
        kExploreID = 1201,
        kStartID = 1198,
        kLogID = 1196,
        kCloseID = 1051,
    };

    CExportRecordingsDlg();
    ~CExportRecordingsDlg();
    CExportRecordingsDlg(const CExportRecordingsDlg&) = delete;
    CExportRecordingsDlg& operator=(const CExportRecordingsDlg&) = delete;

    void SetUserMonitor(IUserMonitor* pMonitor) { m_pMonitor = pMonitor; }
    // 1 on "Close".
    INT_PTR DoModal(HWND hWndParent);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void ReadPeriod();
    void FillDeviceList();
    void OnBrowse();
    void OnExplore();
    void OnStart();

    IUserMonitor* m_pMonitor = nullptr;
    HWND m_hDlg = nullptr;
    HWND m_hStartDate = nullptr;
    HWND m_hEndDate = nullptr;
    HWND m_hDeviceList = nullptr;
    std::wstring m_recordingsRoot;
    SDateTime m_startDate{};
    SDateTime m_endDate{};
    std::unique_ptr<CEditBoxTextLogger> m_pLogger;
};
