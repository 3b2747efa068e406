// The main view's grid of slots over the test main frame: the grid and the
// rectangles of every slot, the counts and single-slot mode, free slots,
// the texts of the title and delay bars, moves between slots, and packets
// fed while the GUI thread changes the grid.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "console/live/AngleViewer.h"
#include "console/live/C2DGraphViewer.h"
#include "console/live/DiagnosticStreamDescriptor.h"
#include "console/live/LiveStreamDescriptor.h"
#include "console/live/SnapshotFilesMap.h"
#include "console/live/VideoSnapshotsView.h"
#include "console/live/ViewerSlotsContainer.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Window.h"
#include "testing/ScratchFolder.h"

namespace viewer_slots_container_test {

// Tells whether the container's lock was free when the main frame heard
// that a slot stopped: another thread asks the container, and a held lock
// keeps it waiting.
class CLockProbingFrame final : public CTestUserMonitor {
public:
    CViewerSlotsContainer* pContainer = nullptr;  // probed while set
    // One entry for each stop heard while pContainer is set, in the order of the stops.
    std::vector<bool> lockFreeAtStop;

    void HandleSlotStopped(int iSlot) override
    {
        // The call is recorded first, so that Count works whether or not the lock is probed.
        CTestUserMonitor::HandleSlotStopped(iSlot);
        if (pContainer == nullptr)
            return;
        // The future goes into a member because the destructor of a future from std::async waits
        // for its task. A local one would block here while the lock is held, and the lock could
        // not be let go until this method returned.
        m_probes.push_back(std::async(std::launch::async, [this] { return pContainer->GetArraySize(); }));
        // A free lock lets the task end at once. If it is held, the wait runs out after two
        // seconds and false is noted, so the test fails instead of hanging.
        lockFreeAtStop.push_back(m_probes.back().wait_for(std::chrono::seconds(2)) == std::future_status::ready);
    }

private:
    std::vector<std::future<int>> m_probes;  // a waiting one ends once the lock is let go
};

// Each test gets a container over an 800 by 600 child window, with players coming from
// CreateViewerTestPlayer. The frame records what the container reports to it, and can probe the
// container's lock as well.
class ViewerSlotsContainerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_hView = CreateTestChildWindow(L"ViewerSlotsTestView", m_frame.GetMainWindow(), 800, 600);
        m_library.pfnCreatePlayer = &CreateViewerTestPlayer;
        m_slots.SetParentWindow(m_hView);
        m_slots.SetPlayerLibrary(&m_library);
    }
    void TearDown() override
    {
        // The closes of the teardown are not to be probed.
        m_frame.pContainer = nullptr;
        m_slots.CloseAll();
        // The list outlives the test and may hold pointers to players that were locals of its
        // body, so it is emptied for the next test, after the viewers have been closed.
        ViewerTestPlayers().clear();
        DestroyWindow(m_hView);
    }
    // With bDeviceKnown false the viewer starts as disconnected, which gives it no delay bar and
    // makes its slot available to others.
    static SLiveStreamDescriptor Descriptor(bool bDeviceKnown = true)
    {
        SLiveStreamDescriptor descriptor;
        descriptor.bDeviceKnown = bDeviceKnown;
        descriptor.iFrameRate = 25;
        descriptor.inputFormatName = "H264";
        descriptor.iKeepValue = 1;
        return descriptor;
    }
    // A video viewer of device 7, channel = the slot, in each slot.
    void FillVideo(int iCount, bool bDeviceKnown = true)
    {
        for (int i = 0; i < iCount; ++i)
            m_slots.StartVideo(i, 7, i, Descriptor(bDeviceKnown));
    }

    // Declared before m_slots, which keeps its address, so the frame is destroyed after the
    // container.
    CLockProbingFrame m_frame;
    CViewerSlotsContainer m_slots{&m_frame};
    // Declared after m_slots and so destroyed before it; the viewers are already closed by then in
    // TearDown.
    SMediaPlayerLibrary m_library;
    HWND m_hView = nullptr;
};

TEST_F(ViewerSlotsContainerTest, TheGridTakesTheLargestDivisorNotAboveTheRootAndTurnsForTallViews)
{
    struct SCase {
        int iCount;
        int iWideColumns;
        int iWideRows;
    };
    // The divisor gives the rows of a wide view: for 12 the root is about 3.46, so 3 rows of 4,
    // and for 48 it is about 6.93, so 6 rows of 8, since 48 has no divisor between 6 and the root.
    // Tall views swap the two numbers.
    const SCase cases[] = {{1, 1, 1},  {4, 2, 2},  {6, 3, 2},  {9, 3, 3},  {12, 4, 3}, {16, 4, 4},
                           {20, 5, 4}, {25, 5, 5}, {30, 6, 5}, {36, 6, 6}, {42, 7, 6}, {48, 8, 6}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.iCount);
        m_slots.SetSlotCount(c.iCount);
        // A view is wide when width x 0.8 exceeds the height: here 800 against 700. The turned
        // view below has 560 against 1000.
        m_slots.ComputeGrid(RECT{0, 0, 1000, 700});
        EXPECT_EQ(m_slots.GetColumns(), c.iWideColumns);
        EXPECT_EQ(m_slots.GetRows(), c.iWideRows);
        m_slots.ComputeGrid(RECT{0, 0, 700, 1000});
        EXPECT_EQ(m_slots.GetColumns(), c.iWideRows);
        EXPECT_EQ(m_slots.GetRows(), c.iWideColumns);
    }
    // Width x 0.8 equal to the height is tall.
    m_slots.SetSlotCount(6);
    m_slots.ComputeGrid(RECT{0, 0, 1000, 800});
    EXPECT_EQ(m_slots.GetColumns(), 2);
    EXPECT_EQ(m_slots.GetRows(), 3);
}

