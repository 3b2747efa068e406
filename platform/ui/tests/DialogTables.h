/*
 * Builds one sample dialog with many kinds of control and records, as lines of text, what those
 * controls send to it. SinkTemplate() lays the dialog out, and RecordingDialogProc() appends
 * commands, notifications and scrolls to the shared Transcript() and paints the owner-drawn
 * button. CSinkDialog keeps such a dialog alive under an owner window, so a test can send messages
 * to a control, pump, and compare the transcript. IDialogViewReader gives a second source to
 * compare with, the control as displayed, and CNoViews fills that place where nothing is
 * displayed.
 */
#pragma once
// The dialog and control tables that run on both backends: headless, and
// on the desktop with each row also read back from the control's widget.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/Window.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "platform/ui/tests/UiTestWindow.h"

// What a backend shows of a control; headless there is nothing to read.
class IDialogViewReader {
public:
    virtual ~IDialogViewReader() = default;
    virtual bool HasViews() const = 0;
    virtual std::wstring Text(HWND hCtl) = 0;  // the shown text or current item
    virtual int32_t Index(HWND hCtl) = 0;      // the current item
    virtual int32_t Count(HWND hCtl) = 0;
    virtual std::wstring ItemText(HWND hCtl, int32_t index) = 0;
    virtual std::vector<int32_t> Selection(HWND hCtl) = 0;
    virtual int32_t Value(HWND hCtl) = 0;
    virtual int32_t Minimum(HWND hCtl) = 0;
    virtual int32_t Maximum(HWND hCtl) = 0;
    virtual UINT Checked(HWND hCtl) = 0;
    virtual SYSTEMTIME Date(HWND hCtl) = 0;
    virtual bool ReadOnly(HWND hCtl) = 0;
    virtual bool HasFocus(HWND hCtl) = 0;
};

// These are fixed zero, false or empty values, not readings: Value() gives 0 even for a trackbar
// standing at 5. A check has to ask HasViews() before comparing anything.
class CNoViews final : public IDialogViewReader {
public:
    bool HasViews() const override { return false; }
    std::wstring Text(HWND) override { return {}; }
    int32_t Index(HWND) override { return 0; }
    int32_t Count(HWND) override { return 0; }
    std::wstring ItemText(HWND, int32_t) override { return {}; }
    std::vector<int32_t> Selection(HWND) override { return {}; }
    int32_t Value(HWND) override { return 0; }
    int32_t Minimum(HWND) override { return 0; }
    int32_t Maximum(HWND) override { return 0; }
    UINT Checked(HWND) override { return 0; }
    SYSTEMTIME Date(HWND) override { return {}; }
    bool ReadOnly(HWND) override { return false; }
    bool HasFocus(HWND) override { return false; }
};

