// The session document over records of the test's own: the load rules,
// the reset of the login records, the file's mode, what the log never
// holds, and what xmllint and cmp make of the file.
#include "console/shell/MonitorAppParamsStorage.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "console/shell/LocalMonitorSettings.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/log/LogLevel.h"
#include "core/log/LoggingParameters.h"
#include "core/text/FormatText.h"
#include "core/xml/XMLDocument.h"
#include "records/console/AccessPermissionTables.h"
#include "records/console/MonitorConnectionParameters.h"
#include "records/console/SoftwareUpdatesConfiguration.h"
#include "records/device/RecordingsList.h"
#include "records/messages/MonitorIdentification.h"
#include "recording/MediaRecorderConfiguration.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

// Checks how the session storage reads and writes a set of records as one XML file. The fixture
// owns the records and hands the storage plain pointers to them, so Load changes the fixture's
// members and Save writes out what they hold; the pointers are set before either is called.
// State() saves everything to a side file and returns its text, which lets a test compare the
// whole state around a step. Other tests load into a second set of records, capture the log, or
// run command line tools on the saved file.
struct STestLogging : SLoggingParameters {};

// Keeps every line with its level.
class CLevelLogger : public ITextLogger {
public:
    // The logger lives on a test's stack, so the count is a constant and no Release can delete it.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return 0; }
    void LogText(int iLevel, const char* szText) override { Keep(iLevel, szText); }
    void LogFormat(int iLevel, const char* szFormat, ...) override
    {
        va_list args;
        va_start(args, szFormat);
        LogFormatV(iLevel, szFormat, args);
        va_end(args);
    }
    void LogFormatV(int iLevel, const char* szFormat, va_list args) override
    {
        // Formatted at once, because args is valid only during the call, and before Keep takes the
        // lock.
        Keep(iLevel, FormatStringV(szFormat, args));
    }
    std::string All()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string all;
        // Each entry becomes level, blank, text: level 3 with "x" gives "3 x". The failed save
        // test searches for that form.
        for (const auto& [iLevel, text] : m_lines)
            all += std::to_string(iLevel) + " " + text + "\n";
        return all;
    }

private:
    void Keep(int iLevel, std::string text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.emplace_back(iLevel, std::move(text));
    }
    // Guards m_lines, which Keep fills and All reads, so lines may come from several threads.
    std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
};

// The handwritten documents are put together from these three, with the children between the
// opening and closing root. A document without the closing part is malformed.
const std::string kPrefix = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
const std::string kRootOpen = "<cvn:MonitorApplicationParameters xmlns:cvn=\"urn:corvane:cvn\">";
const std::string kRootClose = "</cvn:MonitorApplicationParameters>";

class SessionStorage : public testing::Test {
protected:
    void SetUp() override
    {
        m_storage.m_pMonitorIdentification = &m_identification;
        m_storage.m_pConnectionParameters = &m_connection;
        m_storage.m_pLocalMonitorSettings = &m_local;
        m_storage.m_pLoggingParameters = &m_logging;
        m_storage.m_pMediaRecorderConfiguration = &m_recorder;
        m_storage.m_pSoftwareUpdatesConfiguration = &m_updates;
        m_storage.m_pAccessPermissionTables = &m_tables;
        // Called once the recorder's pointer is in place.
        m_storage.SetRecorderDefaults();
    }

    std::wstring Write(const std::string& name, const std::string& content)
    {
        // Widens byte by byte, which is right for ASCII names only, such as those used here.
        const std::wstring path = m_folder.Path(std::wstring(name.begin(), name.end()));
        WriteFile(path, content);
        return path;
    }
    bool LoadText(const std::string& content)
    {
        // The storage keeps in.cvn as its file name afterwards, and the next call overwrites that
        // file.
        m_storage.SetFileName(Write("in.cvn", content));
        return m_storage.Load();
    }
    // The whole state as the file it saves to.
    std::string State()
    {
        // Save writes to the storage's current file name, so the name is swapped for the side file
        // and put back. Otherwise taking the state would redirect the test's next Load or Save.
        const std::wstring keep = m_storage.GetFileName();
        m_storage.SetFileName(m_folder.Path(L"state.cvn"));
        // EXPECT and not ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns a string.
        EXPECT_TRUE(m_storage.Save());
        m_storage.SetFileName(keep);
        return ReadFile(m_folder.Path(L"state.cvn"));
    }
    // Puts a different secret into each of four places: the connection, a client entry of its
    // list, the identification and the access table. A secret found in the log then tells where it
    // came from.
    void FillSecrets()
    {
        m_connection.ConnectionType = ConnectionTypeToServer;
        m_connection.ServerAddress = L"a.example";
        m_connection.Password = L"RemoteSecretA";
        m_connection.MultipleConnections.ServerConnections = {
            {true, false, TransportProtocolTCP, L"A", L"a.example", L"", L"u", L"ClientSecretA"}};
        m_identification.m_userName = L"op";
        m_identification.m_password = L"MonitorSecretA";
        m_tables.GrowUserPasswordTable();
        m_tables.SetUserPasswordEntry(0, L"viewer", L"TableSecretA", true);
    }

