/*
 * Sends playback commands to a collection and checks what they leave behind: the messages the
 * relay distributed, the session count, the agents' state and the "playback timeout" entries in
 * the storage scheduler. HandlePlaybackCommand returns true even for a playback command it refuses
 * or cannot match, so the tests look at these effects and not just at the return value. Recordings
 * are small sets written to a scratch folder, and time passes through a clock the tests advance by
 * hand. Opening a set announces an index, and the commands that follow reach the session by that
 * index together with the monitor that opened it.
 */
#include "recording/transfer/PlaybackAgentsCollection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/io/FileWrappers.h"
#include "recording/MediaRecorderConfiguration.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "recording/tests/PlaybackTestSupport.h"

namespace {

// The monitor that opens the sessions; it stands first in the monitors chain of the commands, as
// in "5,9".
constexpr int32_t kOwner = 5;
constexpr int32_t kStranger = 6;
const std::wstring kPlaybackDay = L"2026/05 May/17";

// Pending "playback timeout" entries of a scheduler.
int CountTimeouts(IScheduler* pScheduler)
{
    // Counts by the entry's label in the status text, so renaming that label would make this
    // return 0 and the checks for no timeouts pass for nothing.
    const std::string status = CPlaybackHarness::Status(pScheduler);
    int iCount = 0;
    for (size_t at = status.find("playback timeout"); at != std::string::npos;
         at = status.find("playback timeout", at + 1))
        ++iCount;
    return iCount;
}

class PlaybackCollectionTest : public ::testing::Test {
protected:
    // The settings must be in the configuration and both monitors on the relay before a test sends
    // its first command.
    PlaybackCollectionTest()
    {
        SMediaRecorderSettings settings;
        settings.RootDirectory = Root();
        configuration.SetSettings(settings);
        relay.SetRecordingConfiguration(&configuration);
        relay.AddPlaybackMonitor(kOwner);
        relay.AddPlaybackMonitor(kStranger);
        collection.SetRelayCore(&relay);
        CreateDirectoryPath(DayFolder());
    }
    // The collection shuts down first, while the relay and its schedulers still exist, and only
    // then are the schedulers aborted.
    ~PlaybackCollectionTest() override
    {
        collection.Shutdown();
        relay.AbortSchedulers();
    }

    // One level below the scratch folder, so a test can place a real folder beside the root and
    // try to reach it.
    std::wstring Root() const { return scratch.Path(L"root"); }
    std::wstring DayFolder() const { return Root() + L"/" + kPlaybackDay; }
    IScheduler* Storage() { return relay.StorageSchedulerOrNull(); }

    // Builds a command with the fields shared by the tests; the caller adds what its type needs.
    // Passing kStranger changes only the chain, which is how a command from another monitor is
    // made.
    static SCaptureDeviceCommand Command(ECaptureDeviceCommandType eType, int32_t iIndex, int32_t iMonitor = kOwner)
    {
        SCaptureDeviceCommand command;
        command.m_eType = eType;
        command.m_iIndex = iIndex;
        command.m_iDeviceID = 7;
        command.m_monitorsChain = std::to_wstring(iMonitor) + L",9";
        command.SetMachineRole(CommandMachineRoleServer);
        return command;
    }
    // Index 0 stands in the request because the collection picks the session's index and announces
    // it.
    static SCaptureDeviceCommand Initialize(const std::wstring& directory, const std::wstring& name,
                                            int64_t llPosition = 0)
    {
        SCaptureDeviceCommand command = Command(CaptureDeviceCommandInitializePlayback, 0);
        command.m_iStorageSource = 1;
        command.m_directory = directory;
        command.m_name = name;
        command.m_llPosition = llPosition;
        return command;
    }
    // The index the last Playback Initialization announced; 0 when none.
    int32_t LastAnnouncedIndex()
    {
        // Newest first, so with several sessions open this finds the latest one.
        const auto messages = relay.DistributedMessages();
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (it->message.m_eType == MonitorMessagePlaybackInitialization)
                return it->message.m_iIndex;
        return 0;
    }
    // A failed open also returns true and announces nothing, so the result is then 0 or the index
    // of an earlier session; callers check it or the agent before use.
    int32_t Open(const std::wstring& name, int64_t llPosition = 0)
    {
        EXPECT_TRUE(collection.HandlePlaybackCommand(Initialize(kPlaybackDay, name, llPosition)));
        return LastAnnouncedIndex();
    }
    // A counted agent handle for the session, or empty.
    CStickyHolder<CPlaybackAgent> Agent(int32_t iIndex)
    {
        // Looks the session up as the owner. The holder keeps its count until it leaves scope, so
        // tests hold it in a short block.
        return CStickyHolder<CPlaybackAgent>(collection.GetAgent(iIndex, kOwner));
    }
    void AdvanceAndDrain(int64_t llMicroseconds)
    {
        relay.Clock().Advance(llMicroseconds);
        relay.DrainSchedulers();
    }

