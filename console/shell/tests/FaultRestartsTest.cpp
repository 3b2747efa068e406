// The cap on restarts after faults, the variable that carries their times
// across the exec, and the command line of the entry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/shell/FaultRestarts.h"
#include "console/shell/OpsDeskEntry.h"
#include "console/shell/tests/ShellTestSupport.h"
#include "core/io/FileWrappers.h"
#include "platform/ProcessLauncher.h"

// A time counts while it is less than 600 seconds old: with now at 100000, 99401 is 599 seconds
// old and stays, 99400 is exactly 600 and goes. Of five recent times the latest three are kept,
// which is as many as a refusal needs.
TEST(FaultRestarts, OnlyWellFormedRestartsOfTheLastTenMinutesCount)
{
    constexpr int64_t kNow = 100000;
    struct SCase {
        const char* szText;
        std::vector<int64_t> expected;
    };
    // The piece "99995 " falls to its trailing blank, and the long run of nines does not fit
    // int64_t; neither spoils the valid time beside it.
    const SCase cases[] = {
        {"", {}},
        {"99990", {99990}},
        {"99500,99700,99990", {99500, 99700, 99990}},
        {"99400,99990", {99990}},                 // 600 s ago is outside the window
        {"99990,99401", {99401, 99990}},          // kept in time order
        {"1x,-5,99990,,99995 ,abc", {99990}},     // anything but plain digits is dropped
        {"100001,99990", {99990}},                // from the future
        {"99991,99992,99993,99994,99995", {99993, 99994, 99995}},
        {"9999999999999999999999,99990", {99990}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szText);
        EXPECT_EQ(ParseFaultRestarts(c.szText, kNow), c.expected);
    }
}

// Each pass stands for one faulting process, a second after the last: it reads the list its
// predecessor wrote as text and decides before adding its own time. At fault 4, now is 5004 and
// the list holds 5001, 5002 and 5003, so the restart is refused.
TEST(FaultRestarts, TheFourthFaultWithinTheWindowIsRefused)
{
    constexpr int64_t kNow = 5000;
    std::vector<int64_t> restarts;
    for (int iFault = 1; iFault <= 4; ++iFault) {
        SCOPED_TRACE(iFault);
        const std::vector<int64_t> recent = ParseFaultRestarts(FormatFaultRestarts(restarts), kNow + iFault);
        EXPECT_EQ(MayRestartAfterFault(recent), iFault <= 3);
        restarts = recent;
        // Added after the decision; any earlier, the third fault would already see three times and
        // be refused.
        restarts.push_back(kNow + iFault);
    }
    // Ten minutes later the old ones no longer count.
    EXPECT_TRUE(MayRestartAfterFault(ParseFaultRestarts("5001,5002,5003", 5003 + kFaultRestartWindowSeconds)));
    EXPECT_EQ(FormatFaultRestarts({1, 22, 333}), "1,22,333");
}

TEST(FaultRestarts, TheVariableLeavesTheEnvironmentOfEveryStartedProgram)
{
    setenv(kFaultRestartsVariable, "123,456", 1);
    // Taking the value also unsets it in this process, so programs started later do not inherit
    // it.
    EXPECT_EQ(TakeFaultRestartsFromEnvironment(), "123,456");
    EXPECT_EQ(std::getenv(kFaultRestartsVariable), nullptr);

    CScratchFolder folder;
    const std::string out = folder.Native() + "/env.txt";
    const std::string done = folder.Native() + "/done";
    // The shell touches the done file after env has finished, so once it exists the listing is
    // complete; waiting for env.txt itself could read it half written.
    ASSERT_TRUE(PlatformGetProcessLauncher().Launch(
        "/bin/sh", {"-c", "env > '" + out + "'; touch '" + done + "'"}));
    ASSERT_TRUE(WaitUntil([&] { return FileExists(std::wstring(done.begin(), done.end())); }, 10000));
    std::ifstream file(out);
    std::stringstream text;
    text << file.rdbuf();
    // An empty listing would pass the next check too; PATH shows that the environment really was
    // written.
    EXPECT_NE(text.str().find("PATH="), std::string::npos);
    EXPECT_EQ(text.str().find(kFaultRestartsVariable), std::string::npos);
}

TEST(OpsDeskCommandLine, HeadlessComesOffFirstThenTheElevationPrefix)
{
    struct SCase {
        std::vector<const char*> argv;
        bool bHeadless;
        bool bElevationForbidden;
        std::vector<std::string> arguments;
        bool bIgnoreOthers;
        const char* szBadOption;
    };
    // NoElevation counts only as the first argument left once the options are out, so it works on
    // either side of --headless; after a.cvn, in lower case or with a trailing blank it stays an
    // ordinary argument. A bad option leaves the arguments too and is reported whole.
    const SCase cases[] = {
        {{"opsdesk"}, false, false, {}, false, ""},
        {{"opsdesk", "--headless"}, true, false, {}, false, ""},
        {{"opsdesk", "--headless", "NoElevation", "a.cvn"}, true, true, {"a.cvn"}, false, ""},
        {{"opsdesk", "NoElevation", "--headless", "a.cvn"}, true, true, {"a.cvn"}, false, ""},
        {{"opsdesk", "noelevation", "a.cvn"}, false, false, {"noelevation", "a.cvn"}, false, ""},
        {{"opsdesk", "NoElevation "}, false, false, {"NoElevation "}, false, ""},
        {{"opsdesk", "a.cvn", "NoElevation"}, false, false, {"a.cvn", "NoElevation"}, false, ""},
        {{"opsdesk", "--other-instance=ignore", "--headless", "a.cvn"}, true, false, {"a.cvn"}, true, ""},
        {{"opsdesk", "--other-instance=ignore", "NoElevation", "a.cvn"}, false, true, {"a.cvn"}, true, ""},
        {{"opsdesk", "--other-instance=close", "a.cvn"}, false, false, {"a.cvn"}, false, "--other-instance=close"},
        {{"opsdesk", "--other-instance=", "a.cvn"}, false, false, {"a.cvn"}, false, "--other-instance="},
        {{"opsdesk", "--other-instance", "a.cvn"}, false, false, {"a.cvn"}, false, "--other-instance"},
        {{"opsdesk", "--other-instances=ignore"}, false, false, {}, false, "--other-instances=ignore"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.argv.size() > 1 ? c.argv[1] : "(none)");
        // The parser takes main's char**, hence the cast below; the cases are string literals, so
        // it must not write into them.
        std::vector<char*> argv;
        for (const char* sz : c.argv)
            argv.push_back(const_cast<char*>(sz));
        const SOpsDeskCommandLine line = ParseOpsDeskCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.bHeadless, c.bHeadless);
        EXPECT_EQ(line.bElevationForbidden, c.bElevationForbidden);
        EXPECT_EQ(line.arguments, c.arguments);
        EXPECT_EQ(line.bIgnoreOtherInstances, c.bIgnoreOthers);
        EXPECT_EQ(line.badOption, c.szBadOption);
    }
}
