/*
 * Shows one channel's motion settings and turns user actions into device commands, with thresholds
 * and region coordinates on a scale of 0 to kScale whatever the window's size. Create makes the
 * window, and SetChannel then points it at a device and channel: it registers live video, reads
 * status and rules, and fills the port list. From there OnCommand, OnVerticalScroll and
 * OnRectangleDrawn send commands through the main frame, while the Handle methods write device
 * updates into the same controls. A new SetChannel, Close and WM_DESTROY each give up the live
 * video key.
 */
#include "console/history/VMDChannelParamsDlg.h"

#include <algorithm>
#include <string>

#include "console/common/IUserMonitor.h"
#include "console/history/RectDrawWindow.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Window.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "streams/RelayDeviceServices.h"

namespace vmd_channel_params_dlg {

using C = CVMDChannelParamsDlg;
// Full scale for thresholds, motion level and region coordinates. It has to fit in 16 bits,
// because MAKELPARAM packs the control ranges into two 16-bit halves.
constexpr int32_t kScale = 10000;

// The internal rectangle box is a plain BS_CHECKBOX, so a click does not flip it; ApplyRules sets
// its tick from the device's rules. The other check boxes are automatic and have already changed
// when their click arrives, which the sending methods rely on.
const SDialogTemplate& ChannelTemplate()
{
    static const SDialogTemplate dialog{
        .iID = C::kDialogID,
        .wszCaption = L"VMD Channel Parameters",
        .cx = 404,
        .cy = 246,
        .style = WS_POPUP | WS_CAPTION | WS_SYSMENU,
        .items = {
            {WC_BUTTON, C::kEnableID, L"Enable Visual Motion Detection", 7, 7, 150, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_BUTTON, -1, L"Automatic Output", 234, 4, 163, 56, BS_GROUPBOX},
            {WC_STATIC, -1, L"Output Port:", 240, 16, 70, 10, SS_LEFT},
            {WC_LISTBOX, C::kOutputPortID, L"", 240, 27, 70, 30, LBS_NOTIFY | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
            {WC_STATIC, -1, L"Detection Value:", 318, 16, 72, 10, SS_LEFT},
            {WC_LISTBOX, C::kDetectionValueID, L"", 318, 27, 72, 30, LBS_NOTIFY | WS_BORDER | WS_TABSTOP},
            {WC_STATIC, -1, L"Use the mouse to draw a rectangular region of interest:", 7, 66, 236, 10, SS_LEFT},
            {WC_STATIC, C::kDrawAreaID, L"", 7, 78, 236, 130, SS_LEFT | WS_BORDER},
            {WC_STATIC, -1, L"Spacial Threshold:", 250, 66, 74, 10, SS_LEFT},
            {TRACKBAR_CLASS, C::kSpatialBarID, L"", 272, 78, 20, 110, TBS_VERT | WS_TABSTOP},
            {WC_BUTTON, C::kSpatialManualID, L"Manual", 260, 194, 50, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_STATIC, -1, L"Light Threshold:", 328, 66, 70, 10, SS_LEFT},
            {TRACKBAR_CLASS, C::kLightBarID, L"", 348, 78, 20, 110, TBS_VERT | WS_TABSTOP},
            {WC_BUTTON, C::kLightManualID, L"Manual", 336, 194, 50, 10, BS_AUTOCHECKBOX | WS_TABSTOP},
            {WC_BUTTON, C::kInternalRectangleID, L"Internal rectangle", 7, 214, 100, 10, BS_CHECKBOX | WS_TABSTOP},
            {PROGRESS_CLASS, C::kMotionLevelID, L"", 110, 214, 133, 10, 0},
            {WC_BUTTON, C::kCloseID, L"Close", 347, 224, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP},
        },
    };
    return dialog;
}

void Check(HWND hDlg, int iID, bool bOn)
{
    CheckDlgButton(hDlg, iID, bOn ? BST_CHECKED : BST_UNCHECKED);
}

bool Checked(HWND hDlg, int iID)
{
    return IsDlgButtonChecked(hDlg, iID) == BST_CHECKED;
}

}  // namespace vmd_channel_params_dlg

CVMDChannelParamsDlg::CVMDChannelParamsDlg(IUserMonitor* pMainFrame, CLanguageTexts* pTexts)
    : m_pMainFrame(pMainFrame), m_pTexts(pTexts)
{
}

// Defined here because the header only declares CRectDrawWindow, and unique_ptr needs the complete
// type to delete it.
CVMDChannelParamsDlg::~CVMDChannelParamsDlg()
{
    if (m_hDlg != nullptr)
        Close();
    m_pDrawWindow.reset();
}

// WM_INITDIALOG is handled inside CreateDialogParam, so OnInitDialog has already set m_hDlg and
// made the drawing window when that call returns. A new window shows no device state until
// SetChannel is called.
bool CVMDChannelParamsDlg::Create(HWND hWndParent)
{
    if (m_hDlg != nullptr) {
        ShowWindow(m_hDlg, SW_SHOW);
        return true;
    }
    m_hDlg = CreateDialogParam(vmd_channel_params_dlg::ChannelTemplate(), hWndParent, &CVMDChannelParamsDlg::DialogProc,
                               reinterpret_cast<LPARAM>(this));
    if (m_hDlg != nullptr)
        ShowWindow(m_hDlg, SW_SHOW);
    return m_hDlg != nullptr;
}

HWND CVMDChannelParamsDlg::GetDrawWindow() const
{
    return m_pDrawWindow != nullptr ? m_pDrawWindow->GetWindow() : nullptr;
}

INT_PTR CVMDChannelParamsDlg::DialogProc(HWND hDlg, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_INITDIALOG) {
        SetWindowLongPtr(hDlg, GWLP_USERDATA, lParam);
        reinterpret_cast<CVMDChannelParamsDlg*>(lParam)->OnInitDialog(hDlg);
        return 1;
    }
    // Messages that arrive before WM_INITDIALOG or after WM_DESTROY find no object here and go to
    // the default handling.
    auto* pThis = reinterpret_cast<CVMDChannelParamsDlg*>(GetWindowLongPtr(hDlg, GWLP_USERDATA));
    if (pThis == nullptr)
        return 0;
    switch (uMsg) {
    case WM_COMMAND:
        pThis->OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 1;
    case WM_VSCROLL:
        pThis->OnVerticalScroll(LOWORD(wParam), reinterpret_cast<HWND>(lParam));
        return 1;
    case WM_CLOSE:
        pThis->Close();
        return 1;
    case WM_DESTROY:
        // Also when the host goes first: the registration is not left behind.
        pThis->ReleaseLiveVideo();
        // Cuts the link to the object, so that later messages such as WM_NCDESTROY do not reach it
        // through a stale pointer.
        SetWindowLongPtr(hDlg, GWLP_USERDATA, 0);
        pThis->m_hDlg = nullptr;
        return 0;
    default:
        return 0;
    }
}