    // Members are destroyed in reverse order: the collection goes before the relay it points to,
    // the relay before the configuration, and the scratch folder last.
    CScratchFolder scratch;
    CMediaRecorderConfiguration configuration;
    CFakeRelayRecording relay;
    CPlaybackAgentsCollection collection;
};

// One session passes through all the cases in order, and state carries over from one to the next,
// so reordering them can change what a check proves.
TEST_F(PlaybackCollectionTest, EachCommandTypeCallsItsAgentOperationAndRestartsTheTimeout)
{
    SSetOptions o;
    o.iDevice = 8;  // the recorded device differs from the command's
    WriteSet(DayFolder(), L"a", EvenFrames(std::vector<size_t>(100, 20)), o);
    // Only the starting time and the number of records set "b" apart from "a"; the last case must
    // arrive at it as the next media file.
    o.startingTime = L"2026/05/17 10:30:00";
    WriteSet(DayFolder(), L"b", EvenFrames({20, 20}), o);
    const int32_t iIndex = Open(L"a");
    ASSERT_GT(iIndex, 0);
    EXPECT_EQ(CountTimeouts(Storage()), 1);
    {
        CStickyHolder<CPlaybackAgent> agent = Agent(iIndex);
        ASSERT_TRUE(agent);
        // The agent keeps both numbers: 7 came with the command, 8 from the recorded set.
        EXPECT_EQ(agent->GetDeviceID(), 7);
        EXPECT_EQ(agent->GetRecordedDeviceID(), 8);
    }

    // The fill function adds the fields a type needs and check reads the agent afterwards. Either
    // may be nullptr, which makes an empty std::function that the loop skips.
    struct SCase {
        const char* szName;
        ECaptureDeviceCommandType eType;
        std::function<void(SCaptureDeviceCommand&)> fill;
        std::function<void(CPlaybackAgent&)> check;
    } cases[] = {
        {"start", CaptureDeviceCommandStartPlayback, [](SCaptureDeviceCommand& c) { c.m_iCommandIndex = 4; },
         [](CPlaybackAgent& a) {
             EXPECT_EQ(a.GetState(), PLAYBACK_STATE_PLAYING);
             EXPECT_EQ(a.GetCommandIndex(), 4);
         }},
        {"pause", CaptureDeviceCommandPausePlayback, [](SCaptureDeviceCommand& c) { c.m_iCommandIndex = 5; },
         [](CPlaybackAgent& a) {
             EXPECT_EQ(a.GetState(), PLAYBACK_STATE_STOPPED);
             EXPECT_EQ(a.GetCommandIndex(), 5);
         }},
        {"position", CaptureDeviceCommandSetPlaybackPosition,
         [](SCaptureDeviceCommand& c) {
             // The position counts records here, so 3 lands on frame 3.
             c.m_iCommandIndex = 6;
             c.m_llPosition = 3;
         },
         [](CPlaybackAgent& a) { EXPECT_EQ(a.GetFrameIndex(), 3); }},
        {"stop", CaptureDeviceCommandStopPlayback, [](SCaptureDeviceCommand& c) { c.m_iCommandIndex = 7; },
         [](CPlaybackAgent& a) {
             // The position case left the agent at frame 3, so 0 shows that stop rewinds.
             EXPECT_EQ(a.GetFrameIndex(), 0);
             EXPECT_EQ(a.GetCommandIndex(), 7);
         }},
        {"frame rate", CaptureDeviceCommandSetPlaybackFrameRate, [](SCaptureDeviceCommand& c) { c.m_iFrameRate = 12; },
         [](CPlaybackAgent& a) { EXPECT_EQ(a.GetFrameRate(), 12); }},
        {"speed", CaptureDeviceCommandSetPlaybackSpeed, [](SCaptureDeviceCommand& c) { c.m_dPlaybackSpeed = 2.5; },
         [](CPlaybackAgent& a) { EXPECT_EQ(a.GetSpeed(), 2.5); }},
        {"time", CaptureDeviceCommandSetPlaybackTime,
         [](SCaptureDeviceCommand& c) {
             c.m_iTime = 1;
             c.m_iCommandIndex = 8;
         },
         [](CPlaybackAgent& a) {
             EXPECT_EQ(a.GetFrameIndex(), 33);  // the search in whole seconds
             EXPECT_EQ(a.GetCommandIndex(), 8);
         }},
        {"alive", CaptureDeviceCommandPlaybackSetAlive, nullptr, nullptr},
        {"resend", CaptureDeviceCommandResendPlaybackPacket, nullptr, nullptr},
        {"next media file", CaptureDeviceCommandPlaybackNextMediaFile,
         [](SCaptureDeviceCommand& c) { c.m_iCommandIndex = 9; },
         [](CPlaybackAgent& a) {
             // The agent is found under the same index, so the session moves on to the next set
             // without being reopened. It also plays again, although the pause and stop cases came
             // before.
             EXPECT_EQ(a.GetName(), L"b");
             EXPECT_EQ(a.GetState(), PLAYBACK_STATE_PLAYING);
         }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SCaptureDeviceCommand command = Command(c.eType, iIndex);
        if (c.fill)
            c.fill(command);
        // Ten cases of one second each stay well below the minute, so no timeout falls due during
        // the loop.
        relay.Clock().Advance(1000000);
        EXPECT_TRUE(collection.HandlePlaybackCommand(command));
        CStickyHolder<CPlaybackAgent> agent = Agent(iIndex);
        ASSERT_TRUE(agent);
        if (c.check)
            c.check(*agent.Get());
        // Still one entry: a command replaces the pending timeout and does not add a second.
        EXPECT_EQ(CountTimeouts(Storage()), 1);
    }
    // A command type that does not belong to playback is the one that returns false.
    EXPECT_FALSE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandStartRecording, iIndex)));
}

