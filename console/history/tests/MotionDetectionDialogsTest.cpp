// Dialog 311 over a fake relay core's status and rules copies, its
// commands logged by the owner; dialog 268 run modally; and a grab of 311
// with a drawn region.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/history/RectDrawWindow.h"
#include "console/history/VMDChannelParamsDlg.h"
#include "console/history/VMDSettingsDlg.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "console/history/tests/SystemDialogResponder.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/Window.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/PicturePixels.h"
#include "records/device/CaptureDeviceRules.h"
#include "records/device/CaptureDeviceStatus.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/fake_relay/streams/FakeRelayStreams.h"

namespace motion_dialogs_test {

using C = CVMDChannelParamsDlg;
// The number also stands as literal text in the "PopupLiveVideoStream 12 0 2" expectations, so
// changing it here means changing those strings too.
constexpr int32_t kDevice = 12;

// Plays the main window for the dialog: it hands out the fake relay core, from which the dialog
// reads status and rules, and keeps what the dialog sends so that a test can compare it.
class CMotionMainFrame final : public CTestUserMonitor {
public:
    CFakeRelayStreams relay;
    // Grows with each SendCommand until the fixture's Sent() swaps it out.
    std::vector<SCaptureDeviceCommand> commands;

    // Reports success for each command, so the dialog runs here as if the relay core accepted
    // whatever it sent.
    bool SendCommand(const SCaptureDeviceCommand& command) override
    {
        commands.push_back(command);
        return true;
    }
    IRelayDeviceServices* GetRelayDeviceServices() override { return &relay; }
    // The keys released through the main window.
    std::vector<WPARAM> Released()
    {
        std::vector<WPARAM> keys;
        for (const auto& [uMsg, wParam] : TakePosted())
            if (uMsg == C::kReleaseLiveVideoMessage)
                keys.push_back(wParam);
        return keys;
    }
};

// Builds a device with two video channels and sets detection on channel 0 alone. The port count
// decides the dialog's port list: 3 ports give "None", "1", "2", "3".
CCaptureDeviceStatus StatusWith(int iOutputPorts, bool bDetecting)
{
    CCaptureDeviceStatus status;
    status.OutputPorts.resize(static_cast<size_t>(iOutputPorts));
    status.VideoChannels.resize(2);
    status.VideoChannels[0].DetectMotion = bDetecting;
    return status;
}

// The thresholds and the zone are filled in whatever the flags say, and the flags decide what the
// dialog treats as set. Without MOTION_RULE_LIGHT_THRESHOLD a light threshold of 5000 still shows
// as automatic. The port index is zero-based, and -1 selects "None".
CCaptureDeviceRules RulesWith(uint32_t dwFlags, int32_t iSpatial, int32_t iLight, int32_t iPort)
{
    CCaptureDeviceRules rules;
    rules.DeviceID = kDevice;
    rules.MotionChannelRules.resize(2);
    SMotionDetectionChannelRule& rule = rules.MotionChannelRules[0];
    rule.Flags = dwFlags;
    rule.MotionSpacialThreshold = iSpatial;
    rule.MotionLightThreshold = iLight;
    rule.OutputPort.Index = iPort;
    rule.OutputPort.DetectionValue = 0;
    // Order is X start, X end, Y start, Y end, in ten-thousandths of the area. On the fixture's
    // 200 by 160 area this gives x from 50 to 150 and y from 20 to 100.
    rule.RectZone = {2500, 7500, 1250, 6250};
    return rules;
}

// The value's sense depends on the event type: 0 or 1 for detection enabled, and a threshold or -1
// for automatic in the threshold changes.
SCaptureDeviceEvent EventOf(ECaptureDeviceEventType eType, int64_t llValue, int32_t iChannel = 0)
{
    SCaptureDeviceEvent event;
    event.m_eType = eType;
    event.m_iDeviceID = kDevice;
    event.m_iIndex = iChannel;
    event.m_llValue = llValue;
    return event;
}

std::vector<std::wstring> ListTexts(HWND hDlg, int iID)
{
    std::vector<std::wstring> texts;
    const auto nCount = SendDlgItemMessage(hDlg, iID, LB_GETCOUNT, 0, 0);
    for (LRESULT n = 0; n < nCount; ++n) {
        // LB_GETTEXT takes no buffer size, so a list used with this helper must keep its entries
        // under 32 characters with the terminator.
        wchar_t buffer[32] = {};
        SendDlgItemMessage(hDlg, iID, LB_GETTEXT, static_cast<WPARAM>(n), reinterpret_cast<LPARAM>(buffer));
        texts.emplace_back(buffer);
    }
    return texts;
}

// Everything queued on this thread (posted input included).
void PumpAll()
{
    MSG msg;
    // The cap ends the loop even if a window keeps producing messages, such as repeated paints, so
    // a fault shows up as a failed check instead of a hang.
    for (int i = 0; i < 10000 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
        DispatchMessage(&msg);
}

// The input arrives through the message queue, so a caller has to run PumpAll before checking its
// effect. The point is in client coordinates of hWnd.
bool Inject(EUiTestInput kind, HWND hWnd, POINT point)
{
    SUiTestInput input;
    input.kind = kind;
    input.hWnd = hWnd;
    input.point = point;
    return UiTestInject(input);
}

bool Checked(HWND hDlg, int iID)
{
    return IsDlgButtonChecked(hDlg, iID) == BST_CHECKED;
}

// The bars run opposite to the thresholds: position is 10000 minus threshold, so a threshold of
// 3000 reads as 7000 here.
int32_t BarPosition(HWND hDlg, int iID)
{
    return static_cast<int32_t>(SendDlgItemMessage(hDlg, iID, TBM_GETPOS, 0, 0));
}

// The frame is declared before the dialog because the dialog is built with its address. It is
// therefore also destroyed after the dialog.
class VMDChannelParamsDlgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        // Status and rules have to be in the relay before Open, because SetChannel reads the
        // relay's copies.
        m_frame.relay.SetDeviceStatus(kDevice, StatusWith(3, true));
        // Only the spatial flag is set, so the spatial bar starts manual at 7000 while the light
        // bar starts automatic despite its 5000.
        m_frame.relay.SetDeviceRules(kDevice, RulesWith(MOTION_RULE_SPACIAL_THRESHOLD, 3000, 5000, -1));
    }
    // A failed ASSERT here returns from this helper only, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well. It can be called again after the dialog
    // has closed, and then fetches fresh window handles.
    void Open(int iWidth = 200, int iHeight = 160)
    {
        ASSERT_TRUE(m_dialog.Create(m_frame.GetMainWindow()));
        m_hDlg = m_dialog.GetWindow();
        m_hDraw = m_dialog.GetDrawWindow();
        ASSERT_NE(m_hDraw, nullptr);
        // A fixed size makes the expected numbers exact: one pixel is 50 ten-thousandths across
        // and 62.5 down.
        MoveWindow(m_hDraw, 0, 0, iWidth, iHeight, true);
        m_dialog.SetChannel(kDevice, 0);
        PumpWindow(m_hDlg);
    }
    // BM_CLICK changes the box and notifies the dialog before it returns, so Sent() can be checked
    // right after without pumping.
    void Click(int iID) { SendDlgItemMessage(m_hDlg, iID, BM_CLICK, 0, 0); }
    // The commands sent since the last call.
    std::vector<SCaptureDeviceCommand> Sent()
    {
        std::vector<SCaptureDeviceCommand> sent;
        // Swapping with an empty vector clears the frame's log in the same step, so each check
        // sees the commands of its own action alone.
        sent.swap(m_frame.commands);
        return sent;
    }