    CScratchFolder m_folder;
    CMonitorIdentification m_identification;
    CMonitorConnectionParameters m_connection;
    SLocalMonitorSettings m_local;
    STestLogging m_logging;
    CMediaRecorderConfiguration m_recorder;
    CSoftwareUpdatesConfiguration m_updates;
    CAccessPermissionTables m_tables;
    // Holds pointers to the records above; being declared last, it is destroyed before them.
    CMonitorAppParamsStorage m_storage;
};

} // namespace

TEST_F(SessionStorage, LoadRules)
{
    // The two flags are independent: a file can load and still change nothing, as the one without
    // children does.
    struct SCase {
        const char* szName;
        std::string content;
        bool bLoads;
        bool bUnchanged;
    };
    // The cases share one set of records with no reset between them, so each starts from what the
    // one before left. The only case that changes anything stands last.
    const SCase cases[] = {
        {"no children", kPrefix + kRootOpen + kRootClose, true, true},
        {"another root", kPrefix + "<cvn:CaptureDeviceConfig xmlns:cvn=\"urn:corvane:cvn\"><cvn:ConnectionParameters>"
                                   "<cvn:ServerAddress>x</cvn:ServerAddress></cvn:ConnectionParameters>"
                                   "</cvn:CaptureDeviceConfig>",
         false, true},
        {"a name differing in case only",
         kPrefix + kRootOpen + "<cvn:localMonitorSettings><cvn:UserName>x</cvn:UserName></cvn:localMonitorSettings>" +
             kRootClose,
         true, true},
        {"malformed", kPrefix + kRootOpen + "<cvn:ConnectionParameters>", false, true},
        {"empty file", "", false, true},
        {"without recorder settings",
         kPrefix + kRootOpen + "<cvn:LoggingParameters><cvn:MaxNumberOfLogMessages>7</cvn:MaxNumberOfLogMessages>"
                               "</cvn:LoggingParameters>" + kRootClose,
         true, false},
    };
    for (const SCase& c : cases) {
        // Adds the case's name to a failure, since all cases share the same checks.
        SCOPED_TRACE(c.szName);
        const std::string before = State();
        EXPECT_EQ(LoadText(c.content), c.bLoads);
        EXPECT_EQ(State() == before, c.bUnchanged);
        // The split threshold must be the same after every case, including the file that loads but
        // has no recorder element.
        EXPECT_EQ(m_recorder.GetSettings().FileSizeSplitThreshold, 134217728);
    }
    // Left by the last case. It shows that the value itself arrived, where the state comparison
    // shows only that something changed.
    EXPECT_EQ(m_logging.m_iMaxMessages, 7);
    m_storage.SetFileName(m_folder.Path(L"missing.cvn"));
    // A missing file fails to load, unlike a root without children, which loads.
    EXPECT_FALSE(m_storage.Load());
}

TEST_F(SessionStorage, SavesEightChildrenInOrderAndReadsThemBack)
{
    FillSecrets();
    m_local.UserName = L"local";
    m_updates.m_rootDirectory = L"/updates";
    // The recordings list is reached through the storage and not through a record of the fixture,
    // so the second storage has to get it from the file.
    m_storage.GetRecordingsList()->Add({3, 7, 1, -1, true});
    // State() also leaves state.cvn in the folder, and the document below is read from it.
    const std::string first = State();

    CXMLDocument document;
    CXMLElement root = document.LoadFromFile(m_folder.Path(L"state.cvn"));
    std::vector<std::wstring> names;
    std::wstring name;
    for (CXMLElement child = root.GetFirstChild(); child.IsValid(); child = child.GetNextSibling())
        if (child.GetName(name))
            names.push_back(name);
    const std::vector<std::wstring> order = {L"cvn:ConnectionParameters", L"cvn:MonitorIdentification",
                                             L"cvn:LocalMonitorSettings", L"cvn:LoggingParameters",
                                             L"cvn:MediaRecorderConfig",  L"cvn:SoftwareUpdatesConfig",
                                             L"cvn:MediaRecorderStatus",  L"cvn:AccessPermissionTables"};
    // Comparing whole vectors checks the number, the names with their prefix and the order in one
    // step.
    EXPECT_EQ(names, order);

    // Into fresh records and out again: the same file.
    CMonitorIdentification identification;
    CMonitorConnectionParameters connection;
    SLocalMonitorSettings local;
    STestLogging logging;
    CMediaRecorderConfiguration recorder;
    CSoftwareUpdatesConfiguration updates;
    CAccessPermissionTables tables;
    CMonitorAppParamsStorage other;
    other.m_pMonitorIdentification = &identification;
    other.m_pConnectionParameters = &connection;
    other.m_pLocalMonitorSettings = &local;
    other.m_pLoggingParameters = &logging;
    other.m_pMediaRecorderConfiguration = &recorder;
    other.m_pSoftwareUpdatesConfiguration = &updates;
    other.m_pAccessPermissionTables = &tables;
    other.SetFileName(Write("first.cvn", first));
    ASSERT_TRUE(other.Load());
    EXPECT_EQ(connection, m_connection);
    EXPECT_EQ(identification.m_password, L"MonitorSecretA");
    EXPECT_EQ(local.UserName, L"local");
    EXPECT_EQ(other.GetRecordingsList()->GetCount(), 1);
    other.SetFileName(m_folder.Path(L"second.cvn"));
    ASSERT_TRUE(other.Save());
    // Equal text covers every field that Save writes, also those the checks above do not name.
    EXPECT_EQ(ReadFile(m_folder.Path(L"second.cvn")), first);
}

