#pragma once
// "Find Media Recordings": a day on a month calendar and a device, and the
// search for that device's recordings of the day in every storage the
// console reaches (its own folders, each server's, the device's). While a
// day is selected it also asks all storages for the day's lists under its
// date-query token, and narrows the device box to the devices that have
// recordings that day. Modeless; hiding keeps its state.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/WindowTypes.h"

class IUserMonitor;
struct SMediaFileEntry;

class CFindMediaRecordingsDlg {
public:
    static constexpr int kDialogID = 342;
    enum : int {
        kCalendarID = 1223,
        kDeviceLabelID = 1224,
        kDeviceBoxID = 1014,
    };

    explicit CFindMediaRecordingsDlg(IUserMonitor* pMonitor) : m_pMonitor(pMonitor) {}
    ~CFindMediaRecordingsDlg();
    CFindMediaRecordingsDlg(const CFindMediaRecordingsDlg&) = delete;
    CFindMediaRecordingsDlg& operator=(const CFindMediaRecordingsDlg&) = delete;

    // The dialog window, made hidden on first use.
    HWND Create(HWND hWndParent);
    HWND GetWindow() const { return m_hWnd; }
    void SetDateQueryToken(int32_t iToken) { m_iDateQueryToken = iToken; }

    void AddDevice(int32_t iDeviceID) { m_knownDevices.insert(iDeviceID); }
    void RemoveDevice(int32_t iDeviceID) { m_knownDevices.erase(iDeviceID); }
    void AddServer(int32_t iConnectionID) { m_servers.insert(iConnectionID); }
    void RemoveServer(int32_t iConnectionID) { m_servers.erase(iConnectionID); }
    // Every media files list the console receives, whatever its token.
    void HandleMediaFilesList(const std::wstring& directory, const std::vector<SMediaFileEntry>& entries);
    void UpdateTexts();

    const std::wstring& GetDateText() const { return m_dateText; }
    int32_t GetSelectedDeviceID() const { return m_iSelectedDeviceID; }

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    // a > 0: that device; a < 0: every known device; 0: no device.
    void SendRecordingsListRequests(int32_t a, const std::wstring& directory, int32_t iToken);
    void SelectDay(int year, int month, int day);
    void Search();
    void FillDeviceBox(const std::set<int32_t>& devices);

    IUserMonitor* m_pMonitor;
    HWND m_hWnd = nullptr;
    HWND m_hCalendar = nullptr;
    HWND m_hDeviceBox = nullptr;
    std::wstring m_dateText;
    int m_iYear = 0;
    int m_iMonth = 0;
    int m_iDay = 0;
    int32_t m_iSelectedDeviceID = 0;
    int32_t m_iDateQueryToken = 0;
    std::set<int32_t> m_knownDevices;
    std::set<int32_t> m_devicesOfDay;
    std::set<int32_t> m_servers;
    bool m_bCreated = false;
};
