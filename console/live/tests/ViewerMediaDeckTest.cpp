// A viewer slot over MediaDeck itself: an ffmpeg-made H.264 stream, cut
// into fragments as a device sends them and fed from a network thread, is
// drawn picture by picture into the slot's picture window; on the desktop
// backend off screen, the slot's grab shows it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "console/live/MediaPlayerLibraries.h"
#include "console/live/tests/CountingMediaDeck.h"
#include "console/live/tests/LiveStreamTestSupport.h"
#include "console/live/SnapshotFilesMap.h"
#include "console/live/VideoSnapshotsView.h"
#include "console/live/ViewerSlotsContainer.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "console/live/tests/PluginTestSupport.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "core/AutoDeleteObject.h"
#include "platform/ui/Surface.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/PicturePixels.h"
#include "plugins/mediadeck/MediaDeck.h"
#include "testing/MediaFixtures.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace viewer_mediadeck_test {

using counting_mediadeck::CCountingMediaDeck;


int ProbeFrameCount(const std::string& path)
{
    const SToolResult result = RunTool(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'",
        "");
    return result.exitCode == 0 ? std::atoi(result.output.c_str()) : -1;
}

constexpr uint64_t kFirstTime = 1000000;

// The stream of device 7's channel, as the device sends it.
std::vector<SMediaPacket> DevicePackets(const CMediaFixture& h264, uint32_t dwChannel = 1)
{
    return LiveChannelPackets(h264, 7, dwChannel, kFirstTime);
}

// The share of the window's pixels that are not black, from its surface.
double LitShare(HWND hWnd, SSurfacePixels* pSize)
{
    HDC hDC = GetDC(hWnd);
    if (hDC == nullptr)
        return 0;
    SSurfacePixels pixels;
    int iLit = 0;
    if (GetSurfacePixels(hDC, &pixels)) {
        for (int32_t y = 0; y < pixels.height; ++y) {
            const auto* pRow = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(pixels.pPixels) +
                                                                 static_cast<size_t>(y) * pixels.stride);
            for (int32_t x = 0; x < pixels.width; ++x)
                iLit += (pRow[x] & 0x00FFFFFF) != 0 ? 1 : 0;
        }
    }
    ReleaseDC(hWnd, hDC);
    *pSize = pixels;
    return pixels.width > 0 ? static_cast<double>(iLit) / (pixels.width * pixels.height) : 0;
}

// Samples of the picture rectangle of the grab whose colour is not the
// picture window's own.
int DifferingSamples(const SUiImage& image, const RECT& picture, HWND hPicture)
{
    HDC hDC = GetDC(hPicture);
    SSurfacePixels pixels;
    if (hDC == nullptr || !GetSurfacePixels(hDC, &pixels) || pixels.width < picture.right - picture.left ||
        pixels.height < picture.bottom - picture.top) {
        if (hDC != nullptr)
            ReleaseDC(hPicture, hDC);
        return -1;
    }
    int iDiffering = 0;
    for (int y = picture.top + 4; y < picture.bottom; y += 8) {
        const auto* pRow = reinterpret_cast<const uint32_t*>(reinterpret_cast<const uint8_t*>(pixels.pPixels) +
                                                             static_cast<size_t>(y - picture.top) * pixels.stride);
        for (int x = picture.left + 4; x < picture.right; x += 8) {
            const uint32_t own = pRow[x - picture.left];
            const SRgb drawn{static_cast<int>((own >> 16) & 0xFF), static_cast<int>((own >> 8) & 0xFF),
                             static_cast<int>(own & 0xFF)};
            iDiffering += NearColour(PixelOf(image, x, y), drawn, 8) ? 0 : 1;
        }
    }
    ReleaseDC(hPicture, hDC);
    return iDiffering;
}

class Interop_viewer_ffprobe : public ViewerFixture {};

// The day's folder of every device: a folder given, or none at all.
class CSnapshotDayFolders final : public IMediaRecorderConfiguration {
public:
    std::wstring full;
    bool bCreates = true;
    bool GetDatedFolderCreate(int, const SDateTime&, uint32_t, std::wstring& relative, std::wstring& folder) override
    {
        relative = L"2026/12 December/19";
        folder = full;
        return bCreates;
    }
};

