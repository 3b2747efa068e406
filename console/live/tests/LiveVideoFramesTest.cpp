// Popup live video frames and their collection on the headless layer, with
// players that keep a transcript: the window's place and title, the close
// box's request, feeding every popup of a channel, and the ways frames
// close.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "console/live/LiveVideoFrame.h"
#include "console/live/LiveVideoFramesCollection.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "platform/ui/Input.h"
#include "platform/ui/MessageLoop.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/Window.h"

namespace live_video_frames_test {

constexpr int32_t kDevice = 5;
constexpr int32_t kChannel = 2;
const uint8_t kPicture[4] = {0, 0, 1, 0x65};

// Only the picture size varies between tests. A size of 0 by 0 stands for a stream whose size is
// not known, and the two names make up the popup's title.
SLiveStreamDescriptor Descriptor(int iWidth, int iHeight)
{
    SLiveStreamDescriptor descriptor;
    descriptor.iWidth = iWidth;
    descriptor.iHeight = iHeight;
    descriptor.iFrameRate = 25;
    descriptor.inputFormatName = "H264";
    descriptor.deviceName = L"Gate";
    descriptor.channelName = L"Camera 3";
    return descriptor;
}

// A whole picture in one packet.
SMediaPacket Picture(uint32_t dwSerial, int32_t iDevice = kDevice, int32_t iChannel = kChannel)
{
    // The 64-bit constant keeps the product from wrapping in 32 bits. Device and channel are
    // widened to the packet's unsigned fields, and their defaults match the popups most tests
    // open.
    return ViewerVideoPacket(dwSerial, 40000ULL * dwSerial, 0x03, kPicture, 4, static_cast<uint32_t>(iDevice),
                             static_cast<uint32_t>(iChannel));
}

TEST(LiveVideoFrame, TheWindowFitsThePictureWithinTheDesktopCentredOnTheParent)
{
    // The desktop limits the size only and does not pull the window inside: the narrow row expects
    // a left edge of -5 and a top of -155.
    struct SRow {
        const char* szName;
        RECT parent;
        int iWidth, iHeight;
        RECT desktop;
        RECT expected;
    };
    const RECT big{0, 0, 1920, 1080};
    // With a known size the window is the fitted picture plus 10 each way, centred on the parent.
    // 352 by 288 gives 362 by 298, and around the centre (500, 400) that runs from 319 to 681 and
    // from 251 to 549. A size with a zero in it gives a window of 250 by 150.
    const SRow rows[] = {
        {"352x288", {100, 100, 900, 700}, 352, 288, big, {319, 251, 681, 549}},
        // The height doubles twice to 960; 1280 > 1270 halves both once.
        {"1280x240 on 1280x1024", {0, 0, 1280, 1024}, 1280, 240, {0, 0, 1280, 1024}, {315, 267, 965, 757}},
        {"1280x240 on a large desktop", {0, 0, 1280, 1024}, 1280, 240, {0, 0, 4000, 4000}, {-5, 27, 1285, 997}},
        {"narrow", {0, 0, 800, 600}, 100, 900, big, {-5, -155, 805, 755}},
        {"width 0", {100, 100, 900, 700}, 0, 288, big, {375, 325, 625, 475}},
        {"height 0", {100, 100, 900, 700}, 352, 0, big, {375, 325, 625, 475}},
        // Odd sums halve towards minus infinity.
        {"odd", {-3, -3, 0, 0}, 0, 0, big, {-127, -77, 123, 73}},
        // A desktop too small for any picture still ends.
        {"tiny desktop", {0, 0, 100, 100}, 352, 288, {0, 0, 4, 4}, {45, 45, 55, 55}},
    };
    for (const SRow& row : rows) {
        // The rows share the same expectations, so the name tells which one failed.
        SCOPED_TRACE(row.szName);
        RECT rect{};
        ASSERT_TRUE(CLiveVideoFrame::ComputeFrameRect(&row.parent, row.iWidth, row.iHeight, &row.desktop, &rect));
        EXPECT_EQ(rect.left, row.expected.left);
        EXPECT_EQ(rect.top, row.expected.top);
        EXPECT_EQ(rect.right, row.expected.right);
        EXPECT_EQ(rect.bottom, row.expected.bottom);
    }
    // A peer's huge size does not overflow, and no parent rectangle leaves
    // the placement to the system.
    const RECT parent{0, 0, 800, 600};
    RECT rect{};
    ASSERT_TRUE(CLiveVideoFrame::ComputeFrameRect(&parent, INT_MAX, 1, &big, &rect));
    // Only the limits are checked here. With a width of INT_MAX even adding the 10 for the border
    // would overflow an int, so the size has to be brought down before that or computed in a wider
    // type.
    EXPECT_LE(rect.right - rect.left, 1920);
    EXPECT_LE(rect.bottom - rect.top, 1080);
    EXPECT_FALSE(CLiveVideoFrame::ComputeFrameRect(nullptr, 352, 288, &big, &rect));
}

class LiveVideoFramesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        // The factory hands these out in list order, so the transcript that fills up shows which
        // frame asked for a player first.
        ViewerTestPlayers() = {&m_first, &m_second, &m_third};
        m_library.pfnCreatePlayer = &CreateViewerTestPlayer;
        m_collection.SetOwnerWindow(m_monitor.GetMainWindow());
        m_collection.SetMainFrame(&m_monitor);
        m_collection.SetMediaPlayerLibrary(&m_library);
    }
    void TearDown() override
    {
        // The frames close while the players and the main window still exist. The shared list is
        // cleared last, because its pointers lead to members of this fixture and must not reach
        // the next test.
        m_collection.CloseAllFrames();
        m_monitor.TakePosted();
        ViewerTestPlayers().clear();
    }
    // As the monitor behaviour does: on a network thread.
    void Deliver(const SMediaPacket& packet)
    {
        // The packet is handled on another thread, but the join means it has been dealt with on
        // return, so tests can check the outcome without waiting.
        std::thread network([&] { m_collection.HandleMediaPacket(packet); });
        network.join();
    }
    int Popup(int32_t iDevice, int32_t iChannel, const SLiveStreamDescriptor& descriptor)
    {
        const int iKey = m_collection.PopupVideoChannel(iDevice, iChannel, descriptor, nullptr);
        // The window handle is kept apart from the frame, so a test can ask about the window after
        // its frame is gone. The popup must have been made, since the result of FindFrame is used
        // unchecked.
        m_popups.push_back(m_collection.FindFrame(iKey)->GetWindow());
        return iKey;
    }
    // The popups made by Popup that still exist.
    size_t LivePopups()
    {
        // Asks the window system and not the collection, so a window left behind by a forgotten
        // frame would still be counted.
        size_t n = 0;
        for (const HWND hWnd : m_popups)
            n += IsWindow(hWnd) ? 1 : 0;
        return n;
    }

    std::vector<HWND> m_popups;
    CTestUserMonitor m_monitor;
    CTranscriptPlayer m_first;
    CTranscriptPlayer m_second;
    CTranscriptPlayer m_third;
    SMediaPlayerLibrary m_library;
    // Declared last and so destroyed first, while the library, the players and the monitor it was
    // pointed at still exist.
    CLiveVideoFramesCollection m_collection;
};

