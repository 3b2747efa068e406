// The live video path of a viewer slot over a transcript player: the
// player's calls over a stream's life, the order and restart rules, the
// live queue limit, the data packets, the picture size report and the
// still-image button.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "console/live/AngleViewer.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "core/io/IMediaRecorderConfiguration.h"
#include "core/text/DateTime.h"
#include "core/xml/LanguageTexts.h"
#include "platform/ui/Responder.h"
#include "platform/ui/SystemDialogs.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/ScratchFolder.h"

namespace {

class ViewerVideoTest : public ViewerFixture {};

} // namespace

TEST_F(ViewerVideoTest, CallsThePlayerInTheOrderOfAStreamsLife)
{
    StartVideo();
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateReady);
    Feed(1, 1000);
    Feed(2, 2000);
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StatePlaying);
    m_pViewer->Stop(true);

    // The whole transcript is compared, so an added, missing or moved call fails. The two AddRefs
    // are the viewer's and the sink's. The sink lets go after EndOfStream and before Stop, the
    // viewer only after Close, which brings the count back to 0. A write shows its length and
    // timestamp.
    const std::vector<std::string> expected = {
        "Create", "AddRef", "SetLogger", "SetOptions 1", "SetEventHandler set", "SetRotation 90", "SetFrameRate 25",
        "SetVisualLocation hwnd 10 36 330 276", "GetInputMode",
        "AddRef",  // the assembly buffer's frame sink
        "SetInputFormat none H264", "Start", "Write 4 1000", "Write 4 2000", "EndOfStream",
        "Release",  // the sink let go
        "Stop", "Close", "Release"};
    EXPECT_EQ(m_player.Transcript(), expected);
    EXPECT_EQ(m_player.GetRefs(), 0);
    EXPECT_EQ(m_frame.Count("RedrawSlot 2"), 1);  // the first packet only
    EXPECT_EQ(m_frame.Count("HandleSlotStopped 2"), 1);
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateDisabled);
}

TEST_F(ViewerVideoTest, KeepingTheAspectRatioAddsItsOptionBit)
{
    m_frame.settings.bKeepOriginalAspectRatio = true;
    StartVideo();
    Feed(1, 1000);
    // 5 is the 1 of the plain stream plus bit 4 for the aspect ratio.
    EXPECT_EQ(m_player.Lines("SetOptions"), std::vector<std::string>{"SetOptions 5"});
}

TEST_F(ViewerVideoTest, InputModeTwoFeedsAStreamBufferOfOneMebibyte)
{
    m_player.iInputMode = 2;
    StartVideo();
    Feed(1, 1000);
    // Ends the test here when no buffer was set, as the lines below read through the pointer.
    ASSERT_NE(m_player.pSource, nullptr);
    EXPECT_EQ(m_player.Lines("SetInputFormat"), std::vector<std::string>{"SetInputFormat buffer H264"});
    // Used and free bytes together are the capacity: 4 and 1048572 make 1048576.
    EXPECT_EQ(m_player.pSource->GetUsedSize() + m_player.pSource->GetFreeSize(), 0x100000);
    EXPECT_EQ(m_player.pSource->GetUsedSize(), 4);  // the frame went into the buffer
    // In this mode the bytes reach the player through the buffer, so Write is never called.
    EXPECT_EQ(m_player.iWrites.load(), 0);
    m_pViewer->Stop(true);
    EXPECT_EQ(m_player.GetRefs(), 0);
}

TEST_F(ViewerVideoTest, AnyOtherInputModeStartsNothingAndEachPacketTriesAgain)
{
    m_player.iInputMode = 3;
    StartVideo();
    Feed(1, 1000);
    Feed(2, 2000);
    EXPECT_TRUE(m_player.Lines("Start").empty());
    EXPECT_TRUE(m_player.Lines("SetInputFormat").empty());
    // One question for each of the two packets shows the retry, while the single Create below
    // shows that the retry doesn't build another player.
    EXPECT_EQ(m_player.Lines("GetInputMode").size(), 2u);
    EXPECT_EQ(m_player.iWrites.load(), 0);
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateReady);
    EXPECT_EQ(m_player.Lines("Create").size(), 1u);  // the player is kept
}

