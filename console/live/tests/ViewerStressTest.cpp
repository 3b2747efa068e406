// A network thread feeds a viewer while the GUI thread starts, suspends,
// stops and moves it over and over: run under the thread and address
// sanitizers, nothing races, leaks or touches a window off its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "console/live/tests/ViewerTestSupport.h"
#include "testing/ProcessThreads.h"

namespace {

// Players made at each restart, freed at their last release.
class CStressPlayers {
public:
    static IMediaStreamPlayer* Create()
    {
        ++s_iMade;
        auto* pPlayer = new CTranscriptPlayer();
        pPlayer->bDeleteAtZero = true;
        return pPlayer;
    }
    static std::atomic<int> s_iMade;
};
std::atomic<int> CStressPlayers::s_iMade{0};

// A joined thread leaves the system's list a moment later: the count once
// it held still for 100 ms.
int SettledThreadCount()
{
    int iCount = CountProcessThreads();
    for (int iStill = 0, iRound = 0; iStill < 20 && iRound < 2000; ++iRound) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int iNow = CountProcessThreads();
        iStill = iNow == iCount ? iStill + 1 : 0;
        iCount = iNow;
    }
    return iCount;
}

class ViewerStressTest : public ViewerFixture {};

} // namespace

TEST_F(ViewerStressTest, PacketsKeepComingWhileTheSlotStartsStopsAndMoves)
{
    m_library.pfnCreatePlayer = &CStressPlayers::Create;
    SLiveStreamDescriptor descriptor;
    descriptor.bDeviceKnown = true;
    descriptor.iFrameRate = 25;
    descriptor.iBitRate = 8000;
    descriptor.inputFormatName = "H264";
    m_pViewer->SetDescriptor(descriptor);
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    const int iThreads = SettledThreadCount();

    std::atomic<bool> bStop{false};
    std::atomic<int> iSent{0};
    std::thread network([&] {
        static const uint8_t kPayload[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
        uint32_t dwSerial = 1;
        while (!bStop.load()) {
            // Every 50th packet restarts the stream (serial 0).
            const uint32_t dwThis = dwSerial % 50 == 0 ? 0 : dwSerial;
            m_pViewer->HandleMediaPacket(ViewerVideoPacket(dwThis, dwSerial * 40000ull, 0x03, kPayload, 8));
            ++dwSerial;
            ++iSent;
        }
    });
    for (int i = 0; i < 1000; ++i) {
        m_pViewer->SetPictureRect(m_hParent, 10 + i % 7, 36, 330, 276 - i % 5);
        m_pViewer->SetTitleRect(10, 20, 330, 36);
        m_pViewer->StartVideo(7, 1);
        std::this_thread::yield();
        int32_t iDevice = 0;
        int32_t iChannel = 0;
        int iKind = 0;
        if (i % 2 == 0) {
            EXPECT_TRUE(m_pViewer->Suspend(iDevice, iChannel, iKind));
            EXPECT_EQ(iKind, CRealTimeStreamViewer::KindVideo);
            m_pViewer->StartVideo(iDevice, iChannel);
        }
        m_pViewer->Stop(true);
        // The buttons that a packet's restart closed by post go here.
        MSG msg;
        while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessage(&msg);
    }
    bStop = true;
    network.join();
    m_pViewer->Stop(true);
    EXPECT_GT(iSent.load(), 0);
    EXPECT_EQ(m_pViewer->GetButtonWindow(), nullptr);
    for (HWND hChild : GetChildWindows(m_hParent)) {  // no picture window, no button left
        const std::wstring className = GetClassName(hChild);
        ADD_FAILURE() << "left: " << std::string(className.begin(), className.end()) << " " << GetDlgCtrlID(hChild);
    }
    EXPECT_EQ(SettledThreadCount(), iThreads);
}