    CMotionMainFrame m_frame;
    C m_dialog{&m_frame, nullptr};
    HWND m_hDlg = nullptr;
    HWND m_hDraw = nullptr;
};

TEST_F(VMDChannelParamsDlgTest, ADrawnRegionIsSentInTenThousandthsClampedToTheArea)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    struct SRow {
        const char* szName;
        POINT from;
        POINT to;
        int32_t aExpected[4];  // XStart, XEnd, YStart, YEnd
    };
    // Each end is clamped to the area, put in ascending order and scaled. For the second row, x
    // runs from -30, clamped to 0, to 100 of 200, giving 0 and 5000; y runs from 80 of 160 to 400,
    // clamped to 160, giving 5000 and 10000.
    const SRow rows[] = {
        {"drawn up and left", {150, 100}, {50, 20}, {2500, 7500, 1250, 6250}},
        {"released outside, below left", {100, 80}, {-30, 400}, {0, 5000, 5000, 10000}},
        {"released outside, above right", {20, 16}, {900, -50}, {1000, 10000, 0, 1000}},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        // A person's release past the area's edge lands on the window
        // under the pointer, the dialog, unless the area holds the mouse.
        const bool bInside = row.to.x >= 0 && row.to.y >= 0 && row.to.x < 200 && row.to.y < 160;
        POINT release = row.to;
        // Goes through screen coordinates because the outside release is injected at the dialog,
        // whose client origin need not match the area's.
        ClientToScreen(m_hDraw, &release);
        ScreenToClient(m_hDlg, &release);
        ASSERT_TRUE(Inject(EUiTestInput::Press, m_hDraw, row.from));
        PumpAll();
        ASSERT_TRUE(Inject(EUiTestInput::Move, m_hDraw, row.to));
        PumpAll();
        // For the outside rows the release is aimed at the dialog, so the area gets it only if it
        // captured the mouse at the press. Without the capture no command would go out and the
        // count below would be 0.
        ASSERT_TRUE(bInside ? Inject(EUiTestInput::Release, m_hDraw, row.to)
                            : Inject(EUiTestInput::Release, m_hDlg, release));
        PumpAll();
        const std::vector<SCaptureDeviceCommand> sent = Sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandSetVMDRectangle);
        EXPECT_EQ(sent[0].m_iDeviceID, kDevice);
        EXPECT_EQ(sent[0].m_iIndex, 0);
        EXPECT_TRUE(sent[0].m_bEnable);
        EXPECT_EQ((std::vector<int32_t>{sent[0].m_iXStart, sent[0].m_iXEnd, sent[0].m_iYStart, sent[0].m_iYEnd}),
                  (std::vector<int32_t>(row.aExpected, row.aExpected + 4)));
        // The capture has to end with the drag, or later mouse input would still be routed to the
        // area.
        EXPECT_EQ(GetCapture(), nullptr);
    }

    // "Internal rectangle" with a region removes it on the device.
    Click(C::kInternalRectangleID);
    std::vector<SCaptureDeviceCommand> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].m_eType, CaptureDeviceCommandSetVMDRectangle);
    // The same command type serves both ways: m_bEnable true sets the rectangle, false removes it.
    EXPECT_FALSE(sent[0].m_bEnable);

    // An area without size has no scale: nothing goes out.
    MoveWindow(m_hDraw, 0, 0, 0, 0, true);
    // Sent straight to the window, since a window without size has no point inside it that a
    // pointer could press.
    SendMessage(m_hDraw, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    SendMessage(m_hDraw, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(40, 30));
    SendMessage(m_hDraw, WM_LBUTTONUP, 0, MAKELPARAM(40, 30));
    EXPECT_TRUE(Sent().empty());
    // A button-up without its button-down is no drag.
    MoveWindow(m_hDraw, 0, 0, 200, 160, true);
    SendMessage(m_hDraw, WM_LBUTTONUP, 0, MAKELPARAM(40, 30));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(VMDChannelParamsDlgTest, ThresholdsAndOutputPortsFollowTheRulesAndSendWhatTheOperatorSets)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_TRUE(Checked(m_hDlg, C::kEnableID));
    EXPECT_EQ(BarPosition(m_hDlg, C::kSpatialBarID), 7000);
    EXPECT_TRUE(Checked(m_hDlg, C::kSpatialManualID));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(m_hDlg, C::kSpatialBarID)));
    // The rule does carry a light threshold of 5000, but without its flag the box stays off and
    // the bar disabled.
    EXPECT_FALSE(Checked(m_hDlg, C::kLightManualID));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_hDlg, C::kLightBarID)));
    // Likewise the zone is filled in, but MOTION_RULE_RECT_ZONE is not set.
    EXPECT_FALSE(Checked(m_hDlg, C::kInternalRectangleID));
    EXPECT_EQ(ListTexts(m_hDlg, C::kOutputPortID), (std::vector<std::wstring>{L"None", L"1", L"2", L"3"}));
    // The row is the port index plus one, so -1 lands on row 0, "None".
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kOutputPortID, LB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(ListTexts(m_hDlg, C::kDetectionValueID), (std::vector<std::wstring>{L"0", L"1"}));
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kDetectionValueID, LB_GETCURSEL, 0, 0), 0);

    struct SRow {
        const char* szName;
        std::function<void()> act;
        // Also selects which fields are compared below: the output port command is checked for its
        // channel in place of m_bEnable, and the enable command's value is not compared.
        int iType;  // -1: nothing sent
        bool bEnable;
        // The video channel for the threshold and enable commands, but the port index for the
        // output port command.
        int32_t iIndex;
        int32_t iValue;
    };
    const HWND hSpatial = GetDlgItem(m_hDlg, C::kSpatialBarID);
    // TBM_SETPOS moves the thumb without telling the parent, so the scroll message that a person's
    // move would cause is sent by hand.
    const auto scroll = [&](UINT uCode, int32_t iPosition) {
        SendMessage(hSpatial, TBM_SETPOS, 1, iPosition);
        SendMessage(m_hDlg, WM_VSCROLL, MAKEWPARAM(uCode, iPosition), reinterpret_cast<LPARAM>(hSpatial));
    };
    // The rows share one dialog and depend on their order. The thumb moved to 1000 while automatic
    // sends nothing, yet the next row, manual on, sends 10000 - 1000 = 9000 from that position.
    // Releasing at 2500 then sends 7500. A value of -1 stands for automatic.
    const SRow rows[] = {
        {"manual off sends automatic", [&] { Click(C::kSpatialManualID); }, CaptureDeviceCommandSetVMDSpacialThreshold,
         false, 0, -1},
        {"a thumb moved while automatic sends nothing", [&] { scroll(SB_THUMBPOSITION, 1000); }, -1, false, 0, 0},
        {"manual on sends the bar's threshold", [&] { Click(C::kSpatialManualID); },
         CaptureDeviceCommandSetVMDSpacialThreshold, true, 0, 9000},
        {"a thumb that is dragged sends nothing", [&] { scroll(SB_THUMBTRACK, 2000); }, -1, false, 0, 0},
        {"the thumb released sends", [&] { scroll(SB_THUMBPOSITION, 2500); }, CaptureDeviceCommandSetVMDSpacialThreshold,
         true, 0, 7500},
        {"light manual on", [&] { Click(C::kLightManualID); }, CaptureDeviceCommandSetVMDLightThreshold, true, 0, 10000},
        {"detection off", [&] { Click(C::kEnableID); }, CaptureDeviceCommandEnableVMD, false, 0, 0},
        {"an output port chosen",
         [&] {
             // LB_SETCURSEL sends no LBN_SELCHANGE, so the notification follows by hand. Row 2 is
             // the port labelled "2", index 1, as the row's expected index says.
             SendDlgItemMessage(m_hDlg, C::kOutputPortID, LB_SETCURSEL, 2, 0);
             SendMessage(m_hDlg, WM_COMMAND, MAKEWPARAM(C::kOutputPortID, LBN_SELCHANGE), 0);
         },
         CaptureDeviceCommandSetVMDOutputPort, false, 1, 0},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        row.act();
        const std::vector<SCaptureDeviceCommand> sent = Sent();
        if (row.iType < 0) {
            EXPECT_TRUE(sent.empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].m_eType, row.iType);
        EXPECT_EQ(sent[0].m_iDeviceID, kDevice);
        EXPECT_EQ(sent[0].m_iIndex, row.iIndex);
        // This command uses m_iIndex for the port, so the channel travels in m_iVideoChannel.
        if (row.iType == CaptureDeviceCommandSetVMDOutputPort) {
            EXPECT_EQ(sent[0].m_iVideoChannel, 0);
        } else {
            EXPECT_EQ(sent[0].m_bEnable, row.bEnable);
        }
        if (row.iType != CaptureDeviceCommandEnableVMD) {
            EXPECT_EQ(sent[0].m_iValue, row.iValue);
        }
    }

    // New rules: a region and a port inside the count.
    CCaptureDeviceRules rules = RulesWith(MOTION_RULE_RECT_ZONE | MOTION_RULE_LIGHT_THRESHOLD, 0, 2000, 2);
    m_dialog.HandleDeviceRules(kDevice + 1, RulesWith(0, 0, 0, -1));  // another device: ignored
    m_dialog.HandleDeviceRules(kDevice, rules);
    EXPECT_TRUE(Checked(m_hDlg, C::kInternalRectangleID));
    EXPECT_FALSE(Checked(m_hDlg, C::kSpatialManualID));
    // 10000 minus the light threshold of 2000.
    EXPECT_EQ(BarPosition(m_hDlg, C::kLightBarID), 8000);
    // The area's window keeps a pointer to its CRectDrawWindow in its user data. The region is in
    // pixels, as left, top, right, bottom, so the zone's 2500, 7500, 1250, 6250 come back as 50,
    // 20, 150, 100.
    const RECT region = reinterpret_cast<CRectDrawWindow*>(GetWindowLongPtr(m_hDraw, GWLP_USERDATA))->Rectangle();
    EXPECT_EQ((std::vector<int32_t>{region.left, region.top, region.right, region.bottom}),
              (std::vector<int32_t>{50, 20, 150, 100}));
    m_dialog.HandleDeviceStatus(kDevice, StatusWith(1, false));
    EXPECT_FALSE(Checked(m_hDlg, C::kEnableID));
    // Retargeted, it reads the relay core's copies again.
    m_frame.relay.SetDeviceStatus(kDevice, StatusWith(1, false));
    m_frame.relay.SetDeviceRules(kDevice, rules);
    m_dialog.SetChannel(kDevice, 0);
    EXPECT_EQ(ListTexts(m_hDlg, C::kOutputPortID), (std::vector<std::wstring>{L"None", L"1"}));
    // Port index 2 would be row 3, but with one port the list has rows 0 and 1, so nothing is
    // selected instead of a wrong port.
    EXPECT_EQ(SendDlgItemMessage(m_hDlg, C::kOutputPortID, LB_GETCURSEL, 0, 0), LB_ERR) << "port 2 of one";
}

