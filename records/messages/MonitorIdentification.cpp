/*
 * Carries a user name and a password between two text fields and XML, and turns them into a web
 * query. WriteXML and ReadXML both end in SyncXML, where bWrite picks the direction, so the child
 * names stand in one place for both. GetLoginQuery works on the fields alone: UTF-8 first,
 * percent-encoding after that.
 */
#include "records/messages/MonitorIdentification.h"

#include <utility>

#include "core/text/http/URLEncoding.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordSync.h"
#include "records/xml/RecordUTF8.h"

bool CMonitorIdentification::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:MonitorIdentification", GetSystemXMLNamespaceURI());
    if (!element.IsValid())
        return false;
    return SyncXML(element, true);
}

bool CMonitorIdentification::ReadXML(CXMLElement& element)
{
    return SyncXML(element, false);
}

int32_t CMonitorIdentification::GetAttachedData(uint8_t*** /*pppData*/)
{
    return 0;
}

int32_t CMonitorIdentification::GetKind()
{
    return XMLRecordMonitorIdentification;
}

bool CMonitorIdentification::SyncXML(CXMLElement& element, bool bWrite)
{
    if (!element.IsValid())
        return false;
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    // Both results are taken before they are combined; a && between the calls themselves would
    // skip the password whenever the user name failed.
    const bool bUser = SerializeStringChild(element, L"cvn:UserName", wszURI, bWrite, m_userName);
    const bool bPassword = SerializeStringChild(element, L"cvn:Password", wszURI, bWrite, m_password);
    return bUser && bPassword;
}

void CMonitorIdentification::Clear()
{
    m_userName.clear();
    m_password.clear();
}

bool CMonitorIdentification::Equals(const CMonitorIdentification& other) const
{
    return m_userName == other.m_userName && m_password == other.m_password;
}

bool CMonitorIdentification::GetLoginQuery(std::string& query, bool bIncludePassword) const
{
    if (m_userName.empty())
        return false;
    // Real UTF-8 for the web servers: a code point above U+FFFF is one
    // four-byte sequence.
    std::string user;
    CodePointsToUTF8(m_userName, user);
    URLEncodeInPlace(user);
    if (user.empty())
        return false;
    // The query is built aside and reaches the caller only at the end. Name ann and password x1
    // give username=ann&password=x1, or just username=ann without bIncludePassword.
    std::string result = "username=" + user;
    if (bIncludePassword && !m_password.empty()) {
        std::string password;
        CodePointsToUTF8(m_password, password);
        URLEncodeInPlace(password);
        if (!password.empty())
            result += "&password=" + password;
    }
    query = std::move(result);
    return true;
}
