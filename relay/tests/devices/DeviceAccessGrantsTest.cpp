// Two device applications, each logged in as a device and as a monitor,
// grant and withdraw each other's access through the relay's tables.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "records/console/AccessPermissionTables.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "relay/tests/RoutingTestSupport.h"

namespace device_access_grants_test {

namespace {

constexpr int32_t kSource = 5;  // alice's application, the requester
constexpr int32_t kTarget = 6;  // bob's

// Fixture with two incoming links, each carrying a capture device and a monitor channel. A command
// sent over the requester's link shares device 5 with the user found on device 6's link, so the
// tests look for bob's entry on kSource and alice's on kTarget.
class DeviceAccessGrants : public CRoutingFixture {
public:
    // Index 0 of both vectors belongs to the requester and index 1 to the target;
    // RefusalsChangeNothing relies on that when it puts channels[1] back. The default level
    // Searchable is what a user without an entry holds, and so what a withdraw brings both users
    // down to.
    DeviceAccessGrants()
    {
        requester = AddLink(true);
        target = AddLink(true);
        devices.push_back(AddDevice(kSource, requester));
        devices.push_back(AddDevice(kTarget, target));
        channels.push_back(AddChannel(requester, L"alice"));
        channels.push_back(AddChannel(target, L"bob"));
        Tables().SetDefaultDeviceAccessLevel(AccessLevelSearchable);
    }
    // Link and channel point at each other, so both directions are cleared before the members go.
    // Only the fixture's own two links and channels are covered: a test that adds more has to
    // unhook them itself.
    ~DeviceAccessGrants() override
    {
        for (const SLink& link : {requester, target})
            link.pLink->SetMonitorChannel(nullptr);
        for (auto& channel : channels)
            channel->SetConnectionContext(nullptr);
    }