TEST_F(ViewerSlotsContainerTest, CellsTileTheViewWithoutGaps)
{
    m_slots.SetSlotCount(12);
    // Neither side divides evenly: 1001 over 4 columns leaves 1 and 301 over 3 rows leaves 1. The
    // last column and the last row take the rest, so the cells reach the edge of the view.
    const RECT view{0, 0, 1001, 301};
    m_slots.ComputeGrid(view);
    ASSERT_EQ(m_slots.GetColumns(), 4);
    const int lefts[] = {0, 250, 500, 750};
    const int rights[] = {250, 500, 750, 1001};
    for (int i = 0; i < 4; ++i) {
        RECT cell;
        ASSERT_TRUE(m_slots.GetSlotRect(view, i, CViewerSlotsContainer::RectCell, cell));
        EXPECT_EQ(cell.left, lefts[i]);
        EXPECT_EQ(cell.right, rights[i]);
    }
    RECT bottomRight;
    ASSERT_TRUE(m_slots.GetSlotRect(view, 11, CViewerSlotsContainer::RectCell, bottomRight));
    EXPECT_EQ(bottomRight.bottom, 301);
    RECT none;
    EXPECT_FALSE(m_slots.GetSlotRect(view, 12, CViewerSlotsContainer::RectCell, none));
    EXPECT_FALSE(m_slots.GetSlotRect(view, -1, CViewerSlotsContainer::RectCell, none));
}

TEST_F(ViewerSlotsContainerTest, TheBarsAndThePictureShareTheCell)
{
    const RECT view{0, 0, 800, 600};
    m_slots.SetSlotCount(4);
    FillVideo(2);
    m_slots.StartVideo(2, 7, 2, Descriptor(false));  // Disconnected: no delay bar
    struct SCase {
        const char* szName;
        bool bLatency;
        int iSlot;
        int iPictureOffset;
    };
    // The title takes 16 pixels and a gap of 1, so the picture starts at 17. A shown delay bar
    // takes another 16 and a gap, which moves it to 34. The bar needs the setting and a connected
    // video viewer.
    const SCase cases[] = {{"no latency setting", false, 0, 17},
                           {"delay bar", true, 0, 34},
                           {"disconnected", true, 2, 17},
                           {"empty slot", true, 3, 17}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        m_frame.settings.bShowVideoLatency = c.bLatency;
        RECT cell;
        RECT title;
        RECT bar;
        RECT picture;
        ASSERT_TRUE(m_slots.GetSlotRect(view, c.iSlot, CViewerSlotsContainer::RectCell, cell));
        ASSERT_TRUE(m_slots.GetSlotRect(view, c.iSlot, CViewerSlotsContainer::RectTitle, title));
        // The bar's rectangle is given even where no bar is shown; it is the top of the picture
        // that tells the cases apart.
        ASSERT_TRUE(m_slots.GetSlotRect(view, c.iSlot, CViewerSlotsContainer::RectDelayBar, bar));
        ASSERT_TRUE(m_slots.GetSlotRect(view, c.iSlot, CViewerSlotsContainer::RectPicture, picture));
        EXPECT_EQ(title.top, cell.top);
        EXPECT_EQ(title.bottom, cell.top + 16);
        EXPECT_EQ(bar.top, cell.top + 17);
        EXPECT_EQ(bar.bottom, cell.top + 33);
        EXPECT_EQ(picture.top, cell.top + c.iPictureOffset);
        EXPECT_EQ(picture.bottom, cell.bottom);
    }

    // One slot alone fills the view; in full screen its picture does too.
    m_frame.settings.bShowVideoLatency = false;
    // With a count of 1 the selected slot is the one shown, so slot 1 keeps its index and gets the
    // whole view.
    m_slots.SetSelectedSlot(1);
    m_slots.SetSlotCount(1);
    RECT cell;
    ASSERT_TRUE(m_slots.GetSlotRect(view, 1, CViewerSlotsContainer::RectCell, cell));
    EXPECT_EQ(cell.left, 0);
    EXPECT_EQ(cell.top, 0);
    EXPECT_EQ(cell.right, 800);
    EXPECT_EQ(cell.bottom, 600);
    RECT picture;
    ASSERT_TRUE(m_slots.GetSlotRect(view, 1, CViewerSlotsContainer::RectPicture, picture));
    EXPECT_EQ(picture.top, 17);
    // Full screen drops the title bar too, so the picture's top goes from 17 to 0.
    m_frame.bFullScreen = true;
    ASSERT_TRUE(m_slots.GetSlotRect(view, 1, CViewerSlotsContainer::RectPicture, picture));
    EXPECT_EQ(picture.top, 0);
    EXPECT_EQ(picture.bottom, 600);
}