TEST_F(VMDChannelParamsDlgTest, TheDevicesEventsAndMotionLevelUpdateTheControls)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVisualMotionDetectionEnabled, 0));
    EXPECT_FALSE(Checked(m_hDlg, C::kEnableID));
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVisualMotionDetectionEnabled, 1));
    EXPECT_TRUE(Checked(m_hDlg, C::kEnableID));
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVisualMotionDetectionEnabled, 0, 1));  // another channel
    EXPECT_TRUE(Checked(m_hDlg, C::kEnableID));

    // A threshold of -1 switches the control to automatic: the manual box goes off and the bar is
    // disabled. A value from 0 up switches it back to manual, so 4000 puts the bar at 6000.
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVMDSpacialThresholdChange, -1));
    EXPECT_FALSE(Checked(m_hDlg, C::kSpatialManualID));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m_hDlg, C::kSpatialBarID)));
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVMDSpacialThresholdChange, 4000));
    EXPECT_TRUE(Checked(m_hDlg, C::kSpatialManualID));
    EXPECT_EQ(BarPosition(m_hDlg, C::kSpatialBarID), 6000);
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVMDLightThresholdChange, 100));
    EXPECT_TRUE(Checked(m_hDlg, C::kLightManualID));
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(m_hDlg, C::kLightBarID)));
    EXPECT_EQ(BarPosition(m_hDlg, C::kLightBarID), 9900);

    const auto level = [&] { return SendDlgItemMessage(m_hDlg, C::kMotionLevelID, PBM_GETPOS, 0, 0); };
    m_dialog.HandleVMDStatus(kDevice, 0, 4321, 1);
    EXPECT_EQ(level(), 4321);
    // Neither this update, which differs in its last argument, nor the next, for channel 1, may
    // move the level from 4321.
    m_dialog.HandleVMDStatus(kDevice, 0, 999, 2);
    m_dialog.HandleVMDStatus(kDevice, 1, 999, 1);
    EXPECT_EQ(level(), 4321);
    // A level beyond the bar's range is shown as its maximum, 10000.
    m_dialog.HandleVMDStatus(kDevice, 0, 1 << 30, 1);
    EXPECT_EQ(level(), 10000);
    // Setting the boxes and bars from an event must not count as the operator's action, or each
    // change reported by the device would go back to it as a command.
    EXPECT_TRUE(Sent().empty()) << "updates send nothing back";
}

