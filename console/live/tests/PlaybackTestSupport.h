#pragma once
// What the playback frame's tests share: a main frame that keeps the
// commands sent, a stand-in for the frames collection (its lock and its
// close requests), and a frame over the fake relay core, shown and
// playing, whose packets arrive on a network-like thread.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/live/ICanClosePlaybackFrame.h"
#include "console/live/PlaybackFrame.h"
#include "console/live/tests/ViewerTestSupport.h"
#include "net/packets/BinaryPacketRecords.h"
#include "platform/ui/MessageLoop.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/TestUserMonitor.h"
#include "testing/fake_relay/recording/FakeRelayRecording.h"

namespace playback_test {

struct SSentCommand {
    SCaptureDeviceCommand command;
    int iOption = 0;
};

// The mutex covers the kept list only. onCommand is read without it, so set it before a thread
// that may send is running.
class CPlaybackMonitor final : public CTestUserMonitor {
public:
    // Called with each command after it was kept, on the sender's thread.
    std::function<void(const SCaptureDeviceCommand&)> onCommand;

    bool SendDeviceCommand(const SCaptureDeviceCommand& command, int iOption) override
    {
        {
            // The lock ends with this inner block, before onCommand runs. The callback may
            // therefore call Sent or CountSent, which take the same non-recursive mutex.
            std::lock_guard<std::mutex> guard(m_sentMutex);
            m_sent.push_back(SSentCommand{command, iOption});
        }
        if (onCommand)
            onCommand(command);
        return true;
    }
    // Gives a copy, so the loops below walk a fixed list while other threads keep sending.
    std::vector<SSentCommand> Sent()
    {
        std::lock_guard<std::mutex> guard(m_sentMutex);
        return m_sent;
    }
    std::vector<int> SentTypes()
    {
        std::vector<int> types;
        for (const SSentCommand& sent : Sent())
            types.push_back(sent.command.m_eType);
        return types;
    }
    int CountSent(int iType)
    {
        int n = 0;
        for (const SSentCommand& sent : Sent())
            n += sent.command.m_eType == iType ? 1 : 0;
        return n;
    }
    void ClearSent()
    {
        std::lock_guard<std::mutex> guard(m_sentMutex);
        m_sent.clear();
    }

private:
    std::mutex m_sentMutex;
    std::vector<SSentCommand> m_sent;
};

// The collection's part: its lock, which packets and Close take, and the
// close requests.
class CStandInCollection final : public ICanClosePlaybackFrame {
public:
    // Public because the fixture takes it around its calls into the frame.
    std::mutex lock;
    std::vector<std::string> requests;

    // Takes no lock itself: work run by OnNetwork already holds it, and a std::mutex can't be
    // taken twice by one thread. Device 7, index 3 and host type 2 are kept as "7 3 2".
    void RequestClose(int32_t iDeviceID, int32_t iIndex, int32_t iStorageHostType) override
    {
        requests.push_back(std::to_string(iDeviceID) + " " + std::to_string(iIndex) + " " +
                           std::to_string(iStorageHostType));
    }
};

// Device 7 and index 3 are also what PlaybackPacket fills in, so a change here needs the same
// change there.
inline SMonitorMessage InitializationMessage(const std::wstring& startingTime = L"2020/01/01 10:00:00",
                                             int32_t iSeconds = 3600, int64_t llSize = 1000)
{
    SMonitorMessage message;
    message.m_eType = MonitorMessagePlaybackInitialization;
    message.m_iDeviceID = 7;
    message.m_iIndex = 3;
    message.m_iStorageHostType = 2;
    message.m_iStorageSource = 1;
    message.m_directory = L"2020/01 January/01";
    message.m_name = L"clip";
    message.m_startingTime = startingTime;
    message.m_endingTime = L"";
    message.m_iNumberOfSeconds = iSeconds;
    message.m_llSize = llSize;
    message.m_videoChannelParameters.Width = 320;
    message.m_videoChannelParameters.Height = 240;
    message.m_videoChannelParameters.FrameRate = 25;
    message.m_videoChannelParameters.CompressionAlgorithm = 7;
    return message;
}

inline SPlaybackPacket PlaybackPacket(uint32_t dwSerial, uint32_t dwPosition, int32_t iCommandIndex,
                                      uint32_t dwFlags = 3, int32_t iKind = 3, const uint8_t* pPayload = nullptr,
                                      int iLength = 0, uint32_t dwTotalUnits = 1000, uint32_t dwTotalBytes = 1000000)
{
    // Static because the packet holds only a pointer; a payload given by the caller must likewise
    // outlive the packet's use.
    static const uint8_t kPayload[4] = {0, 0, 1, 0x65};
    SPlaybackPacket packet;
    packet.media.dwDeviceID = 7;
    packet.media.iMediaType = iKind;
    packet.media.dwChannelIndex = 3;
    packet.media.dwPacketIndex = dwSerial;
    packet.media.dwFlags = dwFlags;
    // Widened before multiplying: in 32 bits the product would wrap from position 107375 on.
    // Position 25 gives 1000000.
    packet.media.qwTimestamp = static_cast<uint64_t>(dwPosition) * 40000;
    packet.media.pPayload = pPayload != nullptr ? pPayload : kPayload;
    // iLength counts only together with a payload of the caller's; the built-in one has 4 bytes
    // whatever was passed.
    packet.media.iPayloadLength = pPayload != nullptr ? iLength : 4;
    packet.dwPlaybackValue1 = dwPosition;
    // A negative index wraps, so -1 travels as 0xFFFFFFFF.
    packet.dwPlaybackValue2 = static_cast<uint32_t>(iCommandIndex);
    packet.qwPlaybackValue3 = dwTotalBytes;
    packet.dwPlaybackValue4 = dwTotalUnits;
    return packet;
}

// Messages of one kind waiting for the window, taken off its queue.
inline std::vector<LPARAM> TakeMessages(HWND hWnd, UINT uMsg)
{
    std::vector<LPARAM> taken;
    MSG msg;
    // The same value as lowest and highest message leaves other kinds in the queue.
    while (PeekMessage(&msg, hWnd, uMsg, uMsg, PM_REMOVE)) {
        taken.push_back(msg.lParam);
        // A message taken here is never dispatched, so what its lParam owns is freed here. For
        // such messages the returned values serve to count or compare, not to dereference.
        if (msg.deleter != nullptr && msg.lParam != 0)
            msg.deleter(msg.lParam);
    }
    return taken;
}

inline void PumpFrame(HWND hWnd)
{
    MSG msg;
    // The null window takes in messages of child windows too, and the limit of 200 ends the loop
    // when a handler keeps posting anew.
    for (int i = 0; i < 200 && PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE); ++i)
        DispatchMessage(&msg);
    (void)hWnd;
}

class PlaybackFrameFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The players must be listed before a packet can make the library create one.
        ViewerTestPlayers() = {&m_player, &m_secondPlayer};
        m_library.pfnCreatePlayer = &CreateViewerTestPlayer;
        m_monitor.pXMLLogger = &m_logger;
    }
    void TearDown() override
    {
        // The frame goes first, as it still holds the relay core whose schedulers are aborted
        // next.
        CloseFrame();
        m_relay.AbortSchedulers();
    }

    // A frame made and initialized as the collection does on a network
    // thread, then shown and started on this (the GUI) thread.
    CPlaybackFrame* NewFrame(const SMonitorMessage& message = InitializationMessage(), bool bShow = true)
    {
        m_pFrame = new CPlaybackFrame(&m_collection, &m_monitor);
        // The relay core and the library are set before InitializePlayback, so that it already
        // works with the fakes.
        m_pFrame->SetRelayCore(&m_relay);
        m_pFrame->SetPlayerLibrary(&m_library);
        bool bInitialized = false;
        OnNetwork([&] { bInitialized = m_pFrame->InitializePlayback(message); });
        // EXPECT rather than ASSERT, which needs a function returning void.
        EXPECT_TRUE(bInitialized);
        // With bShow false the frame is initialized but has no window and isn't playing.
        if (bShow) {
            EXPECT_NE(m_pFrame->CreateFrameWindow(m_monitor.GetMainWindow()), nullptr);
            m_pFrame->Play(true);
        }
        return m_pFrame;
    }
    // Does nothing without a frame, so a test may close early and TearDown can still call it.
    void CloseFrame()
    {
        if (m_pFrame == nullptr)
            return;
        std::lock_guard<std::mutex> guard(m_collection.lock);
        // The member is cleared before Close runs, and the fixture never deletes the frame itself.
        std::exchange(m_pFrame, nullptr)->Close();
    }
    // Runs on another thread under the collection's lock, as packets come.
    void OnNetwork(const std::function<void()>& work)
    {
        // The caller must not hold the collection's lock, or the join below would wait forever.
        // The join also keeps the captured references valid.
        std::thread network([&] {
            std::lock_guard<std::mutex> guard(m_collection.lock);
            work();
        });
        network.join();
    }
    // Needs a frame from NewFrame that hasn't been closed.
    bool Deliver(const SPlaybackPacket& packet)
    {
        bool bResult = false;
        OnNetwork([&] { bResult = m_pFrame->HandlePlaybackPacket(packet); });
        return bResult;
    }
    // The scheduler's tasks due after that much time.
    void RunTasksAfter(int64_t llMicroseconds)
    {
        // The clock moves first; draining before it would leave the tasks that just came due
        // waiting.
        m_relay.Clock().Advance(llMicroseconds);
        m_relay.DrainSchedulers();
    }
    int32_t CommandIndex() { return m_pFrame->GetStitcher().iCommandIndex; }
    std::wstring TimeText() { return GetWindowText(m_pFrame->GetTimeText()); }

    CFakeRelayRecording m_relay;
    CPlaybackMonitor m_monitor;
    CStandInCollection m_collection;
    CCapturingXMLLogger m_logger{0};
    CTranscriptPlayer m_player;
    CTranscriptPlayer m_secondPlayer;
    SMediaPlayerLibrary m_library;
    CPlaybackFrame* m_pFrame = nullptr;
};

}  // namespace playback_test