namespace dialog_tables {

// The IDs appear as decimal text in the transcript, so renumbering one changes recorded lines:
// notification code 768 from kEdit is recorded as "COMMAND 101 768".
enum : int {
    kLabel = 100,
    kEdit = 101,
    kMultiEdit = 102,
    kListCombo = 103,
    kEditCombo = 104,
    kList = 105,
    kExtendedList = 106,
    kCheck = 107,
    kRadio1 = 108,
    kRadio2 = 109,
    kRadio3 = 110,
    kTrackbar = 111,
    kProgress = 112,
    kScrollBar = 113,
    kCalendar = 114,
    kDatePicker = 115,
    kColorButton = 116,
    kGroup = 117,
    kNumberEdit = 118,
    kPasswordEdit = 119,
};

constexpr int kSinkDialogID = 9001;
// The owner-drawn button's fill (premultiplied ARGB).
constexpr uint32_t kColorButtonFill = 0xFF2E8B57u;
// Differs from the resting fill, so that a single pixel shows which state was drawn.
constexpr uint32_t kColorButtonPushedFill = 0xFF8B2E2Eu;

// Positions and sizes are dialog units: at 6/4 across and 13/8 down, 420 by 250 becomes 630 by 406
// pixels. A style passed in replaces the default whole and is not added to it.
inline SDialogTemplate SinkTemplate(DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME)
{
    SDialogTemplate dialog;
    dialog.iID = kSinkDialogID;
    dialog.wszCaption = L"Controls";
    dialog.cx = 420;
    dialog.cy = 250;
    dialog.style = style;
    // Order matters: a WS_GROUP item opens a group that runs to the next WS_GROUP item, so the
    // three radio buttons form one group, ended by the trackbar. kListCombo and kList sort their
    // strings while kEditCombo and kExtendedList do not, so an index may differ from the order of
    // adding.
    dialog.items = {
        {WC_STATIC, kLabel, L"Name:", 7, 9, 40, 10, SS_LEFT},
        {WC_EDIT, kEdit, L"", 50, 7, 100, 13, ES_AUTOHSCROLL | WS_TABSTOP | WS_BORDER | WS_GROUP},
        {WC_EDIT, kMultiEdit, L"", 7, 26, 143, 36, ES_MULTILINE | ES_AUTOVSCROLL | WS_VSCROLL | WS_TABSTOP | WS_BORDER},
        {WC_COMBOBOX, kListCombo, L"", 7, 68, 70, 60, CBS_DROPDOWNLIST | CBS_SORT | WS_TABSTOP},
        {WC_COMBOBOX, kEditCombo, L"", 80, 68, 70, 60, CBS_DROPDOWN | WS_TABSTOP},
        {WC_LISTBOX, kList, L"", 7, 86, 70, 50, LBS_NOTIFY | LBS_SORT | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
        {WC_LISTBOX, kExtendedList, L"", 80, 86, 70, 50, LBS_NOTIFY | LBS_EXTENDEDSEL | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
        {WC_BUTTON, kCheck, L"Enabled", 7, 142, 60, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
        {WC_BUTTON, kGroup, L"Speed", 160, 4, 90, 58, BS_GROUPBOX},
        {WC_BUTTON, kRadio1, L"Slow", 167, 16, 60, 10, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP},
        {WC_BUTTON, kRadio2, L"Fast", 167, 30, 60, 10, BS_AUTORADIOBUTTON},
        {WC_BUTTON, kRadio3, L"Live", 167, 44, 60, 10, BS_AUTORADIOBUTTON},
        {TRACKBAR_CLASS, kTrackbar, L"", 160, 68, 90, 15, TBS_HORZ | WS_TABSTOP | WS_GROUP},
        {PROGRESS_CLASS, kProgress, L"", 160, 88, 90, 10, 0},
        {WC_SCROLLBAR, kScrollBar, L"", 160, 102, 90, 10, SBS_HORZ | WS_TABSTOP},
        {MONTHCAL_CLASS, kCalendar, L"", 255, 7, 160, 111, WS_TABSTOP},
        {DATETIMEPICK_CLASS, kDatePicker, L"", 255, 124, 100, 14, WS_TABSTOP},
        {WC_BUTTON, kColorButton, L"", 160, 118, 40, 20, BS_OWNERDRAW | WS_TABSTOP},
        {WC_EDIT, kNumberEdit, L"", 7, 158, 60, 13, ES_NUMBER | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {WC_EDIT, kPasswordEdit, L"", 80, 158, 70, 13, ES_PASSWORD | ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP},
        {WC_BUTTON, IDOK, L"OK", 300, 228, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP | WS_GROUP},
        {WC_BUTTON, IDCANCEL, L"Cancel", 360, 228, 50, 14, BS_PUSHBUTTON | WS_TABSTOP},
    };
    return dialog;
}

// One list per thread that outlives each dialog, so lines stay until someone clears them. The
// reference lets callers append and clear in place.
inline std::vector<std::wstring>& Transcript()
{
    static thread_local std::vector<std::wstring> transcript;
    return transcript;
}

// 9 February 2024 gives "2024-02-09". The fields are 16 bits wide, at most five digits each, so
// the longest result is 17 characters and fits the buffer.
inline std::wstring DateText(const SYSTEMTIME& date)
{
    wchar_t text[40];
    swprintf(text, 40, L"%04u-%02u-%02u", date.wYear, date.wMonth, date.wDay);
    return text;
}

inline std::wstring TimeText(const SYSTEMTIME& date)
{
    wchar_t text[40];
    swprintf(text, 40, L"%02u:%02u:%02u", date.wHour, date.wMinute, date.wSecond);
    return text;
}

// Fills the owner-drawn button's surface: the fill colour, another one
// while it is pushed.
inline void DrawColorButton(const DRAWITEMSTRUCT& item)
{
    SSurfacePixels pixels;
    if (!GetSurfacePixels(item.hDC, &pixels))
        return;
    const uint32_t fill = (item.itemState & ODS_SELECTED) != 0 ? kColorButtonPushedFill : kColorButtonFill;
    for (int32_t y = 0; y < pixels.height; ++y) {
        // The stride counts bytes, so the row start is found through a byte pointer. Stepping by
        // width would go wrong where rows are padded.
        auto* pRow = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels.pPixels) + y * pixels.stride);
        for (int32_t x = 0; x < pixels.width; ++x)
            pRow[x] = fill;
    }
}

// Records what the dialog hears from its controls; OK and Cancel end it.
inline INT_PTR RecordingDialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_INITDIALOG:
        return 1;
    case WM_COMMAND: {
        const int iID = static_cast<int>(LOWORD(wParam));
        const HWND hCtl = reinterpret_cast<HWND>(lParam);
        // The handle in the message is compared with the one found for the ID. A matching pair
        // adds nothing, so a mismatch shows up as a different line.
        Transcript().push_back(L"COMMAND " + std::to_wstring(iID) + L" " + std::to_wstring(HIWORD(wParam)) +
                               (hCtl == GetDlgItem(hDlg, iID) ? L"" : L" (other handle)"));
        if (iID == IDOK || iID == IDCANCEL)
            EndDialog(hDlg, iID);
        return 1;
    }
    case WM_NOTIFY: {
        const auto* pHeader = reinterpret_cast<const NMHDR*>(lParam);
        // The cast prints the code as a signed number, the way notification codes are defined:
        // 4294967295 is recorded as -1.
        std::wstring line = L"NOTIFY " + std::to_wstring(pHeader->idFrom) + L" " +
                            std::to_wstring(static_cast<int32_t>(pHeader->code));
        if (pHeader->hwndFrom != GetDlgItem(hDlg, static_cast<int>(pHeader->idFrom)) || wParam != pHeader->idFrom)
            line += L" (other handle)";
        // These codes come with a larger structure that begins with the NMHDR, so lParam may be
        // read as that structure only once the code is known.
        if (pHeader->code == MCN_SELCHANGE || pHeader->code == MCN_SELECT) {
            const auto* pChange = reinterpret_cast<const NMSELCHANGE*>(lParam);
            line += L" " + DateText(pChange->stSelStart) + L" " + DateText(pChange->stSelEnd) + L" day " +
                    std::to_wstring(pChange->stSelStart.wDayOfWeek);
        } else if (pHeader->code == DTN_DATETIMECHANGE) {
            const auto* pChange = reinterpret_cast<const NMDATETIMECHANGE*>(lParam);
            line += L" " + std::to_wstring(pChange->dwFlags) + L" " + DateText(pChange->st) + L" " + TimeText(pChange->st);
        }
        Transcript().push_back(line);
        return 1;
    }
    case WM_HSCROLL:
    case WM_VSCROLL: {
        // lParam holds the scrolling control's handle, and the recorded ID is looked up from it.
        // The position is a high word, so it is recorded as 0 to 65535.
        const HWND hCtl = reinterpret_cast<HWND>(lParam);
        Transcript().push_back(std::wstring(uMsg == WM_HSCROLL ? L"HSCROLL " : L"VSCROLL ") +
                               std::to_wstring(LOWORD(wParam)) + L" " + std::to_wstring(HIWORD(wParam)) + L" " +
                               std::to_wstring(GetDlgCtrlID(hCtl)));
        return 1;
    }
    // The item's ID is not looked at, because kColorButton is the one owner-drawn control in the
    // template.
    case WM_DRAWITEM:
        DrawColorButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return 1;
    default:
        return 0;
    }
}

// The OWNER prefix tells a command that reached the owner window from one the dialog heard.
inline LRESULT OwnerWindowProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_COMMAND)
        Transcript().push_back(L"OWNER COMMAND " + std::to_wstring(LOWORD(wParam)) + L" " + std::to_wstring(HIWORD(wParam)));
    return DefWindowProc(hWnd, uMsg, wParam, lParam);
}

