/*
 * Runs the modal export dialog: the operator picks a period, lists the devices that have
 * recordings in it, and exports one of them to a chosen folder. The static dialog procedure finds
 * its object through the window's user data and passes button clicks on to the methods. The period
 * and the device list are read together, at opening and on "Update", and the export uses these
 * stored values, not the pickers' present state. The recordings root is taken from the monitor's
 * recorder configuration each time the dialog opens.
 */
#include "console/history/ExportRecordingsDlg.h"

#include <set>

#include "console/common/IUserMonitor.h"
#include "core/text/UTF8.h"
#include "platform/Shell.h"
#include "platform/SystemTime.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Responder.h"
#include "platform/ui/SystemDialogs.h"
#include "platform/ui/Window.h"
#include "recording/MediaRecorder.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/RecordingExports.h"

namespace export_recordings_dlg {

constexpr const wchar_t* kStartCaption = L"Start export";

const SDialogTemplate& ExportTemplate()
{
    // Built on the first call and then shared by later ones. The captions carry the ID -1 because
    // no code looks them up; the other controls are reached through their IDs.
    static const SDialogTemplate dialog{
        .iID = CExportRecordingsDlg::kDialogID,
        .wszCaption = L"Export Recordings",
        .cx = 280,
        .cy = 250,
        .items = {
            {WC_STATIC, -1, L"Start date:", 7, 9, 50, 10, SS_LEFT},
            {DATETIMEPICK_CLASS, CExportRecordingsDlg::kStartDateID, L"", 60, 7, 80, 14, DTS_SHORTDATEFORMAT | WS_TABSTOP},
            {WC_STATIC, -1, L"End date:", 7, 27, 50, 10, SS_LEFT},
            {DATETIMEPICK_CLASS, CExportRecordingsDlg::kEndDateID, L"", 60, 25, 80, 14, DTS_SHORTDATEFORMAT | WS_TABSTOP},
            {WC_STATIC, -1, L"Device:", 7, 45, 50, 10, SS_LEFT},
            {WC_COMBOBOX, CExportRecordingsDlg::kDeviceListID, L"", 60, 43, 150, 100,
             CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, CExportRecordingsDlg::kUpdateID, L"Update", 216, 42, 57, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CExportRecordingsDlg::kIntegrateID, L"Integrate recordings", 60, 62, 150, 10,
             BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_STATIC, -1, L"Output folder:", 7, 80, 50, 10, SS_LEFT},
            {WC_EDIT, CExportRecordingsDlg::kOutputFolderID, L"", 60, 78, 150, 13, ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_BUTTON, CExportRecordingsDlg::kBrowseID, L"Browse", 216, 77, 57, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CExportRecordingsDlg::kExploreID, L"Explore", 216, 95, 57, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, CExportRecordingsDlg::kStartID, L"Start", 60, 95, 57, 14, BS_PUSHBUTTON | WS_TABSTOP},
            {WC_EDIT, CExportRecordingsDlg::kLogID, L"", 7, 115, 266, 108,
             ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER},
            {WC_BUTTON, CExportRecordingsDlg::kCloseID, L"Close", 216, 229, 57, 14, BS_PUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

SDateTime PickerDate(HWND hPicker)
{
    SYSTEMTIME picked;
    SDateTime date{};
    SendMessage(hPicker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&picked));
    SystemTimeToDateTime(picked, date);
    return date;
}

std::string Utf8(const std::wstring& text)
{
    std::string bytes;
    WideToUTF8(text.data(), text.size(), bytes);
    return bytes;
}

}  // namespace export_recordings_dlg

CExportRecordingsDlg::CExportRecordingsDlg() : m_pLogger(std::make_unique<CEditBoxTextLogger>()) {}

CExportRecordingsDlg::~CExportRecordingsDlg() = default;

INT_PTR CExportRecordingsDlg::DoModal(HWND hWndParent)
{
    // The object travels as the init parameter, which DialogProc receives as lParam of
    // WM_INITDIALOG.
    return DialogBoxParam(export_recordings_dlg::ExportTemplate(), hWndParent, &CExportRecordingsDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
}

INT_PTR CExportRecordingsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        // Stored before OnInitDialog runs, so that messages caused by the setup already find the
        // object.
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CExportRecordingsDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    // Messages that arrive before WM_INITDIALOG find a null pointer here and are left to the
    // default handling.
    auto* pThis = reinterpret_cast<CExportRecordingsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr || uMsg != WM_COMMAND || HIWORD(wParam) != BN_CLICKED)
        return 0;
    switch (LOWORD(wParam)) {
    case kBrowseID:
        pThis->OnBrowse();
        return 1;
    case kCloseID:
        // The 1 given here becomes the result of DoModal.
        EndDialog(hDlg, 1);
        return 1;
    case kStartID:
        pThis->OnStart();
        return 1;
    case kUpdateID: {
        // The braces of this case end the wait cursor's life once the list is filled. The period
        // must be read first, since the device search uses the stored dates.
        CWaitCursor wait;
        pThis->ReadPeriod();
        pThis->FillDeviceList();
        return 1;
    }
    case kExploreID:
        pThis->OnExplore();
        return 1;
    default:
        // No Cancel: Esc and the close box leave the dialog open.
        return 0;
    }
}

void CExportRecordingsDlg::OnInitDialog(HWND hDlg)
{
    m_hDlg = hDlg;
    CenterWindow(hDlg, GetParent(hDlg));
    m_hStartDate = GetDlgItem(hDlg, kStartDateID);
    m_hEndDate = GetDlgItem(hDlg, kEndDateID);
    m_hDeviceList = GetDlgItem(hDlg, kDeviceListID);
    m_pLogger->SetEditBox(GetDlgItem(hDlg, kLogID));
    // Emptied first, so that a dialog opened again without a monitor or a fitting configuration
    // doesn't keep the former root. With an empty root the device list stays empty.
    m_recordingsRoot.clear();
    if (m_pMonitor != nullptr) {
        auto* pConfiguration = dynamic_cast<CMediaRecorderConfiguration*>(m_pMonitor->GetRecorderConfiguration());
        if (pConfiguration != nullptr)
            m_recordingsRoot = pConfiguration->GetRootDirectory();
    }
    ReadPeriod();
    FillDeviceList();
}

void CExportRecordingsDlg::ReadPeriod()
{
    m_startDate = export_recordings_dlg::PickerDate(m_hStartDate);
    m_endDate = export_recordings_dlg::PickerDate(m_hEndDate);
}

void CExportRecordingsDlg::FillDeviceList()
{
    // The set drops duplicates and yields the IDs in ascending order; the box has no sort style,
    // so it shows them in that order.
    std::set<int32_t> devices;
    if (!m_recordingsRoot.empty())
        CMediaRecorder::CollectDeviceIdsForPeriod(m_recordingsRoot, m_startDate, m_endDate, 0, devices);
    SendMessage(m_hDeviceList, CB_RESETCONTENT, 0, 0);
    for (const int32_t iDevice : devices) {
        std::wstring name;
        if (m_pMonitor != nullptr)
            m_pMonitor->GetDeviceName(iDevice, name);
        // Device 12 named "Gate" shows as "12: Gate"; without a name the text ends after the colon
        // and space.
        const std::wstring text = std::to_wstring(iDevice) + L": " + name;
        const LRESULT nItem = SendMessage(m_hDeviceList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        // The ID is kept as item data, so OnStart needn't parse it back out of the text.
        SendMessage(m_hDeviceList, CB_SETITEMDATA, static_cast<WPARAM>(nItem), iDevice);
    }
    // Nothing is preselected: the operator has to pick a device after every refill, or OnStart
    // refuses to run.
    SendMessage(m_hDeviceList, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

void CExportRecordingsDlg::OnBrowse()
{
    BROWSEINFO browse;
    browse.hwndOwner = m_hDlg;
    browse.lpszTitle = L"Select Output Folder";
    browse.ulFlags = BIF_RETURNONLYFSDIRS | BIF_NEWDIALOGSTYLE;
    PIDLIST_ABSOLUTE pidl = SHBrowseForFolder(&browse);
    // Null means that no folder was chosen; the output folder's text stays as it was.
    if (pidl == nullptr)
        return;
    wchar_t path[MAX_PATH] = {};
    if (SHGetPathFromIDList(pidl, path))
        SetDlgItemText(m_hDlg, kOutputFolderID, path);
    // The caller owns the returned item list, so it is freed whether or not a path came out of it.
    ILFree(pidl);
}

void CExportRecordingsDlg::OnExplore()
{
    // The folder is passed as it stands in the edit box, converted from wide text to UTF-8 for
    // this call.
    ShellExecute("open", export_recordings_dlg::Utf8(GetDlgItemText(m_hDlg, kOutputFolderID)), {}, "");
}

void CExportRecordingsDlg::OnStart()
{
    const LRESULT nSelected = SendMessage(m_hDeviceList, CB_GETCURSEL, 0, 0);
    if (nSelected == CB_ERR) {
        MessageBox(m_hDlg, L"No device selected!", export_recordings_dlg::kStartCaption, MB_OK);
        return;
    }
    // Item data holds the device ID that FillDeviceList stored, which has nothing to do with the
    // item's position.
    const auto iDevice = static_cast<int32_t>(SendMessage(m_hDeviceList, CB_GETITEMDATA, static_cast<WPARAM>(nSelected), 0));
    const std::wstring folder = GetDlgItemText(m_hDlg, kOutputFolderID);
    if (folder.empty()) {
        MessageBox(m_hDlg, L"No output folder selected!", export_recordings_dlg::kStartCaption, MB_OK);
        return;
    }
    // Clears the lines of an earlier export only after both checks passed, so a refused start
    // keeps the old log.
    SetDlgItemText(m_hDlg, kLogID, L"");
    SMediaExportRequest request;
    // These are the dates of the last ReadPeriod, the same ones the device list was made from.
    // Dates changed in the pickers since then count only after "Update".
    request.firstDate = m_startDate;
    request.lastDate = m_endDate;
    request.devices = {iDevice};
    request.sourceRoot = m_recordingsRoot;
    request.destinationRoot = folder;
    request.bMerge = IsDlgButtonChecked(m_hDlg, kIntegrateID) == BST_CHECKED;
    // Lent to the request; the dialog keeps ownership of the logger.
    request.pLogger = m_pLogger.get();
    CWaitCursor wait;
    CMediaRecorder::ExportFiles(request);
}
