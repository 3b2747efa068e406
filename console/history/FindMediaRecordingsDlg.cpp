/*
 * Runs the modeless search dialog and sends the recordings list requests behind it. Choosing a day
 * builds its directory text, refills the device box and asks the local machine, the servers and
 * the known devices for that day's lists. The answers come back through HandleMediaFilesList,
 * which matches them by directory and narrows the box to the devices found. "OK" takes a token
 * from the monitor and sends the requests for the selected device under it. Cancelling or closing
 * only hides the window; the handles are dropped when it is destroyed.
 */
#include "console/history/FindMediaRecordingsDlg.h"

#include "console/common/IUserMonitor.h"
#include "console/settings/DialogTextHelpers.h"
#include "core/text/DateTime.h"
#include "core/text/FormatText.h"
#include "core/xml/LanguageTexts.h"
#include "platform/SystemTime.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"

namespace find_media_recordings_dlg {

const SDialogTemplate& FindTemplate()
{
    // The lambda fills the template once, on the first call. The device box accepts typed text as
    // well as a choice, and it sorts its items by text, so an item's position says nothing about
    // its device ID.
    static const SDialogTemplate dialog = [] {
        SDialogTemplate t;
        t.iID = CFindMediaRecordingsDlg::kDialogID;
        t.wszCaption = L"Find Media Recordings";
        t.cx = 181;
        t.cy = 176;
        t.items = {
            {MONTHCAL_CLASS, CFindMediaRecordingsDlg::kCalendarID, L"", 7, 7, 167, 111, WS_TABSTOP},
            {WC_STATIC, CFindMediaRecordingsDlg::kDeviceLabelID, L"Device:", 7, 129, 40, 8, SS_RIGHT},
            {WC_COMBOBOX, CFindMediaRecordingsDlg::kDeviceBoxID, L"", 51, 127, 123, 100,
             CBS_DROPDOWN | CBS_SORT | CBS_AUTOHSCROLL | WS_VSCROLL | WS_TABSTOP},
            {WC_BUTTON, IDOK, L"OK", 70, 155, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
            {WC_BUTTON, IDCANCEL, L"Cancel", 124, 155, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
        };
        return t;
    }();
    return dialog;
}

// Pairs control IDs with translation keys. The entry with ID 0 and a null key closes the table,
// which is handed over without a count, so new entries belong above it.
constexpr SDialogItemTranslation kTranslations[] = {
    {CFindMediaRecordingsDlg::kDeviceLabelID, L"DEVICE", kTranslationAppendColon},
    {IDOK, L"OK", 0},
    {IDCANCEL, L"CANCEL", 0},
    {0, nullptr, 0},
};

std::wstring Translated(CLanguageTexts* pTexts, const wchar_t* wszKey, const wchar_t* wszDefault)
{
    std::wstring text;
    // The default serves both when there are no language texts and when the key is not found.
    if (pTexts == nullptr || pTexts->Translate(wszKey, text) == CLanguageTexts::TRANSLATE_NOT_FOUND)
        return wszDefault;
    return text;
}

// Digits only, at most nine of them: the typed device id, else 0.
int32_t TypedDeviceID(const std::wstring& text)
{
    // Nine digits reach 999999999 at most, which fits an int32_t; ten could overflow it.
    if (text.empty() || text.size() > 9)
        return 0;
    int32_t iValue = 0;
    for (wchar_t ch : text) {
        if (ch < L'0' || ch > L'9')
            return 0;
        // "42" gives 4, then 4 * 10 + 2 = 42.
        iValue = iValue * 10 + (ch - L'0');
    }
    return iValue;
}

}  // namespace find_media_recordings_dlg

CFindMediaRecordingsDlg::~CFindMediaRecordingsDlg()
{
    // Destroying the window sends WM_DESTROY to HandleMessage while the members still exist, so
    // this has to happen here and not after the object is gone.
    if (m_hWnd != nullptr && IsWindow(m_hWnd))
        DestroyWindow(m_hWnd);
}

HWND CFindMediaRecordingsDlg::Create(HWND hWndParent)
{
    // OnInitDialog sets m_hWnd during this call, which is why the call's own result isn't used. A
    // window that still exists is returned as it is, with its state.
    if (m_hWnd == nullptr || !IsWindow(m_hWnd))
        CreateDialogParam(find_media_recordings_dlg::FindTemplate(), hWndParent, &CFindMediaRecordingsDlg::DialogProc,
                          reinterpret_cast<LPARAM>(this));
    return m_hWnd;
}

INT_PTR CFindMediaRecordingsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CFindMediaRecordingsDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    // Null until WM_INITDIALOG has stored the object; earlier messages get the default handling.
    auto* pThis = reinterpret_cast<CFindMediaRecordingsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    return pThis != nullptr ? pThis->HandleMessage(hDlg, uMsg, wParam, lParam) : 0;
}

INT_PTR CFindMediaRecordingsDlg::HandleMessage(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        if (pHeader != nullptr && pHeader->idFrom == static_cast<UINT_PTR>(kCalendarID) && pHeader->code == MCN_SELECT) {
            const auto* pSelect = reinterpret_cast<const NMSELCHANGE*>(lParam);
            SelectDay(pSelect->stSelStart.wYear, pSelect->stSelStart.wMonth, pSelect->stSelStart.wDay);
        }
        return 0;
    }
    case WM_COMMAND: {
        const int iID = LOWORD(wParam);
        const UINT uCode = HIWORD(wParam);
        if (iID == IDOK && uCode == BN_CLICKED) {
            Search();
            return 1;
        }
        if (iID == IDCANCEL && uCode == BN_CLICKED) {
            ShowWindow(hDlg, SW_HIDE);
            return 1;
        }
        if (iID == kDeviceBoxID && uCode == CBN_SELCHANGE) {
            const LRESULT iSelected = SendMessage(m_hDeviceBox, CB_GETCURSEL, 0, 0);
            // Without a selected item the former device ID stays in force.
            if (iSelected >= 0)
                m_iSelectedDeviceID =
                    static_cast<int32_t>(SendMessage(m_hDeviceBox, CB_GETITEMDATA, static_cast<WPARAM>(iSelected), 0));
            return 1;
        }
        return 0;
    }
    case WM_CLOSE:
        ShowWindow(hDlg, SW_HIDE);
        return 1;
    case WM_DESTROY:
        // From here on, late lists still add to m_devicesOfDay but no longer touch the device box,
        // and the next Create makes a new window.
        m_bCreated = false;
        m_hDeviceBox = nullptr;
        m_hCalendar = nullptr;
        m_hWnd = nullptr;
        return 0;
    default:
        return 0;
    }
}

