#pragma once
// The zones window's modal dialogs: one zone's name, colour and its entry
// and exit actions (333), one action's output port, value, text message
// and alarm (334), and the report of a map point tested against every zone
// (335). Each ends with IDOK or IDCANCEL; callers act only on IDOK.
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/DialogTypes.h"
#include "platform/ui/Gdi.h"
#include "platform/ui/WindowTypes.h"
#include "records/device/GeoFence.h"

class CGeoFencesList;
class IUserMonitor;

class CZoneActionsDlg {
public:
    static constexpr int kDialogID = 334;
    static constexpr int kPortListID = 1014;
    static constexpr int kValueListID = 1214;
    static constexpr int kSmsCheckID = 1033;
    static constexpr int kAlarmCheckID = 1039;

    CZoneActionsDlg(int32_t iDeviceID, IUserMonitor* pMainFrame, const SFenceAlarmAction& action)
        : m_iDeviceID(iDeviceID), m_pMainFrame(pMainFrame), m_action(action)
    {
    }
    INT_PTR DoModal(HWND hWndParent);
    const SFenceAlarmAction& GetAction() const { return m_action; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnOK(HWND hDlg);

    int32_t m_iDeviceID;
    IUserMonitor* m_pMainFrame;
    SFenceAlarmAction m_action;
};

class CZonePropertiesDlg {
public:
    static constexpr int kDialogID = 333;
    static constexpr int kNameEditID = 1030;
    static constexpr int kColorButtonID = 1020;
    static constexpr int kEntryButtonID = 1212;
    static constexpr int kExitButtonID = 1213;
    static constexpr int kCornerRadius = 5;

    CZonePropertiesDlg(int32_t iDeviceID, IUserMonitor* pMainFrame, const SGeoFence& zone)
        : m_iDeviceID(iDeviceID), m_pMainFrame(pMainFrame), m_original(zone), m_zone(zone)
    {
    }
    INT_PTR DoModal(HWND hWndParent);
    // The edited zone after OK; the zone as it came after Cancel.
    const SGeoFence& GetZone() const { return m_zone; }
    std::array<COLORREF, 16>& CustomColors() { return m_customColors; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void DrawColorButton(const DRAWITEMSTRUCT& item);
    void ChooseZoneColor(HWND hDlg);
    void EditAction(HWND hDlg, SFenceAlarmAction& action);

    int32_t m_iDeviceID;
    IUserMonitor* m_pMainFrame;
    const SGeoFence m_original;
    SGeoFence m_zone;
    std::array<COLORREF, 16> m_customColors{};
};

class CHitTestReportDlg {
public:
    static constexpr int kDialogID = 335;
    static constexpr int kListID = 1215;
    static constexpr int kColumnWidth = 120;

    void AddRow(const std::wstring& zone, const std::wstring& result) { m_rows.emplace_back(zone, result); }
    const std::vector<std::pair<std::wstring, std::wstring>>& GetRows() const { return m_rows; }
    INT_PTR DoModal(HWND hWndParent);

    // One row per zone, in order: "not a polygon", "inside" or "outside".
    static std::vector<std::pair<std::wstring, std::wstring>> TestPoint(const CGeoFencesList& zones, double dLatitude,
                                                                         double dLongitude);
    // The zones window's Test mode: a box when there are no zones, else the
    // report.
    static void ShowPointReport(HWND hWndParent, const CGeoFencesList& zones, double dLatitude, double dLongitude);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);

    std::vector<std::pair<std::wstring, std::wstring>> m_rows;
};