TEST_F(PlaybackCollectionTest, OnlyTheOpeningMonitorReachesASessionAndItsTimeout)
{
    WriteSet(DayFolder(), L"a", EvenFrames({20, 20, 20}));
    const int32_t iIndex = Open(L"a");
    ASSERT_GT(iIndex, 0);
    // Compared at the end: neither the refused commands nor the timeout itself may send a message.
    const size_t messages = relay.DistributedMessages().size();

    // An index no session has answers nothing and arms no timeout.
    EXPECT_TRUE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandStartPlayback, iIndex + 1)));
    EXPECT_EQ(CountTimeouts(Storage()), 1);

    // Its own command at 30 s restarts the minute; a stranger's Close at
    // 50 s changes nothing.
    AdvanceAndDrain(30000000);
    EXPECT_TRUE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandPlaybackSetAlive, iIndex)));
    AdvanceAndDrain(20000000);
    EXPECT_TRUE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandClosePlayback, iIndex, kStranger)));
    EXPECT_TRUE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandPausePlayback, iIndex, kStranger)));
    EXPECT_EQ(collection.GetCount(), 1);
    EXPECT_EQ(CountTimeouts(Storage()), 1);
    EXPECT_FALSE(collection.GetAgent(iIndex, kStranger));

    // 30 + 20 + 39.999 s. Without the owner's command at 30 s the session would have ended at 60
    // s; had the stranger's commands at 50 s restarted the minute, it would last until 110 s.
    AdvanceAndDrain(39999000);  // 89.999 s
    EXPECT_EQ(collection.GetCount(), 1);
    AdvanceAndDrain(1000);  // 90 s: a minute after its own last command
    EXPECT_EQ(collection.GetCount(), 0);
    EXPECT_EQ(CountTimeouts(Storage()), 0);
    EXPECT_EQ(relay.DistributedMessages().size(), messages);
}

