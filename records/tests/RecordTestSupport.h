#pragma once
// Helpers shared by the records tests: a record's message text, reading a
// record back from text, device events, and the outside XML tools on
// written documents.
#include <gtest/gtest.h>

#include <string>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLElement.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/messages/CaptureDeviceEvent.h"
#include "testing/RunTool.h"

// The UTF-8 text of a cvn:Message document holding what the record wrote
// (attached data not included).
inline std::string RecordMessageText(IXMLAble& record)
{
    CXMLDocument document;
    CXMLElement root = document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    record.WriteXML(root);
    std::string text;
    document.ToUTF8Text(text);
    return text;
}

// The system's namespace URI as narrow text (it is plain ASCII).
inline std::string SystemNamespaceText()
{
    std::string uri;
    for (const wchar_t* p = GetSystemXMLNamespaceURI(); *p != 0; ++p)
        uri.push_back(static_cast<char>(*p));
    return uri;
}

// A hand-written fixture: the inner XML inside a cvn:Message root that binds
// cvn: to the system's namespace.
inline std::string MessageFixture(const std::string& inner)
{
    const std::string uri = SystemNamespaceText();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><cvn:Message xmlns:cvn=\"" + uri + "\">" + inner + "</cvn:Message>";
}

// Parses the message text and reads the root's first child of that name
// into the record; false when the text does not parse or lacks the child.
inline bool ReadRecordFromText(const std::string& text, const wchar_t* wszElementName, IXMLAble& record)
{
    CXMLDocument document;
    CXMLElement root = document.LoadFromText(text.data(), static_cast<int32_t>(text.size()));
    CXMLElement element = root.FindChild(wszElementName);
    if (!element.IsValid())
        return false;
    record.ReadXML(element);
    return true;
}

// A record read from the fixture's element of that name.
template <typename TRecord>
TRecord ReadRecordFixture(const std::string& inner, const wchar_t* wszElementName)
{
    TRecord record;
    EXPECT_TRUE(ReadRecordFromText(MessageFixture(inner), wszElementName, record)) << inner;
    return record;
}

// A device event of a type about one index of a list (channel, port, ...).
inline SCaptureDeviceEvent IndexedEvent(int32_t iType, int32_t iIndex, int64_t llValue, const wchar_t* wszName = L"")
{
    SCaptureDeviceEvent event;
    event.m_eType = static_cast<ECaptureDeviceEventType>(iType);
    event.m_iIndex = iIndex;
    event.m_llValue = llValue;
    event.m_name = wszName;
    return event;
}

// Writes the source, reads the text into the target (usually a fresh
// record) and gives the text for inspection.
inline std::string WriteAndReadBack(IXMLAble& source, const wchar_t* wszElementName, IXMLAble& target)
{
    const std::string text = RecordMessageText(source);
    EXPECT_TRUE(ReadRecordFromText(text, wszElementName, target)) << text;
    return text;
}

// Call after REQUIRE_TOOL("xmllint").
inline void ExpectXmllintAccepts(const std::string& text)
{
    const SToolResult result = RunTool("xmllint --noout - 2>&1", text);
    EXPECT_EQ(result.exitCode, 0) << result.output << "\n" << text;
}

// One line per element in document order: its name, then " @" and the name
// of each attribute in the order they stand (namespace declarations left
// out). Call after REQUIRE_TOOL("xmlstarlet").
inline std::string XmlstarletOutline(const std::string& text)
{
    const SToolResult result =
        RunTool("xmlstarlet sel -T -t -m '//*' -v 'name()' -m '@*' -o ' @' -v 'name()' -b -n 2>&1", text);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

// The value that an XPath gives (cvn: bound to the system's namespace).
// Call after REQUIRE_TOOL("xmlstarlet").
inline std::string XmlstarletValue(const std::string& text, const std::string& xpath)
{
    const std::string uri = SystemNamespaceText();
    const SToolResult result = RunTool("xmlstarlet sel -T -N cvn='" + uri + "' -t -v \"" + xpath + "\" 2>&1", text);
    return result.output;
}
