/*
 * Stores the logging settings as one child element of a given parent and reads them back from it,
 * with the level kept as a name instead of a number. The element names in WriteXML and ReadXML
 * must stay the same.
 */
#include "core/log/LoggingParameters.h"

#include <string>

#include "core/log/LogLevel.h"
#include "core/xml/XMLSystemNamespace.h"

bool SLoggingParameters::WriteXML(CXMLElement& parent)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLElement element = parent.AppendChild(L"cvn:LoggingParameters", wszURI);
    if (!element.IsValid())
        return false;
    // A level without a name, such as 7, writes no severity element, and reading that back leaves
    // the level as it was.
    if (const wchar_t* wszName = LogLevelName(m_iLevel))
        element.FindOrCreateChild(L"cvn:LogSeverity", wszURI, true).SetText(wszName);
    element.FindOrCreateChild(L"cvn:MaxNumberOfLogMessages", wszURI, true).SetTextInt(m_iMaxMessages);
    CXMLElement viewer = element.FindOrCreateChild(L"cvn:LogViewer", wszURI, true);
    viewer.FindOrCreateChild(L"cvn:AutoRefresh", wszURI, true).SetTextBool(m_bAutoRefresh);
    return true;
}

bool SLoggingParameters::ReadXML(CXMLElement& element)
{
    if (!element.IsValid())
        return false;
    std::wstring name;
    int iLevel = 0;
    if (element.FindChild(L"cvn:LogSeverity").GetText(name) && LogLevelFromName(name.c_str(), &iLevel))
        m_iLevel = iLevel;
    // Read through a local that starts with the present value, so the field changes only after a
    // successful read.
    int32_t iMax = m_iMaxMessages;
    if (element.FindChild(L"cvn:MaxNumberOfLogMessages").GetTextInt(iMax))
        m_iMaxMessages = iMax;
    bool bRefresh = m_bAutoRefresh;
    if (element.FindChild(L"cvn:LogViewer").FindChild(L"cvn:AutoRefresh").GetTextBool(bRefresh))
        m_bAutoRefresh = bRefresh;
    return true;
}

int32_t SLoggingParameters::GetAttachedData(uint8_t*** pppData)
{
    // These settings have no attached data: the caller's pointer is cleared, if given, and the
    // count is 0.
    if (pppData != nullptr)
        *pppData = nullptr;
    return 0;
}

int32_t SLoggingParameters::GetKind()
{
    return XMLRecordLoggingParameters;
}
