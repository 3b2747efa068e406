#pragma once
// The "close channel after" group that the contact alarm and the motion
// reaction dialogs share: a view check box that allows it, its own check
// box, a number and a unit list ("Immediately", "Seconds", "Minutes",
// "Hours", each carrying its factor in seconds). Also the sound file
// chooser of every reaction dialog.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"
#include "platform/ui/WindowTypes.h"

class CCloseTimeControls {
public:
    CCloseTimeControls(int iViewID, int iCloseID, int iNumberID, int iUnitID)
        : m_iViewID(iViewID), m_iCloseID(iCloseID), m_iNumberID(iNumberID), m_iUnitID(iUnitID)
    {
    }

    // Fills the unit list and shows the time: 0 as "Immediately" with the
    // number untouched, else in the largest unit that divides it.
    void Show(HWND hDlg, int32_t iSeconds) const;
    // The number (0 when it holds none) times the unit's factor.
    int32_t Read(HWND hDlg) const;
    // The enabled states that follow from the check boxes and the unit.
    void UpdateEnabled(HWND hDlg) const;
    // The view box clicked: unchecked, it takes the close box with it.
    void OnViewClicked(HWND hDlg) const;
    // A command of the group's controls; false for any other.
    bool OnCommand(HWND hDlg, int iID, UINT uCode) const;

private:
    int m_iViewID;
    int m_iCloseID;
    int m_iNumberID;
    int m_iUnitID;
};

// A reaction dialog's check boxes and the flags of its record they edit.
template <class T, size_t N>
void ShowChecks(HWND hDlg, const std::pair<int, bool T::*> (&checks)[N], const T& values)
{
    for (const auto& [iID, pFlag] : checks)
        CheckDlgButton(hDlg, iID, values.*pFlag ? BST_CHECKED : BST_UNCHECKED);
}
template <class T, size_t N>
void ReadChecks(HWND hDlg, const std::pair<int, bool T::*> (&checks)[N], T& values)
{
    for (const auto& [iID, pFlag] : checks)
        values.*pFlag = IsDlgButtonChecked(hDlg, iID) == BST_CHECKED;
}

// The open-file dialog for a sound file, starting from the path in the
// edit; OK puts the chosen path there.
void BrowseForSoundFile(HWND hDlg, int iPathEditID);

// A modal reaction dialog with the close-time group: its check boxes, the
// sound file path and the close time in seconds of a record T, copied back
// on OK only.
template <class T, size_t N>
struct SCloseTimeDialog {
    const SDialogTemplate& (*pTemplate)();
    CCloseTimeControls closeTime;
    const std::pair<int, bool T::*> (&checks)[N];
    int iPathID;
    int iBrowseID;
    std::wstring T::*pPath;
    int32_t T::*pSeconds;
};

template <class T, size_t N>
class CCloseTimeDialogRun {
public:
    CCloseTimeDialogRun(const SCloseTimeDialog<T, N>& spec, T& values) : m_spec(spec), m_values(values) {}

    // 1 OK, 2 Cancel; the active window is the parent.
    INT_PTR DoModal()
    {
        return DialogBoxParam(m_spec.pTemplate(), GetActiveWindow(), &CCloseTimeDialogRun::DialogProc,
                              reinterpret_cast<LPARAM>(this));
    }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
    {
        if (uMsg == WM_INITDIALOG) {
            SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
            reinterpret_cast<CCloseTimeDialogRun*>(lParam)->OnInitDialog(hDlg);
            return 1;
        }
        auto* pThis = reinterpret_cast<CCloseTimeDialogRun*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
        if (pThis == nullptr || uMsg != WM_COMMAND)
            return 0;
        const int iID = LOWORD(wParam);
        const UINT uCode = HIWORD(wParam);
        if (pThis->m_spec.closeTime.OnCommand(hDlg, iID, uCode))
            return 1;
        if (uCode != BN_CLICKED)
            return 0;
        if (iID == pThis->m_spec.iBrowseID) {
            BrowseForSoundFile(hDlg, pThis->m_spec.iPathID);
        } else if (iID == IDOK) {
            pThis->OnOK(hDlg);
        } else if (iID == IDCANCEL) {
            EndDialog(hDlg, IDCANCEL);
        } else {
            return 0;
        }
        return 1;
    }
    void OnInitDialog(HWND hDlg)
    {
        CenterWindow(hDlg, GetParent(hDlg));
        ShowChecks(hDlg, m_spec.checks, m_values);
        SetDlgItemText(hDlg, m_spec.iPathID, (m_values.*m_spec.pPath).c_str());
        m_spec.closeTime.Show(hDlg, m_values.*m_spec.pSeconds);
        m_spec.closeTime.UpdateEnabled(hDlg);
    }
    // Every field, the view and close flags too, is taken only here, so
    // that Cancel leaves the record as it was.
    void OnOK(HWND hDlg)
    {
        ReadChecks(hDlg, m_spec.checks, m_values);
        m_values.*m_spec.pPath = GetDlgItemText(hDlg, m_spec.iPathID);
        m_values.*m_spec.pSeconds = m_spec.closeTime.Read(hDlg);
        EndDialog(hDlg, IDOK);
    }

    const SCloseTimeDialog<T, N>& m_spec;
    T& m_values;
};