TEST_F(SessionStorage, LoginRecordsResetOnlyWhenTheFileHasThem)
{
    FillSecrets();
    const std::string sessionA = State();
    // B has both login elements but no passwords and no connection list. The empty values expected
    // below can therefore come only from a reset, not from the file.
    const std::string sessionB = kPrefix + kRootOpen +
                                 "<cvn:ConnectionParameters><cvn:ConnectionType>Connection to server"
                                 "</cvn:ConnectionType><cvn:ServerAddress>b.example</cvn:ServerAddress>"
                                 "</cvn:ConnectionParameters><cvn:MonitorIdentification><cvn:UserName>b"
                                 "</cvn:UserName></cvn:MonitorIdentification>" + kRootClose;
    ASSERT_TRUE(LoadText(sessionA));
    // Loaded over A on the same records, so A's secrets are in place and would show if they
    // stayed.
    ASSERT_TRUE(LoadText(sessionB));
    EXPECT_EQ(m_connection.ServerAddress, L"b.example");
    EXPECT_TRUE(m_connection.Password.empty());
    EXPECT_TRUE(m_connection.MultipleConnections.ServerConnections.empty());
    EXPECT_TRUE(m_identification.m_password.empty());
    EXPECT_EQ(m_identification.m_userName, L"b");

    // Without those elements A's values stay, as do the access tables.
    ASSERT_TRUE(LoadText(sessionA));
    ASSERT_TRUE(LoadText(kPrefix + kRootOpen + "<cvn:LocalMonitorSettings/>" + kRootClose));
    EXPECT_EQ(m_connection.Password, L"RemoteSecretA");
    EXPECT_EQ(m_identification.m_password, L"MonitorSecretA");

    // A repeated element adds to the first one field by field.
    ASSERT_TRUE(LoadText(kPrefix + kRootOpen +
                         "<cvn:ConnectionParameters><cvn:ServerAddress>c</cvn:ServerAddress></cvn:ConnectionParameters>"
                         "<cvn:ConnectionParameters><cvn:ConnectPeers>True</cvn:ConnectPeers>"
                         "</cvn:ConnectionParameters>" + kRootClose));
    // Both values must hold: the second element sets ConnectPeers and leaves the address "c" of
    // the first. A reset at each element, and not once for the load, would lose the address.
    EXPECT_EQ(m_connection.ServerAddress, L"c");
    EXPECT_TRUE(m_connection.ConnectPeers);
}

