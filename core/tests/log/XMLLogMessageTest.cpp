/*
 * Builds log messages as XML elements and compares them with their one-line text form and with
 * their saved XML. The text form is the message text followed by Name="Value" pairs and a line
 * end. Elements built by hand show what the conversion does when names, values or texts are
 * missing. A recording logger shows which helpers check the level before they pass a message on.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/log/XMLLogMessage.h"
#include "core/log/XMLLogger.h"
#include "core/xml/XMLDocument.h"

namespace {

std::wstring TextForm(const CXMLElement& element)
{
    std::wstring out;
    LogMessageToText(element, out, L"\r\n");
    return out;
}

class CRecordingXMLLogger : public IXMLLogger {
public:
    explicit CRecordingXMLLogger(int iLevel) : m_iLevel(iLevel) {}
    // The loggers live on the stack, so the counts are constants and never lead to a deletion.
    int AddRef() override { return 1; }
    int Release() override { return 1; }
    int GetLogLevel() override { return m_iLevel; }
    void LogMessage(int iLevel, CXMLLogMessage* pMessage) override
    {
        levels.push_back(iLevel);
        texts.push_back(TextForm(pMessage->GetRoot()));
    }
    std::vector<int> levels;
    std::vector<std::wstring> texts;

private:
    int m_iLevel;
};

} // namespace

TEST(XMLLogMessage, EmptyTextKeepsAttributeAndGivesOnlyLineEnd)
{
    CXMLLogMessage message(L"");
    // The preset value proves that the attribute was found and read as empty, not just left out.
    std::wstring text = L"x";
    EXPECT_TRUE(message.GetRoot().GetAttribute(L"cvn:Text", text));
    EXPECT_EQ(text, L"");
    EXPECT_EQ(TextForm(message.GetRoot()), L"\r\n");
}

TEST(XMLLogMessage, ParametersInOrderWithTheirTextForms)
{
    CXMLLogMessage message(L"Msg");
    message.AddIntParameter(L"A", 1);
    message.AddWideStringParameter(L"B", L"x y");
    message.AddBoolParameter(L"T", true);
    message.AddBoolParameter(L"F", false);
    message.AddInt64Parameter(L"L", -1);
    message.AddInt64Parameter(L"Big", 9223372036854775807LL);
    // The text form keeps six significant digits, so 3.14159265 becomes 3.14159.
    message.AddDoubleParameter(L"D", 3.14159265);
    // A null string gives an empty value, and the parameter itself stays.
    message.AddWideCStringParameter(L"W", nullptr);
    // Narrow strings are read as UTF-8: the bytes C3 A9 become the single character U+00E9.
    message.AddStringParameter(L"S", std::string("\xC3\xA9t\xC3\xA9"));
    // The quote inside the value comes out unescaped, so the text form cannot be split back into
    // parameters reliably.
    message.AddCStringParameter(L"C", "a\"b");
    message.AddPointerParameter(L"N", nullptr);
    // Pointers are padded to 16 upper-case hex digits, and a null pointer is written as sixteen
    // zeros.
    message.AddPointerParameter(L"P", reinterpret_cast<const void*>(static_cast<uintptr_t>(0xABCDEF12u)));
    EXPECT_EQ(TextForm(message.GetRoot()),
              L"Msg A=\"1\" B=\"x y\" T=\"True\" F=\"False\" L=\"-1\" Big=\"9223372036854775807\""
              L" D=\"3.14159\" W=\"\" S=\"\u00e9t\u00e9\" C=\"a\"b\" N=\"0x0000000000000000\""
              L" P=\"0x00000000ABCDEF12\"\r\n");
}

TEST(XMLLogMessage, SavedFormIsMessageWithEmptyParameterElements)
{
    CXMLLogMessage message(L"Hi");
    message.AddIntParameter(L"Port", 5000);
    std::wstring xml;
    ASSERT_TRUE(message.GetDocument().ToText(xml));
    EXPECT_NE(xml.find(L"<cvn:Message"), std::wstring::npos) << std::string(xml.begin(), xml.end());
    EXPECT_NE(xml.find(L"cvn:Text=\"Hi\""), std::wstring::npos);
    // Name and value are both attributes, so the parameter element has no content and closes
    // itself.
    EXPECT_NE(xml.find(L"<cvn:Parameter cvn:Name=\"Port\" cvn:Value=\"5000\"/>"), std::wstring::npos)
        << std::string(xml.begin(), xml.end());
}

TEST(XMLLogMessage, TextFormOfForeignElements)
{
    CXMLDocument document;
    // A message element without a text attribute adds nothing but the line end; its element name
    // is not used instead.
    CXMLElement root = document.CreateRootElement(L"cvn:Message", L"urn:corvane:cvn");
    EXPECT_EQ(TextForm(root), L"\r\n");

    CXMLDocument other;
    CXMLElement event = other.CreateRootElement(L"cvn:Event", L"urn:corvane:cvn");
    CXMLElement parameter = event.AppendChild(L"cvn:Parameter", nullptr);
    // The name is set without a value, which shows up as K="" instead of dropping the parameter.
    parameter.SetAttribute(L"cvn:Name", nullptr, L"K");
    CXMLElement nested = event.AppendChild(L"cvn:Inner", nullptr);
    nested.SetAttribute(L"cvn:Text", nullptr, L"inner");
    // Children that are not parameters get lines of their own after the parent's: "inner" comes
    // from the text attribute, and cvn:Deep has none, so its name is shown.
    nested.AppendChild(L"cvn:Deep", nullptr);
    EXPECT_EQ(TextForm(event), L"cvn:Event K=\"\"\r\ninner\r\ncvn:Deep\r\n");
}

TEST(XMLLogMessage, LogHelpers)
{
    CRecordingXMLLogger logger(2);
    // The plain helper ignores the logger's level, so a level 1 message reaches a logger set to 2.
    // The IfEnabled form drops level 1 and passes level 2, because equal levels count as enabled.
    LogXMLTextMessage(&logger, 1, L"always");
    LogXMLTextMessageIfEnabled(&logger, 1, L"too low");
    LogXMLTextMessageIfEnabled(&logger, 2, L"enabled");
    // A null logger is accepted by both helpers and by Log, and the message goes nowhere.
    LogXMLTextMessage(nullptr, 3, L"nobody");
    LogXMLTextMessageIfEnabled(nullptr, 3, L"nobody");
    CXMLLogMessage message(L"direct");
    // Log does not compare levels either, so even 0 arrives.
    message.Log(&logger, 0);
    message.Log(nullptr, 0);
    EXPECT_EQ(logger.levels, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(logger.texts, (std::vector<std::wstring>{L"always\r\n", L"enabled\r\n", L"direct\r\n"}));
}