void CVMDChannelParamsDlg::OnInitDialog(HWND hDlg)
{
    m_hDlg = hDlg;
    CenterWindow(hDlg, GetParent(hDlg));
    // Each row's position equals the value it shows, so the row number can be used directly as the
    // detection value.
    for (const wchar_t* wszValue : {L"0", L"1"})
        SendDlgItemMessage(hDlg, kDetectionValueID, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wszValue));
    for (const int iBar : {int(kSpatialBarID), int(kLightBarID)})
        SendDlgItemMessage(hDlg, iBar, TBM_SETRANGE, 1, MAKELPARAM(0, vmd_channel_params_dlg::kScale));
    SendDlgItemMessage(hDlg, kMotionLevelID, PBM_SETRANGE, 0, MAKELPARAM(0, vmd_channel_params_dlg::kScale));
    const HWND hArea = GetDlgItem(hDlg, kDrawAreaID);
    RECT area{};
    GetClientRect(hArea, &area);
    // The callback captures this. That holds because m_pDrawWindow is owned by this object and
    // does not outlive it.
    m_pDrawWindow = std::make_unique<CRectDrawWindow>([this](const RECT& rect) { OnRectangleDrawn(rect); });
    m_pDrawWindow->Create(hArea, area);
}

// Call it after Create: without a window GetDrawWindow has no host to offer for the picture, and
// LoadState and FillOutputPorts return at once.
void CVMDChannelParamsDlg::SetChannel(int32_t iDeviceID, int32_t iChannel)
{
    // m_iLiveVideoKey holds a single key, so the old registration has to be given up before the
    // new key overwrites it.
    ReleaseLiveVideo();
    m_iDeviceID = iDeviceID;
    m_iChannel = iChannel;
    if (m_pMainFrame != nullptr)
        m_iLiveVideoKey = m_pMainFrame->PopupLiveVideoStream(iDeviceID, iChannel, kLiveVideoInHost, GetDrawWindow());
    // Must run before FillOutputPorts, which reads the port count, selected port and detection
    // value stored by this call.
    LoadState();
    FillOutputPorts();
}

