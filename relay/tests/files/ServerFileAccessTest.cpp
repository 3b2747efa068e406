/*
 * Checks which links a relay lets have its server files. The fixture fills a scratch recording
 * folder, sets the access tables and opens three links: an outgoing one, an anonymous one and one
 * identified as alice. The tests then go from coarse to fine: a link's default level, one feature
 * of one device, and one named file. Their expected values follow from the levels set in the
 * fixture's constructor, so a change there shifts the case tables too.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/io/FileWrappers.h"
#include "records/console/AccessPermissionTables.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/tests/ExportTestSupport.h"
#include "relay/tests/RoutingTestSupport.h"
#include "testing/ScratchFolder.h"

namespace server_file_access_test {

namespace {

// Narrows the path one character at a time, which holds for ASCII paths. The folder must exist
// already, since a file stream creates no directories.
void WriteFile(const std::wstring& path, const std::string& bytes = "x")
{
    std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << bytes;
}

// Recordings under a scratch root: server and device logs, snapshots, a
// recording of device 7 and a picture of no known kind, in "2024/".
class ServerFileAccess : public CRoutingFixture {
protected:
    ServerFileAccess()
    {
        // The settings are fetched, changed and put back whole, so the ones not touched here keep
        // their values.
        SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = scratch.Path(L"rec");
        relay->GetRecordingConfiguration()->SetSettings(settings);
        // The closing slash is needed because the names below are appended straight to this
        // string.
        const std::wstring folder = scratch.Path(L"rec/2024/");
        EXPECT_TRUE(CreateDirectoryPath(folder));
        for (const wchar_t* wszName : {L"ServerLocations.txt", L"DeviceLog_7.txt", L"12_30_45_7.jpg",
                                       L"12_30_45_0.jpg", L"holiday.jpg"})
            WriteFile(folder + wszName);
        // This stem is the one behind 12_30_45_7_1.H264, the recording that the file cases ask
        // for.
        WriteSet(folder, L"12_30_45_7_1", SSetSpec{});

        CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
        // Alice ends up with level 5 on device 7 and the default 3 elsewhere. The table is grown
        // before entry 0 is written.
        tables.SetDefaultDeviceAccessLevel(AccessLevelAware);
        tables.SetAllowUnlistedUsers(false);
        tables.GrowUserDeviceAccessTable();
        tables.SetUserDeviceAccessEntry(0, L"alice", 7, AccessLevelPassive);

        outgoing = AddLink(false).pLink;
        anonymous = AddLink(true).pLink;
        // Alice is recognised by the identification put on her monitor channel. Its name has to
        // match the table entry above, which is what gives her level 5 on device 7.
        SLink link;
        AddMonitor(&link);
        alice = link.pLink;
        CStickyPtr<IMonitorChannel> holder;
        static_cast<CMonitorChannel*>(alice->GetMonitorChannel(holder))->AddIdentification(relay_test::User(L"alice"));
    }

    CScratchFolder scratch;
    CMessagingConnectionContext* outgoing = nullptr;
    CMessagingConnectionContext* anonymous = nullptr;
    CMessagingConnectionContext* alice = nullptr;
};

TEST_F(ServerFileAccess, DefaultLevelOfEachKindOfLink)
{
    CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
    // A null link ranks as high as the outgoing one, so calls made without a link pass the level
    // checks below.
    EXPECT_EQ(relay->GetContextDefaultAccessLevel(nullptr), AccessLevelAdministrative);
    EXPECT_EQ(relay->GetContextDefaultAccessLevel(outgoing), AccessLevelAdministrative);
    EXPECT_EQ(relay->GetContextDefaultAccessLevel(alice), AccessLevelAware);
    EXPECT_EQ(relay->GetContextDefaultAccessLevel(anonymous), AccessLevelForbidden);
    // The flag works on a link that is already open: the same anonymous link moves from forbidden
    // to the default level without being added again.
    tables.SetAllowUnlistedUsers(true);
    EXPECT_EQ(relay->GetContextDefaultAccessLevel(anonymous), AccessLevelAware);
}

// A feature is granted when the link's level for the device reaches the feature's minimum. Alice's
// 5 on device 7 is enough for playback (5) but not for changing recordings (6). Devices 0 and 8
// have no entry for her, so the default 3 is what counts there.
TEST_F(ServerFileAccess, FeaturePermissionNeedsItsMinimalLevel)
{
    struct SCase {
        int32_t iDevice;
        EDevicePermission permission;
        bool bAlice;
    } cases[] = {
        {7, DevicePermissionPlayback, true},            // 5 of 5
        {7, DevicePermissionModifyRecordings, false},   // 6 of 5
        {7, DevicePermissionViewLog, false},            // 8 of 5
        {0, DevicePermissionViewLocation, false},       // 4 of the default 3
        {0, DevicePermissionViewSignal, true},          // 3 of the default 3
        {8, DevicePermissionViewSignal, true},          // no entry: the default 3
        {8, DevicePermissionViewEvents, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE("device " + std::to_string(c.iDevice) + ", permission " + std::to_string(c.permission));
        EXPECT_EQ(relay->VerifyFeaturePermission(c.iDevice, c.permission, alice), c.bAlice);
        // The other links give the same answer for each case, as their levels sit at the two ends
        // of the scale.
        EXPECT_TRUE(relay->VerifyFeaturePermission(c.iDevice, c.permission, outgoing));
        EXPECT_TRUE(relay->VerifyFeaturePermission(c.iDevice, c.permission, nullptr));
        EXPECT_FALSE(relay->VerifyFeaturePermission(c.iDevice, c.permission, anonymous));
    }
}

// A file is judged by its kind. Files of a device need a feature of that device, server-wide files
// and pictures of device 0 need the default level to reach the required one, and a name that can't
// be placed is refused even to the outgoing link. Missing files and paths with ".." count as
// unplaced.
TEST_F(ServerFileAccess, FileKindDecidesWhoMayHaveIt)
{
    struct SCase {
        int32_t iSource;
        const wchar_t* wszDirectory;
        const wchar_t* wszName;
        // Takes the place of the feature the file's kind calls for; undefined keeps that one.
        // Alice may have the recording by default, but not once ModifyRecordings is asked for, as
        // that needs 6 and she has 5.
        EDevicePermission override;
        // Decides for files judged by the default level: ServerLocations.txt is refused to alice
        // at 5 and granted at 3. It doesn't settle device files: DeviceLog_7.txt is refused
        // although her 5 on device 7 equals the 5 asked.
        AccessLevel required;
        bool bAlice;
        bool bOutgoing;
        const char* szRefusal;  // alice's log line, when refused
    } cases[] = {
        {1, L"2024", L"12_30_45_7_1.H264", DevicePermissionUndefined, AccessLevelPassive, true, true, nullptr},
        {1, L"2024/", L"12_30_45_7_1.H264", DevicePermissionModifyRecordings, AccessLevelActive, false, true,
         "by device feature"},
        {1, L"2024", L"12_30_45_7.jpg", DevicePermissionUndefined, AccessLevelPassive, true, true, nullptr},
        {1, L"2024", L"DeviceLog_7.txt", DevicePermissionUndefined, AccessLevelPassive, false, true,
         "by device feature"},
        {1, L"2024", L"ServerLocations.txt", DevicePermissionUndefined, AccessLevelPassive, false, true,
         "by default permission"},
        {1, L"2024", L"ServerLocations.txt", DevicePermissionUndefined, AccessLevelAware, true, true, nullptr},
        {1, L"2024", L"12_30_45_0.jpg", DevicePermissionUndefined, AccessLevelActive, false, true,
         "by default permission"},
        {1, L"2024", L"holiday.jpg", DevicePermissionUndefined, AccessLevelPassive, false, false, "of unidentified"},
        {1, L"2024", L"missing.H264", DevicePermissionUndefined, AccessLevelPassive, false, false, "of unidentified"},
        {1, L"..", L"12_30_45_7_1.H264", DevicePermissionUndefined, AccessLevelPassive, false, false,
         "of unidentified"},
        {1, L"2024", L"../2024/12_30_45_7.jpg", DevicePermissionUndefined, AccessLevelPassive, false, false,
         "of unidentified"},
        {2, L"", L"anything.bin", DevicePermissionUndefined, AccessLevelAdministrative, true, true, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::string(c.wszName, c.wszName + wcslen(c.wszName)) + " required " +
                     std::to_string(c.required));
        // Counted afresh in each round, and alice is asked first, so lines logged for the other
        // two links can't be taken for hers.
        const size_t before = relay.Logger().Lines().size();
        EXPECT_EQ(relay->IsLocalServerFileAccessAllowed(alice, c.iSource, c.wszDirectory, c.wszName, L"Test",
                                                        c.override, c.required),
                  c.bAlice);
        const std::vector<std::string> lines = relay.Logger().Lines();
        // A grant must log nothing and a refusal exactly one line. The assertion also makes sure
        // that back() below has a line to return.
        ASSERT_EQ(lines.size(), before + (c.szRefusal != nullptr ? 1 : 0));
        if (c.szRefusal != nullptr) {
            EXPECT_NE(lines.back().find(std::string("Server file access denied ") + c.szRefusal), std::string::npos)
                << lines.back();
        }
        // An administrative level opens the files that were refused to alice for want of level,
        // but not the unidentified ones.
        EXPECT_EQ(relay->IsLocalServerFileAccessAllowed(outgoing, c.iSource, c.wszDirectory, c.wszName, L"Test",
                                                        c.override, c.required),
                  c.bOutgoing);
        // The software updates are everyone's.
        EXPECT_EQ(relay->IsLocalServerFileAccessAllowed(anonymous, c.iSource, c.wszDirectory, c.wszName, L"Test",
                                                        c.override, c.required),
                  c.iSource == 2);
    }
}

}  // namespace

}  // namespace server_file_access_test