TEST_F(VMDChannelParamsDlgTest, TheLiveVideoIsDrawnIntoTheAreaAndReleasedOnRetargetAndOnDisconnection)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_TRUE(m_frame.Released().empty());
    // Retargeting releases the stream opened for channel 0, key 1, and opens one for channel 1 in
    // the same area, hence the same host window twice.
    m_dialog.SetChannel(kDevice, 1);
    EXPECT_EQ(m_frame.Released(), (std::vector<WPARAM>{1}));
    EXPECT_EQ(m_frame.popupHosts, (std::vector<HWND>{m_hDraw, m_hDraw}));
    EXPECT_EQ(m_frame.Count("PopupLiveVideoStream 12 0 2"), 1);
    EXPECT_EQ(m_frame.Count("PopupLiveVideoStream 12 1 2"), 1);

    m_dialog.HandleDeviceDisconnection(kDevice + 1);
    EXPECT_TRUE(IsWindow(m_hDlg));
    // Losing the shown device destroys the dialog together with its area and gives back key 2, the
    // stream of channel 1. The other device's loss just above left the dialog open.
    m_dialog.HandleDeviceDisconnection(kDevice);
    EXPECT_FALSE(IsWindow(m_hDlg));
    EXPECT_FALSE(IsWindow(m_hDraw));
    EXPECT_EQ(m_dialog.GetWindow(), nullptr);
    EXPECT_EQ(m_frame.Released(), (std::vector<WPARAM>{2}));
    // Updates after the window went do nothing.
    m_dialog.HandleDeviceEvent(EventOf(CaptureDeviceEventVisualMotionDetectionEnabled, 1));
    m_dialog.HandleVMDStatus(kDevice, 1, 5, 1);

    // Opened again, closed with its button: the new key goes back.
    ASSERT_NO_FATAL_FAILURE(Open());
    // Sent and not posted, so the dialog is already gone when the next line looks.
    SendMessage(m_dialog.GetWindow(), WM_COMMAND, MAKEWPARAM(C::kCloseID, BN_CLICKED), 0);
    EXPECT_EQ(m_dialog.GetWindow(), nullptr);
    EXPECT_EQ(m_frame.Released(), (std::vector<WPARAM>{3}));
}