TEST_F(ViewerSlotsContainerTest, ALowerCountSuspendsTheViewersBeyondItAndKeepsThem)
{
    m_slots.SetSlotCount(9);
    FillVideo(9);
    std::vector<CRealTimeStreamViewer*> viewers;
    // The pointers are kept to show later that the viewers are the same objects, not new ones made
    // for the same sources.
    for (int i = 0; i < 9; ++i)
        viewers.push_back(m_slots.GetViewer(i));
    m_frame.ClearCalls();
    m_slots.SetSlotCount(4);
    std::vector<std::string> closed;
    // Other calls that the frame records are passed over; the close reports must come in slot
    // order, and as FillVideo makes channel and slot equal, the channels run from 4 to 8.
    for (const std::string& call : m_frame.Calls()) {
        if (call.rfind("HandleStreamViewerClosed", 0) == 0)
            closed.push_back(call);
    }
    EXPECT_EQ(closed, (std::vector<std::string>{"HandleStreamViewerClosed 7 4 1", "HandleStreamViewerClosed 7 5 1",
                                                "HandleStreamViewerClosed 7 6 1", "HandleStreamViewerClosed 7 7 1",
                                                "HandleStreamViewerClosed 7 8 1"}));
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(m_slots.GetViewer(i), viewers[static_cast<size_t>(i)]);
        EXPECT_EQ(viewers[static_cast<size_t>(i)]->GetState(),
                  i < 4 ? CRealTimeStreamViewer::StateReady : CRealTimeStreamViewer::StateUndefined);
    }
    EXPECT_EQ(m_slots.GetRememberedCount(), 4);
    // Growing back shows the old viewers again but does not restart them. The five suspended
    // sources are handed out by CollectStoppedViewers, with the slot and channel that a restart
    // needs.
    m_slots.SetSlotCount(9);
    EXPECT_EQ(m_slots.GetArraySize(), 9);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(m_slots.GetViewer(i), viewers[static_cast<size_t>(i)]);
    const std::vector<CViewerSlotsContainer::SStoppedViewer> stopped = m_slots.CollectStoppedViewers();
    ASSERT_EQ(stopped.size(), 5u);
    EXPECT_EQ(stopped[0].iSlot, 4);
    EXPECT_EQ(stopped[0].iChannel, 4);

    // A selected slot beyond the new count goes back to 0; one slot alone
    // keeps the selected one playing.
    m_slots.SetSelectedSlot(6);
    m_slots.SetSlotCount(4);
    EXPECT_EQ(m_slots.GetSelectedSlot(), 0);
    m_slots.SetSelectedSlot(2);
    m_slots.SetSlotCount(1);
    EXPECT_EQ(m_slots.GetViewer(2)->GetState(), CRealTimeStreamViewer::StateReady);
    EXPECT_EQ(m_slots.GetViewer(0)->GetState(), CRealTimeStreamViewer::StateUndefined);
    // Going to one slot leaves the remembered count at 4, the grid that was shown before.
    EXPECT_EQ(m_slots.GetRememberedCount(), 4);
}

TEST_F(ViewerSlotsContainerTest, ADisconnectedViewerGivesUpItsSlotOnceTheLockIsFree)
{
    m_slots.SetSlotCount(4);
    FillVideo(4);
    // Device 9 replaces the video in slot 2 and is disconnected, so the slot counts as available
    // although it has a viewer.
    m_slots.StartVideo(2, 9, 0, Descriptor(false));
    EXPECT_TRUE(m_slots.IsSlotAvailable(2));
    EXPECT_FALSE(m_slots.IsSlotAvailable(1));
    EXPECT_TRUE(m_slots.IsSlotAvailable(7));  // outside the visible slots
    m_frame.ClearCalls();
    m_frame.pContainer = &m_slots;
    // FindFreeSlot does more than search: it closes the disconnected viewer it picks and reports
    // the stop to the frame. That report must come after the container's lock is let go, since the
    // frame's handler may call back into the container.
    EXPECT_EQ(m_slots.FindFreeSlot(), 2);
    EXPECT_EQ(m_frame.Count("HandleSlotStopped 2"), 1);
    EXPECT_EQ(m_frame.lockFreeAtStop, (std::vector<bool>{true}));
    m_frame.pContainer = nullptr;
    EXPECT_EQ(m_slots.FindFreeSlot(), 2);  // closed now: free

    // All 48 slots now hold a viewer of a known device, so there is nothing to give up and the
    // search ends with -1.
    m_slots.SetSlotCount(48);
    FillVideo(48);
    EXPECT_EQ(m_slots.FindFreeSlot(), -1);
}

