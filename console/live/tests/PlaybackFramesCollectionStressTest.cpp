// The playback frames collection between a network thread that creates and
// feeds frames and the GUI thread that shows, removes and closes them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "console/live/PlaybackFrame.h"
#include "console/live/PlaybackFramesCollection.h"
#include "console/live/tests/FramesCollectionsTestSupport.h"
#include "console/live/tests/PlaybackTestSupport.h"
#include "platform/ui/UiBackend.h"

namespace playback_frames_collection_stress_test {

using namespace playback_test;

// A network thread keeps initializing three playback keys and feeding them packets and locations,
// while this thread answers the main window and asks for one of four kinds of closing per turn.
// The interleaving differs from run to run, so no state is checked until the network thread has
// been joined; getting through all the turns is the main result.
TEST(PlaybackFramesCollectionStress, AThousandShowsRemovalsAndClosesAgainstTheNetworkThreadAreClean)
{
    UiStartBackend(true);
    CFakeRelayRecording relay;
    CPlaybackMonitor monitor;
    {
        // The collection holds pointers to the relay and the monitor, so it sits in an inner block
        // and is destroyed before both.
        CPlaybackFramesCollection collection(&monitor);
        collection.SetRelayCore(&relay);
        collection.SetMainWindow(monitor.GetMainWindow());
        // Device, playback index, storage host type. 70000 does not fit in 16 bits, so a key cut
        // to a message word would become 4464 and miss its frame.
        const SPlaybackChannelIdentifier keys[] = {{7, 3, 2}, {8, 0, 1}, {9, 70000, 3}};
        std::atomic<bool> bStop{false};
        std::atomic<int> iRounds{0};
        std::thread network([&] {
            for (uint32_t n = 0; !bStop.load(); ++n) {
                const SPlaybackChannelIdentifier& key = keys[n % 3];
                SMonitorMessage message = InitializationMessage();
                message.m_iDeviceID = key.iDeviceID;
                message.m_iIndex = key.iPlaybackIndex;
                message.m_iStorageHostType = key.iStorageHostType;
                collection.HandlePlaybackInitialization(message);
                // The GUI thread may close the frame between any two of these calls, so packets
                // also arrive for keys that have no frame.
                for (uint32_t i = 0; i < 4; ++i) {
                    const SPlaybackPacket packet = PlaybackPacket(i, 250 + i, 0);
                    collection.HandlePlaybackPacket({key, &packet});
                }
                SPlaybackLocationInfo location;
                location.key = key;
                location.location.DeviceID = key.iDeviceID;
                collection.HandlePlaybackLocation(location);
                iRounds.fetch_add(1);
                if (n % 16 == 0)
                    std::this_thread::yield();
            }
        });
        int iTurns = 0;
        for (int i = 0; i < 1000; ++i) {
            AnswerPlaybackMainWindow(collection, monitor.GetMainWindow());
            // A round of the network thread between turns, when it comes soon.
            const int iSeen = iRounds.load();
            // The wait is bounded, so a network thread that gets no processor time slows a turn
            // down but cannot hang the test.
            for (int iWait = 0; iWait < 100000 && iRounds.load() == iSeen; ++iWait)
                std::this_thread::yield();
            const SPlaybackChannelIdentifier& key = keys[i % 3];
            // Three keys against four actions: the pairing repeats after 12 turns, so each action
            // that takes a key meets all three.
            switch (i % 4) {
            case 0: collection.RequestClose(key.iDeviceID, key.iPlaybackIndex, key.iStorageHostType); break;
            case 1: collection.CloseDeviceFrames(key.iDeviceID, key.iStorageHostType); break;
            case 2: collection.RemoveFrame(key.iDeviceID, key.iPlaybackIndex, key.iStorageHostType); break;
            default: collection.CloseAll(); break;
            }
            // The frames' own windows: their posted work.
            MSG msg;
            // These messages are taken without being dispatched, so a payload in lParam has to be
            // released here through the message's own deleter.
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE))
                if (msg.deleter != nullptr && msg.lParam != 0)
                    msg.deleter(msg.lParam);
            monitor.ClearSent();
            ++iTurns;
        }
        bStop = true;
        // The flag is read at the top of a round, so the join waits for the round under way. After
        // it no frame can be made, which the final count of zero depends on.
        network.join();
        EXPECT_EQ(iTurns, 1000);
        EXPECT_GT(iRounds.load(), 0);
        collection.CloseAll();
        EXPECT_EQ(collection.GetFrameCount(), 0u);
        monitor.TakePosted();
    }
    relay.AbortSchedulers();
}

}  // namespace playback_frames_collection_stress_test