TEST_F(PlaybackCollectionTest, CloseEndsTheSessionWithoutATimeout)
{
    WriteSet(DayFolder(), L"a", EvenFrames({20, 20, 20}));
    const int32_t iIndex = Open(L"a");
    ASSERT_GT(iIndex, 0);
    // Close must take the pending timeout along with the session, since an entry left behind would
    // later fire for an index nobody holds.
    EXPECT_TRUE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandClosePlayback, iIndex)));
    EXPECT_EQ(collection.GetCount(), 0);
    EXPECT_EQ(CountTimeouts(Storage()), 0);
    // A late command for the closed index still returns true but must not arm a new timeout.
    EXPECT_TRUE(collection.HandlePlaybackCommand(Command(CaptureDeviceCommandStartPlayback, iIndex)));
    EXPECT_EQ(CountTimeouts(Storage()), 0);
    // The session is already gone, so deleting it again reports false.
    EXPECT_FALSE(collection.DeleteAgent(iIndex));
}

TEST_F(PlaybackCollectionTest, ARecordingThatDoesNotOpenOrLeavesTheRootAnswersNothing)
{
    // A real set outside the root, where the traversals lead.
    CreateDirectoryPath(scratch.Path(L"outside"));
    // The same name exists outside and inside the root, so a refusal comes from the path and not
    // from a missing set.
    WriteSet(scratch.Path(L"outside"), L"t", EvenFrames({20, 20}));
    WriteSet(DayFolder(), L"t", EvenFrames({20, 20}));
    // The cases climb out through the directory or through the name, with either slash, and by
    // absolute paths. The day folder lies three levels below the root, so in
    // "../../../../outside/t" three steps reach the root and the fourth leaves it. The last two
    // names, ".." and an empty one, name no set at all.
    struct SCase {
        std::wstring directory;
        std::wstring name;
    } cases[] = {
        {kPlaybackDay, L"missing"},
        {L"../outside", L"t"},
        {L"2026/../../outside", L"t"},
        {L"..\\outside", L"t"},
        {scratch.Path(L"outside"), L"t"},
        {L"C:\\outside", L"t"},
        {kPlaybackDay, L"../../../../outside/t"},
        {kPlaybackDay, L"..\\..\\..\\..\\outside\\t"},
        {kPlaybackDay, L".."},
        {kPlaybackDay, L""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(Narrow(c.directory + L" | " + c.name));
        EXPECT_TRUE(collection.HandlePlaybackCommand(Initialize(c.directory, c.name)));
        EXPECT_EQ(collection.GetCount(), 0);
        // Nothing may be sent in any case, so the list stays empty through the whole loop.
        EXPECT_TRUE(relay.DistributedMessages().empty());
        EXPECT_EQ(CountTimeouts(Storage()), 0);
    }
    // The same set under the root opens.
    EXPECT_GT(Open(L"t"), 0);
}

TEST_F(PlaybackCollectionTest, ThePositionStartsAtItsTimeOrAtRecordZero)
{
    WriteSet(DayFolder(), L"a", EvenFrames(std::vector<size_t>(100, 20)));
    // An opening position counts seconds, unlike the record number of the position command. Second
    // 1 falls on frame 33, so 100 records last about three seconds and 4 is already past the end.
    // Positions past the end or below zero fall back to record zero, as does 2^40, which does not
    // fit in 32 bits.
    struct SCase {
        int64_t llPosition;
        int32_t iFrame;
    } cases[] = {{1, 33}, {4, 0}, {1000, 0}, {-5, 0}, {int64_t{1} << 40, 0}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.llPosition);
        // Sessions of earlier cases stay open; each pass works on the index announced last.
        const int32_t iIndex = Open(L"a", c.llPosition);
        CStickyHolder<CPlaybackAgent> agent = Agent(iIndex);
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->GetFrameIndex(), c.iFrame);
    }
}

