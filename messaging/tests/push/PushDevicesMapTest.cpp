// The push devices map on a hand-driven clock and scheduler: the ping
// chain, expiry, answers, re-registration, and the devices file.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/AutoDeleteObject.h"
#include "core/Scheduler.h"
#include "messaging/push/FCMDevicesMap.h"
#include "messaging/tests/PushTestSupport.h"
#include "records/console/AccessPermissionTables.h"
#include "testing/CapturingXMLLogger.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"
#include "testing/SteppingRawClock.h"

namespace {

// Times are in microseconds. An hour is 3,600,000,000, more than 32 bits can hold with a sign, so
// the constants are 64 bits wide.
constexpr int64_t kSecond = 1000000;
constexpr int64_t kHour = 3600 * kSecond;

// A fresh per-user key in a scratch settings folder for the test's life.
class CScratchSettings {
public:
    CScratchSettings()
    {
        const char* szOld = getenv("XDG_CONFIG_HOME");
        m_bHadOld = szOld != nullptr;
        // The flag remembers whether the variable existed at all, which the copied text alone
        // could not tell from an empty value.
        if (m_bHadOld)
            m_old = szOld;
        setenv("XDG_CONFIG_HOME", folder.Native().c_str(), 1);
    }
    // The body of the destructor runs before the folder member is destroyed, so the variable stops
    // naming the folder while that still exists.
    ~CScratchSettings()
    {
        if (m_bHadOld)
            setenv("XDG_CONFIG_HOME", m_old.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    CScratchFolder folder;

private:
    bool m_bHadOld = false;
    std::string m_old;
};

// Time moves only through Advance, and due pings run inside that call on the test's own thread.
// Each step can therefore be followed by a check of what was sent, without waiting.
class PushDevicesMapTest : public ::testing::Test {
protected:
    PushDevicesMapTest()
    {
        scheduler = new AutoDeleteThreadObjectImpl<CScheduler>();
        // Paired with the Release in the destructor; this reference keeps the scheduler alive for
        // the whole test.
        scheduler->AddRef();
        map.SetConnections(&service.connections);
        map.SetCallback(&removed);
        map.SetLogger(&log);
    }
    ~PushDevicesMapTest() override
    {
        // The body runs before the members are destroyed, so waiting pings are dropped while the
        // map and the service they use still exist.
        scheduler->RemoveAllEntries();
        scheduler->Release();
    }
    void Advance(int64_t llMicroseconds)
    {
        // The clock moves first, so that the poll sees the new time. There is one poll per call,
        // so tests that need several pings advance hour by hour.
        clock.Advance(llMicroseconds);
        scheduler->Poll();
    }
    // The device ids of the pings sent since the last call.
    std::vector<std::string> Pings()
    {
        std::vector<std::string> ids;
        for (const std::string& json : service.SentJson()) {
            const CJSONObject data = ParseJson(json).GetMember(L"data");
            // Any message that is not a ping fails here, so the helper also guards against
            // unexpected traffic.
            EXPECT_EQ(Member(data, L"query"), "Ping");
            ids.push_back(Member(data, L"device_id"));
        }
        return ids;
    }
    // Sets the devices file in that folder; its native path.
    std::string UseDevicesFile(CScratchSettings& settings)
    {
        // The map takes the wide path and the checks use the native one; both name the same file.
        map.SetDevicesFilePath(settings.folder.Path(L"devices.xml"));
        return settings.folder.Native() + "/devices.xml";
    }
    static std::string ReadFile(const std::string& native)
    {
        std::stringstream content;
        content << std::ifstream(native, std::ios::binary).rdbuf();
        return content.str();
    }
    void Answer(const std::string& token, const std::string& json)
    {
        map.HandleResponse("app", token, ParseJson(json));
    }
    // The password follows from the id, 5 giving pw5, so the same id and token always make an
    // identical registration. The previous id comes back through the out parameter and is passed
    // on only if asked for.
    void Register(int32_t iDeviceID, const std::string& token, int32_t* piPrevious = nullptr)
    {
        int32_t iPrevious = -1;
        map.SetDevice(iDeviceID, "app", token, "relay.example:5000", L"pw" + std::to_wstring(iDeviceID), scheduler,
                      iPrevious);
        if (piPrevious != nullptr)
            *piPrevious = iPrevious;
    }

    CSteppingRawClock clock;  // before the scheduler, whose stopwatch reads it
    CScheduler* scheduler;
    CPushServiceFixture service;
    CFakeFCMDevicesCallback removed;
    CCapturingXMLLogger log{0};
    // Declared last and so destroyed first, while the connections, callback and logger it points
    // to still exist.
    CFCMDevicesMap map;
};

} // namespace

TEST_F(PushDevicesMapTest, FirstPingAfterTwoSecondsThenHourly)
{
    Register(5, "tok");
    // One microsecond short of the delay and then exactly on it, which shows that a ping is due at
    // the limit itself. The hour below is tested in the same way.
    Advance(2 * kSecond - 1);
    EXPECT_TRUE(Pings().empty());
    Advance(1);
    EXPECT_EQ(Pings(), (std::vector<std::string>{"5"}));
    Advance(kHour - 1);
    EXPECT_TRUE(Pings().empty());
    Advance(1);
    EXPECT_EQ(Pings(), (std::vector<std::string>{"5"}));
    // The device is logged when it is added; the pings do not log it again.
    EXPECT_EQ(log.Count("Adding FCM Device"), 1);
}

TEST_F(PushDevicesMapTest, TwentyFourSilentPingsThenRemovalAndAPongResetsTheCount)
{
    Register(5, "tok");
    Advance(2 * kSecond);
    for (int i = 0; i < 9; ++i)
        Advance(kHour);
    // One ping after two seconds and nine hourly ones, none of them answered.
    EXPECT_EQ(Pings().size(), 10u);
    // A pong for another token is not this device's.
    Answer("other", "{\"response\":\"Pong\",\"device_id\":\"5\"}");
    // An answer with the wrong token is still logged, marked as not valid, but does not touch the
    // device's count.
    EXPECT_EQ(log.Count("FCM Pong"), 1);
    EXPECT_EQ(log.Count("False"), 1);  // "Valid" false
    // This pong clears the ten unanswered pings. Without it the device would be removed during the
    // 23 hours that follow.
    Answer("tok", "{\"response\":\"Pong\",\"device_id\":\"5\"}");
    for (int i = 0; i < 23; ++i)
        Advance(kHour);
    EXPECT_EQ(Pings().size(), 23u);
    EXPECT_TRUE(removed.removed.empty());
    Advance(kHour);
    EXPECT_EQ(Pings().size(), 1u);  // the 24th unanswered ping
    // The limit is tested before sending: with 24 pings unanswered, this step removes the device
    // and sends no further ping.
    Advance(kHour);
    EXPECT_TRUE(Pings().empty());
    EXPECT_EQ(removed.removed, (std::vector<std::string>{"5 did not respond to pings"}));
    EXPECT_FALSE(map.HasDevice(5));
    // The chain ended with the device.
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

TEST_F(PushDevicesMapTest, InvalidParametersRemoveTheDevice)
{
    Register(5, "tok");
    // An error removes the device only if the token is its own and the reason is "Invalid
    // parameters". This answer fails on the reason, the next one on the token.
    Answer("tok", "{\"response\":\"Error\",\"device_id\":\"5\",\"reason\":\"Busy\"}");
    Answer("other", "{\"response\":\"Error\",\"device_id\":\"5\",\"reason\":\"Invalid parameters\"}");
    EXPECT_TRUE(map.HasDevice(5));
    Answer("tok", "{\"response\":\"Error\",\"device_id\":\"5\",\"reason\":\"Invalid parameters\"}");
    EXPECT_FALSE(map.HasDevice(5));
    EXPECT_EQ(removed.removed, (std::vector<std::string>{"5 device connection parameters changed"}));
    // All three answers are logged, including the two that changed nothing.
    EXPECT_EQ(log.Count("FCM Error Response"), 3);
}

TEST_F(PushDevicesMapTest, ReRegisteringUnderANewIdKeepsCountersAndMovesTheChain)
{
    Register(5, "tok");
    Advance(2 * kSecond);
    Advance(kHour);
    EXPECT_EQ(Pings().size(), 2u);
    int32_t iPrevious = 0;
    // The application and token are known under id 5, so the registration moves to id 6 and the
    // old id is reported to the caller.
    Register(6, "tok", &iPrevious);
    EXPECT_EQ(iPrevious, 5);
    EXPECT_FALSE(map.HasDevice(5));
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(map.FindDevice(6, device), nullptr);
    // Two pings went out under the old id, and both counts move along. A device cannot escape
    // expiry just by taking a new id.
    EXPECT_EQ(device->GetPingsSent(), 2u);
    EXPECT_EQ(device->GetUnansweredPings(), 2u);
    // Pinged and expired under the new id, once an hour.
    Advance(kHour);
    // Exactly one ping, under the new id: the entry of the old id does not go on beside it.
    EXPECT_EQ(Pings(), (std::vector<std::string>{"6"}));
    // Two unanswered pings carried over, one just sent and these 21 make 24, so the next hour
    // removes the device. Starting from zero it would have been pinged for two more hours.
    for (int i = 0; i < 21; ++i)
        Advance(kHour);
    EXPECT_EQ(Pings().size(), 21u);
    Advance(kHour);
    EXPECT_TRUE(Pings().empty());
    EXPECT_EQ(removed.removed, (std::vector<std::string>{"6 did not respond to pings"}));
}

TEST_F(PushDevicesMapTest, AnIdTakingAnotherDevicesTokenTakesItsRegistrationAndTheOtherGoes)
{
    CScratchSettings settings;
    const std::string native = UseDevicesFile(settings);
    Register(1, "t1");
    Register(2, "t2");
    int32_t iPrevious = 0;
    // Id 1 gives up t1 and takes over t2, whose owner, id 2, is removed and reported as the
    // previous id. Two devices become one.
    Register(1, "t2", &iPrevious);
    EXPECT_EQ(iPrevious, 2);
    EXPECT_FALSE(map.HasDevice(2));
    EXPECT_FALSE(map.HasRegistration("app", "t1"));
    EXPECT_EQ(map.GetCount(), 1);
    // Nothing called Save here: a registration that changes the map writes the file by itself.
    const std::string stored = ReadFile(native);
    EXPECT_NE(stored.find("cvn:DeviceID=\"1\""), std::string::npos) << stored;
    EXPECT_NE(stored.find("cvn:Token=\"t2\""), std::string::npos) << stored;
    EXPECT_EQ(stored.find("cvn:DeviceID=\"2\""), std::string::npos) << stored;
    // The pings go to the pair's one device, and a failure of the pair
    // removes that device and leaves no entry behind.
    Advance(2 * kSecond);
    EXPECT_EQ(Pings(), (std::vector<std::string>{"1"}));
    // The result is the id of the removed device, so 1 shows that the pair leads to its new owner.
    EXPECT_EQ(map.RemoveDevice("app", "t2"), 1);
    EXPECT_EQ(map.GetCount(), 0);
    EXPECT_FALSE(map.HasRegistration("app", "t2"));
}

TEST_F(PushDevicesMapTest, AReAddedIdRunsOneChain)
{
    Register(5, "tok");
    Advance(2 * kSecond);
    EXPECT_EQ(map.RemoveDevice("app", "tok"), 5);
    // The pair is already gone, and 0 stands for nothing removed.
    EXPECT_EQ(map.RemoveDevice("app", "tok"), 0);
    Register(5, "tok");
    Advance(2 * kSecond);
    EXPECT_EQ(Pings().size(), 2u);  // one before the removal, one after
    // The first chain's next ping would be due two seconds before the second chain's. Both fall
    // within each hour step, so a first chain still alive would show up as two pings.
    for (int i = 0; i < 3; ++i) {
        Advance(kHour);
        EXPECT_EQ(Pings().size(), 1u);
    }
    // One waiting entry for one device: the removed registration has left nothing in the
    // scheduler.
    EXPECT_EQ(scheduler->GetQueueLength(), 1);
}

TEST_F(PushDevicesMapTest, AMapGoneLeavesNoPingToRun)
{
    {
        // The scheduler belongs to the fixture and outlives this map, which is destroyed with its
        // first ping still to come.
        CFCMDevicesMap gone;
        gone.SetConnections(&service.connections);
        int32_t iPrevious = 0;
        gone.SetDevice(8, "app", "tok8", "", L"", scheduler, iPrevious);
    }
    // The clock passes the time of that ping. An entry still tied to the map would now use a
    // destroyed object.
    Advance(2 * kSecond);
    EXPECT_TRUE(Pings().empty());
    EXPECT_EQ(scheduler->GetQueueLength(), 0);
}

TEST_F(PushDevicesMapTest, SameRegistrationTwiceChangesNothingAndWritesNoFile)
{
    CScratchSettings settings;
    const std::wstring path = settings.folder.Path(L"devices.xml");
    map.SetDevicesFilePath(path);
    Register(5, "tok");
    const std::string native = settings.folder.Native() + "/devices.xml";
    // The file written by the first registration is deleted, so its presence later can only come
    // from another write.
    ASSERT_EQ(remove(native.c_str()), 0);
    Register(5, "tok");
    struct stat info;
    // The file has not come back, so repeating the same id, token, address and password saved
    // nothing.
    EXPECT_NE(stat(native.c_str(), &info), 0);
    // Another token under the same id replaces the pair.
    Register(5, "tok2");
    EXPECT_EQ(stat(native.c_str(), &info), 0);
    // The old token no longer leads to the device, so nothing is removed and the device stays for
    // the next line.
    EXPECT_EQ(map.RemoveDevice("app", "tok"), 0);
    EXPECT_EQ(map.RemoveDevice("app", "tok2"), 5);
    map.SetDevicesFilePath(L"");
    EXPECT_FALSE(map.Save());
}

TEST_F(PushDevicesMapTest, DevicesFileRoundTripWithProtectedPasswords)
{
    CScratchSettings settings;
    const std::string native = UseDevicesFile(settings);
    Register(9, "tok9");
    Register(5, "tok5");
    const std::string text = ReadFile(native);
    // No clear password as a value; the protected texts are random and may
    // hold the same letters inside them.
    for (const char* szClear : {"\"pw5\"", ">pw5<", "\"pw9\"", ">pw9<"})
        EXPECT_EQ(text.find(szClear), std::string::npos) << szClear;
    // The devices were registered as 9 and then 5, but the file lists them by ascending id.
    ASSERT_LT(text.find("cvn:DeviceID=\"5\""), text.find("cvn:DeviceID=\"9\""));

    CAccessPermissionTables passwords;
    // The table is grown by one entry before that entry is filled by its index, so the two calls
    // come in pairs.
    passwords.GrowDevicePasswordTable();
    passwords.SetDevicePasswordEntry(0, 5, L"pw5");
    passwords.GrowDevicePasswordTable();
    // Device 9 was stored with pw9, so this entry makes its check fail while device 5 passes.
    passwords.SetDevicePasswordEntry(1, 9, L"wrong");
    CFCMDevicesMap loaded;
    loaded.SetConnections(&service.connections);
    loaded.SetLogger(&log);
    loaded.SetDevicesFilePath(settings.folder.Path(L"devices.xml"));
    std::set<int32_t> ids;
    // Each stored password is compared with the table while loading. One rejected device does not
    // fail the load; it is logged and left out of the ids.
    ASSERT_TRUE(loaded.LoadFromStorage(scheduler, ids, &service.provider, &passwords));
    EXPECT_EQ(ids, (std::set<int32_t>{5}));
    EXPECT_EQ(log.Count("FCM Load Device Rejection (internal permissions)"), 1);
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(loaded.FindDevice(5, device), nullptr);
    EXPECT_EQ(device->GetApplicationName(), "app");
    EXPECT_EQ(device->GetToken(), "tok5");
    EXPECT_EQ(device->GetServerAddress(), "relay.example:5000");
    EXPECT_EQ(device->GetPassword(), L"pw5");
    // The loaded device is pinged 2 s on.
    service.SentJson();
    scheduler->RemoveAllEntries();
    CStickyPtr<CFCMDevice> none;
    std::set<int32_t> again;
    // The file was read, so the result is true, yet the set stays empty because it names only
    // devices newly added by this call.
    ASSERT_TRUE(loaded.LoadFromStorage(scheduler, again, &service.provider, &passwords));
    EXPECT_TRUE(again.empty());  // registered already
    // Without a table nothing is admitted.
    CFCMDevicesMap unchecked;
    unchecked.SetConnections(&service.connections);
    unchecked.SetDevicesFilePath(settings.folder.Path(L"devices.xml"));
    std::set<int32_t> noIds;
    // The return value speaks for the file and not for the devices, so callers must look at the
    // ids to learn what was admitted.
    ASSERT_TRUE(unchecked.LoadFromStorage(scheduler, noIds, &service.provider, nullptr));
    EXPECT_TRUE(noIds.empty());
    std::set<int32_t> all;
    loaded.RemoveAllDevices(all);
    EXPECT_EQ(all, (std::set<int32_t>{5}));
    EXPECT_EQ(loaded.GetCount(), 0);
}

TEST_F(PushDevicesMapTest, AnOlderFileWithClearPasswordsAndMissingAttributesIsRead)
{
    CScratchSettings settings;
    const std::string native = settings.folder.Native() + "/old.xml";
    // The cvn:Other element is read as a device as well, whatever its name, and its missing id
    // counts as 0. Device 3 has its password in clear.
    std::ofstream(native) << "<?xml version=\"1.0\"?>\n<cvn:Devices xmlns:cvn=\"urn:corvane:cvn\">"
                             "<cvn:Device cvn:DeviceID=\"3\" cvn:ApplicationName=\"app\" cvn:Token=\"t3\" "
                             "cvn:ServerAddress=\"a\" cvn:Password=\"clear3\"/>"
                             "<cvn:Other cvn:ApplicationName=\"app\" cvn:Token=\"t0\" cvn:Password=\"zero\"/>"
                             "<cvn:Device cvn:DeviceID=\"4\" cvn:ApplicationName=\"nope\" cvn:Token=\"t4\" "
                             "cvn:Password=\"p\"/></cvn:Devices>";
    CAccessPermissionTables passwords;  // unlisted devices admitted
    passwords.GrowDevicePasswordTable();
    passwords.SetDevicePasswordEntry(0, 3, L"clear3");
    map.SetDevicesFilePath(settings.folder.Path(L"old.xml"));
    std::set<int32_t> ids;
    ASSERT_TRUE(map.LoadFromStorage(scheduler, ids, &service.provider, &passwords));
    // Device 0 (no id attribute) passes the check for id 0; "nope" has no application record.
    EXPECT_EQ(ids, (std::set<int32_t>{0, 3}));
    CStickyPtr<CFCMDevice> device;
    ASSERT_NE(map.FindDevice(3, device), nullptr);
    EXPECT_EQ(device->GetPassword(), L"clear3");
    // Written again, the clear value is protected.
    ASSERT_TRUE(map.Save());
    // Save wrote to the path it was loaded from, so the file read here is the new version of the
    // old one.
    EXPECT_EQ(ReadFile(native).find("clear3"), std::string::npos);
    map.SetDevicesFilePath(settings.folder.Path(L"missing.xml"));
    // A file that does not exist makes the load return false, unlike a file whose devices are all
    // turned away.
    EXPECT_FALSE(map.LoadFromStorage(scheduler, ids, &service.provider, &passwords));
}

TEST(Interop_xmllint, DevicesFileIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    CScratchSettings settings;
    CPushServiceFixture service;
    CFCMDevicesMap map;
    map.SetConnections(&service.connections);
    map.SetDevicesFilePath(settings.folder.Path(L"devices.xml"));
    int32_t iPrevious = 0;
    // The token holds characters that XML reserves, so the file is well formed only if they are
    // escaped in the attribute. A null scheduler is accepted, and the device is still registered
    // and written.
    map.SetDevice(1, "app", "t<&\">1", "host", L"p&<w", nullptr, iPrevious);
    map.SetDevice(2, "app", "t2", "", L"", nullptr, iPrevious);
    // The error output is joined to the normal output, so a failure shows what xmllint complained
    // about. The path is quoted for the shell.
    const SToolResult result = RunTool("xmllint --noout '" + settings.folder.Native() + "/devices.xml' 2>&1", "");
    EXPECT_EQ(result.exitCode, 0) << result.output;
}
