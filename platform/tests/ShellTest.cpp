/*
 * Checks the Windows-style shell calls: command line splitting, ShellExecute, known folders and
 * the execution state. ShellExecute is tested in two ways. A recording launcher captures the
 * program and arguments without needing them to run, while one test lets the real launcher start a
 * script and reads what arrived. Environment variables steer the lookups, and scoped objects limit
 * the changes to a block or test.
 */
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/FileSystem.h"
#include "platform/ProcessLauncher.h"
#include "platform/ServiceLog.h"
#include "platform/Shell.h"
#include "testing/RecordingProcessLauncher.h"
#include "testing/ScopedEnvironment.h"

namespace {

// Collects service log lines while it lives. The sink holds this object's address as its context,
// so the object must stay in place, and the destructor removes the sink before that address goes
// stale.
struct SShellLogCapture {
    SShellLogCapture() { PlatformSetServiceLogSink(&Sink, this); }
    ~SShellLogCapture() { PlatformSetServiceLogSink(nullptr, nullptr); }
    static void Sink(void* pContext, int, const std::string& line) { static_cast<SShellLogCapture*>(pContext)->lines.push_back(line); }
    std::vector<std::string> lines;
};

// Uses EXPECT because ASSERT can't return from a function with a result; on failure the caller
// carries on with whatever the folder string holds. Callers remove the folder themselves.
std::string MakeShellTempFolder()
{
    std::string folder;
    EXPECT_TRUE(PlatformMakePrivateTempFolder("shell-test-", folder));
    return folder;
}

}  // namespace

TEST(PlatformShell, CommandLineToArgvWFollowsTheWindowsRules)
{
    struct SCase {
        const wchar_t* wszLine;
        std::vector<std::wstring> expected;
    };
    // C++ escaping doubles the backslashes, so the 2n+1 case is the text a\\\"b: three backslashes
    // and a quote give one backslash and a literal quote. In "a""b c the doubled quote adds a
    // quote and ends quoting, so the space after b splits; in "a""b" c the quote after b starts
    // quoting again and the space is kept.
    const SCase cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"prog\ta\t\tb ", {L"prog", L"a", L"b"}},
        {L"\"C:\\Program Files\\x.exe\" arg", {L"C:\\Program Files\\x.exe", L"arg"}},
        {L"C:\\dir\\prog.exe \"a b\" c", {L"C:\\dir\\prog.exe", L"a b", L"c"}},
        {L"p a\\\\b", {L"p", L"a\\\\b"}},                 // backslashes without a quote stay
        {L"p a\\\\\"b c\"", {L"p", L"a\\b c"}},           // 2n: n backslashes, the quote opens
        {L"p a\\\\\\\"b", {L"p", L"a\\\"b"}},             // 2n+1: n backslashes and a quote
        {L"p \\\"x\\\"", {L"p", L"\"x\""}},               // 1: a quote
        {L"p \"a\"\"b c", {L"p", L"a\"b", L"c"}},         // "" inside quotes: a quote, and it closes
        {L"p \"a\"\"b\" c", {L"p", L"a\"b c"}},           // ... so the next quote opens again
        {L"p \"\"", {L"p", L""}},                         // an empty argument
        {L"p \"tab\there\"", {L"p", L"tab\there"}},
        {L"\"unterminated prog", {L"unterminated prog"}},
        {L"p \"open", {L"p", L"open"}},
    };
    for (const SCase& c : cases)
        EXPECT_EQ(CommandLineToArgvW(c.wszLine), c.expected) << std::string(c.wszLine, c.wszLine + wcslen(c.wszLine));
    std::string program;
    // An empty line yields the program's own path as the single argument, not an empty list.
    ASSERT_TRUE(PlatformGetProgramPath(program));
    EXPECT_EQ(CommandLineToArgvW(L""), std::vector<std::wstring>{std::wstring(program.begin(), program.end())});
}

TEST(PlatformShell, OpenHandsTheNameToXdgOpenAsOneArgument)
{
    const std::string folder = MakeShellTempFolder();
    // A stand-in xdg-open on PATH, for the recorder to find.
    const std::string fake = folder + "/xdg-open";
    std::ofstream(fake) << "#!/bin/sh\nexit 0\n";
    chmod(fake.c_str(), 0700);
    CScopedEnvironment path("PATH", folder.c_str());
    CScopedEnvironment display("DISPLAY", ":99");
    // ShellExecute takes no launcher argument; it reaches this recorder just because the object
    // exists, so it must be created before the first call.
    CRecordingLauncher launcher;

    // Quotes, a semicolon and spaces would break the name apart if it passed through a shell
    // command line.
    const std::string name = "/data/report \"; touch x; 'a b'.txt";
    EXPECT_TRUE(ShellExecute("open", name, {}, ""));
    // A relative name is joined to the given folder, giving /srv/docs/relative name.pdf.
    EXPECT_TRUE(ShellExecute("open", "relative name.pdf", {}, "/srv/docs"));
    EXPECT_TRUE(ShellExecute("open", "--help", {}, ""));
    ASSERT_EQ(launcher.calls.size(), 3u);
    EXPECT_EQ(launcher.calls[2].second, std::vector<std::string>{"./--help"}) << "never an option of xdg-open";
    // Drops the --help call, so the runas call below becomes the third entry again.
    launcher.calls.pop_back();
    EXPECT_EQ(launcher.calls[0].first, fake);
    EXPECT_EQ(launcher.calls[0].second, std::vector<std::string>{name});
    EXPECT_EQ(launcher.calls[1].second, std::vector<std::string>{"/srv/docs/relative name.pdf"});

    // "runas" runs the program itself with its parameters, each one argument.
    EXPECT_TRUE(ShellExecute("runas", "/opt/cvn/emulset", {"--port", "a b;c"}, ""));
    ASSERT_EQ(launcher.calls.size(), 3u);
    EXPECT_EQ(launcher.calls[2].first, "/opt/cvn/emulset");
    EXPECT_EQ(launcher.calls[2].second, (std::vector<std::string>{"--port", "a b;c"}));
    // An unsupported verb fails and starts nothing, so the count stays at three.
    EXPECT_FALSE(ShellExecute("print", name, {}, ""));
    EXPECT_EQ(launcher.calls.size(), 3u);
    // The script goes first because rmdir removes just an empty folder.
    unlink(fake.c_str());
    rmdir(folder.c_str());
}