// A negative key means nothing is registered, while 0 counts as a real key. Resetting it to -1
// makes repeated calls harmless: Close releases the key, and the WM_DESTROY it causes comes
// through here again.
void CVMDChannelParamsDlg::ReleaseLiveVideo()
{
    if (m_iLiveVideoKey < 0)
        return;
    if (m_pMainFrame != nullptr)
        PostMessage(m_pMainFrame->GetMainWindow(), kReleaseLiveVideoMessage, static_cast<WPARAM>(m_iLiveVideoKey), 0);
    m_iLiveVideoKey = -1;
}

// Status and rules are fetched separately, so a failure of one does not keep the other from being
// shown.
void CVMDChannelParamsDlg::LoadState()
{
    IRelayDeviceServices* pRelay = m_pMainFrame != nullptr ? m_pMainFrame->GetRelayDeviceServices() : nullptr;
    if (pRelay == nullptr || m_hDlg == nullptr)
        return;
    CCaptureDeviceStatus status;
    if (pRelay->GetDeviceStatus(m_iDeviceID, status))
        ApplyStatus(status);
    CCaptureDeviceRules rules;
    if (pRelay->GetDeviceRules(m_iDeviceID, rules))
        ApplyRules(rules);
}

void CVMDChannelParamsDlg::ApplyStatus(const CCaptureDeviceStatus& status)
{
    m_iOutputPortCount = static_cast<int32_t>(status.OutputPorts.size());
    vmd_channel_params_dlg::Check(m_hDlg, kEnableID, status.IsMotionDetectionEnabled(m_iChannel));
}

// A channel outside the rules array gets a default rule with bKnown false. The rectangle is then
// cleared and both thresholds are shown as not set, so nothing stays on screen from a channel
// shown before.
void CVMDChannelParamsDlg::ApplyRules(const CCaptureDeviceRules& rules)
{
    using namespace vmd_channel_params_dlg;
    const SMotionDetectionChannelRule* pRule =
        m_iChannel >= 0 && static_cast<size_t>(m_iChannel) < rules.MotionChannelRules.size()
            ? &rules.MotionChannelRules[static_cast<size_t>(m_iChannel)]
            : nullptr;
    const SMotionDetectionChannelRule rule = pRule != nullptr ? *pRule : SMotionDetectionChannelRule{};
    const bool bKnown = pRule != nullptr;
    if (bKnown && (rule.Flags & MOTION_RULE_RECT_ZONE) != 0) {
        RECT client{};
        GetClientRect(GetDrawWindow(), &client);
        const int64_t w = client.right;
        const int64_t h = client.bottom;
        // Turns a device coordinate into pixels: 2500 on a width of 320 gives 320 * 2500 / 10000 =
        // 80. Clamping first keeps the rectangle within the window, and the 64-bit size keeps the
        // product from overflowing.
        const auto scaled = [](int64_t size, int32_t iValue) {
            return static_cast<int32_t>(size * std::clamp<int32_t>(iValue, 0, kScale) / kScale);
        };
        m_pDrawWindow->SetRectangle(RECT{scaled(w, rule.RectZone.XStart), scaled(h, rule.RectZone.YStart),
                                         scaled(w, rule.RectZone.XEnd), scaled(h, rule.RectZone.YEnd)});
        Check(m_hDlg, kInternalRectangleID, true);
    } else {
        m_pDrawWindow->ClearRectangle();
        Check(m_hDlg, kInternalRectangleID, false);
    }
    ShowThreshold(kSpatialBarID, kSpatialManualID, bKnown && (rule.Flags & MOTION_RULE_SPACIAL_THRESHOLD) != 0,
                  rule.MotionSpacialThreshold);
    ShowThreshold(kLightBarID, kLightManualID, bKnown && (rule.Flags & MOTION_RULE_LIGHT_THRESHOLD) != 0,
                  rule.MotionLightThreshold);
    m_iOutputPort = rule.OutputPort.Index;
    m_iDetectionValue = rule.OutputPort.DetectionValue;
}

