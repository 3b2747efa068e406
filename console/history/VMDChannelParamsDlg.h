#pragma once
// "VMD Channel Parameters": a modeless dialog that edits one video
// channel's motion detection on the device. Every change goes to the
// device at once; the dialog then follows the device's rules, events and
// motion level. The region is drawn over the channel's live picture,
// which the main frame draws into the drawing window.
#include <cstdint>
#include <memory>

#include "platform/ui/WindowTypes.h"

class CCaptureDeviceRules;
class CCaptureDeviceStatus;
class CLanguageTexts;
class CRectDrawWindow;
class IUserMonitor;
struct SCaptureDeviceEvent;

class CVMDChannelParamsDlg {
public:
    static constexpr int kDialogID = 311;
    // To the main window: the live video registration's key is released.
    static constexpr UINT kReleaseLiveVideoMessage = WM_USER + 19;
    // The main frame draws the live picture into a host window.
    static constexpr int kLiveVideoInHost = 2;
    enum : int {
        kEnableID = 1141,
        kOutputPortID = 1128,
        kDetectionValueID = 1131,
        kDrawAreaID = 1139,
        kInternalRectangleID = 1039,
        kSpatialBarID = 1140,
        kSpatialManualID = 1033,
        kLightBarID = 1142,
        kLightManualID = 1034,
        kMotionLevelID = 1207,
        kCloseID = 1051,
    };

    CVMDChannelParamsDlg(IUserMonitor* pMainFrame, CLanguageTexts* pTexts);
    ~CVMDChannelParamsDlg();
    CVMDChannelParamsDlg(const CVMDChannelParamsDlg&) = delete;
    CVMDChannelParamsDlg& operator=(const CVMDChannelParamsDlg&) = delete;

    // Makes the window, or shows it when it exists.
    bool Create(HWND hWndParent);
    HWND GetWindow() const { return m_hDlg; }
    HWND GetDrawWindow() const;

    void SetChannel(int32_t iDeviceID, int32_t iChannel);

    // The device's updates; each acts only on the dialog's device (and
    // channel) while its window exists.
    void HandleDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status);
    void HandleDeviceRules(int32_t iDeviceID, const CCaptureDeviceRules& rules);
    void HandleDeviceEvent(const SCaptureDeviceEvent& event);
    void HandleVMDStatus(int32_t iDeviceID, int32_t iChannel, int32_t iMotionLevel, uint32_t dwFlags);
    void HandleDeviceDisconnection(int32_t iDeviceID);

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnCommand(int iID, UINT uCode);
    void OnVerticalScroll(UINT uCode, HWND hBar);
    void OnRectangleDrawn(const RECT& rect);
    void Close();
    void ReleaseLiveVideo();

    void LoadState();
    void ApplyStatus(const CCaptureDeviceStatus& status);
    void ApplyRules(const CCaptureDeviceRules& rules);
    void ShowThreshold(int iBarID, int iManualID, bool bSet, int32_t iValue);
    void FillOutputPorts();
    void SendOutputPort();
    void SendThreshold(int iType, int iBarID, int iManualID);
    void Send(int iType, bool bEnable, int32_t iIndex, int32_t iValue);

    IUserMonitor* m_pMainFrame;
    CLanguageTexts* m_pTexts;
    HWND m_hDlg = nullptr;
    int32_t m_iDeviceID = 0;
    int32_t m_iChannel = -1;
    int32_t m_iOutputPortCount = 0;
    int32_t m_iOutputPort = -1;
    int32_t m_iDetectionValue = 1;
    int m_iLiveVideoKey = -1;
    std::unique_ptr<CRectDrawWindow> m_pDrawWindow;
};