TEST_F(ViewerSlotsContainerTest, TitlesAndDelayTexts)
{
    CScratchFolder folder;
    CLanguageTexts texts;
    ASSERT_TRUE(LoadGermanTexts(texts, folder,
                                "<VACANT><de>Frei</de></VACANT><VIDEO_DELAY><de>Verzug</de></VIDEO_DELAY>"
                                "<UNKNOWN><de>Unbekannt</de></UNKNOWN>"));

    m_slots.SetSlotCount(4);
    // Without language texts the built-in English words are used.
    EXPECT_EQ(m_slots.GetSlotTitle(0), L"Vacant");
    EXPECT_EQ(m_slots.GetSlotTitle(7), L"Invalid");
    EXPECT_EQ(m_slots.GetSlotTitle(-1), L"Invalid");
    m_frame.pLanguageTexts = &texts;
    EXPECT_EQ(m_slots.GetSlotTitle(0), L"Frei");
    m_frame.pLanguageTexts = nullptr;

    CTranscriptPlayer player;
    // The list must be set before StartVideo, as the viewer takes its player from it.
    ViewerTestPlayers() = {&player};
    m_slots.StartVideo(1, 7, 1, Descriptor());
    EXPECT_EQ(m_slots.GetSlotTitle(1), L"Ready: Source 1 7 1");
    static const uint8_t kPayload[4] = {0, 0, 1, 0x65};
    m_slots.HandleMediaPacket(ViewerVideoPacket(0, 1000, 0x13, kPayload, 4));
    m_slots.GetViewer(1)->HandleVideoImageSize(640, 480);
    EXPECT_EQ(m_slots.GetSlotTitle(1), L"Playing: Source 1 7 1 - 640x480");

    std::wstring delay;
    EXPECT_FALSE(m_slots.GetSlotDelayText(1, delay)) << "the setting is off";
    m_frame.settings.bShowVideoLatency = true;
    EXPECT_FALSE(m_slots.GetSlotDelayText(0, delay)) << "an empty slot";
    ASSERT_TRUE(m_slots.GetSlotDelayText(1, delay));
    EXPECT_EQ(delay, L"Video delay: Unknown");  // no relay core
    // The query answers true just for device 7 and this time, so the text also proves that the
    // player's current timestamp was passed on. The latency is in microseconds: 250000 reads 0.250
    // seconds.
    player.llCurrentTimestamp = 5000000;
    m_slots.SetLatencyQuery([](int32_t iDeviceID, uint64_t qwMediaTime, uint64_t, uint64_t& qwLatency) {
        qwLatency = 250000;
        return iDeviceID == 7 && qwMediaTime == 5000000;
    });
    ASSERT_TRUE(m_slots.GetSlotDelayText(1, delay));
    EXPECT_EQ(delay, L"Video delay: 0.250 seconds");
    m_slots.SetLatencyQuery([](int32_t, uint64_t, uint64_t, uint64_t&) { return false; });
    ASSERT_TRUE(m_slots.GetSlotDelayText(1, delay));
    EXPECT_EQ(delay, L"Video delay: Unknown") << "the relay core knows no latency";
    // An empty function takes the query away again, which gives the same unknown delay as at the
    // start.
    m_slots.SetLatencyQuery({});
    m_frame.pLanguageTexts = &texts;
    ASSERT_TRUE(m_slots.GetSlotDelayText(1, delay));
    EXPECT_EQ(delay, L"Verzug: Unbekannt");
    m_frame.pLanguageTexts = nullptr;
    // A map has no delay text, even with the setting on and a connected device.
    m_slots.StartLocationViewer(3, 7, true, 1);
    EXPECT_FALSE(m_slots.GetSlotDelayText(3, delay)) << "not a video viewer";
    m_slots.CloseAll();  // before the player goes
    EXPECT_EQ(player.GetRefs(), 0);
}

TEST_F(ViewerSlotsContainerTest, SwappedViewersTakeTheirNewSlotsAndButtons)
{
    m_slots.SetSlotCount(4);
    m_slots.StartVideo(0, 7, 0, Descriptor());
    m_slots.StartVideo(3, 8, 1, Descriptor());
    CRealTimeStreamViewer* pFirst = m_slots.GetViewer(0);
    CRealTimeStreamViewer* pSecond = m_slots.GetViewer(3);
    // The old handles are kept because a swap does not move the buttons: it destroys them and
    // makes new ones for the new slots.
    const HWND hFirstButton = pFirst->GetButtonWindow();
    const HWND hSecondButton = pSecond->GetButtonWindow();
    ASSERT_NE(hFirstButton, nullptr);
    ASSERT_NE(hSecondButton, nullptr);
    EXPECT_EQ(GetDlgCtrlID(hFirstButton), 4000);
    m_slots.SwapSlots(0, 3);
    EXPECT_EQ(m_slots.GetViewer(0), pSecond);
    EXPECT_EQ(m_slots.GetViewer(3), pFirst);
    EXPECT_FALSE(IsWindow(hFirstButton));
    EXPECT_FALSE(IsWindow(hSecondButton));
    ASSERT_NE(pFirst->GetButtonWindow(), nullptr);
    ASSERT_NE(pSecond->GetButtonWindow(), nullptr);
    // A button's control ID is 4000 plus its slot, so after the move from slot 0 to 3 it must be
    // 4003; with the old ID a click would name the wrong slot.
    EXPECT_EQ(GetDlgCtrlID(pFirst->GetButtonWindow()), 4003);
    EXPECT_EQ(GetDlgCtrlID(pSecond->GetButtonWindow()), 4000);
    EXPECT_EQ(pFirst->GetSlotIndex(), 3);
    EXPECT_EQ(m_slots.FindViewerSlot(7, 0, 1), 3);
    m_slots.SwapSlots(0, 9);  // outside the array: nothing
    EXPECT_EQ(m_slots.GetViewer(0), pSecond);
}

