/*
 * Builds structured log messages as XML and flattens such XML into plain text lines. The
 * constructor creates the root element, and the typed Add methods turn their value into wide text
 * and pass it to AddParameter, which appends one child per call. The finished message goes to a
 * logger through Log. LogMessageToText works on the element tree alone, so it needs no message
 * object.
 */
#include "core/log/XMLLogMessage.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/log/XMLLogger.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLSystemNamespace.h"

namespace {

const wchar_t kParameter[] = L"cvn:Parameter";

std::wstring DecodeUTF8(const char* szBytes, size_t length)
{
    // Null or empty input skips the converter and yields an empty string, so callers may pass null
    // with length 0.
    std::wstring out;
    if (szBytes != nullptr && length > 0)
        UTF8ToWide(szBytes, length, out);
    return out;
}

} // namespace

CXMLLogMessage::CXMLLogMessage(const wchar_t* wszText)
{
    m_root = m_document.CreateRootElement(L"cvn:Message", GetSystemXMLNamespaceURI());
    m_root.SetAttribute(L"cvn:Text", GetSystemXMLNamespaceURI(), wszText != nullptr ? wszText : L"");
}

CXMLLogMessage::~CXMLLogMessage() = default;

void CXMLLogMessage::AddParameter(const wchar_t* wszName, const std::wstring& value)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement parameter = m_root.AppendChild(kParameter, wszURI);
    parameter.SetAttribute(L"cvn:Name", wszURI, wszName != nullptr ? wszName : L"");
    parameter.SetAttribute(L"cvn:Value", wszURI, value);
}

void CXMLLogMessage::AddIntParameter(const wchar_t* wszName, int iValue)
{
    AddParameter(wszName, std::to_wstring(iValue));
}

void CXMLLogMessage::AddBoolParameter(const wchar_t* wszName, bool bValue)
{
    AddParameter(wszName, bValue ? L"True" : L"False");
}

void CXMLLogMessage::AddInt64Parameter(const wchar_t* wszName, int64_t llValue)
{
    AddParameter(wszName, std::to_wstring(static_cast<long long>(llValue)));
}

void CXMLLogMessage::AddDoubleParameter(const wchar_t* wszName, double dValue)
{
    // std::snprintf follows the process locale; the text must not.
    char szBuffer[64];
    // "%g" keeps six significant digits: 1234567.0 is logged as 1.23457e+06, and 0.5 as 0.5.
    std::snprintf(szBuffer, sizeof(szBuffer), "%g", dValue);
    for (char* p = szBuffer; *p != '\0'; ++p) {
        if (*p == ',')
            *p = '.';
    }
    AddParameter(wszName, DecodeUTF8(szBuffer, std::strlen(szBuffer)));
}

void CXMLLogMessage::AddWideStringParameter(const wchar_t* wszName, std::wstring value)
{
    AddParameter(wszName, value);
}

void CXMLLogMessage::AddWideCStringParameter(const wchar_t* wszName, const wchar_t* wszValue)
{
    AddParameter(wszName, wszValue != nullptr ? wszValue : L"");
}

void CXMLLogMessage::AddStringParameter(const wchar_t* wszName, std::string value)
{
    AddParameter(wszName, DecodeUTF8(value.data(), value.size()));
}

void CXMLLogMessage::AddCStringParameter(const wchar_t* wszName, const char* szValue)
{
    // The null test comes before strlen, which must not be given null; a null text becomes an
    // empty value.
    AddParameter(wszName, DecodeUTF8(szValue, szValue != nullptr ? std::strlen(szValue) : 0));
}

void CXMLLogMessage::AddPointerParameter(const wchar_t* wszName, const void* pValue)
{
    // By hand: glibc's "%p" adds its own "0x" and prints "(nil)" for null.
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    const uint64_t value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pValue));
    std::wstring text = L"0x";
    // Takes four bits at a time from the top, 16 steps from shift 60 down to 0, so leading zeros
    // stay: 0x1A2B becomes 0x0000000000001A2B.
    for (int iShift = 60; iShift >= 0; iShift -= 4)
        text += kDigits[(value >> iShift) & 0xF];
    AddParameter(wszName, text);
}

void CXMLLogMessage::Log(IXMLLogger* pLogger, int iLevel)
{
    if (pLogger != nullptr)
        pLogger->LogMessage(iLevel, this);
}

void LogXMLTextMessage(IXMLLogger* pLogger, int iLevel, const wchar_t* wszText)
{
    CXMLLogMessage message(wszText);
    message.Log(pLogger, iLevel);
}

void LogXMLTextMessageIfEnabled(IXMLLogger* pLogger, int iLevel, const wchar_t* wszText)
{
    // Tests the level before the XML document is built, so a filtered message costs only this
    // comparison. With a logger level of 3, levels 3 and above pass.
    if (pLogger != nullptr && iLevel >= pLogger->GetLogLevel())
        LogXMLTextMessage(pLogger, iLevel, wszText);
}

void LogMessageToText(const CXMLElement& element, std::wstring& out, const wchar_t* wszLineEnd)
{
    if (!element.IsValid())
        return;
    std::wstring text;
    // An element without the text attribute is introduced by its name instead, except a plain
    // message element, which adds nothing here.
    if (element.GetAttribute(L"cvn:Text", text)) {
        out += text;
    } else {
        std::wstring name;
        element.GetName(name);
        if (name != L"cvn:Message")
            out += name;
    }
    // The first pass takes only parameters, so they all land on this element's line, as in:
    // Connected Port="80".
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        std::wstring name;
        child.GetName(name);
        if (name != kParameter)
            continue;
        std::wstring parameterName;
        std::wstring value;
        child.GetAttribute(L"cvn:Name", parameterName);
        child.GetAttribute(L"cvn:Value", value);
        out += L' ';
        out += parameterName;
        out += L"=\"";
        out += value;
        out += L'"';
    }
    if (wszLineEnd != nullptr)
        out += wszLineEnd;
    // Nested elements each get a line of their own, without indentation.
    for (CXMLElement child = element.GetFirstChild(); child.IsValid(); child = child.GetNextSibling()) {
        // A second pass is needed because the parent's line must be complete, with its line end,
        // before a nested element starts its own.
        std::wstring name;
        child.GetName(name);
        if (name != kParameter)
            LogMessageToText(child, out, wszLineEnd);
    }
}