// Abstract playback: sets whose index files say how long they ran.
class AbstractPlaybackTest : public PlaybackCollectionTest {
protected:
    // Writes a set whose run time is the gap between the creation and write times of its .mif
    // file. Those times count units of 100 ns, so 600 s becomes 6,000,000,000. The 100 records
    // cover only a few seconds, but the search goes by the file times.
    void WriteTimedSet(const std::wstring& name, const std::wstring& start, int64_t llSeconds)
    {
        SSetOptions o;
        o.startingTime = start;
        o.iDevice = 7;
        WriteSet(DayFolder(), name, EvenFrames(std::vector<size_t>(100, 20)), o);
        const uint64_t qwCreation = 134000000000000000ull;
        const uint64_t qwWrite = qwCreation + static_cast<uint64_t>(llSeconds) * 10000000ull;
        // A failed ASSERT returns from this helper only; the calling test would carry on with a
        // set of the wrong length.
        ASSERT_TRUE(SetFileTimes(DayFolder() + L"/" + name + L".mif", &qwCreation, nullptr, &qwWrite));
    }
    // A request by moment in place of a set name. The 44 and the 30 seconds are values the tests
    // expect back in a not-found answer.
    static SCaptureDeviceCommand Abstract(const std::wstring& time)
    {
        SCaptureDeviceCommand command = Command(CaptureDeviceCommandInitializeAbstractPlayback, 44);
        command.m_iSourceDeviceID = 7;
        command.m_timeText = time;
        command.m_iStorageSource = 1;
        command.m_iVideoChannel = -1;
        command.m_iAudioChannel = -1;
        command.m_iTime = 30;
        return command;
    }
};