TEST(PlatformShell, ANameWithQuotesAndSemicolonsRunsNothingElse)
{
    const std::string folder = MakeShellTempFolder();
    // The real launcher starts a stand-in that writes its arguments, one a line.
    const std::string fake = folder + "/xdg-open";
    const std::string record = folder + "/arguments";
    // Writes one line per argument to a .tmp file, then renames it, so the waiting test never sees
    // a partial record.
    std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << ".tmp'\nmv '" << record
                        << ".tmp' '" << record << "'\n";
    chmod(fake.c_str(), 0700);
    // The test folder comes first so its xdg-open is the one found; the system folders are there
    // for mv.
    const std::string pathValue = folder + ":/usr/bin:/bin";
    CScopedEnvironment path("PATH", pathValue.c_str());
    CScopedEnvironment display("DISPLAY", ":99");

    // Inside a double-quoted shell command this name would close the quote, run touch and create
    // the file x, which the test looks for afterwards.
    const std::string name = "doc\"; touch " + folder + "/x; echo \"";
    ASSERT_TRUE(ShellExecute("open", name, {}, ""));
    // The program runs on its own after ShellExecute returns, so poll for its record, for about 10
    // seconds at most (200 times 50 ms).
    for (int i = 0; i < 200 && access(record.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(record);
    std::stringstream seen;
    seen << in.rdbuf();
    // A name split at its spaces would show up as several lines.
    EXPECT_EQ(seen.str(), name + "\n") << "exactly one argument";
    EXPECT_NE(access((folder + "/x").c_str(), F_OK), 0) << "no shell ran the name";
    for (const std::string& file : {fake, record})
        unlink(file.c_str());
    rmdir(folder.c_str());
}

TEST(PlatformShell, WithoutXdgOpenOrADisplayTheOpenIsOnlyLogged)
{
    const std::string folder = MakeShellTempFolder();
    CRecordingLauncher launcher;
    SShellLogCapture log;
    {
        // The display is set here, so the missing program is the one reason to fail.
        CScopedEnvironment path("PATH", folder.c_str());  // an empty folder
        CScopedEnvironment display("DISPLAY", ":99");
        EXPECT_FALSE(ShellExecute("open", "/tmp/report.txt", {}, ""));
    }
    {
        // PATH is restored by now; this time the missing display must stop the open, with a log
        // line of its own.
        CScopedEnvironment display("DISPLAY", nullptr);
        CScopedEnvironment wayland("WAYLAND_DISPLAY", nullptr);
        EXPECT_FALSE(ShellExecute("open", "/tmp/report.txt", {}, ""));
    }
    EXPECT_TRUE(launcher.calls.empty());
    // One line per failed open, in call order; the checks below index them by position, so stop if
    // the count differs.
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("xdg-open"), std::string::npos) << log.lines[0];
    EXPECT_NE(log.lines[0].find("/tmp/report.txt"), std::string::npos);
    EXPECT_NE(log.lines[1].find("no display"), std::string::npos) << log.lines[1];
    rmdir(folder.c_str());
}

TEST(PlatformShell, FoldersUserAndTheCallsThatOnlySucceed)
{
    {
        CScopedEnvironment home("HOME", "/home/operator");
        // The trailing slash is dropped from the result.
        CScopedEnvironment documents("XDG_DOCUMENTS_DIR", "/srv/papers/");
        // A relative value is passed over and the folder falls back to Pictures under HOME.
        CScopedEnvironment pictures("XDG_PICTURES_DIR", "relative/ignored");
        CScopedEnvironment data("XDG_DATA_HOME", "/var/data");
        CScopedEnvironment temp("TMPDIR", "/var/tmp");
        std::string path;
        ASSERT_TRUE(SHGetKnownFolderPath(EKnownFolder::Documents, path));
        EXPECT_EQ(path, "/srv/papers");
        ASSERT_TRUE(SHGetKnownFolderPath(EKnownFolder::Pictures, path));
        EXPECT_EQ(path, "/home/operator/Pictures");
        ASSERT_TRUE(SHGetKnownFolderPath(EKnownFolder::Desktop, path));
        EXPECT_EQ(path, "/home/operator/Desktop");
        ASSERT_TRUE(SHGetKnownFolderPath(EKnownFolder::RoamingAppData, path));
        EXPECT_EQ(path, "/var/data");
        ASSERT_TRUE(SHGetKnownFolderPath(EKnownFolder::Profile, path));
        EXPECT_EQ(path, "/home/operator");
        // Unlike the folder lookups, the temp path ends in a slash, added here because TMPDIR has
        // none.
        EXPECT_EQ(GetTempPath(), "/var/tmp/");
    }
    EXPECT_FALSE(GetUserName().empty());
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
    // The call returns the previous state, so this first one sets a known start. The next returns
    // ES_CONTINUOUS, and the last returns the combined flags while it drops the system request.
    SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS);
    EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
}
