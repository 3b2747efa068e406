/*
 * Stores the members of an object in a sorted map and orders the names as if they were UTF-16.
 * SJSONNameOrder skips the common start of two names and compares the rest unit by unit through
 * CUTF16Units; lookups, inserts and erases by name depend on it. Setters wrap their argument in a
 * handle and replace what the name held, while the typed getters find the entry and leave the kind
 * check to the ReadJSON functions.
 */
#include "core/json/JSONValuesMap.h"

#include <cstdint>

#include "core/json/JSONHandleRead.h"
#include "core/json/JSONValue.h"

namespace {

// The UTF-16 units of a text from a position on, one at a time.
class CUTF16Units {
public:
    // Keeps a reference to the text, so the string must outlive this object; the arguments of the
    // comparison do.
    CUTF16Units(const std::wstring& text, size_t position) : m_text(text), m_position(position) {}

    // False at the end of the text.
    bool Next(uint32_t& unit)
    {
        // 0 can mean that no low half is waiting, because a low surrogate is at least 0xDC00.
        if (m_low != 0) {
            unit = m_low;
            m_low = 0;
            return true;
        }
        if (m_position >= m_text.size())
            return false;
        const uint32_t code = static_cast<uint32_t>(m_text[m_position++]);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            // U+1F600 splits like this: 0xF600 >> 10 is 0x3D, giving 0xD83D, and the low ten bits
            // 0x200 give 0xDE00.
            unit = 0xD800 | ((code - 0x10000) >> 10);
            m_low = 0xDC00 | (code & 0x3FF);
        } else {
            unit = code;  // no code point at all: after every unit
        }
        return true;
    }

private:
    const std::wstring& m_text;
    size_t m_position;
    uint32_t m_low = 0;
};

} // namespace

bool SJSONNameOrder::operator()(const std::wstring& left, const std::wstring& right) const
{
    // Equal code points give equal units: only the rest needs splitting.
    size_t common = 0;
    const size_t shorter = left.size() < right.size() ? left.size() : right.size();
    while (common < shorter && left[common] == right[common])
        ++common;
    CUTF16Units leftUnits(left, common);
    CUTF16Units rightUnits(right, common);
    for (;;) {
        uint32_t leftUnit = 0;
        uint32_t rightUnit = 0;
        const bool bLeft = leftUnits.Next(leftUnit);
        const bool bRight = rightUnits.Next(rightUnit);
        // A name that is a prefix sorts first: "ab" comes before "abc". When both end together the
        // answer is false both ways round, which the map takes as the same name.
        if (!bLeft || !bRight)
            return !bLeft && bRight;
        // U+1F600 against U+E000 compares 0xD83D with 0xE000, so the larger code point comes
        // first.
        if (leftUnit != rightUnit)
            return leftUnit < rightUnit;
    }
}

void CJSONValuesMap::SetMember(const std::wstring& name, const CJSONObject& member)
{
    const SJSONValue* pValue = member.GetValue();
    if (pValue == nullptr || pValue->kind == EJSONNull) {
        // Erasing a name that is not there does nothing, so null can be set without a check.
        erase(name);
        return;
    }
    insert_or_assign(name, member);
}

void CJSONValuesMap::SetMemberInt(const std::wstring& name, int iValue)
{
    insert_or_assign(name, CJSONObject(iValue));
}

void CJSONValuesMap::SetMemberDouble(const std::wstring& name, double dValue)
{
    insert_or_assign(name, CJSONObject(dValue));
}

void CJSONValuesMap::SetMemberBool(const std::wstring& name, bool bValue)
{
    insert_or_assign(name, CJSONObject(bValue));
}

void CJSONValuesMap::SetMemberString(const std::wstring& name, const std::string& sUTF8)
{
    insert_or_assign(name, CJSONObject(sUTF8));
}

void CJSONValuesMap::SetMemberWString(const std::wstring& name, const std::wstring& wsValue)
{
    insert_or_assign(name, CJSONObject(wsValue));
}

void CJSONValuesMap::SetMemberUTF8Text(const std::wstring& name, const char* szUTF8)
{
    // A null pointer stores an empty string; it does not remove the member as a null value given
    // to SetMember does.
    insert_or_assign(name, CJSONObject(std::string(szUTF8 != nullptr ? szUTF8 : "")));
}

void CJSONValuesMap::SetMemberText(const std::wstring& name, const wchar_t* wszText)
{
    insert_or_assign(name, CJSONObject(std::wstring(wszText != nullptr ? wszText : L"")));
}

CJSONObject CJSONValuesMap::GetMember(const std::wstring& name) const
{
    const auto it = find(name);
    return it != end() ? it->second : CJSONObject();
}

bool CJSONValuesMap::GetMemberInt(const std::wstring& name, int& iValue) const
{
    const auto it = find(name);
    return it != end() && ReadJSONInteger(it->second, iValue);
}

bool CJSONValuesMap::GetMemberDouble(const std::wstring& name, double& dValue) const
{
    const auto it = find(name);
    return it != end() && ReadJSONDouble(it->second, dValue);
}

bool CJSONValuesMap::GetMemberBool(const std::wstring& name, bool& bValue) const
{
    const auto it = find(name);
    return it != end() && ReadJSONBoolean(it->second, bValue);
}

bool CJSONValuesMap::GetMemberUTF8(const std::wstring& name, std::string& sUTF8) const
{
    const auto it = find(name);
    return it != end() && ReadJSONUTF8(it->second, sUTF8);
}

bool CJSONValuesMap::GetMemberString(const std::wstring& name, std::wstring& wsValue) const
{
    const auto it = find(name);
    return it != end() && ReadJSONString(it->second, wsValue);
}