    // A null user leaves the channel without an identification, which is how the anonymous case is
    // made. The link's previous monitor channel, if it had one, is replaced.
    CStickyPtr<CMonitorChannel> AddChannel(const SLink& link, const wchar_t* wszUser)
    {
        CStickyPtr<CMonitorChannel> channel(new AutoDeleteThreadObjectImpl<CMonitorChannel>());
        channel->SetConnectionContext(link.pLink);
        if (wszUser != nullptr)
            channel->AddIdentification(relay_test::User(wszUser));
        link.pLink->SetMonitorChannel(channel.Get());
        return channel;
    }
    CAccessPermissionTables& Tables() { return *relay->GetAccessPermissionTables(); }
    // The user name has to match an identification on the link that sends the command, so passing
    // another name here makes a forged request.
    static SCaptureDeviceCommand Command(bool bGrant, const wchar_t* wszUser = L"alice")
    {
        SCaptureDeviceCommand command;
        command.m_eType = CaptureDeviceCommandAllowUserDeviceAccess;
        command.m_iDeviceID = kTarget;
        command.m_iSourceDeviceID = kSource;
        command.m_bEnable = bGrant;
        command.m_name = wszUser;
        return command;
    }
    static int CountLevelMessages(const std::string& output) { return Count(output, "Set Device Access Level"); }
    // The search resumes one character after each hit, so overlapping hits count too: "aa" in
    // "aaa" gives 2.
    static int Count(const std::string& text, const std::string& what)
    {
        int n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Walks the rows instead of looking the level up, because a lookup gives one level however
    // many rows match. A grant that appended a second row for bob would show here as 2.
    int CountEntries(const std::wstring& user, int32_t iDeviceID)
    {
        int n = 0;
        for (int32_t i = 0; i < Tables().GetUserDeviceAccessEntriesCount(); ++i) {
            std::wstring name;
            int32_t iDevice = 0;
            AccessLevel level = AccessLevelUndefined;
            Tables().GetUserDeviceAccessEntry(i, name, iDevice, level);
            n += name == user && iDevice == iDeviceID ? 1 : 0;
        }
        return n;
    }

    SLink requester;
    SLink target;
    std::vector<CStickyPtr<CCaptureDeviceChannel>> devices;
    std::vector<CStickyPtr<CMonitorChannel>> channels;
};

TEST_F(DeviceAccessGrants, AGrantGivesTheTargetUserActiveOnceAndTellsItOnlyOfAChange)
{
    // The second round repeats a grant that is already in force: bob must keep a single entry and
    // get no second notice of a change.
    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE("grant " + std::to_string(iRound + 1));
        // alice lacks Active on bob's device: bob's link learns of hers.
        EXPECT_FALSE(relay->HandleAllowUserDeviceAccess(Command(true), requester.pLink));
        EXPECT_EQ(CountEntries(L"bob", kSource), 1);
        EXPECT_EQ(Tables().GetUserDeviceAccessLevel(L"bob", kSource), AccessLevelActive);
        // Told of the change (only the first time), then introduced to
        // alice's device, whose messages end with its own level.
        const std::string told = target.pConnection->TakeOutput();
        // Splits the output where the description of device 5 starts. Level messages before it
        // announce the change; the one that closes the introduction comes after it and must not be
        // counted, as it is sent in both rounds.
        const size_t description = told.find("<cvn:CaptureDeviceConfig cvn:DeviceID=\"5\"");
        ASSERT_NE(description, std::string::npos) << told;
        EXPECT_EQ(CountLevelMessages(told.substr(0, description)), iRound == 0 ? 1 : 0) << told;
        EXPECT_EQ(requester.pConnection->TakeOutput(), "");
    }
    // The grant also gives bob a row in the user password table, at index 0, although the test set
    // no password. The check on the next line then accepts "secret".
    EXPECT_EQ(Tables().FindUserPasswordEntry(L"bob"), 0);
    EXPECT_TRUE(Tables().CheckUserPassword(L"bob", L"secret"));
    // No device secret is kept, so none is stored blank.
    EXPECT_EQ(Tables().FindDevicePasswordEntry(kSource), -1);
}

TEST_F(DeviceAccessGrants, AWithdrawLowersTheRequesterAndRemovesTheTargetsEntryTellingBoth)
{
    // The table has to grow by a row before an entry can be set at the new index.
    Tables().GrowUserDeviceAccessTable();
    Tables().SetUserDeviceAccessEntry(0, L"alice", kTarget, AccessLevelActive);
    // alice holds Active already: no introduction, the command is done.
    EXPECT_TRUE(relay->HandleAllowUserDeviceAccess(Command(true), requester.pLink));
    ASSERT_EQ(CountEntries(L"bob", kSource), 1);
    // Drops what the grant sent to bob, so that the count below covers the withdraw alone. The
    // requester's output is not dropped, so its count of 1 also shows that the grant sent alice no
    // level message.
    target.pConnection->TakeOutput();
    EXPECT_TRUE(relay->HandleAllowUserDeviceAccess(Command(false), requester.pLink));
    EXPECT_EQ(Tables().GetUserDeviceAccessLevel(L"alice", kTarget), AccessLevelSearchable);
    EXPECT_EQ(CountEntries(L"bob", kSource), 0);
    const std::string toRequester = requester.pConnection->TakeOutput();
    const std::string toTarget = target.pConnection->TakeOutput();
    EXPECT_EQ(CountLevelMessages(toRequester), 1) << toRequester;
    EXPECT_EQ(CountLevelMessages(toTarget), 1) << toTarget;
    // Each side is told about the other's device: alice about 6, bob about 5, both at the default
    // level.
    EXPECT_NE(toRequester.find("<cvn:DeviceID>6</cvn:DeviceID><cvn:DeviceAccessLevel>Searchable<"), std::string::npos)
        << toRequester;
    EXPECT_NE(toTarget.find("<cvn:DeviceID>5</cvn:DeviceID><cvn:DeviceAccessLevel>Searchable<"), std::string::npos)
        << toTarget;
}

TEST_F(DeviceAccessGrants, RefusalsChangeNothing)
{
    // Both entries stand at Active before the first case, so a withdraw that slipped through would
    // show as a lowered level.
    Tables().GrowUserDeviceAccessTable();
    Tables().SetUserDeviceAccessEntry(0, L"carol", kTarget, AccessLevelActive);
    Tables().GrowUserDeviceAccessTable();
    Tables().SetUserDeviceAccessEntry(1, L"bob", kSource, AccessLevelActive);
    // Identifies itself as alice just like the requester but has no device, so the user name
    // matches and only the ownership of device 5 can refuse it.
    SLink stranger = AddLink(true);
    CStickyPtr<CMonitorChannel> strangerChannel = AddChannel(stranger, L"alice");
    SLink outgoing = AddLink(false);
    struct SCase {
        const char* szWhy;
        SCaptureDeviceCommand command;
        CMessagingConnectionContext* pLink;
        // True means the command was dealt with, even by refusing it; only the link this side
        // opened gets false. A null szLog skips the log check.
        bool bResult;
        const char* szLog;
    } cases[] = {
        {"a link this side opened", Command(false), outgoing.pLink, false, nullptr},
        {"no such source", [] { auto c = Command(false); c.m_iSourceDeviceID = 9; return c; }(), requester.pLink,
         true, "Source device not found for access"},
        {"the source is not the requester's", Command(false), stranger.pLink, true,
         "Source device does not belong to requesting peer"},
        {"no such target", [] { auto c = Command(false); c.m_iDeviceID = 9; return c; }(), requester.pLink, true,
         "Target device not found for access"},
        // A withdraw in another user's name lowers nobody.
        {"another user's name", Command(false, L"carol"), requester.pLink, true,
         "Source user identification could not be verified"},
        {"another user's name, granting", Command(true, L"carol"), requester.pLink, true,
         "Source user identification could not be verified"},
    };
    for (SCase& c : cases) {
        SCOPED_TRACE(c.szWhy);
        EXPECT_EQ(relay->HandleAllowUserDeviceAccess(c.command, c.pLink), c.bResult);
        if (c.szLog != nullptr) {
            EXPECT_TRUE(Logged(c.szLog));
        }
        EXPECT_EQ(Tables().GetUserDeviceAccessLevel(L"carol", kTarget), AccessLevelActive);
        EXPECT_EQ(Tables().GetUserDeviceAccessLevel(L"bob", kSource), AccessLevelActive);
        // Taking the output also empties it, so each case is judged by its own messages.
        EXPECT_EQ(CountLevelMessages(requester.pConnection->TakeOutput() + target.pConnection->TakeOutput()), 0);
    }
    // Without the target's monitor identity.
    target.pLink->SetMonitorChannel(nullptr);
    EXPECT_TRUE(relay->HandleAllowUserDeviceAccess(Command(false), requester.pLink));
    EXPECT_TRUE(Logged("No target monitor channel"));
    CStickyPtr<CMonitorChannel> anonymous = AddChannel(target, nullptr);
    EXPECT_TRUE(relay->HandleAllowUserDeviceAccess(Command(false), requester.pLink));
    EXPECT_TRUE(Logged("No target monitor identification"));
    EXPECT_EQ(Tables().GetUserDeviceAccessLevel(L"bob", kSource), AccessLevelActive);
    // Bob's channel goes back on the link before the anonymous one lets go of it. The anonymous
    // and the stranger's channels are not in the fixture's vectors, so its destructor would not
    // unhook them.
    target.pLink->SetMonitorChannel(channels[1].Get());
    anonymous->SetConnectionContext(nullptr);
    stranger.pLink->SetMonitorChannel(nullptr);
    strangerChannel->SetConnectionContext(nullptr);
}

// Grants and withdraws edit the tables while logins and checks read them.
class DeviceAccessGrantsStress : public DeviceAccessGrants {};

TEST_F(DeviceAccessGrantsStress, GrantsBesideLoginsEndInTheLastOne)
{
    constexpr int kRounds = 300;
    std::atomic<bool> bDone{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            // Each reader has a copy of its own, so the relay's tables are the only ones the
            // threads share.
            CAccessPermissionTables copy;
            while (!bDone.load()) {
                Tables().CheckUserPassword(L"bob", L"secret");
                relay->GetDeviceAccessLevelForContext(kSource, target.pLink);
                relay->GetContextDefaultAccessLevel(target.pLink);
                copy = Tables();  // a session save takes a copy
            }
        });
    }
    // Even rounds grant and odd ones withdraw. With 300 rounds the last is i = 299, a withdraw; an
    // odd kRounds would end in a grant and fail the entry check below.
    for (int i = 0; i < kRounds; ++i) {
        relay->HandleAllowUserDeviceAccess(Command(i % 2 == 0), requester.pLink);
        // Emptied every round so the output of 300 commands does not pile up.
        requester.pConnection->TakeOutput();
        target.pConnection->TakeOutput();
    }
    // Has to come before the joins, as the readers loop until they see it.
    bDone.store(true);
    for (std::thread& reader : readers)
        reader.join();
    // The last round withdrew.
    EXPECT_EQ(CountEntries(L"bob", kSource), 0);
    // Bob's password row is added once for all 150 grants and outlives the withdraws.
    EXPECT_EQ(Tables().GetUserPasswordEntriesCount(), 1);
}

}  // namespace

}  // namespace device_access_grants_test