namespace {

// The packet only points into the payload, so the vector must live until the packet has been
// handled. A temporary in the same call expression lasts long enough.
SMediaPacket DataPacket(uint32_t dwStream, uint64_t qwTimestamp, const std::vector<uint8_t>& payload)
{
    SMediaPacket packet;
    packet.dwDeviceID = 7;
    packet.iMediaType = CRealTimeStreamViewer::kDataMediaType;
    packet.dwChannelIndex = dwStream;
    packet.qwTimestamp = qwTimestamp;
    packet.pPayload = payload.data();
    packet.iPayloadLength = static_cast<int>(payload.size());
    return packet;
}

// A window's rectangle in the view's client coordinates.
RECT RectInView(HWND hView, HWND hWnd)
{
    RECT rect;
    GetWindowRect(hWnd, &rect);
    // ScreenToClient maps one point at a time, so the two corners are converted separately.
    POINT a{rect.left, rect.top};
    POINT b{rect.right, rect.bottom};
    ScreenToClient(hView, &a);
    ScreenToClient(hView, &b);
    return RECT{a.x, a.y, b.x, b.y};
}

}  // namespace

TEST_F(ViewerSlotsContainerTest, AngleAndGraphViewersOwnTheirWindowsAndShowTheirPackets)
{
    m_slots.SetSlotCount(4);
    // The display kind picks the window: 1 makes an angle viewer and 2 a graph.
    SDiagnosticStreamDescriptor dial;
    dial.iDisplayKind = 1;
    dial.iValueType = 1;
    dial.bAvailable = true;
    SDiagnosticStreamDescriptor graph;
    graph.iDisplayKind = 2;
    graph.iValueType = 1;
    graph.iValuesPerSample = 2;
    graph.iSamplesPerSecond = 10;
    graph.bAvailable = true;
    m_slots.StartDiagnosticViewer(1, 7, 3, dial);
    m_slots.StartDiagnosticViewer(2, 7, 4, graph);
    CRealTimeStreamViewer* pDialViewer = m_slots.GetViewer(1);
    CRealTimeStreamViewer* pGraphViewer = m_slots.GetViewer(2);
    ASSERT_NE(pDialViewer->GetAngleWindow(), nullptr);
    ASSERT_NE(pGraphViewer->GetGraphWindow(), nullptr);
    EXPECT_EQ(pDialViewer->GetGraphWindow(), nullptr);
    // The handles are taken from the windows for later: they tell whether a window was really
    // destroyed, while the viewer's own object stays.
    const HWND hDial = pDialViewer->GetAngleWindow()->GetHandle();
    const HWND hGraph = pGraphViewer->GetGraphWindow()->GetHandle();
    ASSERT_TRUE(IsWindow(hDial));
    ASSERT_TRUE(IsWindow(hGraph));
    EXPECT_EQ(GetParent(hDial), m_hView);
    EXPECT_EQ(pGraphViewer->GetGraphWindow()->GetViewList().size(), 6u) << "built before shown";

    // Each window covers its slot's picture, and follows it.
    RECT client;
    GetClientRect(m_hView, &client);
    RECT picture;
    ASSERT_TRUE(m_slots.GetSlotRect(client, 1, CViewerSlotsContainer::RectPicture, picture));
    RECT placed = RectInView(m_hView, hDial);
    EXPECT_EQ(std::vector<long>({placed.left, placed.top, placed.right, placed.bottom}),
              std::vector<long>({picture.left, picture.top, picture.right, picture.bottom}));
    // Resizing the parent alone does not place the children; Layout moves them to the new
    // rectangles.
    SetWindowPos(m_hView, nullptr, 0, 0, 400, 300, SWP_NOZORDER | SWP_NOMOVE);
    m_slots.Layout();
    GetClientRect(m_hView, &client);
    ASSERT_TRUE(m_slots.GetSlotRect(client, 2, CViewerSlotsContainer::RectPicture, picture));
    placed = RectInView(m_hView, hGraph);
    EXPECT_EQ(std::vector<long>({placed.left, placed.top, placed.right, placed.bottom}),
              std::vector<long>({picture.left, picture.top, picture.right, picture.bottom}));

    // The angle travels as a signed 16-bit number of hundredths of a degree, low byte first: 4500
    // is 0x1194, sent as 0x94, 0x11, and shown as 45 degrees, or pi / 4.
    const int16_t iHundredths = 4500;
    m_slots.HandleMediaPacket(DataPacket(3, 1000, {static_cast<uint8_t>(iHundredths & 0xFF),
                                                   static_cast<uint8_t>(iHundredths >> 8)}));
    m_slots.HandleMediaPacket(DataPacket(4, 2000, {1, 0, 2, 0, 3, 0, 4, 0}));  // two samples of two values
    m_slots.HandleMediaPacket(DataPacket(5, 3000, {9, 9}));                    // no viewer's stream
    EXPECT_TRUE(pDialViewer->GetAngleWindow()->HasAngle());
    EXPECT_DOUBLE_EQ(pDialViewer->GetAngleWindow()->GetAngle(), M_PI / 4);
    const std::vector<C2DGraphViewer::SSample> samples = pGraphViewer->GetGraphWindow()->GetSamples();
    // The eight bytes are four 16-bit values, 1 2 3 4, and two values per sample make them the
    // samples {1, 2} and {3, 4}.
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1].values[0], 3);
    EXPECT_EQ(samples[1].values[1], 4);
    EXPECT_EQ(pDialViewer->GetState(), CRealTimeStreamViewer::StatePlaying);
    EXPECT_EQ(m_frame.Count("RedrawSlot 1"), 1);

    // A move reaches the window; suspending takes it down and packets leave
    // the suspended viewer as it is; a close takes the other's down.
    m_slots.SwapSlots(1, 3);
    // The window keeps a slot index of its own, which a swap has to update along with the
    // viewer's.
    EXPECT_EQ(pDialViewer->GetAngleWindow()->GetSlotIndex(), 3);
    m_slots.SetSlotCount(1);
    m_slots.SetSelectedSlot(0);
    EXPECT_FALSE(IsWindow(hDial));
    EXPECT_FALSE(IsWindow(hGraph));
    EXPECT_EQ(pDialViewer->GetState(), CRealTimeStreamViewer::StateUndefined);
    // If the suspended viewer took this packet, its angle would turn to 0 instead of staying at pi
    // / 4.
    const std::vector<uint8_t> zero{0, 0};
    pDialViewer->HandleMediaPacket(DataPacket(3, 4000, zero));  // the container feeds only visible slots
    EXPECT_EQ(pDialViewer->GetState(), CRealTimeStreamViewer::StateUndefined);
    EXPECT_DOUBLE_EQ(pDialViewer->GetAngleWindow()->GetAngle(), M_PI / 4);
    m_slots.SetSlotCount(4);
    // The start reuses the viewer already in slot 3, which gets a new window in place of the
    // destroyed one.
    m_slots.StartAngleViewer(3, 7, 3, dial);
    const HWND hDialAgain = pDialViewer->GetAngleWindow()->GetHandle();
    ASSERT_TRUE(IsWindow(hDialAgain));
    m_frame.pContainer = &m_slots;
    EXPECT_EQ(m_slots.CloseDiagnosticViewers(7, 3), 1);
    m_frame.pContainer = nullptr;
    EXPECT_FALSE(IsWindow(hDialAgain));
    EXPECT_EQ(m_frame.lockFreeAtStop, std::vector<bool>{true});
}

