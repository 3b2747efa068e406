// The playback frames collection over real frames and the fake relay core:
// frames made from initializations, kept in key order, shown, fed and
// removed through the main window's messages as the main frame answers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/live/PlaybackFrame.h"
#include "console/live/PlaybackFramesCollection.h"
#include "console/live/tests/FramesCollectionsTestSupport.h"
#include "console/live/tests/PlaybackTestSupport.h"
#include "platform/ui/UiBackend.h"

namespace playback_frames_collection_test {

using playback_test::CPlaybackMonitor;
using playback_test::InitializationMessage;
using playback_test::PlaybackPacket;
using Key = SPlaybackChannelIdentifier;

SMonitorMessage Initialization(const Key& key)
{
    SMonitorMessage message = InitializationMessage();
    message.m_iDeviceID = key.iDeviceID;
    message.m_iIndex = key.iPlaybackIndex;
    message.m_iStorageHostType = key.iStorageHostType;
    return message;
}

std::string Text(const Key& key)
{
    return std::to_string(key.iDeviceID) + "," + std::to_string(key.iPlaybackIndex) + "," +
           std::to_string(key.iStorageHostType);
}

std::vector<std::string> Texts(const std::vector<Key>& keys)
{
    std::vector<std::string> texts;
    for (const Key& key : keys)
        texts.push_back(Text(key));
    return texts;
}

class PlaybackFramesCollectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        UiStartBackend(true);
        ViewerTestPlayers().clear();
        m_library.pfnCreatePlayer = &CreateViewerTestPlayer;
        m_collection.SetRelayCore(&m_relay);
        m_collection.SetMainWindow(m_monitor.GetMainWindow());
    }
    void TearDown() override
    {
        m_collection.CloseAll();
        m_monitor.TakePosted();
        m_relay.AbortSchedulers();
    }
    // As the monitor behaviour does: on another thread.
    void Initialize(const SMonitorMessage& message)
    {
        std::thread network([&] { m_collection.HandlePlaybackInitialization(message); });
        network.join();
    }
    std::vector<UINT> AnswerMainWindow() { return AnswerPlaybackMainWindow(m_collection, m_monitor.GetMainWindow()); }
    CPlaybackFrame* Frame(const Key& key)
    {
        return m_collection.FindFrame(key.iDeviceID, key.iPlaybackIndex, key.iStorageHostType);
    }

    CFakeRelayRecording m_relay;
    CPlaybackMonitor m_monitor;
    SMediaPlayerLibrary m_library;
    CPlaybackFramesCollection m_collection{&m_monitor};
};

TEST_F(PlaybackFramesCollectionTest, InitializationsMakeOneFramePerKeyInStorageHostOrder)
{
    Initialize(Initialization({5, 0, 1}));
    EXPECT_EQ(AnswerMainWindow(), std::vector<UINT>{CPlaybackFramesCollection::kShowFrameMessage});
    CPlaybackFrame* pFrame = Frame({5, 0, 1});
    ASSERT_NE(pFrame, nullptr);
    ASSERT_NE(pFrame->GetWindow(), nullptr) << "WM_USER+2 shows the frame";
    playback_test::TakeMessages(pFrame->GetWindow(), CPlaybackFrame::kReinitializedMessage);

    // The same key again: the frame re-initializes and tells its window.
    Initialize(Initialization({5, 0, 1}));
    EXPECT_EQ(m_collection.GetFrameCount(), 1u);
    EXPECT_EQ(Frame({5, 0, 1}), pFrame);
    EXPECT_TRUE(AnswerMainWindow().empty());
    EXPECT_EQ(playback_test::TakeMessages(pFrame->GetWindow(), CPlaybackFrame::kReinitializedMessage).size(), 1u);

    for (const Key& key : {Key{5, 0, 2}, Key{9, 1, 1}, Key{2, 0, 2}})
        Initialize(Initialization(key));
    EXPECT_EQ(AnswerMainWindow().size(), 3u);
    // The storage host type first, then the device, then the index.
    EXPECT_EQ(Texts(m_collection.GetKeys()), (std::vector<std::string>{"5,0,1", "9,1,1", "2,0,2", "5,0,2"}));
    EXPECT_TRUE(Key({9, 1, 1}) < Key({2, 0, 2}));
    EXPECT_FALSE(Key({2, 0, 2}) < Key({9, 1, 1}));

    // Another message type makes nothing and posts nothing.
    SMonitorMessage other = Initialization({6, 0, 1});
    other.m_eType = MonitorMessageMediaFilesList;
    Initialize(other);
    EXPECT_EQ(m_collection.GetFrameCount(), 4u);
    EXPECT_TRUE(AnswerMainWindow().empty());
}

