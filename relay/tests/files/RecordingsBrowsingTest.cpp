// A console browses this side's storage over its link: lists, renames and
// deletions by the rights of its user, and names that would leave the root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/io/FileWrappers.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/CaptureDeviceCommand.h"
#include "records/messages/MonitorMessage.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/tests/ExportTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/peers/MonitorEmulator.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace recordings_browsing_test {

using relay_test::Narrow;

namespace {

using relay_test::kWaitMs;

// The stream is a temporary, so the file is written out and closed when the statement ends. The
// parent folder has to exist already, as ofstream makes none.
void WriteFile(const std::wstring& path, const std::string& bytes = "x")
{
    std::ofstream(Narrow(path), std::ios::binary) << bytes;
}

// True for folders as well as files. Any failure of stat, such as a missing parent folder, counts
// as absent.
bool Exists(const std::wstring& path)
{
    struct stat st;
    return stat(Narrow(path).c_str(), &st) == 0;
}

// A relay serving a scratch storage, with a console logged in as alice on a
// link it opened. Folder "2024" holds one file of each kind, recordings of
// devices 7 and 9 and a broken description.
class RecordingsBrowsing : public ::testing::Test {
public:
    // The work is done in the constructor, not in SetUp(), so the fixture that the xmllint test
    // builds by hand is ready as well. Storage and rights are in place before the console
    // connects.
    RecordingsBrowsing()
    {
        SMediaRecorderSettings settings = relay->GetRecordingConfiguration()->GetSettings();
        settings.RootDirectory = scratch.Path(L"rec");
        relay->GetRecordingConfiguration()->SetSettings(settings);
        const std::wstring folder = Folder();
        // No earlier step creates "rec" or "rec/2024", so this call has to make the parents too
        // before files are written below them.
        EXPECT_TRUE(CreateDirectoryPath(folder + L"01 January"));
        EXPECT_TRUE(CreateDirectoryPath(folder + L".hidden"));
        EXPECT_TRUE(CreateDirectoryPath(scratch.Path(L"rec/empty")));
        for (const wchar_t* wszName : {L"ServerLocations.txt", L"transfers_list_12.txt", L"notes.txt", L"DIAG1.log",
                                       L"DIAG12.log", L"12_30_45_7.jpg", L"holiday.jpg"})
            WriteFile(folder + wszName);
        WriteFile(folder + L"broken.mfd", "<not a description");
        WriteSet(folder, L"12_30_45_7_1", SSetSpec{});
        SSetSpec other;
        other.iDevice = 9;
        WriteSet(folder, L"12_31_00_9_1", other);
        WriteSet(folder + L"01 January", L"08_00_00_7_1", SSetSpec{});
        WriteFile(scratch.Path(L"canary.txt"), "canary");

        CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
        tables.SetDefaultDeviceAccessLevel(AccessLevelAware);
        tables.GrowUserDeviceAccessTable();
        // Each row is added first and then filled by its index. The row for device 9 stays Aware
        // when a test raises the default level, which keeps 12_31_00_9_1 out of alice's lists.
        tables.SetUserDeviceAccessEntry(0, L"alice", 12, AccessLevelPassive);
        tables.GrowUserDeviceAccessTable();
        tables.SetUserDeviceAccessEntry(1, L"alice", 9, AccessLevelAware);
        SetLevelOn7(AccessLevelPassive);
        EXPECT_TRUE(monitor.Connect(relay.TcpPort()));
        EXPECT_TRUE(monitor.CompleteHandshake(relay_test::User(L"alice"), kWaitMs));
    }

