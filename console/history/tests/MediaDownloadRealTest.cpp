// A download through the relay core from a device on loopback, and the
// dialog on the desktop backend off screen.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "console/history/FindPlaybackTimeDlg.h"
#include "console/history/MediaDownloadStatusDlg.h"
#include "console/history/tests/HistoryTestSupport.h"
#include "net/packets/BinaryPacketFields.h"
#include "platform/ui/Dialog.h"
#include "platform/ui/DialogTypes.h"
#include "platform/ui/Image.h"
#include "platform/ui/UiBackend.h"
#include "platform/ui/UiTestControls.h"
#include "platform/ui/UiTestInput.h"
#include "platform/ui/desktop/tests/OffscreenDesktop.h"
#include "platform/ui/tests/ScriptedResponder.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "relay/devices/CaptureDeviceChannelsMap.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/peers/DeviceEmulator.h"

namespace {

// Runs the download dialog against real surroundings. In the first test a device thread answers
// the relay's file requests over loopback TCP, the dialog's messages are pumped on the test's
// thread, and the file written is compared with the bytes served. The second test makes no
// download: it hands one progress report to the dialog on real widgets, grabs a picture and reads
// it back by pixel and by OCR, then does the same for a modal dialog. In both, the dialog is made
// with new and goes away when the owner's posted delete request is taken, so nothing may touch its
// pointer after that.
constexpr int32_t kRealDevice = 41;

// Cuts each wide character down to one char, which keeps the text right for ASCII only; the paths
// and progress texts compared here stay within that.
std::string ToNarrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Serves the relay core's file requests from the bytes, in blocks of 1000
// with the whole size and the payload's CRC, until stopped.
class CFileServingDevice {
public:
    // Keeps references to the device and the bytes, so both must outlive this object; the test
    // declares them first. The thread starts in the body, when the stop flag is already
    // initialised.
    CFileServingDevice(CDeviceEmulator& device, const std::string& bytes) : m_device(device), m_bytes(bytes)
    {
        m_thread = std::thread([this] { Serve(); });
    }
    // Joining may take up to the 100 ms command wait, since the flag is looked at again only after
    // that wait or between two blocks.
    ~CFileServingDevice()
    {
        m_bStop.store(true);
        m_thread.join();
    }

private:
    void Serve()
    {
        while (!m_bStop.load()) {
            SCaptureDeviceCommand command;
            // The short timeout is what lets the loop notice a stop while no request comes in.
            if (!m_device.WaitCommand(CaptureDeviceCommandRequestFileContent, 100, &command))
                continue;
            const uint64_t qwSize = m_bytes.size();
            const uint64_t qwFrom = static_cast<uint64_t>(command.m_llPosition);
            // The end is clamped to the file: a request for 1000 bytes at 1048000 of 1048576 ends
            // at 1048576 and yields one block of 576 bytes. A start at or past the end yields no
            // block.
            const uint64_t qwTo = std::min<uint64_t>(qwSize, qwFrom + static_cast<uint64_t>(command.m_llSize));
            for (uint64_t qwAt = qwFrom; qwAt < qwTo && !m_bStop.load(); qwAt += 1000) {
                const int iLength = static_cast<int>(std::min<uint64_t>(1000, qwTo - qwAt));
                SBinaryPacketFields block;
                block.m_bptPacketType = 15;
                block.m_dwDeviceID = kRealDevice;
                // The token of the request goes back in the answer, here in every block of it.
                block.m_dwToken = static_cast<uint32_t>(command.m_iReceiveToken);
                block.m_qwFileOffset = qwAt;
                // The size of the whole file, not of the part that was asked for.
                block.m_qwTransferLength = qwSize;
                block.m_pPayloadPtr = reinterpret_cast<const uint8_t*>(m_bytes.data() + qwAt);
                block.m_iPayloadLength = iLength;
                block.m_bPayloadInline = true;
                // The inner call with Z_NULL gives zlib's starting value; the outer one runs over
                // this block's payload alone, not over the file so far.
                block.m_dwBlockCRC = static_cast<uint32_t>(
                    crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(m_bytes.data() + qwAt), iLength));
                // A failed build or send ends the serving thread for good, and the destructor's
                // join then returns at once. The test would notice by its download not ending.
                if (!block.CreatePacketFromInfo() || !m_device.SendPacket(block))
                    return;
                // A device's pace: the relay core's packet pool is small.
                if ((qwAt / 1000) % 16 == 15)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            m_device.Link().DropReceived();
        }
    }