// The region's outline on a grab: blue on its edges, yellow a pixel out.
TEST_F(VMDChannelParamsDlgTest, TheDrawnRegionShowsItsTwoOutlines)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(UiTestDrag(m_hDraw, POINT{50, 20}, POINT{150, 100}));
    // Pumps several rounds, since handling input can itself queue further painting, and the grab
    // needs the finished outline.
    for (int i = 0; i < 5; ++i) {
        PumpAll();
        UiTestPump(m_hDlg);
    }
    CScratchFolder scratch;
    SUiImage image;
    const std::string shot = scratch.Native() + "/vmd-region.png";
    ASSERT_TRUE(GrabPicture(m_hDraw, shot, &image));
    // When the variable is set, the picture is copied to the path it holds, because the scratch
    // folder's copy is not meant to last.
    if (const char* szKeep = getenv("CORVANE_KEEP_VMD_SHOT"))
        RunTool("cp '" + shot + "' '" + szKeep + "'", "");
    const SRgb blue{0, 0, 255};
    const SRgb yellow{255, 255, 0};
    // The middle of each edge of the dragged region: left x 50, right x 150, top y 20, bottom y
    // 100. The right and bottom edges lie on the coordinates themselves, not one pixel before
    // them.
    for (const POINT at : {POINT{50, 60}, POINT{150, 60}, POINT{100, 20}, POINT{100, 100}})
        EXPECT_TRUE(NearColour(PixelOf(image, at), blue, 40)) << at.x << "," << at.y;
    // The same four places moved one pixel outwards.
    for (const POINT at : {POINT{49, 60}, POINT{151, 60}, POINT{100, 19}, POINT{100, 101}})
        EXPECT_TRUE(NearColour(PixelOf(image, at), yellow, 40)) << at.x << "," << at.y;
    EXPECT_FALSE(NearColour(PixelOf(image, 100, 60), blue, 40)) << "only the outline";
}