    std::wstring Folder() const { return scratch.Path(L"rec/2024/"); }
    // Changes the existing row for alice and device 7 if there is one, so repeated calls don't
    // pile up rows. The constructor's call finds none: rows 0 and 1 are for devices 12 and 9, so
    // the new one gets index 3 - 1 = 2.
    void SetLevelOn7(AccessLevel level)
    {
        CAccessPermissionTables& tables = *relay->GetAccessPermissionTables();
        const int32_t nIndex = tables.FindUserDeviceAccessEntry(L"alice", 7);
        if (nIndex < 0) {
            tables.GrowUserDeviceAccessTable();
            tables.SetUserDeviceAccessEntry(tables.GetUserDeviceAccessEntriesCount() - 1, L"alice", 7, level);
        } else {
            tables.SetUserDeviceAccessEntry(nIndex, L"alice", 7, level);
        }
    }
    SCaptureDeviceCommand Command(int32_t iType, const std::wstring& directory, int32_t iRole = 2)
    {
        SCaptureDeviceCommand command;
        command.m_eType = static_cast<ECaptureDeviceCommandType>(iType);
        command.m_iDeviceID = 1;
        command.SetMachineRole(iRole);
        command.m_iStorageSource = 1;
        command.m_directory = directory;
        // Every command gets its own token: the first is 101, its marker 102. Send() needs this to
        // tell the two lists apart.
        command.m_iReceiveToken = ++m_iToken;
        command.m_monitorsChain = L"7";  // the console's own handler, behind its link
        return command;
    }
    // Sends the command, then a list of the root as a marker: the list that
    // answered the command, if any, is the one before the marker's.
    bool Send(SCaptureDeviceCommand command, SMonitorMessage* pList = nullptr, std::string* pText = nullptr)
    {
        // This relies on the relay handling the commands of a link in the order sent. A refused
        // command gives no list, so the marker's comes first and the result is false without
        // waiting for a timeout.
        EXPECT_TRUE(monitor.SendCommand(command));
        SCaptureDeviceCommand marker = Command(CaptureDeviceCommandGetRecordingsList, L"");
        EXPECT_TRUE(monitor.SendCommand(marker));
        bool bAnswered = false;
        for (;;) {
            SPeerMessage message;
            if (!monitor.Link().WaitMessage(
                    [](const SPeerMessage& m) { return m.MonitorMessageType() == MonitorMessageMediaFilesList; },
                    kWaitMs, &message)) {
                // The failure is recorded here because the false alone would satisfy a caller that
                // expects a refusal.
                ADD_FAILURE() << "no marker list";
                return false;
            }
            SMonitorMessage list;
            message.Read(L"cvn:MonitorCommand", list);
            if (list.m_iReceiveToken == marker.m_iReceiveToken)
                return bAnswered;
            // Not every command type carries its token on the wire.
            if (!bAnswered) {
                // Only the first list before the marker's is kept. Without one, pList and pText
                // stay as the caller set them.
                bAnswered = true;
                if (pList != nullptr)
                    *pList = list;
                if (pText != nullptr)
                    *pText = message.text;
            }
        }
    }
    static std::vector<std::wstring> Names(const SMonitorMessage& list)
    {
        std::vector<std::wstring> names;
        for (const SMediaFileEntry& entry : list.m_mediaFiles)
            names.push_back(entry.m_name);
        return names;
    }
    // A missing or unreadable file leaves the text empty, so a moved or deleted canary also gives
    // false.
    bool CanaryIntact()
    {
        std::ifstream in(Narrow(scratch.Path(L"canary.txt")));
        std::string text;
        std::getline(in, text);
        return text == "canary";
    }