// "codec_name,width,height" of the file's first video stream.
std::string ProbePicture(const std::string& path)
{
    const SToolResult result = RunTool(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height -of csv=p=0 '" + path + "'",
        "");
    std::string text = result.exitCode == 0 ? result.output : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// The main view as the tests see it: black, with every slot's picture area
// in the container's slot colour (the main frame's own painting does more).
LRESULT SlotsTestViewProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    static CViewerSlotsContainer* s_pSlots = nullptr;
    if (uMsg == WM_USER + 1) {
        s_pSlots = reinterpret_cast<CViewerSlotsContainer*>(lParam);
        return 0;
    }
    if (uMsg != WM_PAINT || s_pSlots == nullptr)
        return DefWindowProc(hWnd, uMsg, wParam, lParam);
    PAINTSTRUCT paint;
    HDC hDC = BeginPaint(hWnd, &paint);
    RECT client;
    GetClientRect(hWnd, &client);
    HBRUSH hBlack = CreateSolidBrush(RGB(0, 0, 0));
    FillRect(hDC, &client, hBlack);
    DeleteObject(hBlack);
    for (int i = s_pSlots->GetFirstVisibleSlot(); i <= s_pSlots->GetLastVisibleSlot(); ++i) {
        RECT picture;
        if (!s_pSlots->GetSlotRect(client, i, CViewerSlotsContainer::RectPicture, picture))
            continue;
        HBRUSH hSlot = CreateSolidBrush(s_pSlots->GetSlotColor(i));
        FillRect(hDC, &picture, hSlot);
        DeleteObject(hSlot);
    }
    EndPaint(hWnd, &paint);
    return 0;
}

std::vector<std::string> FilesIn(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace viewer_mediadeck_test

using namespace viewer_mediadeck_test;

TEST_F(Interop_viewer_ffprobe, TheSlotDrawsEveryFrameOfAFragmentedH264Stream)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 10)) << h264.Error();
    const int iFrames = ProbeFrameCount(h264.Path());
    ASSERT_EQ(iFrames, 10);
    const std::vector<SMediaPacket> packets = DevicePackets(h264);
    ASSERT_GT(packets.size(), static_cast<size_t>(iFrames) + 1);  // some frames span fragments

    CCountingMediaDeck::Reset();
    m_library.pfnCreatePlayer = &CCountingMediaDeck::Create;
    StartVideo(0);
    SLiveStreamDescriptor descriptor;
    descriptor.bDeviceKnown = true;
    descriptor.iFrameRate = 25;
    descriptor.inputFormatName = "H264";
    m_pViewer->SetDescriptor(descriptor);
    m_pViewer->StartVideo(7, 1);
    const HWND hPicture = m_pViewer->GetPictureWindow();
    ASSERT_NE(hPicture, nullptr);
    m_frame.TakePosted();

    SendAtStreamPace(*m_pViewer, packets, kFirstTime);
    EXPECT_TRUE(WaitForCondition([&] { return CCountingMediaDeck::s_iDrawn.load() >= iFrames; }))
        << CCountingMediaDeck::s_iDrawn.load() << " of " << iFrames;
    // The device's next frame waits for the one after it: nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(CCountingMediaDeck::s_iDrawn.load(), iFrames);

    // Each frame went in whole, with its last fragment's timestamp.
    std::vector<int64_t> expected;
    for (const SMediaFixtureFrame& frame : h264.Frames())
        expected.push_back(static_cast<int64_t>(kFirstTime + frame.qwTime));
    expected.push_back(static_cast<int64_t>(packets.back().qwTimestamp));
    EXPECT_EQ(CCountingMediaDeck::Written(), expected);

    // The decode thread reported the picture's size by post.
    int iWidth = 0;
    int iHeight = 0;
    m_pViewer->GetPictureSize(iWidth, iHeight);
    EXPECT_EQ(iWidth, 160);
    EXPECT_EQ(iHeight, 120);
    const auto posted = m_frame.TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0], std::make_pair(static_cast<UINT>(WM_USER + 54), static_cast<WPARAM>(kSlot)));

    // The test pattern fills the picture window: most of it is not black.
    SSurfacePixels size;
    EXPECT_GT(LitShare(hPicture, &size), 0.5);
    EXPECT_EQ(size.width, 320);
    EXPECT_EQ(size.height, 240);
    m_pViewer->Stop(true);
}