TEST_F(ViewerSlotsContainerTest, QueriesAndClosesFindViewersBySource)
{
    m_slots.SetSlotCount(6);
    m_slots.StartVideo(0, 7, 1, Descriptor());
    m_slots.StartVideo(1, 7, 1, Descriptor());
    m_slots.StartLocationViewer(2, 7, true, 1);
    SDiagnosticStreamDescriptor dial;
    dial.iDisplayKind = 1;
    dial.bAvailable = true;
    m_slots.StartDiagnosticViewer(3, 7, 2, dial);
    // The display kind is left at its default here, and that gives a graph as well.
    SDiagnosticStreamDescriptor graph;
    graph.bAvailable = true;
    m_slots.StartDiagnosticViewer(4, 7, 3, graph);
    EXPECT_EQ(m_slots.GetViewer(3)->GetKind(), CRealTimeStreamViewer::KindAngle);
    EXPECT_EQ(m_slots.GetViewer(4)->GetKind(), CRealTimeStreamViewer::KindGraph);
    EXPECT_TRUE(m_slots.IsVideoShown(7, 1));
    EXPECT_TRUE(m_slots.IsLocationShown(7));
    EXPECT_TRUE(m_slots.IsDiagnosticStreamShown(7, 2));
    EXPECT_TRUE(m_slots.IsDiagnosticStreamShown(7, 3));
    // Slots 0 and 1 show the same source; the search returns the lower one.
    EXPECT_EQ(m_slots.FindSlot(7, 1, 1), 0);
    EXPECT_EQ(m_slots.FindSlot(7, 1, 0), -1);
    int iKind;
    int32_t iDevice;
    int32_t iChannel;
    EXPECT_FALSE(m_slots.GetSlotChannel(5, iKind, iDevice, iChannel));
    // The channel is set to -1 for an empty slot, although the call returns false.
    EXPECT_EQ(iChannel, -1);
    EXPECT_FALSE(m_slots.GetSlotChannel(60, iKind, iDevice, iChannel));
    EXPECT_EQ(m_slots.GetSlotDescriptor(60), nullptr);
    ASSERT_NE(m_slots.GetSlotDescriptor(0), nullptr);

    m_frame.ClearCalls();
    m_frame.pContainer = &m_slots;
    // One call closes every viewer of the source. Each stop is reported on its own, and the lock
    // must be free at both reports.
    EXPECT_EQ(m_slots.CloseVideoViewers(7, 1), 2);
    EXPECT_EQ(m_frame.Count("HandleSlotStopped 0"), 1);
    EXPECT_EQ(m_frame.Count("HandleSlotStopped 1"), 1);
    EXPECT_EQ(m_frame.lockFreeAtStop, (std::vector<bool>{true, true}));
    m_frame.pContainer = nullptr;
    EXPECT_FALSE(m_slots.IsVideoShown(7, 1));
    EXPECT_EQ(m_slots.CloseDiagnosticViewers(7, 2), 1);
    EXPECT_EQ(m_slots.CloseLocationViewers(7), 1);
    // CloseSlot hands back what it closed through its arguments; here that is the graph of channel
    // 3.
    ASSERT_TRUE(m_slots.CloseSlot(4, iDevice, iChannel, iKind, true));
    EXPECT_EQ(iKind, CRealTimeStreamViewer::KindGraph);
    EXPECT_EQ(iChannel, 3);
    EXPECT_FALSE(m_slots.CloseSlot(4, iDevice, iChannel, iKind, true)) << "disabled now";
    EXPECT_FALSE(m_slots.CloseSlot(5, iDevice, iChannel, iKind, true)) << "empty";
    // The slots run from 0 to 5, so 6 is the first index outside.
    EXPECT_EQ(m_slots.StartViewer(6, 1), nullptr) << "outside the array";
}