// Needs a started backend, and is shared by the headless and the desktop test so that both must
// show the same behaviour.
void RunVMDSettingsTable()
{
    using S = CVMDSettingsDlg;
    // Returns the text and not the index, so the table does not depend on the order of the units
    // in the combo box.
    const auto selected = [](HWND hDlg) {
        const LRESULT nItem = SendDlgItemMessage(hDlg, S::kCloseUnitID, CB_GETCURSEL, 0, 0);
        wchar_t buffer[32] = {};
        SendDlgItemMessage(hDlg, S::kCloseUnitID, CB_GETLBTEXT, static_cast<WPARAM>(nItem), reinterpret_cast<LPARAM>(buffer));
        return std::wstring(buffer);
    };
    const auto click = [](HWND hDlg, int iID) { SendDlgItemMessage(hDlg, iID, BM_CLICK, 0, 0); };
    struct SRow {
        const char* szName;
        int32_t iSeconds;
        const wchar_t* wszNumber;
        const wchar_t* wszUnit;
        bool bNumberEnabled;
    };
    // The time is shown in the largest unit that divides it evenly: 7200 seconds are 2 hours,
    // while 90 seconds are no whole number of minutes and stay seconds. Zero has its own entry,
    // which leaves the number empty and disabled.
    const SRow rows[] = {
        {"two hours", 7200, L"2", L"Hours", true},
        {"ninety seconds", 90, L"90", L"Seconds", true},
        {"immediately", 0, L"", L"Immediately", false},
    };
    SMotionReaction start;
    // "Close Channel after" is available only while "View Channel" is on, so both are set for the
    // time controls to be enabled.
    start.bViewChannel = true;
    start.bCloseChannel = true;
    start.fileToPlay = L"/m.wav";
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szName);
        SMotionReaction settings = start;
        settings.iCloseTime = row.iSeconds;
        CSystemDialogResponder responder;
        CVMDSettingsDlg dialog(settings);
        // DoModal does not return until the dialog ends, so the checks are registered beforehand
        // and run while it is open. The callback has to end with OK or Cancel, or DoModal would
        // keep waiting.
        responder.ExpectDialogRun(S::kDialogID, [&](HWND hDlg) {
            EXPECT_EQ(GetDlgItemText(hDlg, S::kCloseNumberID), row.wszNumber);
            EXPECT_EQ(selected(hDlg), row.wszUnit);
            EXPECT_EQ(IsWindowEnabled(GetDlgItem(hDlg, S::kCloseNumberID)), row.bNumberEnabled);
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        // OK without edits has to give back the same settings, so splitting the seconds into
        // number and unit must lose nothing.
        EXPECT_EQ(dialog.settings, settings);
    }

    // "View Channel" off takes "Close Channel after" with it; OK copies
    // every box, the path and the number times the unit.
    {
        CSystemDialogResponder responder;
        SMotionReaction settings = start;
        // 120 seconds open as 2 minutes, so the 5 typed below becomes 5 * 60 = 300 seconds.
        settings.iCloseTime = 120;
        CVMDSettingsDlg dialog(settings);
        responder.ExpectDialogRun(S::kDialogID, [&](HWND hDlg) {
            click(hDlg, S::kViewChannelID);
            EXPECT_FALSE(IsDlgButtonChecked(hDlg, S::kCloseChannelID));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, S::kCloseChannelID)));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, S::kCloseUnitID)));
            EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hDlg, S::kCloseNumberID)));
            // These six boxes start off in the settings built above, so one click turns each of
            // them on.
            for (const int iID : {int(S::kBeepID), int(S::kRecordChannelID), int(S::kPopupWindowID), int(S::kPlayID),
                                  int(S::kPopupVideoID), int(S::kNavigateTreeID)})
                click(hDlg, iID);
            SetDlgItemText(hDlg, S::kFileID, L"/other.mp3");
            // The field is disabled by now, but its text can still be set and OK still reads it:
            // the expected time is 300 although closing the channel is off.
            SetDlgItemText(hDlg, S::kCloseNumberID, L"5");
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        // The two false values are "View Channel" and "Close Channel after"; the six true ones are
        // the boxes clicked in the loop.
        SMotionReaction expected{true, false, false, true, true, true, true, true, 300, L"/other.mp3"};
        EXPECT_EQ(dialog.settings, expected);
    }
    // Cancel after clicks leaves the copy as it was.
    {
        CSystemDialogResponder responder;
        CVMDSettingsDlg dialog(start);
        responder.ExpectDialogRun(S::kDialogID, [&](HWND hDlg) {
            click(hDlg, S::kViewChannelID);
            click(hDlg, S::kBeepID);
            SendMessage(hDlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        // The clicks change the controls alone; the settings member is written by OK, so Cancel
        // has nothing to undo.
        EXPECT_EQ(dialog.settings, start);
    }
}

TEST(VMDSettingsDlg, OnTheHeadlessBackend)
{
    UiStartBackend(true);
    RunVMDSettingsTable();
}

TEST(VMDSettingsDlg, OnTheDesktopBackend)
{
    CScratchFolder scratch;
    // A machine where the desktop backend cannot start skips the test instead of failing it.
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    RunVMDSettingsTable();
}

}  // namespace motion_dialogs_test
