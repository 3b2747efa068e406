// Popup live video frames opened and closed a thousand times while a
// network thread feeds their channel: clean under the sanitizers, and no
// player outlives its frame.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/live/LiveVideoFrame.h"
#include "console/live/LiveVideoFramesCollection.h"
#include "console/live/tests/FramesCollectionsTestSupport.h"
#include "core/AutoDeleteObject.h"
#include "core/io/IMediaStreamPlayer.h"
#include "core/io/MediaPacket.h"
#include "platform/ui/UiBackend.h"

namespace live_video_frames_stress_test {

// A player that only counts how many exist and what they are written.
class CCountingPlayer : public IMediaStreamPlayer {
public:
    // Atomic, because the network thread writes pictures while the test thread polls the write
    // count.
    static std::atomic<int> s_iAlive;
    static std::atomic<int> s_iWrites;
    // Given to SLiveFramesConsole as its player factory, so the test counts the players made
    // through it without holding a pointer to one.
    static IMediaStreamPlayer* Create() { return new AutoDeleteThreadObjectImpl<CCountingPlayer>(); }

    // Constructor and destructor are paired, so the count returns to 0 only when each player made
    // has also been destroyed.
    CCountingPlayer() { ++s_iAlive; }
    ~CCountingPlayer() override { --s_iAlive; }
    bool Write(const void*, int, int64_t) override { return ++s_iWrites, true; }
    void EndOfStream() override {}
    int GetInputMode() override { return 1; }
    void SetFrameRate(double) override {}
    void SetPlaybackSpeed(double) override {}
    void NoOperation(int) override {}
    void SetInputFormat(CSafeStreamBuffer*, const char*) override {}
    bool SetStreamHeader(const void*, int) override { return true; }
    void SetLogger(ITextLogger*) override {}
    void SetVisualLocation(HWND, int, int, int, int) override {}
    bool Start() override { return true; }
    bool Stop() override { return true; }
    double GetBufferFreeShare() override { return 1.0; }
    bool Pause() override { return true; }
    bool ResetBuffer() override { return true; }
    void Close() override {}
    void Resume() override {}
    void SetOptions(int) override {}
    int GetQueuedBytes() override { return 0; }
    void SetAudioDeviceID(int) override {}
    void StoreText(const char*) override {}
    bool SaveCurrentFrame(const wchar_t*) override { return false; }
    int64_t GetCurrentTimestamp() override { return 0; }
    void SetRotation(int) override {}
    void GetVideoSize(int* piWidth, int* piHeight) override { *piWidth = *piHeight = -1; }
    void SetEventHandler(IMediaPlayerEventHandler*) override {}
};
std::atomic<int> CCountingPlayer::s_iAlive{0};
std::atomic<int> CCountingPlayer::s_iWrites{0};

TEST(LiveVideoFramesStress, AThousandClosesWhilePacketsArriveAreCleanAndLeaveNoPlayer)
{
    UiStartBackend(true);
    {
        // The console lives in this inner block so that it is gone before the last check reads
        // s_iAlive.
        SLiveFramesConsole console(&CCountingPlayer::Create);
        CLiveVideoFramesCollection& collection = console.collection;
        std::atomic<bool> bStop{false};
        static const uint8_t kPicture[4] = {0, 0, 1, 0x65};
        // The thread uses collection and bStop by reference, so it must be joined before this
        // block ends.
        std::thread network([&] {
            SMediaPacket packet;
            // Device 5 and channel 2 must match the popups opened below, or no frame would be fed.
            packet.dwDeviceID = 5;
            packet.iMediaType = CLiveVideoFrame::kVideoMediaType;
            packet.dwChannelIndex = 2;
            packet.dwFlags = 0x03;
            packet.pPayload = kPicture;
            packet.iPayloadLength = 4;
            for (uint32_t dwSerial = 1; !bStop.load(); ++dwSerial) {
                packet.dwPacketIndex = dwSerial % 50;  // serial 0 now and then restarts
                // The time uses the unwrapped serial: at serial 50 the index falls back to 0 while
                // the timestamp goes on to 2,000,000.
                packet.qwTimestamp = 40000ULL * dwSerial;
                collection.HandleMediaPacket(packet);
                if (dwSerial % 64 == 0)
                    std::this_thread::yield();
            }
        });
        SLiveStreamDescriptor descriptor;
        descriptor.inputFormatName = "H264";
        int iClosed = 0;
        for (int i = 0; i < 1000; ++i) {
            const int iKey = collection.PopupVideoChannel(5, 2, descriptor, nullptr);
            // A second popup of the same channel is opened only in rounds that end with
            // StopVideoChannel. CloseFrame takes a single key and would leave the other popup
            // open.
            if (i % 3 == 1)
                collection.PopupVideoChannel(5, 2, descriptor, nullptr);
            // Some packets between opening and closing, when they come soon.
            const int iSeen = CCountingPlayer::s_iWrites.load();
            // Waits for two more writes, for example from 10 to 12, but gives up after 100000
            // yields. A round without packets then closes its frame anyway instead of hanging.
            for (int iWait = 0; iWait < 100000 && CCountingPlayer::s_iWrites.load() < iSeen + 2; ++iWait)
                std::this_thread::yield();
            // The rounds take turns closing by key, by channel and by device, so each path meets
            // arriving packets over 300 times.
            switch (i % 3) {
            case 0: collection.CloseFrame(iKey); break;
            case 1: collection.StopVideoChannel(5, 2); break;
            default: collection.HandleDeviceDisconnection(5); break;
            }
            ++iClosed;
            // Recorded calls and posted messages are dropped each round, so they do not pile up
            // over the thousand rounds.
            console.monitor.ClearCalls();
            console.monitor.TakePosted();
        }
        // The flag must be set before the join, since the thread's loop has no other end. After
        // the join no packet is in flight and the counts are final.
        bStop = true;
        network.join();
        EXPECT_EQ(iClosed, 1000);
        EXPECT_EQ(collection.GetFrameCount(), 0u);
        // Without this check the test would also pass if no packet had ever reached a player.
        EXPECT_GT(CCountingPlayer::s_iWrites.load(), 0) << "the frames were fed";
    }
    // Read after the console's destruction, so a player kept alive by a leaked reference shows up
    // here as a count above 0.
    EXPECT_EQ(CCountingPlayer::s_iAlive.load(), 0);
}

}  // namespace live_video_frames_stress_test