    // Members are destroyed in reverse order: the console goes first, then the relay, and the
    // folder last, so the storage outlives the relay that serves it.
    CScratchFolder scratch;
    CRunningRelay<> relay;
    CMonitorEmulator monitor;

private:
    int32_t m_iToken = 100;
};

TEST_F(RecordingsBrowsing, ListShowsWhatTheUserMaySeeInKindOrder)
{
    struct SCase {
        AccessLevel defaultLevel;
        std::vector<std::wstring> names;
    } cases[] = {
        // Aware: no server locations (4), no diagnostics (8).
        {AccessLevelAware,
         {L"01 January", L"transfers_list_12.txt", L"12_30_45_7.jpg", L"12_30_45_7_1"}},
        {AccessLevelAdministrative,
         {L"01 January", L"ServerLocations.txt", L"transfers_list_12.txt", L"12_30_45_7.jpg", L"DIAG12.log",
          L"12_30_45_7_1"}},
    };
    // The same storage is listed twice with only the default level changed, and the new level has
    // to count for a console that is already logged in.
    for (const SCase& c : cases) {
        SCOPED_TRACE("default level " + std::to_string(c.defaultLevel));
        relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(c.defaultLevel);
        SMonitorMessage list;
        ASSERT_TRUE(Send(Command(CaptureDeviceCommandGetRecordingsList, L"2024"), &list));
        EXPECT_EQ(Names(list), c.names);
        EXPECT_EQ(list.m_directory, L"2024");
        EXPECT_EQ(list.m_iStorageHostType, 2);
        ASSERT_FALSE(list.m_mediaFiles.empty());
        const SMediaFileEntry& recording = list.m_mediaFiles.back();
        EXPECT_EQ(recording.m_iDeviceID, 7);
        EXPECT_EQ(recording.m_extension, L".H264");
        EXPECT_EQ(recording.m_iMediaType, MediaFileVideo);
        // Entry 1 follows the folder: transfers_list_12.txt in the first case, ServerLocations.txt
        // in the second.
        EXPECT_EQ(list.m_mediaFiles[1].m_iMediaType,
                  c.defaultLevel == AccessLevelAware ? MediaFileTransfersList : MediaFileLocationsLog);
    }
    // Both counts cover the two passes, one rejection of each kind per list. The marker lists add
    // none, since the root holds only folders.
    EXPECT_EQ(relay.Logger().Count("Media file with bad status rejected from list"), 2);
    EXPECT_EQ(relay.Logger().Count("Media file with no permission rejected from list"), 2);
}

TEST_F(RecordingsBrowsing, EmptyAndUnconfirmedFoldersAreLogged)
{
    SMonitorMessage list;
    ASSERT_TRUE(Send(Command(CaptureDeviceCommandGetRecordingsList, L"empty"), &list));
    EXPECT_TRUE(list.m_mediaFiles.empty());
    EXPECT_EQ(relay.Logger().Count("Empty directory items list."), 1);
    // Only device 9's recording, which alice may not play.
    std::filesystem::create_directories(Narrow(scratch.Path(L"rec/nine")));
    SSetSpec nine;
    nine.iDevice = 9;
    WriteSet(scratch.Path(L"rec/nine"), L"12_31_00_9_1", nine);
    ASSERT_TRUE(Send(Command(CaptureDeviceCommandGetRecordingsList, L"nine"), &list));
    EXPECT_TRUE(list.m_mediaFiles.empty());
    EXPECT_EQ(relay.Logger().Count("No media files confirmed."), 1);
}

TEST(Interop_xmllint, MediaFilesListIsWellFormed)
{
    REQUIRE_TOOL("xmllint");
    // TestBody is pure virtual in ::testing::Test and has to be defined before a fixture can be
    // made as a plain object.
    struct SFixture : RecordingsBrowsing {
        void TestBody() override {}
    } fixture;
    std::string text;
    ASSERT_TRUE(fixture.Send(fixture.Command(CaptureDeviceCommandGetRecordingsList, L"2024"), nullptr, &text));
    const SToolResult result = RunTool("xmllint --noout - 2>&1", text);
    EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << text;
    // Any well-formed message would pass xmllint, so this makes sure that a file list was checked.
    EXPECT_NE(text.find("cvn:MediaFilesList"), std::string::npos);
}

// The rows share one storage, so their order matters: the fourth renames 12_30_45_7_1 to
// 12_30_45_7_2, and the two delete rows then work on the new name.
TEST_F(RecordingsBrowsing, RenameAndDeleteNeedActiveAndAnswerAFreshList)
{
    struct SCase {
        int32_t iType;
        AccessLevel level;
        int32_t iRole;
        const wchar_t* wszNewName;
        bool bDone;
    } cases[] = {
        {CaptureDeviceCommandRenameRecording, AccessLevelPassive, 2, L"12_30_45_7_2", false},
        {CaptureDeviceCommandRenameRecording, AccessLevelPassive, 3, L"12_30_45_7_2", false},  // role 3 is checked too
        {CaptureDeviceCommandRenameRecording, AccessLevelActive, 2, L"x/12_30_45_7_2", false},
        {CaptureDeviceCommandRenameRecording, AccessLevelActive, 2, L"12_30_45_7_2", true},
        {CaptureDeviceCommandDeleteRecording, AccessLevelPassive, 2, nullptr, false},
        {CaptureDeviceCommandDeleteRecording, AccessLevelActive, 2, nullptr, true},
    };
    std::wstring name = L"12_30_45_7_1";
    for (const SCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.iType) + " level " + std::to_string(c.level) + " role " +
                     std::to_string(c.iRole));
        SetLevelOn7(c.level);
        SCaptureDeviceCommand command = Command(c.iType, L"2024", c.iRole);
        command.m_name = name;
        if (c.wszNewName != nullptr)
            command.m_newName = c.wszNewName;
        SMonitorMessage list;
        EXPECT_EQ(Send(command, &list), c.bDone);
        const bool bGone = c.bDone;
        // A recording here is a description and a media file. Both must move or go together, and
        // both must stay after a refusal.
        EXPECT_EQ(Exists(Folder() + name + L".mfd"), !bGone);
        EXPECT_EQ(Exists(Folder() + name + L".H264"), !bGone);
        if (!c.bDone)
            continue;
        const std::vector<std::wstring> names = Names(list);
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 0);
        if (c.wszNewName != nullptr) {
            EXPECT_EQ(std::count(names.begin(), names.end(), std::wstring(c.wszNewName)), 1);
            EXPECT_TRUE(Exists(Folder() + c.wszNewName + L".H264"));
            name = c.wszNewName;
        }
    }
}