TEST_F(ViewerVideoTest, WithoutALibraryNothingPlays)
{
    // Taken away before the stream starts, so not even Create is called.
    m_pViewer->SetPlayerLibrary(nullptr);
    StartVideo();
    Feed(1, 1000);
    EXPECT_TRUE(m_player.Transcript().empty());
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StateReady);
}

TEST_F(ViewerVideoTest, AFrameReachesThePlayerWithItsLastFragmentsTimestamp)
{
    CCapturingXMLLogger logger(0);
    m_frame.pXMLLogger = &logger;
    StartVideo();
    static const uint8_t kPart[3] = {1, 2, 3};
    // Flag 0x01 opens a frame, 0x02 ends it, 0 lies between and 0x03 is a whole frame in one
    // packet. Serials 1 to 3 bring 3 bytes each and become one write of 9 bytes with the timestamp
    // 300.
    m_pViewer->HandleMediaPacket(ViewerVideoPacket(1, 100, 0x01, kPart, 3));
    m_pViewer->HandleMediaPacket(ViewerVideoPacket(2, 200, 0x00, kPart, 3));
    m_pViewer->HandleMediaPacket(ViewerVideoPacket(3, 300, 0x02, kPart, 3));
    // A lost fragment: the rest of that frame is refused, the next frame plays.
    m_pViewer->HandleMediaPacket(ViewerVideoPacket(4, 400, 0x01, kPart, 3));
    // Serial 5 is missing, so the frame opened by 4 can't be completed. Packet 6 is the one
    // refusal logged, and 7 plays because it opens a frame of its own.
    m_pViewer->HandleMediaPacket(ViewerVideoPacket(6, 500, 0x02, kPart, 3));
    m_pViewer->HandleMediaPacket(ViewerVideoPacket(7, 600, 0x03, kPart, 3));
    EXPECT_EQ(m_player.Lines("Write"), (std::vector<std::string>{"Write 9 300", "Write 3 600"}));
    EXPECT_EQ(logger.Count("Live video packet rejected by stitcher"), 1);
    m_pViewer->Stop(false);
    // The logger is local to the test, so the frame must let go of it, after the stop that may
    // still log.
    m_frame.pXMLLogger = nullptr;
}

