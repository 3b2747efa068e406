// The text form against libxml2's xmllint: what the system saves is
// well-formed, namespace-correct XML, and what xmllint writes loads here.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "core/tests/CoreTestSupport.h"
#include "core/xml/XMLDocument.h"
#include "testing/RunTool.h"
#include "testing/ScratchFolder.h"

namespace {

// Random documents over valid XML characters: names that are XML names (the
// prefix cvn: declared on the root), values from the whole range of
// characters XML allows, the six escaped ones and white space among them.
class CValidTreeMaker {
public:
    CValidTreeMaker(uint32_t seed, bool bFormatSafe) : m_random(seed), m_bFormatSafe(bFormatSafe) {}

    void Fill(CXMLElement element, int depth)
    {
        const int attributes = Pick(4);
        for (int i = 0; i < attributes; ++i)
            element.SetAttribute(Name().c_str(), nullptr, Value(true));
        const int children = depth < 4 ? Pick(4) : 0;
        for (int i = 0; i < children; ++i)
            Fill(element.AppendChild(Name().c_str(), kURI), depth + 1);
        if (Pick(2) == 0) {
            std::wstring text = Value(false);
            while (!text.empty() && (text[0] == L' ' || text[0] == L'\t' || text[0] == L'\r' || text[0] == L'\n'))
                text.erase(0, 1);
            element.SetText(text);
        }
    }

    std::wstring Name()
    {
        static const wchar_t kStart[] = L"abzQ_\u00C0\u4E2D\u03A9";
        static const wchar_t kRest[] = L"az09-._\u00B7\u0300\u00E9";
        std::wstring name(1, kStart[Pick(8)]);
        const int length = Pick(6);
        for (int i = 0; i < length; ++i)
            name += kRest[Pick(10)];
        return Pick(2) ? L"cvn:" + name : name;
    }

    std::wstring Value(bool bAttribute)
    {
        std::wstring value;
        const int length = Pick(10);
        for (int i = 0; i < length; ++i)
            value += Character(bAttribute);
        return value;
    }

private:
    wchar_t Character(bool bAttribute)
    {
        // xmllint rewrites white space in attributes and CR in text, so
        // documents meant to come back unchanged leave those out.
        const std::wstring special = !m_bFormatSafe ? L"\"&'<> \t\r\n" : bAttribute ? L"\"&'<> " : L"\"&'<> \t\n";
        switch (Pick(4)) {
        case 0: return special[static_cast<size_t>(Pick(static_cast<int>(special.size())))];
        case 1: return static_cast<wchar_t>(0x20 + Pick(0x5F));
        case 2: {
            // The rest of the BMP that XML allows: no surrogates, no U+FFFE
            // or U+FFFF.
            const uint32_t c = 0xA0 + static_cast<uint32_t>(Pick(0xFFFE - 0xA0));
            return c >= 0xD800 && c <= 0xDFFF ? L'\uE000' : static_cast<wchar_t>(c);
        }
        default: return static_cast<wchar_t>(0x10000 + Pick(0x100000));  // above the BMP
        }
    }

    int Pick(int count) { return static_cast<int>(m_random() % static_cast<uint32_t>(count)); }

    std::mt19937 m_random;
    bool m_bFormatSafe;
};

std::string Shown(const std::string& bytes)
{
    return bytes.size() > 600 ? bytes.substr(0, 600) + "..." : bytes;
}

} // namespace

TEST(Interop_xmllint, SavedDocumentsAreWellFormedWithoutAnyComplaint)
{
    REQUIRE_TOOL("xmllint");
    CScratchFolder folder;
    ASSERT_TRUE(folder.IsValid());
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        CValidTreeMaker maker(seed, false);
        CXMLDocument document;
        document.SetWriteDeclaration(seed % 2 == 0);
        maker.Fill(document.CreateRootElement(L"cvn:Message", kURI), 0);
        const std::wstring path = folder.Path(L"doc.xml");
        ASSERT_TRUE(document.SaveToFile(path));
        const std::string saved = ReadBytes(path);
        // Standard error too: namespace errors leave the exit code at 0.
        const SToolResult result = RunTool("xmllint --noout - 2>&1", saved);
        EXPECT_EQ(result.exitCode, 0) << "seed " << seed;
        EXPECT_EQ(result.output, "") << "seed " << seed << "\n" << Shown(saved);
    }
}

TEST(Interop_xmllint, DocumentsThatXmllintFormatsLoadAsTheyWere)
{
    REQUIRE_TOOL("xmllint");
    CScratchFolder folder;
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        CValidTreeMaker maker(seed, true);
        CXMLDocument document;
        // Without a declaration xmllint writes every non-ASCII character as
        // a reference; with one, as UTF-8.
        document.SetWriteDeclaration(seed % 2 == 0);
        maker.Fill(document.CreateRootElement(L"cvn:Message", kURI), 0);
        const std::wstring path = folder.Path(L"doc.xml");
        ASSERT_TRUE(document.SaveToFile(path));
        const SToolResult formatted = RunTool("xmllint --format -", ReadBytes(path));
        ASSERT_EQ(formatted.exitCode, 0) << "seed " << seed;

        CXMLDocument reloaded;
        ASSERT_TRUE(reloaded.LoadFromText(formatted.output.data(), static_cast<int32_t>(formatted.output.size()))
                        .IsValid())
            << "seed " << seed << "\n" << Shown(formatted.output);
        EXPECT_TRUE(reloaded.GetWriteDeclaration());  // xmllint writes one
        reloaded.SetWriteDeclaration(document.GetWriteDeclaration());
        EXPECT_EQ(Text(reloaded), Text(document)) << "seed " << seed;
    }

    // A hand-written file in xmllint's style: double quotes, indentation,
    // character references.
    const std::string sample = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                               "<cvn:Message xmlns:cvn=\"urn:corvane:cvn\">\n"
                               "  <cvn:Status cvn:Name=\"a&#10;b\" cvn:Q='&quot;'>\n"
                               "    <cvn:Channel cvn:Id=\"1\"/>\n"
                               "  </cvn:Status>\n"
                               "</cvn:Message>\n";
    const SToolResult formatted = RunTool("xmllint --format -", sample);
    ASSERT_EQ(formatted.exitCode, 0);
    CXMLDocument reloaded;
    ASSERT_TRUE(reloaded.LoadFromText(formatted.output.data(), static_cast<int32_t>(formatted.output.size())).IsValid());
    reloaded.SetWriteDeclaration(false);
    EXPECT_EQ(Text(reloaded), L"<cvn:Message xmlns:cvn=\"urn:corvane:cvn\"><cvn:Status cvn:Name=\"a\nb\" "
                              L"cvn:Q=\"&quot;\"><cvn:Channel cvn:Id=\"1\"/></cvn:Status></cvn:Message>");
}