// The command goes straight to the relay, not over the console's link, so no user's rights apply
// even at Forbidden. Role 3 alone wouldn't do: the same role sent by alice over the link is
// refused in the test above.
TEST_F(RecordingsBrowsing, TheConsolesOwnCommandIsNotChecked)
{
    SetLevelOn7(AccessLevelForbidden);
    SCaptureDeviceCommand command = Command(CaptureDeviceCommandRenameRecording, L"2024", 3);
    command.m_name = L"12_30_45_7_1";
    command.m_newName = L"12_30_45_7_3";
    // The files are looked at right after this call, so the rename has to be finished when it
    // returns.
    relay->ExecuteLocalCommand(command, nullptr);
    EXPECT_TRUE(Exists(Folder() + L"12_30_45_7_3.mfd"));
    EXPECT_FALSE(Exists(Folder() + L"12_30_45_7_1.mfd"));
}

// The default level decides here: alice's row for device 7 is still Passive, yet the folder with a
// recording of device 7 goes.
TEST_F(RecordingsBrowsing, DeletingAMonthFolderAnswersTheListOfItsYear)
{
    relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(AccessLevelActive);
    // A trailing separator must not count as another level, or the list would be that of the
    // deleted folder, not of "2024".
    for (const wchar_t* wszDirectory : {L"2024\\01 January", L"2024\\01 January\\"}) {
        SCOPED_TRACE(Narrow(wszDirectory));
        EXPECT_TRUE(CreateDirectoryPath(Folder() + L"01 January"));
        WriteFile(Folder() + L"01 January/ServerLog.txt");
        SMonitorMessage list;
        ASSERT_TRUE(Send(Command(CaptureDeviceCommandDeleteDirectory, wszDirectory), &list));
        EXPECT_EQ(list.m_directory, L"2024");
        EXPECT_FALSE(Exists(Folder() + L"01 January"));
        EXPECT_TRUE(Exists(Folder() + L"12_30_45_7_1.mfd"));
    }
    // Below Active by default, nothing goes.
    relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(AccessLevelPassive);
    EXPECT_FALSE(Send(Command(CaptureDeviceCommandDeleteDirectory, L"2024")));
    EXPECT_TRUE(Exists(Folder() + L"12_30_45_7_1.mfd"));
    EXPECT_EQ(relay.Logger().Count("Delete directory permission denied"), 1);
}

