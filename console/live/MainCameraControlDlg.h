#pragma once
// The camera control pane of the main window (child dialog 221): the
// direction pad, joystick 1, the zoom, focus and iris buttons with the
// duration slider, stored locations and presets become camera commands for
// the selected device and camera engine. Without a selected camera nothing
// is sent. GUI thread only.
#include <cstdint>
#include <memory>

#include "console/live/I2DMoveCallback.h"
#include "core/Stopwatch.h"
#include "platform/ui/WindowTypes.h"

class CGraphicDirectionSelection;
class IUserMonitor;
struct SCaptureDeviceCommand;

class CMainCameraControlDlg : public I2DMoveCallback {
public:
    static constexpr int kDialogID = 221;
    enum : int {
        kLocationsComboID = 1014,
        kPadPlaceholderID = 1016,
        kNameEditID = 1017,
        kSaveID = 1018,
        kSaveAsID = 1020,
        kDurationSliderID = 1021,
        kZoomInID = 1022,
        kZoomOutID = 1023,
        kClearListID = 1064,
        kJoystickStateID = 1089,
        kFocusNearID = 1144,
        kFocusFarID = 1145,
        kFocusAutomaticID = 1152,
        kIrisOpenID = 1147,
        kIrisCloseID = 1148,
        kIrisAutomaticID = 1153,
        kSpecialsComboID = 1181,
        kSpecialsID = 1182,
        kDefaultPresetID = 1190,
    };
    static constexpr int kSliderMinimum = 100;
    static constexpr int kSliderMaximum = 3000;
    static constexpr int kSliderStart = 2100;

    explicit CMainCameraControlDlg(IUserMonitor* pMainFrame);
    ~CMainCameraControlDlg();
    CMainCameraControlDlg(const CMainCameraControlDlg&) = delete;
    CMainCameraControlDlg& operator=(const CMainCameraControlDlg&) = delete;

    // The child dialog in the parent (the splitter's pane).
    HWND Create(HWND hWndParent);
    HWND GetWindow() const { return m_hWnd; }
    CGraphicDirectionSelection* GetPad() const { return m_pPad.get(); }

    void SetCamera(int32_t iDeviceID, int32_t iEngine);
    void ClearCamera();
    bool HasCamera() const { return m_bHasCamera; }
    void FillLists();
    // The control texts in the main frame's current language.
    void TranslateTexts();

    // I2DMoveCallback: a press on the pad.
    void Move(int iAngle, int iSpeed) override;

private:
    static INT_PTR DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam);
    void OnInitDialog(HWND hDlg);
    void OnDestroy();
    void OnCommand(int iID, int iCode);
    void OnMoveTo();
    void SaveLocation(bool bSaveAs);
    void OnSpecialSelected();
    void StartJoystickCapture();
    void StopJoystickCapture();
    void OnJoystickMove(LPARAM lParam);
    void OnJoystickZMove(LPARAM lParam);
    // Stamps the device, the engine and (unless the joystick timed it) the
    // slider's duration, and sends; nothing without a camera.
    void SendCameraCommand(SCaptureDeviceCommand& command, bool bSliderTime = true);
    void SendDirectionCommand(int iType, int iDirection);

    IUserMonitor* const m_pMainFrame;
    HWND m_hWnd = nullptr;
    HWND m_hSlider = nullptr;
    HWND m_hLocations = nullptr;
    HWND m_hSpecials = nullptr;
    std::unique_ptr<CGraphicDirectionSelection> m_pPad;

    int32_t m_iDeviceID = 0;
    int32_t m_iEngine = -1;
    bool m_bHasCamera = false;

    bool m_bJoystickPresent = false;
    bool m_bJoystickCaptured = false;
    double m_dLargestDeflection = 0;
    int m_iDeflectionAngle = 0;
    int m_iLastZoom = 0;
    CStopwatch m_stickWatch;
    CStopwatch m_zoomWatch;
    bool m_bStickTiming = false;
    bool m_bZoomTiming = false;
};
