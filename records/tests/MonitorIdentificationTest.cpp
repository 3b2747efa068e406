/*
 * Checks two small XML records, the monitor identification and the software update settings, by
 * writing them to text, reading that text into a second record and comparing the two. The
 * identification's login query is checked against a table of expected strings and then against the
 * output of a Python script. The interop tests hand generated text to external programs, so they
 * depend on the machine having them. Every test builds its own records, so the tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "records/console/SoftwareUpdatesConfiguration.h"
#include "records/messages/MonitorIdentification.h"
#include "records/tests/RecordTestSupport.h"
#include "records/xml/RecordUTF8.h"

namespace {

CMonitorIdentification MakeIdentification(const std::wstring& user, const std::wstring& password)
{
    CMonitorIdentification identification;
    identification.m_userName = user;
    identification.m_password = password;
    return identification;
}

}  // namespace

TEST(MonitorIdentification, WritesBothChildrenAlsoWhenEmptyAndReadsThemBack)
{
    CMonitorIdentification source = MakeIdentification(L"operator <1> & \u00e9", L"");
    CMonitorIdentification target = MakeIdentification(L"old", L"old secret");
    // The target starts with other, non-empty values. If the reader skipped the empty password,
    // "old secret" would survive and Equals would fail below.
    const std::string text = WriteAndReadBack(source, L"cvn:MonitorIdentification", target);
    EXPECT_NE(text.find("<cvn:UserName>"), std::string::npos) << text;
    // An empty password still has to be written as an element, because a missing child leaves the
    // reader's old value in place.
    EXPECT_NE(text.find("<cvn:Password/>"), std::string::npos) << text;
    EXPECT_LT(text.find("cvn:UserName"), text.find("cvn:Password"));
    EXPECT_TRUE(target.Equals(source));
    EXPECT_EQ(source.GetKind(), 9);
    uint8_t** ppData = nullptr;
    EXPECT_EQ(source.GetAttachedData(&ppData), 0);
}

TEST(MonitorIdentification, MissingChildKeepsTheField)
{
    CMonitorIdentification identification = MakeIdentification(L"kept", L"kept too");
    ASSERT_TRUE(ReadRecordFromText(
        MessageFixture("<cvn:MonitorIdentification><cvn:UserName>new</cvn:UserName></cvn:MonitorIdentification>"),
        L"cvn:MonitorIdentification", identification));
    EXPECT_EQ(identification.m_userName, L"new");
    EXPECT_EQ(identification.m_password, L"kept too");
    identification.Clear();
    EXPECT_TRUE(identification.m_userName.empty());
    EXPECT_TRUE(identification.m_password.empty());
}

TEST(MonitorIdentification, EqualsIsExactAndCaseSensitive)
{
    EXPECT_TRUE(MakeIdentification(L"a", L"p").Equals(MakeIdentification(L"a", L"p")));
    EXPECT_FALSE(MakeIdentification(L"a", L"p").Equals(MakeIdentification(L"A", L"p")));
    EXPECT_FALSE(MakeIdentification(L"a", L"p").Equals(MakeIdentification(L"a", L"P")));
    EXPECT_FALSE(MakeIdentification(L"a", L"p").Equals(MakeIdentification(L"a", L"p ")));
}

TEST(MonitorIdentification, LoginQuery)
{
    struct SCase {
        const wchar_t* user;
        const wchar_t* password;
        bool bIncludePassword;
        bool bResult;
        const char* query;
    };
    // An empty user name fails whatever the password is, while an empty password is just left out.
    // Characters are encoded as UTF-8 bytes first: U+20AC is E2 82 AC and so becomes %E2%82%AC.
    const SCase cases[] = {
        {L"", L"secret", true, false, "untouched"},
        {L"john", L"secret", false, true, "username=john"},
        {L"john", L"", true, true, "username=john"},
        {L"john", L"s3cr&t", true, true, "username=john&password=s3cr%26t"},
        {L"john smith", L"", true, true, "username=john%20smith"},
        {L"j\u00f6rg", L"\u20ac", true, true, "username=j%C3%B6rg&password=%E2%82%AC"},
        {L"a-b.c/d_e~", L"x", true, true, "username=a-b.c/d_e%7E&password=x"},
        {L"\U0001F600", L"", true, true, "username=%F0%9F%98%80"},
    };
    for (const SCase& c : cases) {
        // The marker text shows that a failing call leaves the caller's string alone.
        std::string query = "untouched";
        EXPECT_EQ(MakeIdentification(c.user, c.password).GetLoginQuery(query, c.bIncludePassword), c.bResult);
        EXPECT_EQ(query, c.query);
    }
    // A name with nothing that encodes gives no query.
    std::string query = "untouched";
    // 0x110000 is one past the last Unicode code point, 0x10FFFF. The name is therefore not empty,
    // yet it yields no bytes and has to fail as an empty name does.
    EXPECT_FALSE(MakeIdentification(std::wstring(1, static_cast<wchar_t>(0x110000)), L"p").GetLoginQuery(query, true));
    EXPECT_EQ(query, "untouched");
}

TEST(SoftwareUpdatesConfiguration, WritesRootThenEnableAndReadsBack)
{
    CSoftwareUpdatesConfiguration source;
    source.m_rootDirectory = L"/srv/updates";
    source.m_bEnableSoftwareUpdates = true;
    CSoftwareUpdatesConfiguration target;
    const std::string text = WriteAndReadBack(source, L"cvn:SoftwareUpdatesConfig", target);
    EXPECT_LT(text.find("cvn:RootDirectory"), text.find("cvn:EnableSoftwareUpdates")) << text;
    EXPECT_NE(text.find(">True<"), std::string::npos) << text;
    EXPECT_EQ(target.m_rootDirectory, L"/srv/updates");
    EXPECT_TRUE(target.m_bEnableSoftwareUpdates);
    EXPECT_EQ(source.GetKind(), 11);
    target.Clear();
    EXPECT_TRUE(target.m_rootDirectory.empty());
    EXPECT_FALSE(target.m_bEnableSoftwareUpdates);
}

TEST(SoftwareUpdatesConfiguration, EnableTextForms)
{
    const std::pair<const char*, bool> cases[] = {{"Yes", true}, {"True", true}, {"1", false}, {"False", false}, {"", false}};
    for (const auto& [text, bExpected] : cases) {
        CSoftwareUpdatesConfiguration configuration;
        // Starting from the opposite of the expected value proves that the reader sets the field.
        // For "1" and the empty text it has to turn true into false, not leave the field as it
        // was.
        configuration.m_bEnableSoftwareUpdates = !bExpected;
        ASSERT_TRUE(ReadRecordFromText(MessageFixture(std::string("<cvn:SoftwareUpdatesConfig><cvn:EnableSoftwareUpdates>") +
                                                      text + "</cvn:EnableSoftwareUpdates></cvn:SoftwareUpdatesConfig>"),
                                       L"cvn:SoftwareUpdatesConfig", configuration));
        EXPECT_EQ(configuration.m_bEnableSoftwareUpdates, bExpected) << text;
    }
}

TEST(Interop_xmllint, IdentificationAndUpdateSettingsAreWellFormed)
{
    REQUIRE_TOOL("xmllint");
    // These are the characters with a meaning in XML markup. The sequence "]]>" may not stand
    // unescaped in element text either.
    CMonitorIdentification identification = MakeIdentification(L"<&>\"'", L"]]>");
    ExpectXmllintAccepts(RecordMessageText(identification));
    CSoftwareUpdatesConfiguration configuration;
    configuration.m_rootDirectory = L"a&b<c>";
    ExpectXmllintAccepts(RecordMessageText(configuration));
}

// The login query's encoding matches Python's quote with the same safe
// characters, "~" aside (Python keeps it, the query encodes it).
TEST(Interop_python3, LoginQueryEncodingMatchesUrllibQuote)
{
    const char* kPython = "/usr/bin/python3";
    if (access(kPython, X_OK) != 0) {
        // With CI set in the environment a missing interpreter is a failure, so the comparison
        // can't drop out unnoticed there; elsewhere the test is skipped.
        if (std::getenv("CI") != nullptr)
            FAIL() << kPython << " is not installed";
        GTEST_SKIP() << kPython << " is not installed; test skipped";
    }
    // No name may contain a line break, since names are passed to the script one per line.
    std::vector<std::wstring> names = {L"plain", L"with blank", L"a+b=c&d?e#f%g", L"~tilde~", L"-./_", L"\u00e4\u00df\u4e2d",
                                       L"\U0001F680x", L"!*'();:@$,[]", L"\"<>\\^`{|}"};
    std::wstring every;
    // Covers the visible ASCII characters, 0x21 to 0x7E. The blank is tested by "with blank"
    // above.
    for (wchar_t c = 0x21; c < 0x7F; ++c)
        every.push_back(c);
    names.push_back(every);
    // Includes the edges of the UTF-8 lengths: U+0080 is the first two-byte character, U+FFFF the
    // last of three bytes and U+10FFFF the last of four.
    names.push_back(L"\u0080\u00ff\u0100\uffff\U0010FFFF");

    std::string input;
    std::vector<std::string> expected;
    for (const std::wstring& name : names) {
        std::string query;
        ASSERT_TRUE(MakeIdentification(name, L"").GetLoginQuery(query, true));
        // "username=" is 9 characters long. As the password is empty, everything after them is the
        // encoded name.
        ASSERT_EQ(query.rfind("username=", 0), 0u);
        expected.push_back(query.substr(9));
        std::string bytes;
        CodePointsToUTF8(name, bytes);
        input += bytes + "\n";
    }
    // The input ends with a line break, so the split leaves an empty last piece, which [:-1]
    // drops. The script stands between single quotes and must not contain one itself.
    const SToolResult result = RunTool(
        std::string(kPython) +
            " -c 'import sys, urllib.parse\n"
            "for line in sys.stdin.buffer.read().split(b\"\\n\")[:-1]:\n"
            "    print(urllib.parse.quote(line, safe=\"-./_\").replace(\"~\", \"%7E\"))'",
        input);
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::string joined;
    for (const std::string& line : expected)
        joined += line + "\n";
    EXPECT_EQ(result.output, joined);
}