TEST_F(RecordingsBrowsing, NamesThatLeaveTheRootAreRefusedAtEveryEntryPoint)
{
    // With these rights a refusal has to come from the name or directory, not from a missing
    // permission.
    relay->GetAccessPermissionTables()->SetDefaultDeviceAccessLevel(AccessLevelAdministrative);
    SetLevelOn7(AccessLevelAdministrative);
    uint64_t qwBefore = 0;
    // The time is compared at the end as well as the text, to catch a rewrite with the same
    // content.
    ASSERT_TRUE(GetFileTimes(scratch.Path(L"canary.txt"), nullptr, nullptr, &qwBefore));
    // "../canary.txt" and the like as directories; an empty one is the root.
    struct SDirectory {
        const wchar_t* wszDirectory;
        bool bRoot;
    } directories[] = {{L"..", false}, {L"a/../b", false}, {L"/", false}, {L"\\", false},
                       {L"C:x", false}, {L"", true}};
    // "a/../b" would stay inside the root if resolved, but it is refused like the rest. The empty
    // directory may be listed, yet not deleted.
    for (const SDirectory& d : directories) {
        SCOPED_TRACE("directory '" + Narrow(d.wszDirectory) + "'");
        EXPECT_EQ(Send(Command(CaptureDeviceCommandGetRecordingsList, d.wszDirectory)), d.bRoot);
        EXPECT_FALSE(Send(Command(CaptureDeviceCommandDeleteDirectory, d.wszDirectory)));
        SCaptureDeviceCommand rename = Command(CaptureDeviceCommandRenameRecording, d.wszDirectory);
        // From "..", this name is the real canary beside "rec", so a missed check would move or
        // delete an existing file.
        rename.m_name = L"canary.txt";
        rename.m_newName = L"moved.txt";
        EXPECT_FALSE(Send(rename));
        SCaptureDeviceCommand remove = Command(CaptureDeviceCommandDeleteRecording, d.wszDirectory);
        remove.m_name = L"canary.txt";
        EXPECT_FALSE(Send(remove));
    }
    for (const wchar_t* wszName : {L"..", L"../canary.txt", L"/canary.txt", L"\\canary.txt", L"C:x", L""}) {
        SCOPED_TRACE("name '" + Narrow(wszName) + "'");
        SCaptureDeviceCommand rename = Command(CaptureDeviceCommandRenameRecording, L"2024");
        // The recording exists and may be renamed, so only the new name can cause the refusal; the
        // next command swaps the two roles.
        rename.m_name = L"12_30_45_7_1";
        rename.m_newName = wszName;
        EXPECT_FALSE(Send(rename));
        rename.m_name = wszName;
        rename.m_newName = L"moved";
        EXPECT_FALSE(Send(rename));
        SCaptureDeviceCommand remove = Command(CaptureDeviceCommandDeleteRecording, L"2024");
        remove.m_name = wszName;
        EXPECT_FALSE(Send(remove));
    }
    EXPECT_TRUE(CanaryIntact());
    uint64_t qwAfter = 0;
    ASSERT_TRUE(GetFileTimes(scratch.Path(L"canary.txt"), nullptr, nullptr, &qwAfter));
    EXPECT_EQ(qwAfter, qwBefore);
    EXPECT_TRUE(Exists(Folder() + L"12_30_45_7_1.mfd"));
    EXPECT_TRUE(Exists(scratch.Path(L"rec/empty")));
}

}  // namespace

}  // namespace recordings_browsing_test