// A vertical trackbar has its minimum at the top, so the position is mirrored to put high values
// there: a threshold of 2500 becomes position 7500. When bSet is false the bar is disabled but
// keeps its position, which SendThreshold sends if the user ticks Manual again.
void CVMDChannelParamsDlg::ShowThreshold(int iBarID, int iManualID, bool bSet, int32_t iValue)
{
    if (bSet)
        SendDlgItemMessage(m_hDlg, iBarID, TBM_SETPOS, 1,
                           vmd_channel_params_dlg::kScale - std::clamp<int32_t>(iValue, 0, vmd_channel_params_dlg::kScale));
    EnableWindow(GetDlgItem(m_hDlg, iBarID), bSet);
    vmd_channel_params_dlg::Check(m_hDlg, iManualID, bSet);
}

// Row 0 is the "None" entry and port index i sits in row i + 1, labelled with that same number.
// With 4 ports, index 2 is row 3 and reads "3".
void CVMDChannelParamsDlg::FillOutputPorts()
{
    if (m_hDlg == nullptr)
        return;
    std::wstring none = L"None";
    if (m_pTexts != nullptr)
        m_pTexts->Translate(L"NONE", none);
    SendDlgItemMessage(m_hDlg, kOutputPortID, LB_RESETCONTENT, 0, 0);
    SendDlgItemMessage(m_hDlg, kOutputPortID, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(none.c_str()));
    for (int32_t i = 1; i <= m_iOutputPortCount; ++i) {
        const std::wstring number = std::to_wstring(i);
        SendDlgItemMessage(m_hDlg, kOutputPortID, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(number.c_str()));
    }
    // Accepts -1 for no port up to the last known port. For an index beyond that, the freshly
    // reset list is left without a selection.
    if (m_iOutputPort >= -1 && m_iOutputPort < m_iOutputPortCount)
        SendDlgItemMessage(m_hDlg, kOutputPortID, LB_SETCURSEL, static_cast<WPARAM>(m_iOutputPort + 1), 0);
    if (m_iDetectionValue == 0 || m_iDetectionValue == 1)
        SendDlgItemMessage(m_hDlg, kDetectionValueID, LB_SETCURSEL, static_cast<WPARAM>(m_iDetectionValue), 0);
}

void CVMDChannelParamsDlg::OnCommand(int iID, UINT uCode)
{
    using namespace vmd_channel_params_dlg;
    // Windows sends LBN_SELCHANGE for the user's choices but not for LB_SETCURSEL, so filling the
    // lists does not send a command back to the device.
    if ((iID == kOutputPortID || iID == kDetectionValueID) && uCode == LBN_SELCHANGE) {
        SendOutputPort();
        return;
    }
    if (uCode != BN_CLICKED)
        return;
    switch (iID) {
    case kEnableID:
        Send(CaptureDeviceCommandEnableVMD, Checked(m_hDlg, kEnableID), m_iChannel, 0);
        break;
    case kSpatialManualID:
        SendThreshold(CaptureDeviceCommandSetVMDSpacialThreshold, kSpatialBarID, kSpatialManualID);
        break;
    case kLightManualID:
        SendThreshold(CaptureDeviceCommandSetVMDLightThreshold, kLightBarID, kLightManualID);
        break;
    case kInternalRectangleID:
        // The tick is left alone here; it goes when rules without a rectangle zone reach
        // ApplyRules. With no rectangle drawn there is nothing to remove, so no command is sent.
        if (m_pDrawWindow != nullptr && m_pDrawWindow->HasRectangle())
            Send(CaptureDeviceCommandSetVMDRectangle, false, m_iChannel, 0);
        break;
    case kCloseID:
    // Escape arrives as IDCANCEL with a notification code of 0, which equals BN_CLICKED, so it
    // passes the check above.
    case IDCANCEL:
        Close();
        break;
    default:
        break;
    }
}

