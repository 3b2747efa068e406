/*
 * Checks loading of Custom.xml from a folder and lookup of its texts by name. Load reports whether
 * the file could be read, and GetCustomText reports whether a text exists, writing to the caller's
 * value only in that case. Each test writes its own file into a scratch folder.
 */
#include "core/xml/CustomTexts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

void WriteCustom(const CScratchFolder& folder, const std::string& content)
{
    const std::wstring path = folder.Path(L"Custom.xml");
    // The path is narrowed unit by unit, which suits ASCII folder names. The temporary stream
    // closes at the end of the statement, so the content is on disk before Load runs.
    std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << content;
}

} // namespace

TEST(CustomTexts, ReadsKeysByTheirExactQualifiedNames)
{
    CScratchFolder folder;
    WriteCustom(folder, "<Branding><cvn:CustomTexts>"
                        "<cvn:ApplicationName>Fleet Desk</cvn:ApplicationName><cvn:Company/>"
                        "<other:Version>9</other:Version><WebsiteURL>x</WebsiteURL>"
                        "</cvn:CustomTexts></Branding>");
    CCustomTexts texts;
    // Both with and without a trailing separator.
    ASSERT_TRUE(texts.Load(folder.Path()));
    ASSERT_TRUE(texts.Load(folder.Path().substr(0, folder.Path().size() - 1)));
    EXPECT_TRUE(texts.IsLoaded());
    std::wstring value = L"default";
    EXPECT_TRUE(texts.GetCustomText(L"cvn:ApplicationName", value));
    EXPECT_EQ(value, L"Fleet Desk");
    EXPECT_TRUE(texts.GetCustomText(L"cvn:Company", value));
    EXPECT_EQ(value, L"");  // an empty text, not the reader's default
    value = L"default";
    // The file has "other:Version" and an unprefixed "WebsiteURL", so neither the local name alone
    // nor another prefix may match, and case counts.
    for (const wchar_t* key : {L"cvn:Version", L"Version", L"cvn:WebsiteURL", L"cvn:applicationname"})
        EXPECT_FALSE(texts.GetCustomText(key, value));
    EXPECT_EQ(value, L"default");
}

TEST(CustomTexts, MissingFileOrChildLeavesEveryTextMissing)
{
    CScratchFolder folder;
    CCapturingLogger logger;
    CGlobalLoggerScope scope(&logger);
    CCustomTexts missing;
    EXPECT_FALSE(missing.Load(folder.Path()));
    EXPECT_TRUE(logger.Messages().empty());  // a missing file is normal
    std::wstring value;
    EXPECT_FALSE(missing.GetCustomText(L"cvn:ApplicationName", value));

    WriteCustom(folder, "<Branding><cvn:Other/></Branding>");
    CCustomTexts noTexts;
    // A well-formed file without the texts element still counts as loaded; it just has no texts.
    EXPECT_TRUE(noTexts.Load(folder.Path()));
    EXPECT_FALSE(noTexts.GetCustomText(L"cvn:ApplicationName", value));

    WriteCustom(folder, "<Branding><cvn:CustomTexts>");
    CCustomTexts malformed;
    EXPECT_FALSE(malformed.Load(folder.Path()));
    EXPECT_FALSE(malformed.GetCustomText(L"cvn:ApplicationName", value));
    // The logger has been in place for all three loads, so this single message also shows that the
    // file without texts was accepted silently.
    ASSERT_EQ(logger.Messages().size(), 1u);
    // rfind with position 0 tests for a prefix.
    EXPECT_EQ(logger.Messages()[0].rfind("Invalid XML file", 0), 0u);
}