    CDeviceEmulator& m_device;
    const std::string& m_bytes;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
};

TEST(MediaDownloadReal, AMebibyteFromADeviceLandsInTheDownloadsFolderByteForByte)
{
    UiStartBackend(true);
    CScratchFolder scratch;
    CRunningRelay<> relay;
    ASSERT_TRUE(relay.IsServing());
    ASSERT_TRUE(login_test::LoadTables(relay, login_test::OpenDevicesAndUserTables("alice", "secret")));
    // Read, changed and written back, so the settings not named here keep their values.
    SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
    settings.RootDirectory = scratch.Path(L"recordings");
    settings.DownloadsRootDirectory = scratch.Path(L"downloads");
    settings.DownloadsSeparateDeviceFolders = true;
    relay->GetRecordingConfiguration()->SetSettings(settings);

    std::string bytes(1 << 20, '\0');
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(83);
    for (char& c : bytes)
        c = static_cast<char>(random() & 0xFF);
    const std::string original = scratch.Native() + "/original.bin";
    std::ofstream(original, std::ios::binary) << bytes;

    CDeviceEmulator device(kRealDevice, L"pw", EPeerFraming::Binary);
    ASSERT_TRUE(device.Connect(relay.TcpPort()));
    ASSERT_TRUE(device.LogIn());
    // The device's own log-in succeeding does not show that the relay has it in its map yet, and
    // the download needs it there.
    ASSERT_TRUE(relay_test::WaitFor([&] { return relay->GetCaptureDeviceChannelsMap()->HasDevice(kRealDevice); }));
    CFileServingDevice serving(device, bytes);

    CScriptedResponder responder;
    responder.ExpectBox(L"Media Download", L"Download Success !", IDOK);
    CFakeUserMonitor owner;
    std::wstring lastProgress;
    auto* pDialog = new CMediaDownloadStatusDlg;
    // The progress text is picked up inside the owner's folder request, while the dialog still has
    // its window. After the delete request is taken there would be nothing left to read it from.
    owner.onFolderRequest = [&](const CFakeUserMonitor::SFolderRequest&) {
        lastProgress = GetDlgItemText(pDialog->GetWindow(), CMediaDownloadStatusDlg::kProgressTextID);
    };
    pDialog->SetOwner(&owner);
    pDialog->SetDownloadSource(relay.Get());
    pDialog->SetDownloadFile(kRealDevice, 1, 1, L"2026/12 December/19", L"clip.bin");
    const HWND hDlg = pDialog->Create(owner.GetMainWindow());
    ASSERT_NE(hDlg, nullptr);
    ASSERT_TRUE(pDialog->SendDownloadFileRequest());
    // Copied before pumping, because the dialog is deleted inside the loop below.
    const std::wstring localPath = pDialog->GetLocalPath();
    int iDeleted = 0;
    ASSERT_TRUE(PumpUntil(hDlg, [&] {
        iDeleted += owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);
        return iDeleted > 0;
    }, 60000));

    EXPECT_EQ(localPath, scratch.Path(L"downloads/Device 41/2026/12 December/19/clip.bin"));
    ASSERT_EQ(owner.folderRequests.size(), 1u);
    EXPECT_EQ(owner.folderRequests[0].folder, L"Device 41/2026/12 December/19");
    // 1048576 bytes are exactly 1.00 MB, so the last report has to cover the whole file.
    EXPECT_EQ(ToNarrow(lastProgress), "Progress: 1.00 MB / 1.00 MB (100.0%)");
    // cmp exits with 0 only when the two files are identical; otherwise its output names the first
    // difference.
    const SToolResult same = RunTool("cmp '" + original + "' '" + ToNarrow(localPath) + "'", "");
    EXPECT_EQ(same.exitCode, 0) << same.output;
    EXPECT_EQ(relay->GetFileDownloadAgents()->GetCount(), 0);
}