TEST_F(SessionStorage, FileIsOwnerOnlyAndTheLogHoldsNoSecret)
{
    CLevelLogger logger;
    // Declared after the logger, so it ends before the logger it points to is destroyed.
    CGlobalLoggerScope scope(&logger);
    FillSecrets();
    const std::wstring path = Write("shared.cvn", "old");
    // The file exists beforehand and others can read it. A mode given at creation has no effect on
    // an existing file, so this case needs more than the right mode in open().
    chmod(Native(path).c_str(), 0644);
    m_storage.SetFileName(path);
    ASSERT_TRUE(m_storage.Save());
    struct stat st;
    ASSERT_EQ(stat(Native(path).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky;
    // 0600 leaves read and write to the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string saved = ReadFile(path);
    // Without this check the log search below would also pass if no secret had ever been written.
    ASSERT_NE(saved.find("RemoteSecretA"), std::string::npos);  // the format keeps them

    // The log has to stay free of secrets on a good load too, so one runs before the broken copy.
    ASSERT_TRUE(m_storage.Load());
    // A broken copy of the file names its size, never its text.
    EXPECT_FALSE(LoadText(saved.substr(0, saved.size() / 2)));
    const std::string log = logger.All();
    for (const char* szSecret : {"RemoteSecretA", "ClientSecretA", "MonitorSecretA", "TableSecretA"})
        EXPECT_EQ(log.find(szSecret), std::string::npos) << szSecret << " in:\n" << log;
}

TEST_F(SessionStorage, FailedSaveIsLoggedWithFileAndCause)
{
    CLevelLogger logger;
    CGlobalLoggerScope scope(&logger);
    // None of these folders exists, and Save is expected to fail and not to create them.
    m_storage.SetFileName(m_folder.Path(L"no/such/folder/s.cvn"));
    EXPECT_FALSE(m_storage.Save());
    const std::string log = logger.All();
    // The 3 is the level that All() puts before the text. The 2 is ENOENT, the error for a path
    // whose parent folder is missing.
    EXPECT_NE(log.find("3 Error saving session file " + Native(m_folder.Path(L"no/such/folder/s.cvn")) + ": (2)"),
              std::string::npos)
        << log;
}

namespace {

// Output and exit status of a shell command; -1 when it did not run.
int RunCommand(const std::string& command, std::string& output)
{
    output.clear();
    // Only standard output comes through the pipe, so callers that want the error text add 2>&1 to
    // the command.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return -1;
    char buffer[512];
    // Lines over 511 characters come in pieces and are joined again. Reading goes on to the end,
    // because a command still writing when the pipe closes could be ended by a signal and lose its
    // real status.
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr)
        output += buffer;
    // Tools end their output with a line break; without this "8\n" would not equal "8".
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    const int status = pclose(pipe);
    // A command ended by a signal gives -1 as well, while one the shell cannot find gives 127.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(Interop_xmllint, SessionFileIsWellFormedWithEightChildrenAndStableAcrossSaves)
{
    std::string output;
    // command -v returns non-zero when the tool is not found, so the test is skipped there and
    // does not fail.
    if (RunCommand("command -v xmllint", output) != 0)
        GTEST_SKIP() << "xmllint is not installed";
    CScratchFolder folder;
    CMonitorIdentification identification;
    CMonitorConnectionParameters connection;
    // A known value, looked up further down by its place in the saved document.
    connection.LocalServerAddress = L"127.0.0.1";
    SLocalMonitorSettings local;
    STestLogging logging;
    CMediaRecorderConfiguration recorder;
    CSoftwareUpdatesConfiguration updates;
    CAccessPermissionTables tables;
    CMonitorAppParamsStorage storage;
    storage.m_pMonitorIdentification = &identification;
    storage.m_pConnectionParameters = &connection;
    storage.m_pLocalMonitorSettings = &local;
    storage.m_pLoggingParameters = &logging;
    storage.m_pMediaRecorderConfiguration = &recorder;
    storage.m_pSoftwareUpdatesConfiguration = &updates;
    storage.m_pAccessPermissionTables = &tables;
    // The shell needs the native path and the storage a wide one; both name the same file.
    const std::string first = folder.Native() + "/first.cvn";
    const std::string second = folder.Native() + "/second.cvn";
    storage.SetFileName(folder.Path(L"first.cvn"));
    ASSERT_TRUE(storage.Save());

    EXPECT_EQ(RunCommand("xmllint --noout " + first + " 2>&1", output), 0) << output;
    const char* aNames[] = {"ConnectionParameters",   "MonitorIdentification", "LocalMonitorSettings",
                            "LoggingParameters",      "MediaRecorderConfig",   "SoftwareUpdatesConfig",
                            "MediaRecorderStatus",    "AccessPermissionTables"};
    ASSERT_EQ(RunCommand("xmllint --xpath 'count(/*/*)' " + first, output), 0);
    EXPECT_EQ(output, "8");
    for (int i = 0; i < 8; ++i) {
        // XPath counts from 1, so i = 0 asks for element 1, which must be ConnectionParameters.
        // local-name leaves out the cvn prefix.
        ASSERT_EQ(RunCommand("xmllint --xpath 'local-name(/*/*[" + std::to_string(i + 1) + "])' " + first, output), 0);
        EXPECT_EQ(output, aNames[i]) << i;
    }
    // The expression has single quotes of its own, so the shell argument is put in double quotes.
    ASSERT_EQ(RunCommand("xmllint --xpath \"string(//*[local-name()='LocalServer']/*[local-name()='Address'])\" " +
                             first,
                         output),
              0);
    EXPECT_EQ(output, "127.0.0.1");

    // The file name is still first.cvn, so this reads back what was just saved, into the same
    // records.
    ASSERT_TRUE(storage.Load());
    storage.SetFileName(folder.Path(L"second.cvn"));
    ASSERT_TRUE(storage.Save());
    // cmp returns 0 only for files equal byte for byte, so a load followed by a save must not
    // alter anything in the file.
    EXPECT_EQ(RunCommand("cmp " + first + " " + second + " 2>&1", output), 0) << output;
}