TEST_F(PlaybackFramesCollectionTest, CloseRequestsRemoveTheirFramesOnTheGuiThreadWhateverTheIndex)
{
    for (const Key& key : {Key{5, 0, 1}, Key{5, 1, 1}, Key{5, 0, 2}, Key{5, 0, 3}, Key{6, 0, 1}, Key{5, 70000, 1}})
        Initialize(Initialization(key));
    AnswerMainWindow();

    // A device's disconnection: a request per frame of that device and type,
    // nothing removed before the main window answers.
    m_collection.CloseDeviceFrames(5, 1);
    EXPECT_EQ(m_collection.GetFrameCount(), 6u);
    EXPECT_EQ(AnswerMainWindow(), std::vector<UINT>(3, CPlaybackFramesCollection::kRemoveFrameMessage));
    EXPECT_EQ(Texts(m_collection.GetKeys()), (std::vector<std::string>{"6,0,1", "5,0,2", "5,0,3"}));

    // An index above 16 bits still names its frame.
    Initialize(Initialization({5, 70000, 2}));
    AnswerMainWindow();
    m_collection.RequestClose(5, 70000, 2);
    AnswerMainWindow();
    EXPECT_EQ(Frame({5, 70000, 2}), nullptr);
    EXPECT_NE(Frame({5, 0, 2}), nullptr) << "the low 16 bits of 70000 are not 0, but no other frame goes";
    EXPECT_EQ(m_collection.GetFrameCount(), 3u);

    // Unknown keys remove nothing; a request never answered frees its key.
    m_collection.RequestClose(5, 4464, 2);  // 70000's low word
    m_collection.RequestClose(7, 0, 1);
    AnswerMainWindow();
    EXPECT_EQ(m_collection.GetFrameCount(), 3u);
    m_collection.RequestClose(6, 0, 1);
    m_monitor.TakePosted();
    EXPECT_NE(Frame({6, 0, 1}), nullptr);
}

TEST_F(PlaybackFramesCollectionTest, TheLibraryReachesEveryFrameAndCloseAllGoesInKeyOrder)
{
    CTranscriptPlayer first;
    CTranscriptPlayer second;
    for (const Key& key : {Key{4, 0, 2}, Key{8, 0, 1}})
        Initialize(Initialization(key));
    AnswerMainWindow();
    // Frames made before the library get it too.
    ViewerTestPlayers() = {&first, &second};
    m_collection.SetPlayerLibrary(&m_library);
    for (const Key& key : {Key{8, 0, 1}, Key{4, 0, 2}}) {
        const SPlaybackPacket packet = PlaybackPacket(0, 250, Frame(key)->GetStitcher().iCommandIndex);
        std::thread network([&] { m_collection.HandlePlaybackPacket({key, &packet}); });
        network.join();
    }
    EXPECT_EQ(first.Lines("Create").size(), 1u);
    EXPECT_EQ(second.Lines("Create").size(), 1u);
    // A packet of no frame goes nowhere.
    const SPlaybackPacket stray = PlaybackPacket(0, 250, 0);
    m_collection.HandlePlaybackPacket({Key{8, 0, 2}, &stray});

    Initialize(Initialization({1, 3, 3}));
    Initialize(Initialization({9, 0, 1}));
    m_monitor.ClearSent();
    m_collection.CloseAll();
    std::vector<std::string> closed;
    for (const playback_test::SSentCommand& sent : m_monitor.Sent())
        if (sent.command.m_eType == CaptureDeviceCommandClosePlayback)
            closed.push_back(std::to_string(sent.command.m_iDeviceID) + "," + std::to_string(sent.command.m_iIndex));
    EXPECT_EQ(closed, (std::vector<std::string>{"8,0", "9,0", "4,0", "1,3"}));
    EXPECT_EQ(m_collection.GetFrameCount(), 0u);
    // The posted WM_USER+2 of frames closed meanwhile shows nothing.
    EXPECT_EQ(AnswerMainWindow().size(), 2u);
    EXPECT_EQ(FindWindow(CPlaybackFrame::kClassName, nullptr), nullptr);
}

}  // namespace playback_frames_collection_test
