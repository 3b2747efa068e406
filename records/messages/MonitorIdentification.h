#pragma once
// A monitor's login: what it sends to a server, what the console keeps in
// its application parameters and what becomes the query of web requests.
#include <cstdint>
#include <string>

#include "core/xml/XMLAble.h"
#include "core/xml/XMLElement.h"

class CMonitorIdentification final : public IXMLAble {
public:
    CMonitorIdentification() = default;
    CMonitorIdentification(const CMonitorIdentification&) = default;
    CMonitorIdentification& operator=(const CMonitorIdentification&) = default;
    ~CMonitorIdentification() = default;

    std::wstring m_userName;
    std::wstring m_password;

    // Appends cvn:MonitorIdentification with both children, also when empty.
    bool WriteXML(CXMLElement& parent) override;
    // A missing child leaves its field as it was.
    bool ReadXML(CXMLElement& element) override;
    int32_t GetAttachedData(uint8_t*** pppData) override;
    int32_t GetKind() override;

    bool SyncXML(CXMLElement& element, bool bWrite);
    void Clear();
    // Exact, case-sensitive comparison of both texts.
    bool Equals(const CMonitorIdentification& other) const;

    // "username=<name>" and, when asked for and not empty,
    // "&password=<password>", both as percent-encoded UTF-8. False, with the
    // query untouched, when the user name is or encodes to nothing.
    bool GetLoginQuery(std::string& query, bool bIncludePassword) const;
};