// A top-level window to own the dialogs.
inline HWND CreateOwner()
{
    WNDCLASS ownerClass;
    ownerClass.lpfnWndProc = &OwnerWindowProc;
    ownerClass.lpszClassName = L"CorvaneDialogOwner";
    RegisterClass(&ownerClass);
    const HWND hWnd = CreateWindowEx(0, L"CorvaneDialogOwner", L"Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 30, 800,
                                     600, nullptr, 0, nullptr);
    return hWnd;
}

// A modeless sink dialog for the control tables, destroyed at the end.
class CSinkDialog {
public:
    // The transcript is cleared twice: first of lines left by an earlier dialog, then of whatever
    // creation and the first pump recorded. A test therefore starts with the dialog built and an
    // empty list.
    CSinkDialog()
    {
        Transcript().clear();
        m_hOwner = CreateOwner();
        SDialogTemplate dialog = SinkTemplate(WS_POPUP | WS_CAPTION | WS_VISIBLE);
        m_hDlg = CreateDialogParam(dialog, m_hOwner, &RecordingDialogProc, 0);
        UiTestPump(m_hDlg);
        Transcript().clear();
    }
    // The dialog goes before the window that owns it. The last pump names no window, since m_hDlg
    // is no longer valid by then.
    ~CSinkDialog()
    {
        DestroyWindow(m_hDlg);
        DestroyWindow(m_hOwner);
        UiTestPump();
    }
    HWND Dialog() const { return m_hDlg; }
    HWND Item(int iID) const { return GetDlgItem(m_hDlg, iID); }
    LRESULT Send(int iID, UINT uMsg, WPARAM wParam = 0, LPARAM lParam = 0) const
    {
        return SendDlgItemMessage(m_hDlg, iID, uMsg, wParam, lParam);
    }
    void Pump() const { UiTestPump(m_hDlg); }

private:
    HWND m_hOwner = nullptr;
    HWND m_hDlg = nullptr;
};

// Passes on the pointer alone, so the string has to live until the message has been handled.
inline LPARAM Text(const wchar_t* wszText)
{
    return reinterpret_cast<LPARAM>(wszText);
}

// Cuts each wide character down to one char, so it suits ASCII text such as digits and transcript
// lines.
inline std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

inline SYSTEMTIME Day(WORD year, WORD month, WORD day, WORD hour = 0, WORD minute = 0, WORD second = 0)
{
    SYSTEMTIME date;
    date.wYear = year;
    date.wMonth = month;
    date.wDay = day;
    date.wHour = hour;
    date.wMinute = minute;
    date.wSecond = second;
    return date;
}

} // namespace dialog_tables
