// A console-side relay core fetches a file from the server it connected to
// with its own download agent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/io/FileAccess.h"
#include "records/console/AccessPermissionTables.h"
#include "records/messages/MonitorIdentification.h"
#include "recording/MediaRecorderConfiguration.h"
#include "recording/transfer/FileDownloadAgent.h"
#include "recording/transfer/FileDownloadAgentsCollection.h"
#include "recording/transfer/FileDownloadProgressInterface.h"
#include "relay/tests/AutomaticConnectionTestSupport.h"
#include "relay/tests/FileTestSupport.h"
#include "relay/tests/LoginTestSupport.h"
#include "relay/tests/RelayTestSupport.h"
#include "testing/ScratchFolder.h"

namespace console_download_test {

using namespace relay_test;

namespace {

using relay_test::kWaitMs;

// Keeps the end result in an atomic, because the test thread polls it while the download is still
// running. Zero means "not ended yet", so the wait below depends on an end being reported with a
// value other than 0.
class CEndSink : public IFileDownloadProgressInterface {
public:
    void OnDownloadEnded(int iResult) override { m_iResult.store(iResult); }
    void OnDownloadProgress(const std::wstring&, int64_t, int64_t, int64_t) override {}
    std::atomic<int> m_iResult{0};
};

}  // namespace

TEST(ConsoleDownload, TheConsolesAgentFetchesAServerFileByteForByte)
{
    CScratchFolder scratch;
    CConsoleAndServer net;
    ASSERT_TRUE(login_test::LoadTables(net.Server(), "<cvn:AllowUnlistedUsers>true</cvn:AllowUnlistedUsers>"));
    SMediaRecorderSettings settings = net.Server()->GetRecordingConfiguration()->GetSettings();
    settings.RootDirectory = scratch.Path(L"rec");
    net.Server()->GetRecordingConfiguration()->SetSettings(settings);
    ASSERT_EQ(mkdir((scratch.Native() + "/rec").c_str(), 0700), 0);
    const std::vector<uint8_t> content = file_test::RandomBytes(1 << 20, 11);
    file_test::WriteFile(scratch.Native() + "/rec/clip.mp4", content);
    {
        // The inner block closes the stream, and so flushes the description to disk, before any
        // link is opened. Its device id 41 is the one the operator's access entry names below.
        std::ofstream description(scratch.Native() + "/rec/clip.mfd");
        description << "<cvn:MediaFileDescription xmlns:cvn=\"urn:corvane:cvn\"><cvn:DeviceID>41</cvn:DeviceID>"
                       "</cvn:MediaFileDescription>";
    }
    CAccessPermissionTables* pTables = net.Server()->GetAccessPermissionTables();
    pTables->GrowUserDeviceAccessTable();
    pTables->SetUserDeviceAccessEntry(0, L"operator", 41, AccessLevelPassive);

    net.SetAddresses({kWired}, false);
    CMonitorIdentification login;
    login.m_userName = L"operator";
    CAutomaticConnection* pConnection = net.Connect(nullptr, 1, &login);
    ASSERT_NE(pConnection, nullptr);
    // Declared outside the lambda because the agent is later given links.front(). Each poll
    // empties it first, so entries from an earlier try are not taken for the current state.
    CLocalAddressConnectionsMap::CSnapshot links;
    ASSERT_TRUE(WaitFor(
        [&] {
            links = {};
            pConnection->CopyConnections(links);
            return !links.empty() && links.front()->IsConnected();
        },
        kWaitMs));

    // The file and the sink are handed to the agent as plain pointers and are used after the
    // agent's block has ended, so both are declared outside it.
    CFileAccess target;
    ASSERT_TRUE(target.Open(scratch.Path(L"copy.mp4"), FILE_ACCESS_CREATE_ALWAYS, false));
    CEndSink sink;
    {
        // The handle leaves scope before the wait, so the test does not hold the agent while the
        // download runs. Everything the agent needs is set before Start.
        CLockedAgent<CFileDownloadAgent> agent = net.Console()->GetFileDownloadAgents()->CreateAgent();
        ASSERT_TRUE(agent);
        agent->SetConnection(links.front().Get());
        agent->SetStorageHostType(2);
        agent->SetWriter(&target);
        agent->SetSink(&sink);
        agent->SetRequest(1, L"", L"clip.mp4", 0);
        agent->SetFileSize(content.size());
        ASSERT_TRUE(agent->Start());
    }
    ASSERT_TRUE(WaitFor([&] { return sink.m_iResult.load() != 0; }, kWaitMs));
    EXPECT_EQ(sink.m_iResult.load(), DownloadResultComplete);
    // Closed before the copy is read back, so the comparison sees the finished file of 1048576
    // bytes.
    target.Close();
    EXPECT_TRUE(file_test::ReadFile(scratch.Native() + "/copy.mp4") == content);
    EXPECT_EQ(net.Server().Logger().CountStartingWith("Failed to find matching upload agent"), 0);
}

}  // namespace console_download_test