void CVMDChannelParamsDlg::OnVerticalScroll(UINT uCode, HWND hBar)
{
    using namespace vmd_channel_params_dlg;
    // This code comes once, when the thumb is released. Reacting to the tracking codes as well
    // would send a command for each step of a drag.
    if (uCode != SB_THUMBPOSITION)
        return;
    if (hBar == GetDlgItem(m_hDlg, kSpatialBarID) && Checked(m_hDlg, kSpatialManualID))
        SendThreshold(CaptureDeviceCommandSetVMDSpacialThreshold, kSpatialBarID, kSpatialManualID);
    else if (hBar == GetDlgItem(m_hDlg, kLightBarID) && Checked(m_hDlg, kLightManualID))
        SendThreshold(CaptureDeviceCommandSetVMDLightThreshold, kLightBarID, kLightManualID);
}

// Undoes the mirroring of ShowThreshold: position 7500 is sent as 10000 - 7500 = 2500. With Manual
// unticked the value is -1 and m_bEnable is false, matching HandleDeviceEvent, where a negative
// value means no threshold is set.
void CVMDChannelParamsDlg::SendThreshold(int iType, int iBarID, int iManualID)
{
    using namespace vmd_channel_params_dlg;
    const int32_t iValue = Checked(m_hDlg, iManualID)
                               ? kScale - static_cast<int32_t>(SendDlgItemMessage(m_hDlg, iBarID, TBM_GETPOS, 0, 0))
                               : -1;
    Send(iType, iValue >= 0, m_iChannel, iValue);
}

// Fills its own command instead of using Send, because here m_iIndex carries the port and the
// channel has to go in m_iVideoChannel.
void CVMDChannelParamsDlg::SendOutputPort()
{
    const auto nPort = static_cast<int32_t>(SendDlgItemMessage(m_hDlg, kOutputPortID, LB_GETCURSEL, 0, 0));
    const auto nValue = static_cast<int32_t>(SendDlgItemMessage(m_hDlg, kDetectionValueID, LB_GETCURSEL, 0, 0));
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetVMDOutputPort;
    command.m_iDeviceID = m_iDeviceID;
    command.m_iVideoChannel = m_iChannel;
    // Both the "None" row 0 and LB_ERR (-1) become -1, meaning no port; row 3 becomes port index
    // 2.
    command.m_iIndex = nPort >= 1 ? nPort - 1 : -1;
    // With no row selected, the value last taken from the rules is sent, so that changing the port
    // alone does not alter it.
    command.m_iValue = nValue >= 0 ? nValue : m_iDetectionValue;
    if (m_pMainFrame != nullptr)
        m_pMainFrame->SendCommand(command);
}

// For the commands sent this way iIndex is the channel. The command goes to the current
// m_iDeviceID, and without a main frame it is dropped.
void CVMDChannelParamsDlg::Send(int iType, bool bEnable, int32_t iIndex, int32_t iValue)
{
    SCaptureDeviceCommand command;
    command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = iIndex;
    command.m_bEnable = bEnable;
    command.m_iValue = iValue;
    if (m_pMainFrame != nullptr)
        m_pMainFrame->SendCommand(command);
}

