#pragma once
// The reaction dialogs with an event type list: "Connection Notification"
// (318: connection, disconnection, oversleep) and "Device Problems
// Notification" (319: battery, temperature, with a location box). Each
// edits copies of the caller's records; the caller takes them back with
// GetEntry on OK.
#include <string>
#include <utility>
#include <vector>

#include "console/history/NotificationReaction.h"
#include "platform/ui/WindowTypes.h"

class CNotificationListDlg {
public:
    enum : int {
        kEventTypeID = 1014,
        kBeepID = 1099,
        kDisplayLocationID = 1076,
        kPopupAlarmsID = 1114,
        kPlayID = 1120,
        kSoundFileID = 1121,
        kBrowseID = 1020,
    };

    void AddEntry(const std::wstring& name, const SNotificationReaction& reaction);
    // False for an index outside the entries.
    bool GetEntry(int iIndex, SNotificationReaction& reaction) const;
    // 1 OK, 2 Cancel; the active window is the parent.
    INT_PTR DoModal();

protected:
    CNotificationListDlg(int iDialogID, const wchar_t* wszCaption, bool bWithLocation)
        : m_iDialogID(iDialogID), m_wszCaption(wszCaption), m_bWithLocation(bWithLocation)
    {
    }
    ~CNotificationListDlg() = default;

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void StoreShown(HWND hDlg);
    void Show(HWND hDlg, int iIndex);
    SReactionControlIDs ControlIDs() const { return {kBeepID, m_bWithLocation ? int(kDisplayLocationID) : 0}; }

    int m_iDialogID;
    const wchar_t* m_wszCaption;
    bool m_bWithLocation;
    std::vector<std::pair<std::wstring, SNotificationReaction>> m_entries;
    std::vector<std::pair<std::wstring, SNotificationReaction>> m_original;  // for Cancel
    int m_iShown = 0;
};

class CConnectionNotificationsDlg final : public CNotificationListDlg {
public:
    static constexpr int kDialogID = 318;
    CConnectionNotificationsDlg() : CNotificationListDlg(kDialogID, L"Connection Notification", false) {}
};

class CDeviceProblemsNotificationDlg final : public CNotificationListDlg {
public:
    static constexpr int kDialogID = 319;
    CDeviceProblemsNotificationDlg() : CNotificationListDlg(kDialogID, L"Device Problems Notification", true) {}
};
