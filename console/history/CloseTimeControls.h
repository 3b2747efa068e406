#pragma once
// The "close channel after" group that the contact alarm and the motion
// reaction dialogs share: a view check box that allows it, its own check
// box, a number and a unit list ("Immediately", "Seconds", "Minutes",
// "Hours", each carrying its factor in seconds). Also the sound file
// chooser of every reaction dialog.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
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