// The snapshot task over real players: of the two channels MediaDeck plays
// in slots 0 and 1, only the recorded one is saved, as a JPEG of the
// picture's size, listed in the registry and the live strip.
TEST_F(Interop_viewer_ffprobe, AutomaticSnapshotsSaveTheRecordedChannelsPictureAsAJpeg)
{
    REQUIRE_TOOL("ffmpeg");
    REQUIRE_TOOL("ffprobe");
    CScratchFolder folder;
    CMediaFixture h264;
    ASSERT_TRUE(h264.MakeH264(folder.Native(), 10)) << h264.Error();
    std::vector<SMediaPacket> packets = DevicePackets(h264, 0);
    for (SMediaPacket packet : DevicePackets(h264, 1))
        packets.push_back(packet);
    std::stable_sort(packets.begin(), packets.end(),
                     [](const SMediaPacket& a, const SMediaPacket& b) { return a.qwTimestamp < b.qwTimestamp; });

    CTestUserMonitor& frame = m_frame;
    CSnapshotDayFolders days;
    days.full = folder.Path(L"day");
    ASSERT_EQ(mkdir((folder.Native() + "/day").c_str(), 0700), 0);
    frame.pRecorderConfiguration = &days;
    const HWND hView = CreateTestChildWindow(L"SnapshotSlotsView", frame.GetMainWindow(), 640, 480);
    SMediaPlayerLibrary library;
    library.pfnCreatePlayer = &CCountingMediaDeck::Create;
    CCountingMediaDeck::Reset();
    CViewerSlotsContainer slots(&frame);
    slots.SetParentWindow(hView);
    slots.SetPlayerLibrary(&library);
    slots.SetSlotCount(4);
    SLiveStreamDescriptor descriptor;
    descriptor.bDeviceKnown = true;
    descriptor.iFrameRate = 25;
    descriptor.inputFormatName = "H264";
    slots.StartVideo(0, 7, 0, descriptor);
    slots.StartVideo(1, 7, 1, descriptor);
    slots.SetRecordingQuery([](int32_t iDeviceID, int32_t iChannel) { return iDeviceID == 7 && iChannel == 0; });
    SendAtStreamPace(slots, packets, kFirstTime);
    ASSERT_TRUE(WaitForCondition([&] { return CCountingMediaDeck::s_iDrawn.load() >= 20; }))
        << CCountingMediaDeck::s_iDrawn.load() << " pictures drawn";

    CSnapshotFilesMap registry;
    CVideoSnapshotsView view(&frame, &registry);
    ASSERT_NE(view.Create(frame.GetMainWindow(), RECT{0, 480, 640, 580}, WS_CHILD | WS_VISIBLE, 0), nullptr);
    view.SetChannel(7, 0);
    slots.TakeAutoSnapshots(registry, view);
    const std::string snapshots = folder.Native() + "/day/AutoSnapshots";
    const std::vector<std::string> names = FilesIn(snapshots);
    ASSERT_EQ(names.size(), 1u) << "channel 1 is not recorded";
    const std::string& name = names[0];
    ASSERT_EQ(name.size(), std::string("HH_MM_SS_7_1.jpg").size()) << name;
    EXPECT_EQ(name.substr(8), "_7_1.jpg");
    for (const size_t at : {0u, 1u, 3u, 4u, 6u, 7u})
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(name[at]))) << name;
    EXPECT_EQ(ProbePicture(snapshots + "/" + name), "mjpeg,160,120");
    EXPECT_EQ(registry.GetCount(), 1);
    EXPECT_EQ(view.GetImageTimes().size(), 1u) << "the live strip shows it";

    // A day's folder that cannot be made, or one whose snapshot folder
    // cannot be made under it: nothing more is written or listed.
    days.bCreates = false;
    slots.TakeAutoSnapshots(registry, view);
    std::ofstream(folder.Native() + "/plain") << "a file, not a folder";
    days.bCreates = true;
    days.full = folder.Path(L"plain");
    slots.TakeAutoSnapshots(registry, view);
    EXPECT_EQ(FilesIn(snapshots).size(), 1u);
    EXPECT_EQ(registry.GetCount(), 1);
    EXPECT_EQ(view.GetImageTimes().size(), 1u);

    slots.CloseAll();
    view.Destroy();
    frame.pRecorderConfiguration = nullptr;
    DestroyWindow(hView);
}