TEST_F(AbstractPlaybackTest, TheRecordingAroundTheMomentPlaysFromItsOffset)
{
    WriteTimedSet(L"10_20_30_0007_1", L"2026/05/17 10:20:30", 600);
    // Starts on the 16th but lies in the folder of the 17th, and the answer must name that folder.
    WriteTimedSet(L"23_59_00_0007_1", L"2026/05/16 23:59:00", 600);
    // 10:20:31 is one second after the first set's start, hence frame 33. For the second case the
    // time of day alone gives 30 - 86340 = -86310 s, and a negative position starts at record
    // zero.
    struct SCase {
        const char* szName;
        std::wstring time;
        std::wstring set;
        int32_t iFrame;
    } cases[] = {
        {"one second in", L"2026/05/17 10:20:31", L"10_20_30_0007_1", 33},
        {"after midnight: a negative position", L"2026/05/17 00:00:30", L"23_59_00_0007_1", 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        ASSERT_TRUE(collection.HandlePlaybackCommand(Abstract(c.time)));
        const auto messages = relay.DistributedMessages();
        ASSERT_FALSE(messages.empty());
        const SMonitorMessage& m = messages.back().message;
        ASSERT_EQ(m.m_eType, MonitorMessagePlaybackInitialization);
        EXPECT_EQ(m.m_name, c.set);
        EXPECT_EQ(m.m_directory, kPlaybackDay);
        CStickyHolder<CPlaybackAgent> agent = Agent(m.m_iIndex);
        ASSERT_TRUE(agent);
        EXPECT_EQ(agent->GetFrameIndex(), c.iFrame);
        // The first session stays open during the second case, so both numbers grow together: one
        // timeout for each session.
        EXPECT_EQ(CountTimeouts(Storage()), collection.GetCount());
    }
}

TEST_F(AbstractPlaybackTest, ASetFoundInTheDownloadsPlaysFromTheDownloadsRoot)
{
    // Changes a copy of the current settings, so the recordings root from the fixture stays in
    // force beside the new downloads root.
    SMediaRecorderSettings settings = configuration.GetSettings();
    settings.DownloadsRootDirectory = scratch.Path(L"downloads");
    configuration.SetSettings(settings);
    const std::wstring folder = scratch.Path(L"downloads/") + kPlaybackDay;
    CreateDirectoryPath(folder);
    // The starting time is the default of SSetOptions. With a run of 600 s it must lie after
    // 10:15:00 and before 10:25:00 for the moment below to fall inside, so changing that default
    // can break this test.
    SSetOptions o;
    WriteSet(folder, L"d", EvenFrames({20, 20, 20}), o);
    const uint64_t qwCreation = 134000000000000000ull;
    const uint64_t qwWrite = qwCreation + 600ull * 10000000ull;
    ASSERT_TRUE(SetFileTimes(folder + L"/d.mif", &qwCreation, nullptr, &qwWrite));

    SCaptureDeviceCommand command = Abstract(L"2026/05/17 10:25:00");
    command.m_iStorageSource = 0;  // downloads first, then recordings
    ASSERT_TRUE(collection.HandlePlaybackCommand(command));
    EXPECT_EQ(collection.GetCount(), 1);
    // The name "d" exists only under the downloads, which shows where the set was found.
    EXPECT_EQ(relay.DistributedMessages().back().message.m_name, L"d");
}

TEST_F(AbstractPlaybackTest, NoRecordingStrictlyAroundTheMomentAnswersNotFound)
{
    WriteTimedSet(L"10_20_30_0007_1", L"2026/05/17 10:20:30", 600);
    // Each case changes one field of a request for 10:25:00, a moment inside the recording, so
    // that field alone causes the miss. Both ends are excluded: the set runs from 10:20:30 for 600
    // s, to 10:30:30.
    struct SCase {
        const char* szName;
        std::function<void(SCaptureDeviceCommand&)> change;
    } cases[] = {
        {"at the start", [](SCaptureDeviceCommand& c) { c.m_timeText = L"2026/05/17 10:20:30"; }},
        {"at the end", [](SCaptureDeviceCommand& c) { c.m_timeText = L"2026/05/17 10:30:30"; }},
        {"another device", [](SCaptureDeviceCommand& c) { c.m_iSourceDeviceID = 8; }},
        {"another video channel", [](SCaptureDeviceCommand& c) { c.m_iVideoChannel = 1; }},
        {"software updates: nothing searched", [](SCaptureDeviceCommand& c) { c.m_iStorageSource = 2; }},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        SCaptureDeviceCommand command = Abstract(L"2026/05/17 10:25:00");
        c.change(command);
        ASSERT_TRUE(collection.HandlePlaybackCommand(command));
        EXPECT_EQ(collection.GetCount(), 0);
        EXPECT_EQ(CountTimeouts(Storage()), 0);
        const auto messages = relay.DistributedMessages();
        ASSERT_FALSE(messages.empty());
        const SMonitorMessage& m = messages.back().message;
        EXPECT_EQ(messages.back().iRoute, 4);
        EXPECT_EQ(m.m_eType, MonitorMessageAbstractPlaybackNotFound);
        // No session exists to refer to, so the answer repeats the request's own fields: chain,
        // devices, source, index, moment and seconds.
        EXPECT_EQ(m.m_monitorsChain, command.m_monitorsChain);
        EXPECT_EQ(m.m_iDeviceID, 7);
        EXPECT_EQ(m.m_iStorageHostType, StorageHostNode);
        EXPECT_EQ(m.m_iStorageSource, command.m_iStorageSource);
        EXPECT_EQ(m.m_iIndex, 44);
        EXPECT_EQ(m.m_startingTime, command.m_timeText);
        EXPECT_EQ(m.m_iNumberOfSeconds, 30);
        EXPECT_EQ(m.m_iSourceDeviceID, command.m_iSourceDeviceID);
    }
    // No moment at all: no answer.
    const size_t before = relay.DistributedMessages().size();
    // The text is no time and the seconds are 0 as well. The count is compared because the answers
    // to the cases above are still in the list.
    SCaptureDeviceCommand command = Abstract(L"not a time");
    command.m_iTime = 0;
    ASSERT_TRUE(collection.HandlePlaybackCommand(command));
    EXPECT_EQ(relay.DistributedMessages().size(), before);
}

TEST_F(PlaybackCollectionTest, ShutdownRemovesThePendingTimeoutsBeforeTheCollectionGoes)
{
    WriteSet(DayFolder(), L"a", EvenFrames({20, 20, 20}));
    // Taken before the second collection exists; an equal count at the end shows that it and its
    // sessions gave back their references to the relay.
    const int iRelayRefs = relay.GetRefCount();
    // A collection of its own, so that it can be destroyed in the middle of the test; the
    // fixture's collection stays empty.
    auto pCollection = std::make_unique<CPlaybackAgentsCollection>();
    pCollection->SetRelayCore(&relay);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pCollection->HandlePlaybackCommand(Initialize(kPlaybackDay, L"a")));
    EXPECT_EQ(pCollection->GetCount(), 3);
    EXPECT_EQ(CountTimeouts(Storage()), 3);
    // After this call the entries must already be gone, not merely harmless, because the next step
    // destroys the collection they would call.
    pCollection->Shutdown();
    EXPECT_EQ(CountTimeouts(Storage()), 0);
    EXPECT_EQ(pCollection->GetCount(), 0);
    pCollection.reset();
    // Goes past the minute with the collection destroyed; a surviving entry would run now.
    AdvanceAndDrain(61000000);
    EXPECT_EQ(Storage()->GetQueueLength(), 0);
    EXPECT_EQ(relay.GetRefCount(), iRelayRefs);
}

}  // namespace