TEST_F(LiveVideoFramesTest, APopupIsCentredOnTheMainWindowTitledAndItsCloseBoxOnlyAsks)
{
    const int iKey = m_collection.PopupVideoChannel(kDevice, kChannel, Descriptor(352, 288), nullptr);
    EXPECT_EQ(iKey, 1);
    CLiveVideoFrame* pFrame = m_collection.FindFrame(iKey);
    ASSERT_NE(pFrame, nullptr);
    const HWND hWnd = pFrame->GetWindow();
    ASSERT_NE(hWnd, nullptr);
    EXPECT_EQ(GetWindowOwner(hWnd), m_monitor.GetMainWindow());
    RECT main{};
    RECT desktop{};
    RECT expected{};
    RECT rect{};
    GetWindowRect(m_monitor.GetMainWindow(), &main);
    // The work area is the desktop rectangle expected to limit the popup, so the expected place is
    // computed from the same inputs.
    SystemParametersInfo(SPI_GETWORKAREA, 0, &desktop, 0);
    ASSERT_TRUE(CLiveVideoFrame::ComputeFrameRect(&main, 352, 288, &desktop, &expected));
    GetWindowRect(hWnd, &rect);
    EXPECT_EQ(rect.left, expected.left);
    EXPECT_EQ(rect.top, expected.top);
    // 352 plus 10, and below 288 plus 10: the size is checked against plain numbers, not only
    // against ComputeFrameRect itself.
    EXPECT_EQ(rect.right - rect.left, 362);
    EXPECT_EQ(rect.bottom - rect.top, 298);
    EXPECT_EQ(GetWindowText(hWnd), L"Gate: Camera 3");
    // The blue pane fills the client area.
    const HWND hPane = pFrame->GetPictureWindow();
    ASSERT_NE(hPane, nullptr);
    EXPECT_EQ(GetParent(hPane), hWnd);
    RECT client{};
    RECT pane{};
    GetClientRect(hWnd, &client);
    GetClientRect(hPane, &pane);
    // Client rectangles start at 0, 0, so equal right and bottom edges mean equal sizes.
    EXPECT_EQ(pane.right, client.right);
    EXPECT_EQ(pane.bottom, client.bottom);

    // The close box posts the key and leaves the window.
    ASSERT_TRUE(UiPostCloseInput(hWnd));
    MSG msg;
    // Takes only this window's messages, and PM_REMOVE is what lets the loop come to an end.
    while (PeekMessage(&msg, hWnd, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    EXPECT_TRUE(IsWindow(hWnd));
    const auto posted = m_monitor.TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    // The message carries the key and no pointer, so an answer that comes after the frame is gone
    // finds nothing to close.
    EXPECT_EQ(posted[0], std::make_pair(CLiveVideoFramesCollection::kCloseFrameMessage, static_cast<WPARAM>(iKey)));
    // The main frame's answer closes it and hears that the viewer closed.
    m_monitor.ClearCalls();
    m_collection.CloseFrame(iKey);
    EXPECT_FALSE(IsWindow(hWnd));
    EXPECT_EQ(m_monitor.Calls(), std::vector<std::string>{"HandleStreamViewerClosed 5 2 1"});
    // An unknown key does nothing; keys keep growing after closes.
    m_collection.CloseFrame(iKey);
    // Still the one call from the first close: the second close of the same key was not reported.
    EXPECT_EQ(m_monitor.Calls().size(), 1u);
    // Key 1 is not given out again, so a late close message for the old popup cannot hit a newer
    // one.
    EXPECT_EQ(m_collection.PopupVideoChannel(kDevice, kChannel, Descriptor(0, 0), nullptr), 2);
    EXPECT_EQ(m_collection.PopupVideoChannel(kDevice, kChannel, Descriptor(0, 0), nullptr), 3);
}

TEST_F(LiveVideoFramesTest, AHostWindowIsDrawnIntoAndOutlivesItsFrame)
{
    // The host's size differs from the picture's 352 by 288, and the host belongs to the test, not
    // to the frame.
    const HWND hHost = CreateTestChildWindow(L"LiveVideoHost", m_monitor.GetMainWindow(), 320, 240);
    ASSERT_NE(hHost, nullptr);
    const int iKey = m_collection.PopupVideoChannel(kDevice, kChannel, Descriptor(352, 288), hHost);
    // No top-level window of the frame's class exists: with a host given, the frame makes no popup
    // and reports no window of its own.
    EXPECT_EQ(FindWindow(CLiveVideoFrame::kClassName, nullptr), nullptr);
    EXPECT_EQ(m_collection.FindFrame(iKey)->GetWindow(), nullptr);
    Deliver(Picture(1));
    // No picture rectangle was taken yet: all zero.
    EXPECT_EQ(m_first.Lines("SetVisualLocation"), std::vector<std::string>{"SetVisualLocation hwnd 0 0 0 0"});
    EXPECT_EQ(m_first.iWrites.load(), 1);
    m_collection.CloseFrame(iKey);
    // Closing ends the player but must leave windows the frame did not create. The test destroys
    // the host itself below.
    EXPECT_TRUE(IsWindow(hHost));
    EXPECT_TRUE(IsWindow(m_monitor.GetMainWindow()));
    EXPECT_EQ(m_first.Lines("Close").size(), 1u);
    DestroyWindow(hHost);
}

TEST_F(LiveVideoFramesTest, EveryPopupOfAChannelIsFedInKeyOrderAndRotated)
{
    // Different sizes give the two players different rectangles.
    const int iFirst = m_collection.PopupVideoChannel(kDevice, kChannel, Descriptor(352, 288), nullptr);
    const int iSecond = m_collection.PopupVideoChannel(kDevice, kChannel, Descriptor(0, 0), nullptr);
    const int iOther = m_collection.PopupVideoChannel(kDevice, kChannel + 1, Descriptor(0, 0), nullptr);
    EXPECT_TRUE(m_collection.IsChannelBeingWatched(kDevice, kChannel));
    // Channel 3 has a popup too, so the check needs a channel further away, here 6.
    EXPECT_FALSE(m_collection.IsChannelBeingWatched(kDevice, kChannel + 4));
    for (uint32_t dwSerial = 1; dwSerial <= 5; ++dwSerial)
        Deliver(Picture(dwSerial));
    // Other kinds, devices and channels reach no popup of this channel.
    SMediaPacket audio = Picture(6);
    // Device and channel stay right and only the media type differs, so nothing but the type can
    // keep this packet out.
    audio.iMediaType = 2;
    Deliver(audio);
    Deliver(Picture(6, kDevice + 1));
    // The first player went to the first key: it draws into that frame's
    // pane at the frame's client area on the screen.
    CLiveVideoFrame* pFirst = m_collection.FindFrame(iFirst);
    RECT client{};
    GetClientRect(pFirst->GetWindow(), &client);
    // The client area starts at 0, 0 in its own coordinates. Both corners are mapped because the
    // player is given screen coordinates.
    POINT topLeft{0, 0};
    POINT bottomRight{client.right, client.bottom};
    ClientToScreen(pFirst->GetWindow(), &topLeft);
    ClientToScreen(pFirst->GetWindow(), &bottomRight);
    // One line for five packets: the location is sent once and not repeated while the window stays
    // where it is.
    EXPECT_EQ(m_first.Lines("SetVisualLocation"),
              std::vector<std::string>{"SetVisualLocation hwnd " + std::to_string(topLeft.x) + " " +
                                       std::to_string(topLeft.y) + " " + std::to_string(bottomRight.x) + " " +
                                       std::to_string(bottomRight.y)});
    EXPECT_EQ(m_first.iWrites.load(), 5);
    EXPECT_EQ(m_second.iWrites.load(), 5);
    // A popup asks for a player only when a picture for its channel arrives, and none was sent to
    // channel 3.
    EXPECT_EQ(m_third.iWrites.load(), 0) << "the other channel's popup made no player";
    EXPECT_EQ(m_first.Lines("SetOptions"), std::vector<std::string>{"SetOptions 1"});

    m_collection.SetVideoFrameRotation(kDevice, kChannel, 90);
    // Looks at the last line only, so a rotation recorded earlier does not matter. The players
    // must exist by now, which the packets above have seen to.
    EXPECT_EQ(m_first.Lines("SetRotation").back(), "SetRotation 90");
    EXPECT_EQ(m_second.Lines("SetRotation").back(), "SetRotation 90");
    (void)iSecond;
    (void)iOther;
}

TEST_F(LiveVideoFramesTest, StopsAndDisconnectionsCloseWithoutTellingTheMainFrame)
{
    // Of the four popups the first and third share device and channel, the second differs in
    // channel and the last in device. The single picture therefore gives m_first and m_second to
    // the first and third.
    Popup(kDevice, kChannel, Descriptor(0, 0));
    Popup(kDevice, kChannel + 1, Descriptor(0, 0));
    Popup(kDevice, kChannel, Descriptor(0, 0));
    const int iKept = Popup(kDevice + 1, kChannel, Descriptor(0, 0));
    Deliver(Picture(1));
    // Forgets what opening and feeding recorded, so the later checks for no calls cover the
    // closing alone.
    m_monitor.ClearCalls();
    EXPECT_EQ(m_collection.StopVideoChannel(kDevice, kChannel), 2);
    EXPECT_EQ(m_first.Lines("Close").size(), 1u);
    EXPECT_EQ(m_second.Lines("Close").size(), 1u);
    // The two popups of channel 2 are already gone, so only the one of channel 3 is left to close
    // on this device.
    EXPECT_EQ(m_collection.HandleDeviceDisconnection(kDevice), 1);
    EXPECT_EQ(m_collection.GetFrameCount(), 1u);
    EXPECT_NE(m_collection.FindFrame(iKept), nullptr);
    EXPECT_EQ(LivePopups(), 1u);
    // Unlike CloseFrame, which reports HandleStreamViewerClosed, these ways of closing stay
    // silent.
    EXPECT_TRUE(m_monitor.Calls().empty());
    m_collection.CloseAllFrames();
    EXPECT_EQ(LivePopups(), 0u);
    EXPECT_TRUE(m_monitor.Calls().empty());
}

// A packet thread that still holds its reference after the close starts no
// player.
TEST_F(LiveVideoFramesTest, APacketAfterCloseStartsNoPlayer)
{
    const int iKey = Popup(kDevice, kChannel, Descriptor(0, 0));
    CLiveVideoFrame* pFrame = m_collection.FindFrame(iKey);
    // Plays the part of the packet thread's reference. Without it the close could free the frame,
    // and the lines below would use freed memory.
    pFrame->AddRef();
    m_collection.CloseFrame(iKey);
    EXPECT_TRUE(pFrame->IsClosed());
    // This would be the frame's first picture, the one that makes an open frame ask for a player,
    // so an empty transcript shows that the closed state stopped it.
    std::thread network([&] { pFrame->HandleMediaPacket(Picture(1)); });
    network.join();
    EXPECT_TRUE(m_first.Transcript().empty());
    // Balances the AddRef above. The frame must not be touched after this.
    pFrame->Release();
}

}  // namespace live_video_frames_test