// Which packets reach the player, as the timestamps of the writes.
TEST_F(ViewerVideoTest, OrdersPacketsAndRestartsOnTheFlagAndSerialZero)
{
    // Packets are pairs of serial and timestamp; starts counts the Start calls over all players of
    // the case.
    struct SCase {
        const char* szName;
        std::vector<std::pair<uint32_t, uint64_t>> packets;
        std::vector<std::string> writes;
        size_t starts;
    };
    // In the fourth case 9 at 900 is dropped as older in both values and must not replace the kept
    // 10 at 1000. If it did, 10 at 950 would look newer and be written. In the second case the
    // first packet starts the stream and each serial 0 starts it again, which makes 3.
    const SCase cases[] = {
        {"first packet restarts, even serial 1", {{1, 100}}, {"Write 4 100"}, 1},
        {"serial 0 restarts each time", {{5, 100}, {0, 200}, {0, 300}}, {"Write 4 100", "Write 4 200", "Write 4 300"}, 3},
        {"after a start any timestamp passes", {{5, 0}, {6, 0}}, {"Write 4 0", "Write 4 0"}, 1},
        {"older serial and timestamp dropped, last values kept",
         {{10, 1000}, {9, 900}, {10, 950}},
         {"Write 4 1000"},
         1},
        {"older serial with a newer timestamp accepted", {{10, 1000}, {3, 2000}}, {"Write 4 1000", "Write 4 2000"}, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Each restart makes a new player.
        CTranscriptPlayer players[3];
        // Refilled for each case, since these players live only for one pass of the loop; the Stop
        // below must come before they go.
        ViewerTestPlayers() = {&players[0], &players[1], &players[2]};
        StartVideo();
        for (const auto& [dwSerial, qwTimestamp] : c.packets)
            Feed(dwSerial, qwTimestamp);
        m_pViewer->Stop(false);
        std::vector<std::string> writes;
        size_t starts = 0;
        // Restarts use the players in list order, so joining their writes in that order gives the
        // order of arrival.
        for (CTranscriptPlayer& player : players) {
            for (const std::string& line : player.Lines("Write"))
                writes.push_back(line);
            starts += player.Lines("Start").size();
            // Holds for players the case never used as well.
            EXPECT_EQ(player.GetRefs(), 0);
        }
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(starts, c.starts);
    }
}

// Bit rate 8000: 1000 bytes per second, so the queued bytes / 1000 are the
// delay in seconds.
TEST_F(ViewerVideoTest, LimitsTheLiveQueue)
{
    // iQueued is what the player reports just before the packet, and dwFlags is added to the 0x03
    // of a whole frame.
    struct SStep {
        int iQueued;
        uint32_t dwFlags;
        bool bFed;
    };
    struct SCase {
        const char* szName;
        int iBitRate;
        std::vector<SStep> steps;
        int iWarnings;
    };
    // Once stopped, a short queue isn't enough to go on. In the sixth case 6000 bytes are 6 s and
    // stop the feeding. 0x08 at 6 s would pass while feeding but doesn't now, and 2000 bytes, only
    // 2 s, don't resume either. 0x10 passes at 60 s and lifts the stop, so the plain packet at 1 s
    // is fed. In the seventh case the second refusal is silent, and the stop after the resume logs
    // again, which makes 2.
    const SCase cases[] = {
        {"under 5 s fed", 8000, {{4999, 0, true}}, 0},
        {"5 s stops feeding", 8000, {{5000, 0, false}}, 1},
        {"0x08 under 10 s fed while feeding", 8000, {{9999, 0x08, true}}, 0},
        {"0x08 at 10 s not fed", 8000, {{10000, 0x08, false}}, 1},
        {"0x10 fed at any delay", 8000, {{500000, 0x10, true}}, 0},
        {"stopped: 0x08 under 10 s not fed, 0x10 resumes",
         8000,
         {{6000, 0, false}, {6000, 0x08, false}, {2000, 0, false}, {60000, 0x10, true}, {1000, 0, true}},
         1},
        {"logged once per stop", 8000, {{7000, 0, false}, {7000, 0, false}, {0, 0x10, true}, {7000, 0, false}}, 2},
        {"bit rate 0 sets no limit", 0, {{100000000, 0, true}}, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        CTranscriptPlayer player;
        ViewerTestPlayers() = {&player};
        CCapturingXMLLogger logger(0);
        m_frame.pXMLLogger = &logger;
        StartVideo(c.iBitRate);
        Feed(1, 1000);  // the restart; always fed
        // Serials and timestamps keep rising, also over refused packets, so the order rule drops
        // none and a missing write comes from the queue limit alone.
        uint32_t dwSerial = 2;
        for (const SStep& step : c.steps) {
            player.iQueuedBytes = step.iQueued;
            const int iBefore = player.iWrites.load();
            // Each packet is a whole frame, so it adds one write or none.
            Feed(dwSerial, dwSerial * 1000, 0x03 | step.dwFlags);
            EXPECT_EQ(player.iWrites.load() - iBefore, step.bFed ? 1 : 0) << "packet " << dwSerial;
            ++dwSerial;
        }
        EXPECT_EQ(logger.Count("Live video queue too long"), c.iWarnings);
        if (c.iWarnings > 0) {
            // There is a line to read only when the case expects a warning. Its parts are looked
            // for one by one, so the measured values may differ between cases.
            const std::string line = logger.Lines().front();
            EXPECT_EQ(line.compare(0, 2, "2 "), 0) << line;
            for (const char* szName : {"Delay-time", "Bytes-per-second", "Queue-length"})
                EXPECT_NE(line.find(szName), std::string::npos) << line;
            EXPECT_NE(line.find("1000"), std::string::npos) << line;  // the bytes per second
        }
        m_pViewer->Stop(false);
        m_frame.pXMLLogger = nullptr;
    }
}

TEST_F(ViewerVideoTest, ReportsThePictureSizeByPostOnly)
{
    StartVideo();
    Feed(1, 1000);
    // Clears what the start and the first packet left, so the checks below see only the size
    // report.
    m_frame.TakePosted();
    m_frame.ClearCalls();
    // The size comes in on a thread that doesn't own the window. The report may therefore only
    // post; a direct call into the frame would show up in Calls.
    std::thread decoder([this] { m_pViewer->HandleVideoImageSize(640, 360); });
    decoder.join();
    const auto posted = m_frame.TakePosted();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, static_cast<UINT>(WM_USER + 54));
    // The message carries the slot alone; the size is kept in the viewer and read back with
    // GetPictureSize.
    EXPECT_EQ(posted[0].second, static_cast<WPARAM>(kSlot));
    EXPECT_TRUE(m_frame.Calls().empty());
    int iWidth = 0;
    int iHeight = 0;
    m_pViewer->GetPictureSize(iWidth, iHeight);
    EXPECT_EQ(iWidth, 640);
    EXPECT_EQ(iHeight, 360);
}

namespace {

class ViewerDataTest : public ViewerFixture {
protected:
    // The descriptor is set before StartAngle, so the stream starts with the value type that
    // decides how its payload is read.
    void StartAngleOfType(int iValueType)
    {
        SDiagnosticStreamDescriptor descriptor;
        descriptor.iValueType = iValueType;
        descriptor.bAvailable = true;
        m_pViewer->SetDiagnosticDescriptor(descriptor);
        m_pViewer->SetPictureRect(m_hParent, 10, 36, 330, 276);
        m_pViewer->StartAngle(7, 3);
        ASSERT_NE(m_pViewer->GetAngleWindow(), nullptr);
    }
    void Send(const std::vector<uint8_t>& payload)
    {
        SMediaPacket packet;
        packet.dwDeviceID = 7;
        packet.iMediaType = CRealTimeStreamViewer::kDataMediaType;
        packet.dwChannelIndex = 3;
        packet.pPayload = payload.data();
        packet.iPayloadLength = static_cast<int>(payload.size());
        m_pViewer->HandleMediaPacket(packet);
        const CAngleViewer* pDial = m_pViewer->GetAngleWindow();
        // Only a changed angle is kept. An ignored packet adds nothing, but neither does one that
        // repeats the last angle, so tests should send differing values.
        if (pDial->HasAngle() && (angles.empty() || angles.back() != pDial->GetAngle()))
            angles.push_back(pDial->GetAngle());
    }

    std::vector<double> angles;  // each new one the dial took
};

} // namespace

TEST_F(ViewerDataTest, TypeOneIsHundredthsOfADegree)
{
    StartAngleOfType(1);
    // -9000 hundredths are -90 degrees, or -pi/2. As 16 bits it is 0xDCD8, sent low byte first as
    // D8 DC.
    const int16_t iValue = -9000;
    Send({static_cast<uint8_t>(iValue & 0xFF), static_cast<uint8_t>((iValue >> 8) & 0xFF)});
    Send({1, 2, 3});  // not two bytes: ignored
    ASSERT_EQ(angles.size(), 1u);
    EXPECT_DOUBLE_EQ(angles[0], -M_PI / 2);
    EXPECT_EQ(m_frame.Count("RedrawSlot 2"), 1);  // the first packet only
    EXPECT_EQ(m_pViewer->GetState(), CRealTimeStreamViewer::StatePlaying);
}

TEST_F(ViewerDataTest, TypeFourPassesItsFloat)
{
    StartAngleOfType(4);
    // 1.25 is exact in binary, so the float widens to the same double and plain equality holds.
    const float fValue = 1.25f;
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &fValue, 4);  // little-endian host
    Send(bytes);
    Send({1, 2});  // not four bytes: ignored
    EXPECT_EQ(angles, std::vector<double>{1.25});
}