// The day's folder of every device is one folder of the test.
class CDatedFolders final : public IMediaRecorderConfiguration {
public:
    std::wstring root;
    // Set to false, it plays a folder that could not be made.
    bool bCreates = true;
    int iAsked = 0;
    // Gives root as the full path whatever the date, and checks that folder kind 1 is asked for.
    // The paths are filled even when the answer is false, so a caller that ignored the answer
    // would still save a picture and be caught by the count.
    bool GetDatedFolderCreate(int iFolderKind, const SDateTime&, uint32_t, std::wstring& relative,
                              std::wstring& full) override
    {
        ++iAsked;
        EXPECT_EQ(iFolderKind, 1);
        relative = L"2026/12 December/19";
        full = root;
        return bCreates;
    }
};

TEST_F(ViewerSlotsContainerTest, AutomaticSnapshotsOfRecordedChannelsGoToTheDaysFolderAndTheStrip)
{
    CScratchFolder folder;
    CDatedFolders folders;
    // The last character of Path() is dropped so that the saved path begins with Native() +
    // "/AutoSnapshots/", as compared below.
    folders.root = folder.Path().substr(0, folder.Path().size() - 1);
    m_frame.pRecorderConfiguration = &folders;
    CTranscriptPlayer first;
    CTranscriptPlayer second;
    // Players are given out in the order of the starts: first goes to slot 0 with channel 1,
    // second to slot 1 with channel 2.
    ViewerTestPlayers() = {&first, &second};
    m_slots.SetSlotCount(4);
    m_slots.StartVideo(0, 7, 1, Descriptor());
    m_slots.StartVideo(1, 7, 2, Descriptor());
    static const uint8_t kPayload[4] = {0, 0, 1, 0x65};
    m_slots.HandleMediaPacket(ViewerVideoPacket(0, 1000, 0x13, kPayload, 4, 7, 1));
    m_slots.HandleMediaPacket(ViewerVideoPacket(0, 1000, 0x13, kPayload, 4, 7, 2));
    m_slots.SetRecordingQuery([](int32_t iDeviceID, int32_t iChannel) { return iDeviceID == 7 && iChannel == 1; });
    CSnapshotFilesMap registry;
    CVideoSnapshotsView view(&m_frame, &registry);

    m_slots.TakeAutoSnapshots(registry, view);
    ASSERT_EQ(first.Lines("SaveCurrentFrame").size(), 1u);
    EXPECT_TRUE(second.Lines("SaveCurrentFrame").empty()) << "channel 2 is not recorded";
    // The path is converted character by character, which does for plain ASCII.
    const std::string saved(first.savedPath.begin(), first.savedPath.end());
    const std::string prefix = folder.Native() + "/AutoSnapshots/";
    ASSERT_EQ(saved.substr(0, prefix.size()), prefix);
    const std::string name = saved.substr(prefix.size());
    ASSERT_EQ(name.size(), std::string("HH_MM_SS_7_2.jpg").size()) << name;
    // The first eight characters are the time, HH_MM_SS. The channel in the name counts from 1, so
    // channel 1 of device 7 ends in _7_2.
    EXPECT_EQ(name.substr(8), "_7_2.jpg");
    EXPECT_EQ(name[2], '_');
    EXPECT_EQ(name[5], '_');
    struct stat info;
    EXPECT_EQ(stat((folder.Native() + "/AutoSnapshots").c_str(), &info), 0);
    EXPECT_EQ(registry.GetCount(), 1);

    // A dated folder that cannot be made: nothing.
    folders.bCreates = false;
    m_slots.TakeAutoSnapshots(registry, view);
    EXPECT_EQ(first.Lines("SaveCurrentFrame").size(), 1u);
    EXPECT_EQ(registry.GetCount(), 1);
    // The players and the folders are locals and go before TearDown runs, so the viewers must
    // release them here and the frame must forget its pointer.
    m_slots.CloseAll();
    m_frame.pRecorderConfiguration = nullptr;
}

