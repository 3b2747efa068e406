/*
 * Checks the shared library's dynamic symbol table against a fixed list of names by running nm on
 * it and parsing its output. An added export fails the test just as a missing one does.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

namespace {

bool HasNm()
{
    return std::system("command -v nm > /dev/null 2>&1") == 0;
}

} // namespace

TEST(Interop_nm, ExportsExactlyTheTwelveNames)
{
    if (!HasNm()) {
        // A missing tool only skips the test on a developer's machine; with CI set it fails, so
        // the check cannot drop out unnoticed there.
        if (std::getenv("CI") != nullptr)
            FAIL() << "'nm' is not installed";
        GTEST_SKIP() << "'nm' is not installed; test skipped";
    }
    const std::string command = std::string("nm -D --defined-only '") + FAULTSCRIBE_LIBRARY_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> names;
    char line[1024];
    while (fgets(line, sizeof(line), pipe) != nullptr) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        // A usual line has three fields, "0000000000001139 T Name". With only two, as in "U Name",
        // the name lands in the second field.
        if (name.empty()) {  // undefined-style lines without an address
            name = type;
        }
        names.insert(name);
    }
    // A non-zero status from nm stops the test here, before an incomplete list is compared.
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected = {
        "EnableExceptionUI",          "FatalProgramError",       "FatalProgramState",
        "FreeThreadExVarsStorage",    "GetAllocExVarsStorage",   "SetExceptionsLog",
        "SetMainThreadID",            "SetRootExceptionFilesFolder", "SetWin32ExceptionAppName",
        "WinExceptionHandler",        "WriteMainThreadStateReport",  "WriteThreadsStateReport",
    };
    EXPECT_EQ(names, expected);
}