namespace {

// The button's rectangle in the parent's client coordinates, from screen ones.
RECT ViewerClientRect(HWND hParent, RECT screen)
{
    // ScreenToClient moves one point at a time, so the two corners are converted separately.
    POINT a{screen.left, screen.top};
    POINT b{screen.right, screen.bottom};
    ScreenToClient(hParent, &a);
    ScreenToClient(hParent, &b);
    return RECT{a.x, a.y, b.x, b.y};
}

} // namespace

TEST_F(ViewerVideoTest, PlacesTheStillImageButtonInTheTitleBar)
{
    CScratchFolder folder;
    const std::wstring textsPath = folder.Path(L"texts.xml");
    // The stream is a temporary, closed at the end of this statement, so Load below finds the
    // whole file.
    std::ofstream(folder.Native() + "/texts.xml")
        << "\xEF\xBB\xBF<Texts><Languages Default='ar'><lang id='ar' locales='1025' rtl='True'>Arabic</lang>"
           "</Languages><TextsList/></Texts>\n";
    CLanguageTexts rightToLeft;
    ASSERT_TRUE(rightToLeft.Load(textsPath));
    ASSERT_TRUE(rightToLeft.IsRightToLeft());

    struct SCase {
        const char* szName;
        CLanguageTexts* pTexts;
        bool bFullScreen;
        int iSlots;
        bool bButton;
        RECT screen;
    };
    // Title 10,20-330,36: h = 16.
    const SCase cases[] = {
        {"left to right", nullptr, false, 4, true, {250, 20, 266, 36}},
        {"right to left", &rightToLeft, false, 4, true, {74, 20, 90, 36}},
        {"full screen with one slot", nullptr, true, 1, false, {}},
        {"full screen with four slots", nullptr, true, 4, true, {250, 20, 266, 36}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Set before StartVideo, which places the button by them. The last case sets the texts
        // back to null, so the frame doesn't keep a pointer to this test's local object.
        m_frame.pLanguageTexts = c.pTexts;
        m_frame.bFullScreen = c.bFullScreen;
        m_frame.iSlotCount = c.iSlots;
        StartVideo();
        const HWND hButton = m_pViewer->GetButtonWindow();
        EXPECT_EQ(hButton != nullptr, c.bButton);
        if (hButton != nullptr) {
            // The id contains the slot, so buttons of different slots under one parent differ.
            EXPECT_EQ(GetDlgCtrlID(hButton), 4000 + kSlot);
            EXPECT_EQ(GetParent(hButton), m_hParent);
            RECT rect;
            ASSERT_TRUE(GetWindowRect(hButton, &rect));
            const RECT expected = ViewerClientRect(m_hParent, c.screen);
            EXPECT_EQ(rect.left, expected.left);
            EXPECT_EQ(rect.top, expected.top);
            EXPECT_EQ(rect.right, expected.right);
            EXPECT_EQ(rect.bottom, expected.bottom);
        }
        // Stopped on the window's own thread, the button is gone on return, without a message
        // being read.
        m_pViewer->Stop(true);
        EXPECT_EQ(m_pViewer->GetButtonWindow(), nullptr);
        if (hButton != nullptr) {
            EXPECT_FALSE(IsWindow(hButton));
        }
    }
}

TEST_F(ViewerVideoTest, AStopOnTheNetworkThreadClosesTheButtonByPost)
{
    StartVideo();
    // Kept here because the viewer forgets its handle during the restart, while the window is
    // still to be checked.
    const HWND hButton = m_pViewer->GetButtonWindow();
    ASSERT_NE(hButton, nullptr);
    std::thread network([this] {
        Feed(0, 1000);  // serial 0: a restart, which stops the stream first
    });
    network.join();
    // The viewer lets go at once, and the restarted stream makes no new button on this thread's
    // behalf. The window itself can only be destroyed by the thread that made it.
    EXPECT_EQ(m_pViewer->GetButtonWindow(), nullptr);
    EXPECT_TRUE(IsWindow(hButton));  // still there until its thread reads the post
    MSG msg;
    // Reads messages for the button alone, so nothing else in the queue can be what closes it.
    while (PeekMessage(&msg, hButton, 0, 0, PM_REMOVE))
        DispatchMessage(&msg);
    EXPECT_FALSE(IsWindow(hButton));
}

namespace {

// Answers the save dialog with Cancel and every message box with OK,
// keeping what it was asked.
class CStillImageResponder final : public IUiResponder {
public:
    std::vector<std::wstring> boxes;
    std::vector<SSystemDialogRequest> dialogs;

    int AnswerMessageBox(HWND, const std::wstring& text, const std::wstring& caption, UINT) override
    {
        boxes.push_back(caption + L": " + text);
        return IDOK;
    }
    INT_PTR AnswerDialog(int, HWND) override { return IDCANCEL; }
    bool AnswerSystemDialog(SSystemDialogRequest& request) override
    {
        // The copy is taken before the answer is written, so it shows the request as the viewer
        // made it. A false bOk is the cancel.
        dialogs.push_back(request);
        request.bOk = false;
        return true;
    }
};

// The dated folders of kind 1 under a scratch root.
class CStillImageFolders final : public IMediaRecorderConfiguration {
public:
    explicit CStillImageFolders(std::wstring root) : m_root(std::move(root)) {}
    std::vector<std::string> asked;
    bool GetDatedFolderCreate(int iFolderKind, const SDateTime& date, uint32_t dwDeviceID, std::wstring& relative,
                              std::wstring& full) override
    {
        // Kind, device and year, as in "1 7 2026".
        asked.push_back(std::to_string(iFolderKind) + " " + std::to_string(dwDeviceID) + " " +
                        std::to_string(date.year));
        // The relative folder is fixed whatever date was asked for, so a test can name it exactly.
        // The full one is the bare root, so the picture is saved directly there.
        relative = L"0007/2026/12 December/19";
        full = m_root;
        return true;
    }

private:
    std::wstring m_root;
};

class ViewerStillImageTest : public ViewerFixture {
protected:
    void SetUp() override
    {
        // The base comes first, as it makes the viewer that StartVideo and Feed then use. The one
        // packet leaves a playing stream to take a picture from.
        ViewerFixture::SetUp();
        UiSetResponder(&m_responder);
        StartVideo();
        Feed(1, 1000);
    }
    void TearDown() override
    {
        // The responder is a member of this fixture, so the global pointer to it is cleared before
        // the fixture goes.
        UiSetResponder(nullptr);
        ViewerFixture::TearDown();
    }

    CStillImageResponder m_responder;
};

} // namespace

TEST_F(ViewerStillImageTest, SavesIntoTheDatedFolderUnderTheTimeDeviceAndChannel)
{
    CScratchFolder folder;
    // The last character, the closing separator, is cut off, because the path expected below has
    // exactly one between folder and name.
    CStillImageFolders folders(folder.Path().substr(0, folder.Path().size() - 1));
    m_frame.pRecorderConfiguration = &folders;
    ASSERT_TRUE(m_pViewer->SaveStillImage());
    EXPECT_EQ(folders.asked.size(), 1u);
    // Kind 1 and device 7; the year is left open because it isn't fixed by the test.
    EXPECT_EQ(folders.asked[0].substr(0, 4), "1 7 ");
    const std::string path(m_player.savedPath.begin(), m_player.savedPath.end());
    const std::string prefix = folder.Native() + "/StillImage_";
    // Must hold before substr, which throws when the path is shorter than the prefix.
    ASSERT_EQ(path.compare(0, prefix.size(), prefix), 0) << path;
    const std::string name = path.substr(prefix.size());  // HH_MM_SS_dddd_c.jpg
    // The time can't be known beforehand, so its 8 characters are checked by length only. The
    // rest, from position 8 on, is exact, with the device padded to four digits.
    ASSERT_EQ(name.size(), std::string("08_00_00_0007_2.jpg").size()) << name;
    EXPECT_EQ(name.substr(8), "_0007_2.jpg");
    EXPECT_EQ(m_responder.boxes, std::vector<std::wstring>{L"Save Image: Image Saved"});
    // The relative folder, not the full one, goes into the request for new lists.
    EXPECT_EQ(m_frame.Count("RequestLocalFolderLists 0007/2026/12 December/19 1 1"), 1);
    EXPECT_TRUE(m_responder.dialogs.empty());
}

TEST_F(ViewerStillImageTest, WithoutAFolderAsksForAFileAndACancelGivesFalse)
{
    // No recorder configuration is set in this test, so there is no dated folder and the save
    // dialog is asked instead.
    EXPECT_FALSE(m_pViewer->SaveStillImage());
    ASSERT_EQ(m_responder.dialogs.size(), 1u);
    const SSystemDialogRequest& request = m_responder.dialogs[0];
    EXPECT_EQ(request.kind, ESystemDialog::SaveFile);
    // The mask checks that both flags are there and lets others be set too.
    EXPECT_EQ(request.flags & (OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY), OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY);
    EXPECT_EQ(request.defaultExtension, L"jpg");
    // The comparison includes the order, so JPEG must stay the first filter, in line with the
    // default extension.
    const std::vector<std::pair<std::wstring, std::wstring>> filters = {
        {L"JPEG files (*.jpg)", L"*.jpg"},
        {L"Bitmap files (*.bmp)", L"*.bmp"},
        {L"Portable Network Graphics files (*.png)", L"*.png"},
        {L"GIF files (*.gif)", L"*.gif"},
        {L"All Files (*.*)", L"*.*"}};
    EXPECT_EQ(request.filters, filters);
    // The cancel ends the save before the player is asked for its frame, and without a message
    // box.
    EXPECT_TRUE(m_player.Lines("SaveCurrentFrame").empty());
    EXPECT_TRUE(m_responder.boxes.empty());
}
