/*
 * Checks loading and saving with real files in a scratch folder, comparing the serialized tree
 * after a load and the raw bytes after a save. Loading works out the encoding by itself, with or
 * without a byte order mark. A failed load keeps the old root, and a failed save keeps the old
 * file. What a failed load reports is read from a capturing logger, which is installed through a
 * scope object.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/tests/CoreTestSupport.h"
#include "core/xml/XMLDocument.h"
#include "testing/CapturingLogger.h"
#include "testing/ScratchFolder.h"

namespace {

void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    // Binary mode keeps byte order marks and NULs as given. The temporary stream closes with this
    // statement, so the file can be loaded at once.
    std::ofstream(std::string(path.begin(), path.end()), std::ios::binary) << bytes;
}

// UTF-16 bytes of an ASCII-and-BMP text.
std::string UTF16(const std::wstring& text, bool bBigEndian)
{
    std::string bytes;
    // Each wchar_t gives two bytes, so a character above U+FFFF would lose its upper bits. U+20AC
    // becomes AC 20, or 20 AC in big-endian order.
    for (const wchar_t ch : text) {
        const char low = static_cast<char>(ch & 0xFF);
        const char high = static_cast<char>((ch >> 8) & 0xFF);
        bytes += bBigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

std::vector<std::string> FolderEntries(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives an empty list.
    if (DIR* pDir = opendir(folder.c_str())) {
        while (dirent* pEntry = readdir(pDir)) {
            // Leaves out . and .. and, with them, other names that start with a dot.
            if (pEntry->d_name[0] != '.')
                names.push_back(pEntry->d_name);
        }
        closedir(pDir);
    }
    return names;
}

} // namespace

TEST(XMLFile, LoadsUTF8AndUTF16WithAndWithoutByteOrderMark)
{
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    // The same document as utf8 below, so all six files must load to one result.
    const std::wstring text = L"<?xml version='1.0'?>\r\n<cvn:R xmlns:cvn='u' a='\u00E9\u20AC'>t\u00FC</cvn:R>";
    const std::string utf8 = "<?xml version='1.0'?>\r\n<cvn:R xmlns:cvn='u' a='\xC3\xA9\xE2\x82\xAC'>t\xC3\xBC</cvn:R>";
    const std::string files[] = {
        utf8,
        "\xEF\xBB\xBF" + utf8,
        UTF16(text, false),
        "\xFF\xFE" + UTF16(text, false),
        UTF16(text, true),
        "\xFE\xFF" + UTF16(text, true),
    };
    for (const std::string& bytes : files) {
        WriteBytes(folder.Path(L"in.xml"), bytes);
        CXMLDocument document;
        ASSERT_TRUE(document.LoadFromFile(folder.Path(L"in.xml")).IsValid()) << "file of " << bytes.size() << " bytes";
        // The declaration names UTF-8 even for the UTF-16 files, the line break after it is
        // dropped, and the attributes come out sorted in double quotes.
        EXPECT_EQ(Text(document),
                  L"<?xml version='1.0' encoding='UTF-8'?><cvn:R a=\"\u00E9\u20AC\" xmlns:cvn=\"u\">t\u00FC</cvn:R>");
    }
    // NUL characters of a file are blanks.
    WriteBytes(folder.Path(L"nul.xml"), std::string("<a\0b='1'>x\0y</a>", 17));
    CXMLDocument document;
    // The length 17 takes in the literal's closing NUL, so the file also has one after the root,
    // and that must not stop the load.
    ASSERT_TRUE(document.LoadFromFile(folder.Path(L"nul.xml")).IsValid());
    EXPECT_EQ(Text(document), L"<a b=\"1\">x y</a>");
}

TEST(XMLFile, FailuresWarnAndKeepTheOldRoot)
{
    CScratchFolder folder;
    CCapturingLogger logger(LOG_LEVEL_WARNING);
    CGlobalLoggerScope scope(&logger);
    CXMLDocument document;
    document.LoadFromTextW(L"<old/>");
    // Kept for comparison: equal handles show that the old root itself is still in place, which
    // equal text alone would not.
    const CXMLElement oldRoot = document.GetRootElement();

    const std::wstring missing = folder.Path(L"missing.xml");
    EXPECT_FALSE(document.LoadFromFile(missing).IsValid());
    // The load of this file fails, and the words of its comment must not reach the log.
    WriteBytes(folder.Path(L"bad.xml"), "<a><!-- password='secret' --></a>");
    EXPECT_FALSE(document.LoadFromFile(folder.Path(L"bad.xml")).IsValid());
    EXPECT_EQ(document.GetRootElement(), oldRoot);
    EXPECT_EQ(Text(document), L"<old/>");

    const std::vector<std::string> messages = logger.Messages();
    const std::string folderText = folder.Native() + "/";
    bool bCannotRead = false;
    bool bInvalid = false;
    for (const std::string& message : messages) {
        bCannotRead |= message == "Cannot read XML file \"" + folderText + "missing.xml\"";
        // Only the start of the message is fixed here, as the detail after it is left open; rfind
        // with position 0 tests for a prefix.
        bInvalid |= message.rfind("Invalid XML file \"" + folderText + "bad.xml\": \"", 0) == 0;
        EXPECT_EQ(message.find("secret"), std::string::npos) << message;
    }
    EXPECT_TRUE(bCannotRead);
    EXPECT_TRUE(bInvalid);

    // A logger above the warning level hears nothing from the XML layer.
    CCapturingLogger quiet(LOG_LEVEL_ERROR);
    CGlobalLoggerScope quietScope(&quiet);
    EXPECT_FALSE(document.LoadFromFile(folder.Path(L"bad.xml")).IsValid());
    EXPECT_TRUE(quiet.Messages().empty());
}

TEST(XMLFile, SavesUTF8WithByteOrderMarkThroughARename)
{
    CScratchFolder folder;
    const std::wstring path = folder.Path(L"settings.xml");
    WriteBytes(path, "old content");

    CXMLDocument empty;
    EXPECT_FALSE(empty.SaveToFile(path));
    // An empty document is refused before the existing file is touched.
    EXPECT_EQ(ReadBytes(path), "old content");

    CXMLDocument document;
    document.SetWriteDeclaration(true);
    document.CreateRootElement(L"cvn:Session", L"urn:corvane:cvn").SetText(L"\u00E9");
    ASSERT_TRUE(document.SaveToFile(path));
    EXPECT_EQ(ReadBytes(path), "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>"
                               "<cvn:Session xmlns:cvn=\"urn:corvane:cvn\">\xC3\xA9</cvn:Session>");
    // No temporary file may remain beside the target after the rename.
    EXPECT_EQ(FolderEntries(folder.Native()), std::vector<std::string>{"settings.xml"});

    CXMLDocument reloaded;
    ASSERT_TRUE(reloaded.LoadFromFile(path).IsValid());
    EXPECT_EQ(Text(reloaded), Text(document));

    // Files hold standard UTF-8, unlike the wire form of messages.
    document.GetRootElement().SetText(L"\U0001F600\U0010FFFF");
    ASSERT_TRUE(document.SaveToFile(path));
    // Skips the byte order mark (3 bytes), the declaration (38) and the start tag (41). The two
    // characters then take four bytes each.
    EXPECT_EQ(ReadBytes(path).substr(3 + 38 + 41, 8), "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
    ASSERT_TRUE(reloaded.LoadFromFile(path).IsValid());
    EXPECT_EQ(Text(reloaded), Text(document));

    // A folder that does not exist fails and creates nothing.
    EXPECT_FALSE(document.SaveToFile(folder.Path(L"no/such.xml")));
}