void CFindMediaRecordingsDlg::OnInitDialog(HWND hDlg)
{
    m_hWnd = hDlg;
    CenterWindow(hDlg, GetParent(hDlg));
    m_hCalendar = GetDlgItem(hDlg, kCalendarID);
    m_hDeviceBox = GetDlgItem(hDlg, kDeviceBoxID);
    // Needs m_hDeviceBox, set just above. The text of a new box is empty, so this also selects the
    // first known device, if there is one.
    FillDeviceBox(m_knownDevices);
    m_bCreated = true;
    // Opening the dialog selects today and thereby already sends that day's requests.
    SYSTEMTIME today;
    if (SendMessage(m_hCalendar, MCM_GETTODAY, 0, reinterpret_cast<LPARAM>(&today)) != 0)
        SelectDay(today.wYear, today.wMonth, today.wDay);
    // Does nothing until m_bCreated is set, so it has to come after that.
    UpdateTexts();
}

// The local machine and each server are asked whatever the value of a; it only decides which
// devices are asked too. With two servers, three known devices and no downloads folders, a = -1
// sends 1 + 2 + 3 = 6 commands, a = 12 sends 1 + 2 + 1 = 4, and a = 0 sends 3.
void CFindMediaRecordingsDlg::SendRecordingsListRequests(int32_t a, const std::wstring& directory, int32_t iToken)
{
    if (m_pMonitor == nullptr)
        return;
    auto send = [&](int32_t iRole, int32_t iDeviceID, int32_t iStorage) {
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandGetRecordingsList;
        // Depending on the role this holds 0 for the local machine, a server's connection ID or a
        // device's ID.
        command.m_iDeviceID = iDeviceID;
        command.SetMachineRole(iRole);
        command.m_iStorageSource = iStorage;
        command.m_directory = directory;
        command.m_iReceiveToken = iToken;
        m_pMonitor->SendCommand(command);
    };
    constexpr int32_t kRecording = 1;
    constexpr int32_t kDownloads = 3;
    send(CommandMachineRoleLocal, 0, kRecording);
    // Downloads are asked for as a second storage only where such a folder is reported.
    if (m_pMonitor->HasSeparateDownloadsFolder())
        send(CommandMachineRoleLocal, 0, kDownloads);
    for (int32_t iServer : m_servers) {
        send(CommandMachineRoleServer, iServer, kRecording);
        if (m_pMonitor->ServerHasDownloadsFolder(iServer))
            send(CommandMachineRoleServer, iServer, kDownloads);
    }
    if (a > 0) {
        send(CommandMachineRoleDevice, a, kRecording);
    } else if (a < 0) {
        for (int32_t iDevice : m_knownDevices)
            send(CommandMachineRoleDevice, iDevice, kRecording);
    }
}

void CFindMediaRecordingsDlg::SelectDay(int year, int month, int day)
{
    m_iYear = year;
    m_iMonth = month;
    m_iDay = day;
    // The name is looked up only for months 1 to 12; others get an empty one.
    const wchar_t* wszMonth = month >= 1 && month <= 12 ? GetMonthName(month) : L"";
    // This text is both the directory asked for and the key that answers are matched by. With the
    // month name March, 9 March 2024 gives "2024/03 March/09".
    m_dateText = FormatWString(L"%04d/%02d %ls/%02d", year, month, wszMonth, day);
    // The finds belong to the former day. The box shows all known devices again until answers for
    // the new day narrow it.
    m_devicesOfDay.clear();
    FillDeviceBox(m_knownDevices);
    SendRecordingsListRequests(-1, m_dateText, m_iDateQueryToken);
}