// The dialogs on real widgets off screen: the download dialog's three
// texts read back by OCR and its bar filled to its share, and the texts of
// "Go to time".
TEST(Interop_tesseract, TheDialogsShowTheirTextsAndTheDownloadBarOffScreen)
{
    // A missing tool skips the test on a developer's machine but fails it where CI is set, so that
    // the check cannot drop out there unnoticed.
    if (!HasTool("tesseract")) {
        if (getenv("CI") != nullptr)
            FAIL() << "tesseract is not installed";
        GTEST_SKIP() << "tesseract is not installed";
    }
    CScratchFolder scratch;
    if (!StartOffscreenDesktop(scratch.Native()))
        GTEST_SKIP() << "no desktop backend";
    {
        // The inner block ends the life of the owner and the modal dialog before the backend is
        // stopped after it.
        CFakeUserMonitor owner;
        auto* pDialog = new CMediaDownloadStatusDlg;
        pDialog->SetOwner(&owner);
        const HWND hDlg = pDialog->Create(owner.GetMainWindow());
        ASSERT_NE(hDlg, nullptr);
        SetDlgItemText(hDlg, CMediaDownloadStatusDlg::kStatusTextID, L"Sending download request...");
        // Gives 2400000 / 1048576 = 2.29 MB of 5.72 MB, a share of 40.0%, and 125000 * 8 / 1024 =
        // 976.6 Kbps, the values looked for below.
        pDialog->OnDownloadProgress(L"clip.avi", 2400000, 6000000, 125000);
        // PumpWindow dispatches the posted report and UiTestPump turns the backend; several rounds
        // let the repaint that follows get done before the grab.
        for (int i = 0; i < 20; ++i) {
            PumpWindow(hDlg);
            UiTestPump(hDlg);
        }
        const std::string shot = scratch.Native() + "/download-dialog.png";
        ASSERT_TRUE(UiTestGrab(hDlg, shot));
        if (const char* szKeep = getenv("CORVANE_KEEP_DOWNLOAD_SHOT"))
            RunTool("cp '" + shot + "' '" + szKeep + "'", "");

        // The bar's filled part: blue along its middle row.
        SUiImage image;
        ASSERT_TRUE(UiDecodeImage(shot, &image));
        RECT bar;
        ASSERT_TRUE(GetWindowRect(GetDlgItem(hDlg, CMediaDownloadStatusDlg::kProgressBarID), &bar));
        // The window rectangle serves directly as picture coordinates, which holds only while both
        // have the same origin.
        const int y = (bar.top + bar.bottom) / 2;
        int filledRight = -1;
        for (int x = bar.left; x < bar.right && x < image.width; ++x) {
            const uint8_t* p = &image.pixels[static_cast<size_t>(y) * image.stride + static_cast<size_t>(x) * 4];
            // Grey or white pixels have nearly equal channels and fail the margin of 40. The last
            // x that passes is kept, so this is the right end of the fill.
            if (p[0] > p[2] + 40)
                filledRight = x;
        }
        ASSERT_GE(filledRight, bar.left) << "no fill found";
        // filledRight is the last filled pixel, hence the + 1 for the edge after it. A bar 200
        // wide starting at 10 should be filled up to 90, give or take 2.
        EXPECT_NEAR(filledRight + 1, bar.left + (bar.right - bar.left) * 0.40, 2.0);

        // Enlarged, as tesseract reads small screen text best.
        const std::string large = scratch.Native() + "/download-dialog-large.png";
        // Checked by itself, so a failed conversion is not mistaken for texts missing from the
        // dialog.
        ASSERT_EQ(RunTool("convert '" + shot + "' -resize 300% '" + large + "'", "").exitCode, 0);
        const std::string text = RunTool("tesseract '" + large + "' - 2>/dev/null", "").output;
        for (const char* szText : {"Downloading clip.avi", "Progress: 2.29 MB / 5.72 MB (40.0%)", "Speed: 976.6 Kbps"})
            EXPECT_NE(text.find(szText), std::string::npos) << szText << " not in: " << text;
        pDialog->Close();
        // Taking the request is what deletes the dialog; Close alone leaves it posted.
        owner.TakeDeleteRequests(CMediaDownloadStatusDlg::kDeleteRequestMessage);

        // "Go to time" as it opens, then cancelled.
        CScriptedResponder responder;
        const std::string goToShot = scratch.Native() + "/go-to-time.png";
        // Runs while DoModal is waiting. The grab is an EXPECT because an ASSERT would leave the
        // lambda before the Cancel click that ends the modal run.
        responder.ExpectDialogRun(CFindPlaybackTimeDlg::kDialogID, [&](HWND hGoTo) {
            SetDlgItemText(hGoTo, CFindPlaybackTimeDlg::kTimeEditID, L"10:20");
            for (int i = 0; i < 20; ++i)
                UiTestPump(hGoTo);
            EXPECT_TRUE(UiTestGrab(hGoTo, goToShot));
            SendMessage(hGoTo, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        });
        CFindPlaybackTimeDlg goTo;
        goTo.SetStartingTime(L"2020/01/01 10:15:00");
        EXPECT_EQ(goTo.DoModal(owner.GetMainWindow()), IDCANCEL);
        if (const char* szKeep = getenv("CORVANE_KEEP_GO_TO_TIME_SHOT"))
            RunTool("cp '" + goToShot + "' '" + szKeep + "'", "");
        const std::string goToLarge = scratch.Native() + "/go-to-time-large.png";
        ASSERT_EQ(RunTool("convert '" + goToShot + "' -resize 300% '" + goToLarge + "'", "").exitCode, 0);
        // Sparse text: the labels stand apart. The labels' last characters
        // fall outside their fixed widths in this font.
        const std::string goToText = RunTool("tesseract '" + goToLarge + "' - --psm 11 2>/dev/null", "").output;
        for (const char* szText : {"Start time", "2020/01/01 10:15:00", "Go to time", "10:20", "HH:MM or HH:MM", "Cancel"})
            EXPECT_NE(goToText.find(szText), std::string::npos) << szText << " not in: " << goToText;
    }
    UiStopBackend();
}

}  // namespace