// A 4-slot main view off screen plays SMPTE bars in slot 0 and the test
// source in slot 1 through mediadeck.mpl: the grab shows the bars in slot
// 0's picture rectangle, the many-coloured source in slot 1's, and the slot
// grey in the two empty ones.
TEST(Interop_ffmpeg, FourSlotsShowTwoLivePicturesAndTheGreyOfTheEmptyOnes)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder scratch;
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    {
        CForeignWindowCalls foreignCalls;
        const std::string bars = scratch.Native() + "/bars.h264";
        ASSERT_EQ(RunTool("ffmpeg -v error -f lavfi -i smptebars=size=320x240:rate=25 -frames:v 25 -c:v libx264 "
                          "-pix_fmt yuv420p -bf 0 -g 25 -threads 1 -x264-params repeat-headers=1 -f h264 '" +
                              bars + "'",
                          "")
                      .exitCode,
                  0);
        CMediaFixture smpte;
        ASSERT_TRUE(smpte.LoadH264(bars, 25));
        ASSERT_EQ(mkdir((scratch.Native() + "/testsrc").c_str(), 0700), 0);
        CMediaFixture testsrc;
        ASSERT_TRUE(testsrc.MakeH264(scratch.Native() + "/testsrc", 25)) << testsrc.Error();
        std::vector<SMediaPacket> packets = DevicePackets(smpte, 0);
        for (const SMediaPacket& packet : DevicePackets(testsrc, 1))
            packets.push_back(packet);
        std::stable_sort(packets.begin(), packets.end(),
                         [](const SMediaPacket& a, const SMediaPacket& b) { return a.qwTimestamp < b.qwTimestamp; });
        CMediaPlayerLibraries libraries(WidePath(MEDIADECK_PROGRAM_FOLDER));
        const int iIndex = libraries.FindByName(L"MediaDeck");
        ASSERT_GE(iIndex, 0);

        CTestUserMonitor frame;
        ShowWindow(frame.GetMainWindow(), SW_SHOW);
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &SlotsTestViewProc;
        windowClass.lpszClassName = L"SlotsTestView";
        RegisterClass(&windowClass);
        const HWND hView = CreateWindowEx(0, L"SlotsTestView", L"View", WS_CHILD | WS_VISIBLE, 0, 0, 640, 480,
                                          frame.GetMainWindow(), 0, nullptr);
        ASSERT_NE(hView, nullptr);
        auto pSlots = std::make_unique<CViewerSlotsContainer>(&frame);
        SendMessage(hView, WM_USER + 1, 0, reinterpret_cast<LPARAM>(pSlots.get()));
        pSlots->SetParentWindow(hView);
        pSlots->SetPlayerLibrary(libraries.Get(iIndex));
        pSlots->SetSlotCount(4);
        SLiveStreamDescriptor descriptor;
        descriptor.bDeviceKnown = true;
        descriptor.iFrameRate = 25;
        descriptor.inputFormatName = "H264";
        pSlots->StartVideo(0, 7, 0, descriptor);
        pSlots->StartVideo(1, 7, 1, descriptor);
        auto pump = [&] { UiTestPump(); };
        SendAtStreamPace(*pSlots, packets, kFirstTime, pump);
        pSlots->Layout();  // the first packets' restarts took the buttons down
        InvalidateRect(hView, nullptr, true);

        RECT client;
        GetClientRect(hView, &client);
        RECT pictures[4];
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(pSlots->GetSlotRect(client, i, CViewerSlotsContainer::RectPicture, pictures[i]));
        // The bars' top two thirds: seven bars of 75% colours.
        static const SRgb kBars[7] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                      {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
        auto barsShown = [&](const SUiImage& image) {
            const RECT& p = pictures[0];
            for (int k = 0; k < 7; ++k) {
                const int x = p.left + (p.right - p.left) * (2 * k + 1) / 14;
                const int y = p.top + (p.bottom - p.top) / 3;
                if (!NearColour(PixelOf(image, x, y), kBars[k], 40))
                    return false;
            }
            return true;
        };
        const char* szHome = std::getenv("HOME");
        const std::string shot = (szHome != nullptr ? std::string(szHome) : scratch.Native()) + "/viewer-slots-4.png";
        SUiImage image;
        EXPECT_TRUE(WaitForCondition([&] {
            pump();
            return GrabPicture(hView, shot, &image) && barsShown(image);
        })) << "no bars in slot 0";
        ASSERT_EQ(image.width, 640);
        ASSERT_EQ(image.height, 480);

        // Slot 1: the test source's many colours, none of them the bars'
        // layout, inside its own rectangle.
        std::set<int> colours;
        int iGrey = 0;
        int iSamples = 0;
        const RECT& source = pictures[1];
        for (int y = source.top + 4; y < source.bottom; y += 8) {
            for (int x = source.left + 4; x < source.right; x += 8) {
                const SRgb shown = PixelOf(image, x, y);
                colours.insert((shown.r / 64) * 16 + (shown.g / 64) * 4 + shown.b / 64);
                iGrey += NearColour(shown, SRgb{0x40, 0x40, 0x40}, 6) ? 1 : 0;
                ++iSamples;
            }
        }
        EXPECT_GE(colours.size(), 8u);
        EXPECT_LT(iGrey, iSamples / 10) << "slot 1 shows no picture";
        // The empty slots: the slot grey all over their picture areas.
        for (int i = 2; i < 4; ++i) {
            SCOPED_TRACE(i);
            const RECT& p = pictures[i];
            for (const POINT at : {POINT{p.left + 2, p.top + 2}, POINT{(p.left + p.right) / 2, (p.top + p.bottom) / 2},
                                   POINT{p.right - 3, p.bottom - 3}})
                EXPECT_TRUE(NearColour(PixelOf(image, at), SRgb{0x40, 0x40, 0x40}, 2)) << at.x << "," << at.y;
        }
        // Each picture stays in its slot: just outside them, the view's own
        // black (the title bars).
        for (int i = 0; i < 2; ++i)
            EXPECT_TRUE(NearColour(PixelOf(image, (pictures[i].left + pictures[i].right) / 2, pictures[i].top - 3),
                                   SRgb{0, 0, 0}, 2))
                << "slot " << i << "'s title bar";

        pSlots->CloseAll();
        SendMessage(hView, WM_USER + 1, 0, 0);
        pSlots.reset();
        DestroyWindow(hView);
        for (int i = 0; i < 5; ++i)
            pump();
        EXPECT_EQ(CForeignWindowCalls::Calls(), std::vector<std::string>{});
    }
    UiStopBackend();
}