void CFindMediaRecordingsDlg::Search()
{
    if (m_pMonitor == nullptr)
        return;
    // A typed number wins over the chosen item. A text such as "Device 12" contains letters and
    // gives 0, so the ID stored at the selection stays.
    const int32_t iTyped = find_media_recordings_dlg::TypedDeviceID(GetWindowText(m_hDeviceBox));
    if (iTyped > 0)
        m_iSelectedDeviceID = iTyped;
    // Comes before the requests because both rounds carry its token.
    const int32_t iToken = m_pMonitor->PrepareRecordingsSearch(m_iSelectedDeviceID, m_dateText);
    SendRecordingsListRequests(m_iSelectedDeviceID, m_dateText, iToken);
    // The second round asks for the day below the device's own directory, such as "Device
    // 12/2024/03 March/09". With a = 0 it goes to the local machine and the servers, not to the
    // device.
    SendRecordingsListRequests(0, FormatWString(L"Device %d/", m_iSelectedDeviceID) + m_dateText, iToken);
}

void CFindMediaRecordingsDlg::HandleMediaFilesList(const std::wstring& directory,
                                                   const std::vector<SMediaFileEntry>& entries)
{
    // Drops lists for other days, such as late answers after a new selection, and lists of the
    // "Device 12/" kind, whose directory differs too. Before the first selection m_dateText is
    // empty and nothing matches.
    if (directory != m_dateText || m_dateText.empty())
        return;
    const size_t uiBefore = m_devicesOfDay.size();
    for (const SMediaFileEntry& entry : entries) {
        if (entry.m_iMediaType >= 1 && entry.m_iMediaType <= 3)
            m_devicesOfDay.insert(entry.m_iDeviceID);
    }
    // Many storages may name the same devices; refilling only when the set has grown spares the
    // box needless rebuilds.
    if (m_bCreated && m_devicesOfDay.size() > uiBefore)
        FillDeviceBox(m_devicesOfDay);
}

void CFindMediaRecordingsDlg::FillDeviceBox(const std::set<int32_t>& devices)
{
    if (m_hDeviceBox == nullptr)
        return;
    CLanguageTexts* pTexts = m_pMonitor != nullptr ? m_pMonitor->GetLanguageTexts() : nullptr;
    const std::wstring prefix = find_media_recordings_dlg::Translated(pTexts, L"DEVICE", L"Device") + L" ";
    // Read before the reset, which also empties the box's edit field.
    const std::wstring remembered = GetWindowText(m_hDeviceBox);
    SendMessage(m_hDeviceBox, CB_RESETCONTENT, 0, 0);
    for (int32_t iDevice : devices) {
        std::wstring name;
        // A device without a known name is shown by its number, as in "Device 12".
        if (m_pMonitor == nullptr || !m_pMonitor->GetDeviceName(iDevice, name) || name.empty())
            name = prefix + std::to_wstring(iDevice);
        const LRESULT iItem = SendMessage(m_hDeviceBox, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
        // The box sorts, so the data goes to the position the insertion returned and not to a
        // running count.
        if (iItem >= 0)
            SendMessage(m_hDeviceBox, CB_SETITEMDATA, static_cast<WPARAM>(iItem), static_cast<LPARAM>(iDevice));
    }
    // Restores what the operator had typed or chosen, even if that device is no longer listed;
    // m_iSelectedDeviceID is left alone.
    if (!remembered.empty()) {
        SetWindowText(m_hDeviceBox, remembered.c_str());
    } else if (!devices.empty()) {
        SendMessage(m_hDeviceBox, CB_SETCURSEL, 0, 0);
        // Selecting by message raises no CBN_SELCHANGE, so the ID has to be taken over here. Item
        // 0 is the first by text, not the lowest ID.
        m_iSelectedDeviceID = static_cast<int32_t>(SendMessage(m_hDeviceBox, CB_GETITEMDATA, 0, 0));
    }
}

void CFindMediaRecordingsDlg::UpdateTexts()
{
    // May be called before the window exists; OnInitDialog calls it again once the controls are
    // there.
    if (!m_bCreated || m_hWnd == nullptr)
        return;
    CLanguageTexts* pTexts = m_pMonitor != nullptr ? m_pMonitor->GetLanguageTexts() : nullptr;
    const std::wstring title = find_media_recordings_dlg::Translated(pTexts, L"SEARCH", L"Search") + L" " +
                               find_media_recordings_dlg::Translated(pTexts, L"RECORDINGS", L"Recordings");
    SetWindowText(m_hWnd, title.c_str());
    TranslateDialogItemTexts(m_hWnd, find_media_recordings_dlg::kTranslations, pTexts);
    if (pTexts != nullptr && pTexts->IsRightToLeft())
        MirrorDialogForRightToLeft(m_hWnd);
}
