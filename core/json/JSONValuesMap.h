#pragma once
// The members of a JSON object, by name in plain code-unit order; a name
// appears once and members are always listed and written in name order.
#include <map>
#include <string>

#include "core/json/JSONObject.h"

// Names compare by their UTF-16 units, as the system always ordered them: a
// code point above U+FFFF sorts by its surrogates, below U+E000.
struct SJSONNameOrder {
    bool operator()(const std::wstring& left, const std::wstring& right) const;
};

class CJSONValuesMap : public std::map<std::wstring, CJSONObject, SJSONNameOrder> {
public:
    // An empty handle or a null value removes the member of that name;
    // anything else replaces it or is added.
    void SetMember(const std::wstring& name, const CJSONObject& member);
    // The typed setters always store a new value.
    void SetMemberInt(const std::wstring& name, int iValue);
    void SetMemberDouble(const std::wstring& name, double dValue);
    void SetMemberBool(const std::wstring& name, bool bValue);
    void SetMemberString(const std::wstring& name, const std::string& sUTF8);
    void SetMemberWString(const std::wstring& name, const std::wstring& wsValue);
    void SetMemberUTF8Text(const std::wstring& name, const char* szUTF8);
    void SetMemberText(const std::wstring& name, const wchar_t* wszText);

    // An empty handle when there is no such member.
    CJSONObject GetMember(const std::wstring& name) const;
    // True when the member exists and has that kind; else the out argument
    // is left as it was.
    bool GetMemberInt(const std::wstring& name, int& iValue) const;
    bool GetMemberDouble(const std::wstring& name, double& dValue) const;
    bool GetMemberBool(const std::wstring& name, bool& bValue) const;
    bool GetMemberUTF8(const std::wstring& name, std::string& sUTF8) const;
    bool GetMemberString(const std::wstring& name, std::wstring& wsValue) const;
};