// mediadeck.mpl from the program folder, as the console loads it, plays
// into a slot of real widgets off screen: the slot's grab shows the picture
// in the picture rectangle, the still-image button in the title bar, and
// the parent's background around them.
TEST(Interop_ffmpeg, TheSlotsGrabOnTheDesktopShowsTheLivePicture)
{
    REQUIRE_TOOL("ffmpeg");
    CScratchFolder scratch;
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    {
        CForeignWindowCalls foreignCalls;
        CMediaFixture h264;
        ASSERT_TRUE(h264.MakeH264(scratch.Native(), 10)) << h264.Error();
        CMediaPlayerLibraries libraries(WidePath(MEDIADECK_PROGRAM_FOLDER));
        const int iIndex = libraries.FindByName(L"MediaDeck");
        ASSERT_GE(iIndex, 0);

        CTestUserMonitor frame;
        ShowWindow(frame.GetMainWindow(), SW_SHOW);
        WNDCLASS windowClass;
        windowClass.lpfnWndProc = &DefWindowProc;
        windowClass.lpszClassName = L"ViewerDesktopParent";
        RegisterClass(&windowClass);
        const HWND hParent = CreateWindowEx(0, L"ViewerDesktopParent", L"View", WS_CHILD | WS_VISIBLE, 0, 0, 400, 300,
                                            frame.GetMainWindow(), 0, nullptr);
        ASSERT_NE(hParent, nullptr);
        auto pViewer = std::make_unique<CRealTimeStreamViewer>(1, &frame);
        pViewer->SetPlayerLibrary(libraries.Get(iIndex));
        pViewer->SetBackgroundColor(RGB(0, 0, 255));
        SLiveStreamDescriptor descriptor;
        descriptor.bDeviceKnown = true;
        descriptor.iFrameRate = 25;
        descriptor.inputFormatName = "H264";
        pViewer->SetDescriptor(descriptor);
        POINT origin{0, 0};
        ClientToScreen(hParent, &origin);
        const RECT picture{20, 40, 340, 280};  // in the parent
        pViewer->SetPictureRect(hParent, origin.x + picture.left, origin.y + picture.top, origin.x + picture.right,
                                origin.y + picture.bottom);
        pViewer->SetTitleRect(origin.x + 20, origin.y + 20, origin.x + 340, origin.y + 40);
        pViewer->StartVideo(7, 1);
        ASSERT_NE(pViewer->GetButtonWindow(), nullptr);
        auto pump = [&] { UiTestPump(); };

        SendAtStreamPace(*pViewer, DevicePackets(h264), kFirstTime, pump);
        const HWND hPicture = pViewer->GetPictureWindow();
        SSurfacePixels size;
        EXPECT_TRUE(WaitForCondition([&] { return LitShare(hPicture, &size) > 0.5; }, pump));
        int iWidth = 0;
        int iHeight = 0;
        EXPECT_TRUE(WaitForCondition(
            [&] {
                pViewer->GetPictureSize(iWidth, iHeight);
                return iWidth == 160 && iHeight == 120;
            },
            pump));
        // The first packet's restart closed the button; the container's next
        // layout places it again.
        EXPECT_EQ(pViewer->GetButtonWindow(), nullptr);
        pViewer->SetTitleRect(origin.x + 20, origin.y + 20, origin.x + 340, origin.y + 40);
        ASSERT_NE(pViewer->GetButtonWindow(), nullptr);
        const char* szHome = std::getenv("HOME");
        const std::string shot = (szHome != nullptr ? std::string(szHome) : scratch.Native()) + "/viewer-slot.png";
        SUiImage image;
        // Pictures still being drawn may not be shown yet: grabbed again
        // until the grab shows what the picture window holds.
        int iDiffering = -1;
        EXPECT_TRUE(WaitForCondition([&] {
            pump();
            iDiffering = GrabPicture(hParent, shot, &image) ? DifferingSamples(image, picture, hPicture) : -1;
            return iDiffering == 0;
        })) << iDiffering << " samples differ";
        ASSERT_EQ(image.width, 400);
        ASSERT_EQ(image.height, 300);
        // The picture area: lit and many-coloured, as the test pattern is.
        std::set<int> colours;
        int iLit = 0;
        int iSamples = 0;
        for (int y = picture.top + 4; y < picture.bottom; y += 8) {
            for (int x = picture.left + 4; x < picture.right; x += 8) {
                const SRgb shown = PixelOf(image, x, y);
                ++iSamples;
                iLit += shown.r + shown.g + shown.b > 30 ? 1 : 0;
                colours.insert((shown.r / 64) * 16 + (shown.g / 64) * 4 + shown.b / 64);
            }
        }
        EXPECT_GT(iLit, iSamples / 2);
        EXPECT_GE(colours.size(), 6u);
        // Around the picture the parent shows its own background, not the
        // picture or the slot's blue.
        const SRgb background = PixelOf(image, 380, 290);
        EXPECT_TRUE(NearColour(PixelOf(image, 10, 150), background, 8));
        EXPECT_TRUE(NearColour(PixelOf(image, 350, 150), background, 8));
        EXPECT_TRUE(NearColour(PixelOf(image, 180, 290), background, 8));
        // The still-image button sits in the title bar, left of its last
        // four heights (h = 20): from 240 to 260.
        RECT button;
        ASSERT_TRUE(GetWindowRect(pViewer->GetButtonWindow(), &button));
        EXPECT_EQ(button.left, 240);
        EXPECT_EQ(button.right, 260);
        EXPECT_FALSE(NearColour(PixelOf(image, 250, 30), background, 2)) << "no button drawn";

        pViewer->Stop(true);
        pViewer.reset();
        DestroyWindow(hParent);
        for (int i = 0; i < 5; ++i)
            pump();
        EXPECT_EQ(CForeignWindowCalls::Calls(), std::vector<std::string>{});
    }
    UiStopBackend();
}
