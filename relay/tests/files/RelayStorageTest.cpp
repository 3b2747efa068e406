/*
 * Checks how the relay judges and remembers the state of its recording storage, plans its midnight
 * run and accepts a time for its clock. The static functions that test a folder or plan a run are
 * called directly; the stored state and the scheduler are checked on a relay without a server.
 * CStorageRelay counts state notifications, and CZone sets the process-wide time zone that Local()
 * calculates in. The volume tests need mounts of their own, and the last test starts its own
 * program again under a faked clock.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/Scheduler.h"
#include "core/text/DateTime.h"
#include "platform/SystemTime.h"
#include "records/messages/MonitorMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace relay_storage_test {

using relay_test::WaitFor;

namespace {

// The relay core, counting what the local device handlers would hear.
class CStorageRelay : public CMessagingProtocolManagement {
public:
    using CMessagingProtocolManagement::CMessagingProtocolManagement;
    int Notified() const { return m_iNotified.load(); }
    int32_t LastNotified() const { return m_iLast.load(); }

protected:
    ~CStorageRelay() override = default;
    // The state is stored before the count goes up, so a test that has seen the new count from
    // another thread also reads the state that belongs to it.
    void HandleStorageFunctionalState(int32_t iState) override
    {
        m_iLast.store(iState);
        ++m_iNotified;
    }

private:
    std::atomic<int> m_iNotified{0};
    std::atomic<int32_t> m_iLast{-1};
};

// The time zone for one scope.
class CZone {
public:
    explicit CZone(const char* szZone)
    {
        if (const char* szOld = std::getenv("TZ")) {
            m_old = szOld;
            m_bHadOld = true;
        }
        setenv("TZ", szZone, 1);
        tzset();
    }
    ~CZone()
    {
        if (m_bHadOld)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    std::string m_old;
    bool m_bHadOld = false;
};

// A local time of the current zone as Unix seconds.
int64_t Local(int iYear, int iMonth, int iDay, int iHour, int iMinute, int iSecond)
{
    // tm counts years from 1900 and months from 0, so June 2030 becomes 130 and 5.
    struct tm t{};
    t.tm_year = iYear - 1900;
    t.tm_mon = iMonth - 1;
    t.tm_mday = iDay;
    t.tm_hour = iHour;
    t.tm_min = iMinute;
    t.tm_sec = iSecond;
    // -1 lets mktime work out whether summer time applies on that day, which the tests around the
    // change days depend on.
    t.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&t));
}

// Reads the clock face, not the seconds elapsed since midnight, so 00:01:00 gives 60 on a 23-hour
// day as on any other.
int SecondsOfLocalDay(int64_t llTime)
{
    const time_t at = static_cast<time_t>(llTime);
    struct tm t{};
    localtime_r(&at, &t);
    return t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

std::string SchedulerStatus(IScheduler* pScheduler)
{
    std::vector<char> text(64 * 1024);
    const int n = pScheduler->WriteStatus(text.data(), static_cast<int>(text.size()));
    return std::string(text.data(), static_cast<size_t>(n > 0 ? n : 0));
}

// Finds "midnight storage update" inside both "first midnight storage update" and "next midnight
// storage update", so the shorter text counts either kind of job. An empty text to look for would
// match at every position.
int CountText(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

TEST(RelayStorage, TheSameStateTwiceNotifiesOnce)
{
    // With no relay threads running, a notification has to come within the call itself, so the
    // counts are read without waiting.
    CRunningRelay<CStorageRelay> relay({.bThreads = false, .bServer = false});
    EXPECT_EQ(relay->GetStorageState(), StorageFunctionalMissing);
    EXPECT_FALSE(relay->SetStorageState(StorageFunctionalMissing));
    EXPECT_EQ(relay->Notified(), 0);
    EXPECT_TRUE(relay->SetStorageState(StorageFunctionalOK));
    EXPECT_FALSE(relay->SetStorageState(StorageFunctionalOK));
    EXPECT_EQ(relay->Notified(), 1);
    // A recording write that failed: 1 becomes 5, once.
    EXPECT_EQ(relay->SetFailedStorageState(StorageFunctionalFaulty), StorageFunctionalOK);
    // SetFailedStorageState() gives back the state before the call, while SetStorageState() tells
    // whether it changed. The second call therefore returns Faulty and notifies no one.
    EXPECT_EQ(relay->SetFailedStorageState(StorageFunctionalFaulty), StorageFunctionalFaulty);
    EXPECT_EQ(relay->GetStorageState(), StorageFunctionalFaulty);
    EXPECT_EQ(relay->Notified(), 2);
    EXPECT_EQ(relay->LastNotified(), StorageFunctionalFaulty);
}

TEST(RelayStorage, AMissingFolderIsMissingAndAWritableOneLeavesNoTestFile)
{
    uint64_t qwTotal = 0;
    EXPECT_EQ(CMessagingProtocolManagement::TestStorageFolder(L"/nonexistent/corvane/recordings", qwTotal),
              StorageFunctionalMissing);
    EXPECT_EQ(CMessagingProtocolManagement::TestStorageFolder(L"", qwTotal), StorageFunctionalMissing);
    CScratchFolder folder;
    // The answer depends on the free space of the machine running the test, so three states are
    // accepted.
    const int32_t iState = CMessagingProtocolManagement::TestStorageFolder(folder.Path(L""), qwTotal);
    EXPECT_TRUE(iState == StorageFunctionalOK || iState == StorageFunctionalLimited || iState == StorageFunctionalFull)
        << iState;
    EXPECT_GT(qwTotal, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder.Native() + "/TestFile.tmp"));
}

TEST(RelayStorage, ARecordingConfigurationChangeTestsTheRecordingsRoot)
{
    CRunningRelay<CStorageRelay> relay({.bServer = false});
    CScratchFolder folder;
    CMediaRecorderConfiguration* pConfiguration = relay->GetRecordingConfiguration();
    ASSERT_NE(pConfiguration, nullptr);
    // The relay starts as Missing, so the existing root has to come first: each root then changes
    // the state. Without a change there is no notification, and the wait below would time out.
    for (const std::wstring& root : {folder.Path(L""), folder.Path(L"missing")}) {
        SMediaRecorderSettings settings = pConfiguration->GetSettings();
        settings.RootDirectory = root;
        pConfiguration->SetSettings(settings);
        uint64_t qwTotal = 0;
        const int32_t iExpected = CMessagingProtocolManagement::TestStorageFolder(root, qwTotal);
        // Read before the change, because the relay may notify from another thread before the call
        // returns.
        const int iBefore = relay->Notified();
        relay->HandleLocalRecordingConfigChanged();
        ASSERT_TRUE(WaitFor([&] { return relay->Notified() == iBefore + 1; }));
        EXPECT_EQ(relay->GetStorageState(), iExpected);
        EXPECT_EQ(relay->LastNotified(), iExpected);
        EXPECT_EQ(relay->GetStorageTotalBytes(), qwTotal);
    }
    EXPECT_EQ(relay->GetStorageState(), StorageFunctionalMissing);
}

TEST(RelayStorage, MidnightRunsByTheLocalCalendar)
{
    CZone zone("Europe/Berlin");
    struct SCase {
        const char* szName;
        int64_t llNow;
        bool bCut;
        int64_t llDelay;
    };
    // Each delay aims at 00:01:00 of the next local day. From 00:00:01 that is 86400 + 60 - 1 =
    // 86459 seconds; from 00:00:30 on the 23-hour day it is 82800 + 30 = 82830. The cut is made
    // only in the first five minutes: second 299 still counts, second 300 doesn't.
    const SCase cases[] = {
        {"a run at 00:00:01", Local(2030, 6, 15, 0, 0, 1), true, 86460 - 1},
        {"a run at 00:04:59", Local(2030, 6, 15, 0, 4, 59), true, 86460 - 299},
        {"a run at 00:05:00", Local(2030, 6, 15, 0, 5, 0), false, 86460 - 300},
        {"a run on the 23-hour day", Local(2030, 3, 31, 0, 0, 30), true, 23 * 3600 + 30},
        {"a run on the 25-hour day", Local(2030, 10, 27, 0, 0, 30), true, 25 * 3600 + 30},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        // Starts as the opposite of the expected value, so the case fails if the function leaves
        // it alone.
        bool bCut = !c.bCut;
        int64_t llDelay = 0;
        ASSERT_TRUE(CMessagingProtocolManagement::PlanMidnightStorageUpdate(c.llNow, bCut, llDelay));
        EXPECT_EQ(bCut, c.bCut);
        EXPECT_EQ(llDelay, c.llDelay);
        EXPECT_EQ(SecondsOfLocalDay(c.llNow + llDelay), 60);
    }
    int64_t llFirst = 0;
    ASSERT_TRUE(CMessagingProtocolManagement::GetDelayToNextLocalDay(Local(2030, 6, 15, 23, 59, 59), 1, llFirst));
    EXPECT_EQ(llFirst, 2);
    // A clock outside the valid years stops the chain.
    bool bCut = true;
    int64_t llDelay = 0;
    EXPECT_FALSE(CMessagingProtocolManagement::PlanMidnightStorageUpdate(Local(2012, 6, 15, 0, 0, 1), bCut, llDelay));
    EXPECT_FALSE(bCut);
    EXPECT_FALSE(CMessagingProtocolManagement::GetDelayToNextLocalDay(Local(2012, 6, 15, 23, 0, 0), 1, llFirst));
}

TEST(RelayStorage, OnBothChangeDaysEveryRunCutsWithinFiveMinutesOfMidnight)
{
    CZone zone("Europe/Berlin");
    // Armed at noon two days before the clock change, the runs fall on 30 and 31 March, 1 and 2
    // April, and likewise around 27 October.
    for (const int64_t llArmed : {Local(2030, 3, 29, 12, 0, 0), Local(2030, 10, 25, 12, 0, 0)}) {
        int64_t llDelay = 0;
        ASSERT_TRUE(CMessagingProtocolManagement::GetDelayToNextLocalDay(llArmed, 1, llDelay));
        int64_t llRun = llArmed + llDelay;
        // Four nights: before, across and after the change.
        for (int iNight = 0; iNight < 4; ++iNight) {
            SCOPED_TRACE(iNight);
            EXPECT_LT(SecondsOfLocalDay(llRun), 300);
            bool bCut = false;
            ASSERT_TRUE(CMessagingProtocolManagement::PlanMidnightStorageUpdate(llRun, bCut, llDelay));
            EXPECT_TRUE(bCut);
            // Each run is worked out from the one before, so an error would carry on. A plain
            // 86400 seconds from 00:01:00 on 31 March would land at 01:01:00 and miss the five
            // minutes.
            llRun += llDelay;
        }
    }
}

TEST(RelayStorage, ArmingQueuesOneFirstRunAndTurningOffRemovesIt)
{
    CRunningRelay<> relay({.bServer = false});
    IScheduler* pStorage = relay->GetStorageScheduler();
    ASSERT_NE(pStorage, nullptr);
    relay->ScheduleMidnightStorageUpdate(true);
    relay->ScheduleMidnightStorageUpdate(true);
    const std::string armed = SchedulerStatus(pStorage);
    EXPECT_EQ(CountText(armed, "first midnight storage update"), 1) << armed;
    relay->ScheduleMidnightStorageUpdate(false);
    EXPECT_EQ(CountText(SchedulerStatus(pStorage), "midnight storage update"), 0);
}

TEST(RelayStorage, AServerTimeTextSetsTheClockOnlyWhenItParsesAsAValidDate)
{
    CRunningRelay<> relay({.bThreads = false, .bServer = false});
    // The third text is a complete date, but its year is outside the valid range; the last has no
    // seconds.
    for (const wchar_t* wszText : {L"", L"not a time", L"2012/05/06 07:08:09", L"2030/05/06 07:08"}) {
        EXPECT_FALSE(relay->SetTimeFromString(wszText));
        EXPECT_FALSE(relay->GetClockSetMark());
    }
    EXPECT_FALSE(relay->SetTimeFromString(nullptr));
    // The clock call is caught: tests never set the real clock.
    static std::atomic<int> s_iSetHour{-1};
    // The hook captures nothing and so writes to a static. Returning true stands for a clock that
    // was set.
    PlatformSetSystemTimeHookForTesting([](const SYSTEMTIME* pTime) {
        s_iSetHour.store(pTime->wHour);
        return true;
    });
    EXPECT_TRUE(relay->SetTimeFromString(L"2030/05/06 07:08:09"));
    PlatformSetSystemTimeHookForTesting(nullptr);
    EXPECT_TRUE(relay->GetClockSetMark());
    EXPECT_NE(s_iSetHour.load(), -1);
    EXPECT_EQ(relay.Logger().CountStartingWith("Time Set"), 1);
}

// The storage test on volumes mounted in the test's own mount namespace
// (run through recording/tests/RunInMountns.sh).
class Labeled_mountnsRelayStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_base = m_scratch.Native();
        for (const char* szName : {"small", "full", "readonly"})
            ASSERT_EQ(mkdir((m_base + "/" + szName).c_str(), 0700), 0);
        ASSERT_EQ(mount("tmpfs", (m_base + "/small").c_str(), "tmpfs", 0, "size=512m"), 0)
            << "run through RunInMountns.sh";
        // Noted right after each mount, since gtest calls TearDown() even when an ASSERT ends
        // SetUp() early, and it then undoes just the mounts that were made.
        m_mounts.push_back(m_base + "/small");
        ASSERT_EQ(mount("tmpfs", (m_base + "/full").c_str(), "tmpfs", 0, "size=1m"), 0);
        m_mounts.push_back(m_base + "/full");
        // A bind mount of a writable folder, made read-only.
        ASSERT_EQ(mkdir((m_base + "/source").c_str(), 0700), 0);
        ASSERT_EQ(mount((m_base + "/source").c_str(), (m_base + "/readonly").c_str(), nullptr, MS_BIND, nullptr), 0);
        m_mounts.push_back(m_base + "/readonly");
        // Linux ignores MS_RDONLY on the call that makes a bind mount, so a second call remounts
        // it read-only.
        ASSERT_EQ(mount(nullptr, (m_base + "/readonly").c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
                  0);
        // Fill the small full volume to its last block.
        std::ofstream fill(m_base + "/full/fill", std::ios::binary);
        const std::string block(4096, 'x');
        // The flush hands each block to the volume at once. When it is full the stream goes bad
        // and the next write ends the loop.
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())))
            fill.flush();
    }
    void TearDown() override
    {
        // The last mount goes first, and MNT_DETACH works even if a volume is still busy.
        for (auto it = m_mounts.rbegin(); it != m_mounts.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
    }
    std::wstring Folder(const char* szName) const
    {
        const std::string path = m_base + "/" + szName;
        return std::wstring(path.begin(), path.end());
    }

    CScratchFolder m_scratch;
    std::string m_base;
    std::vector<std::string> m_mounts;
};

TEST_F(Labeled_mountnsRelayStorage, EachVolumeGivesItsState)
{
    struct SCase {
        const char* szFolder;
        int32_t iState;
    };
    const SCase cases[] = {
        {"small", StorageFunctionalLimited},
        {"full", StorageFunctionalFull},
        {"readonly", StorageFunctionalReadOnly},
        {"missing", StorageFunctionalMissing},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szFolder);
        uint64_t qwTotal = 0;
        EXPECT_EQ(CMessagingProtocolManagement::TestStorageFolder(Folder(c.szFolder), qwTotal), c.iState);
    }
    // No test write on the full volume: nothing was created there.
    EXPECT_FALSE(std::filesystem::exists(m_base + "/full/TestFile.tmp"));
    EXPECT_FALSE(std::filesystem::exists(m_base + "/small/TestFile.tmp"));
}

namespace {

// Its mere presence in the environment makes the test act as the child; the value isn't read.
constexpr char kFaketimeChild[] = "CORVANE_RELAY_MIDNIGHT_CHILD";

}  // namespace

// One run across a faked midnight: the first run comes one second after
// it, cuts, and queues the next.
TEST(Interop_faketime, TheFirstMidnightRunCutsAndQueuesTheNext)
{
    if (std::getenv(kFaketimeChild) != nullptr) {
        SDateTime before{};
        GetLocalDateTime(before);
        // Without this a child on the real clock would wait for a midnight that doesn't come in
        // time.
        ASSERT_EQ(before.hour, 23) << "the clock is not faked";
        CRunningRelay<> relay({.bServer = false});
        relay->ScheduleMidnightStorageUpdate(true);
        // The child starts at 23:59:57 and the run is due at 00:00:01, so about 4 of the 20
        // seconds are needed.
        ASSERT_TRUE(WaitFor([&] { return relay.Logger().CountStartingWith("Midnight storage update") == 1; }, 20000));
        SDateTime after{};
        GetLocalDateTime(after);
        EXPECT_NE(after.day, before.day);
        EXPECT_EQ(after.hour, 0);
        EXPECT_LT(after.minute, 5);
        const std::vector<std::string> lines = relay.Logger().Lines();
        for (const std::string& line : lines) {
            if (line.find("Midnight storage update") != std::string::npos) {
                EXPECT_NE(line.find("Files closed=\"True\""), std::string::npos) << line;
            }
        }
        const std::string status = SchedulerStatus(relay->GetStorageScheduler());
        EXPECT_EQ(CountText(status, "next midnight storage update"), 1) << status;
        EXPECT_EQ(CountText(status, "first midnight storage update"), 0) << status;
        return;
    }
    REQUIRE_TOOL("faketime");
    char exe[PATH_MAX] = {};
    // readlink adds no terminator. The zeroed buffer and the byte held back supply it.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    ASSERT_GT(n, 0);
    std::string command = std::string(kFaketimeChild) + "=1 TZ=Europe/Berlin DONT_FAKE_MONOTONIC=1 ";
#ifdef CORVANE_SANITIZER_BUILD
    // faketime preloads its library ahead of the sanitizer's runtime, which would otherwise refuse
    // to start.
    command += "ASAN_OPTIONS=verify_asan_link_order=0 ";
#endif
    // The day that begins three seconds later is the 25-hour one in Berlin. The filter has to
    // match this test's own name.
    command += "faketime '2030-10-26 23:59:57' '" + std::string(exe) +
               "' --gtest_filter=Interop_faketime.TheFirstMidnightRunCutsAndQueuesTheNext 2>&1";
    const SToolResult result = RunTool(command, "");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // A filter that matches no test also exits with 0, so the passed line is needed as proof.
    EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace relay_storage_test