// The reverse of the scaling in ApplyRules: an edge at pixel 80 of a 320-pixel width is sent as 80
// * 10000 / 320 = 2500. The region therefore does not depend on the size of the drawing window.
// Division drops the remainder, so pixel 100 of 300 is sent as 3333.
void CVMDChannelParamsDlg::OnRectangleDrawn(const RECT& rect)
{
    RECT client{};
    GetClientRect(GetDrawWindow(), &client);
    const int64_t w = client.right;
    const int64_t h = client.bottom;
    // An area without size has no scale: nothing to send.
    if (w <= 0 || h <= 0)
        return;
    SCaptureDeviceCommand command;
    command.m_eType = CaptureDeviceCommandSetVMDRectangle;
    command.m_iDeviceID = m_iDeviceID;
    command.m_iIndex = m_iChannel;
    command.m_bEnable = true;
    command.m_iXStart = static_cast<int32_t>(rect.left * vmd_channel_params_dlg::kScale / w);
    command.m_iXEnd = static_cast<int32_t>(rect.right * vmd_channel_params_dlg::kScale / w);
    command.m_iYStart = static_cast<int32_t>(rect.top * vmd_channel_params_dlg::kScale / h);
    command.m_iYEnd = static_cast<int32_t>(rect.bottom * vmd_channel_params_dlg::kScale / h);
    if (m_pMainFrame != nullptr)
        m_pMainFrame->SendCommand(command);
}

// DestroyWindow sends WM_DESTROY before it returns, so DialogProc has by then cleared the user
// data and m_hDlg. Only the window goes; the object can be given a new one with Create followed by
// SetChannel.
void CVMDChannelParamsDlg::Close()
{
    if (m_pDrawWindow != nullptr)
        m_pDrawWindow->Destroy();
    ReleaseLiveVideo();
    if (m_hDlg != nullptr)
        DestroyWindow(m_hDlg);
    m_hDlg = nullptr;
}

void CVMDChannelParamsDlg::HandleDeviceStatus(int32_t iDeviceID, const CCaptureDeviceStatus& status)
{
    if (m_hDlg == nullptr || iDeviceID != m_iDeviceID)
        return;
    ApplyStatus(status);
}

void CVMDChannelParamsDlg::HandleDeviceRules(int32_t iDeviceID, const CCaptureDeviceRules& rules)
{
    if (m_hDlg == nullptr || iDeviceID != m_iDeviceID)
        return;
    ApplyRules(rules);
}

// Only the enabled state and the two thresholds are taken from events; region and output port come
// in through HandleDeviceRules.
void CVMDChannelParamsDlg::HandleDeviceEvent(const SCaptureDeviceEvent& event)
{
    if (m_hDlg == nullptr || event.m_iDeviceID != m_iDeviceID || event.m_iIndex != m_iChannel)
        return;
    // Clamping before the cast keeps the 64-bit value within int32_t and folds all negatives into
    // -1, the "not set" case: -7 becomes -1, and 12000 becomes 10000.
    const int32_t iValue = static_cast<int32_t>(std::clamp<int64_t>(event.m_llValue, -1, vmd_channel_params_dlg::kScale));
    switch (event.m_eType) {
    case CaptureDeviceEventVisualMotionDetectionEnabled:
        // The state may come in either the integer or the real field, so a nonzero value in one of
        // them is enough.
        vmd_channel_params_dlg::Check(m_hDlg, kEnableID, event.m_llValue != 0 || event.m_dRealValue != 0);
        break;
    case CaptureDeviceEventVMDSpacialThresholdChange:
        ShowThreshold(kSpatialBarID, kSpatialManualID, iValue >= 0, iValue);
        break;
    case CaptureDeviceEventVMDLightThresholdChange:
        ShowThreshold(kLightBarID, kLightManualID, iValue >= 0, iValue);
        break;
    default:
        break;
    }
}

// Updates without bit 0 in dwFlags are ignored, and the bar keeps the last level shown.
void CVMDChannelParamsDlg::HandleVMDStatus(int32_t iDeviceID, int32_t iChannel, int32_t iMotionLevel, uint32_t dwFlags)
{
    if (m_hDlg == nullptr || iDeviceID != m_iDeviceID || iChannel != m_iChannel || (dwFlags & 1) == 0)
        return;
    SendDlgItemMessage(m_hDlg, kMotionLevelID, PBM_SETPOS,
                       static_cast<WPARAM>(std::clamp<int32_t>(iMotionLevel, 0, vmd_channel_params_dlg::kScale)), 0);
}

void CVMDChannelParamsDlg::HandleDeviceDisconnection(int32_t iDeviceID)
{
    if (m_hDlg != nullptr && iDeviceID == m_iDeviceID)
        Close();
}