// Players made at each restart of a stream, freed at their last release.
IMediaStreamPlayer* CreateSlotStressPlayer()
{
    auto* pPlayer = new CTranscriptPlayer();
    // No list owns these players, so each deletes itself when the last reference goes, on
    // whichever thread that happens.
    pPlayer->bDeleteAtZero = true;
    // Writes are not recorded, or the transcripts would grow with every packet of the run.
    pPlayer->bRecordWrites = false;
    return pPlayer;
}

// A network thread feeds video and data packets, a storage thread takes
// snapshots, and the GUI thread starts, resizes, swaps and closes the grid.
TEST(ViewerSlotsContainerStress, PacketsAndSnapshotsKeepComingWhileTheGridChangesAndCloses)
{
    CScratchFolder folder;
    CDatedFolders days;
    days.root = folder.Path().substr(0, folder.Path().size() - 1);
    CTestUserMonitor frame;
    frame.pRecorderConfiguration = &days;
    const HWND hView = CreateTestChildWindow(L"ViewerSlotsStressView", frame.GetMainWindow(), 640, 480);
    SMediaPlayerLibrary library;
    library.pfnCreatePlayer = &CreateSlotStressPlayer;
    CViewerSlotsContainer slots(&frame);
    slots.SetParentWindow(hView);
    slots.SetPlayerLibrary(&library);
    // Of the video channels 0 to 3, just 0 and 2 count as recorded and give snapshots.
    slots.SetRecordingQuery([](int32_t, int32_t iChannel) { return iChannel % 2 == 0; });
    CSnapshotFilesMap registry;
    CVideoSnapshotsView view(&frame, &registry);
    view.SetChannel(7, 0);
    std::atomic<bool> bStop{false};
    std::atomic<int> iFed{0};
    std::atomic<int> iRuns{0};
    // The thread uses the test's locals by reference, so it must be joined before any of them
    // goes.
    std::thread network([&] {
        static const uint8_t kPayload[4] = {0, 0, 1, 0x65};
        for (uint32_t dwSerial = 1; !bStop.load(); ++dwSerial) {
            // Every 50th packet of a channel restarts its stream.
            slots.HandleMediaPacket(ViewerVideoPacket(dwSerial % 50 == 0 ? 0 : dwSerial, dwSerial * 40000ull, 0x13,
                                                      kPayload, 4, 7, dwSerial % 4));
            // The data packets go to streams 4 and 5, the two that the diagnostic viewers are
            // started for; the video channels are 0 to 3.
            SMediaPacket data = ViewerVideoPacket(dwSerial, dwSerial * 40000ull, 0, kPayload, 4, 7, 4 + dwSerial % 2);
            data.iMediaType = CRealTimeStreamViewer::kDataMediaType;
            slots.HandleMediaPacket(data);
            ++iFed;
        }
    });
    std::thread storage([&] {
        while (!bStop.load()) {
            slots.TakeAutoSnapshots(registry, view);
            ++iRuns;
            std::this_thread::yield();
        }
    });
    SDiagnosticStreamDescriptor dial;
    dial.iDisplayKind = 1;
    dial.iValueType = 1;
    dial.bAvailable = true;
    SDiagnosticStreamDescriptor graph = dial;
    graph.iDisplayKind = 2;
    graph.iValuesPerSample = 2;
    graph.iSamplesPerSecond = 25;
    const int counts[] = {4, 9, 1, 6, 4};
    // Each round mixes the steps differently. Round 7 sets a count of 1, starts video in slot 3
    // and the graph in slot 5, then swaps slots 3 and 2. Starts and swaps thus also meet slots
    // beyond the current count.
    for (int i = 0; i < 1000; ++i) {
        slots.SetSlotCount(counts[i % 5]);
        SLiveStreamDescriptor descriptor;
        descriptor.bDeviceKnown = true;
        descriptor.iFrameRate = 25;
        descriptor.inputFormatName = "H264";
        slots.StartVideo(i % 4, 7, i % 4, descriptor);
        slots.StartDiagnosticViewer(4 + i % 2, 7, 4 + i % 2, i % 2 == 0 ? dial : graph);
        slots.SwapSlots(i % 4, (i + 1) % 6);
        if (i % 50 == 49) {
            // This happens 20 times in the 1000 rounds. CloseAll leaves an array of size 0, so
            // until the next line the other two threads may find a container without slots.
            slots.CloseAll();
            slots.SetSlotCount(4);
        }
        // The buttons that a packet's restart closed by post, and the
        // windows' repaints, go here.
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
    }
    // Both threads look at the flag once per turn and finish the turn they are in. They are joined
    // before the last CloseAll, so nothing feeds or saves while the window and the container go.
    bStop = true;
    network.join();
    storage.join();
    slots.CloseAll();
    DestroyWindow(hView);
    frame.pRecorderConfiguration = nullptr;
    // Without these two counts the test could pass with a thread that had done nothing.
    EXPECT_GT(iFed.load(), 0);
    EXPECT_GT(iRuns.load(), 0);
    EXPECT_EQ(slots.GetArraySize(), 0);
}

}  // namespace viewer_slots_container_test
