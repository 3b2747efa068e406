// Typed access to an element's text and attributes.
#include <cstring>

#include "core/text/NumberText.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLElement.h"
#include "core/xml/XMLNode.h"

namespace {

// Replaces the contents of out, so the getters built on it overwrite the caller's string instead
// of extending it.
void ToUTF8(const std::wstring& text, std::string& out)
{
    WideToUTF8(text.data(), text.size(), out);
}

std::wstring FromUTF8(const char* pBytes, size_t length)
{
    std::wstring text;
    UTF8ToWide(pBytes, length, text);
    return text;
}

} // namespace

// Null stands for both an empty handle and a missing attribute, so the getters need a single
// check. They copy or convert the value at once and do not keep the pointer, which a later change
// of the attributes could leave dangling.
const std::wstring* CXMLElement::FindAttribute(const wchar_t* wszName) const
{
    return m_pNode != nullptr ? m_pNode->attributes.Find(XMLTextView(wszName)) : nullptr;
}

// Hands out a copy, so changing the string does not touch the element. An element without text
// gives an empty string and true.
bool CXMLElement::GetText(std::wstring& value) const
{
    if (m_pNode == nullptr)
        return false;
    value = m_pNode->text;
    return true;
}

bool CXMLElement::GetTextUTF8(std::string& value) const
{
    if (m_pNode == nullptr)
        return false;
    ToUTF8(m_pNode->text, value);
    return true;
}

// True says only that the element exists. A caller that must tell a real 0 from text that is no
// number has to look at GetText.
bool CXMLElement::GetTextInt(int32_t& value) const
{
    if (m_pNode == nullptr)
        return false;
    value = WStringToInt(m_pNode->text);
    return true;
}

bool CXMLElement::GetTextInt64(int64_t& value) const
{
    if (m_pNode == nullptr)
        return false;
    value = WStringToInt64(m_pNode->text);
    return true;
}

// Expects a '.' as the decimal separator whatever the user's locale, which keeps documents
// portable between machines.
bool CXMLElement::GetTextDouble(double& value) const
{
    if (m_pNode == nullptr)
        return false;
    value = WStringToDouble(m_pNode->text);
    return true;
}

// Only the first character decides: "yes" reads as true, while "1" reads as false.
bool CXMLElement::GetTextBool(bool& value) const
{
    if (m_pNode == nullptr)
        return false;
    value = WStringToBool(m_pNode->text);
    return true;
}

// Replaces the element's text and leaves its children and attributes alone. The text is held
// unescaped, so callers pass plain characters, not entities.
void CXMLElement::SetText(const std::wstring& value) const
{
    if (m_pNode != nullptr)
        m_pNode->text = value;
}

// The explicit std::wstring selects the other overload; passing the pointer on would call this one
// again without end.
void CXMLElement::SetText(const wchar_t* wszValue) const
{
    SetText(std::wstring(XMLTextView(wszValue)));
}

// The length comes from the string object, so the conversion is handed bytes after an embedded NUL
// as well.
void CXMLElement::SetTextUTF8(const std::string& value) const
{
    if (m_pNode != nullptr)
        m_pNode->text = FromUTF8(value.data(), value.size());
}

void CXMLElement::SetTextInt(int32_t value) const
{
    if (m_pNode != nullptr)
        m_pNode->text = IntToWString(value);
}

void CXMLElement::SetTextInt64(int64_t value) const
{
    if (m_pNode != nullptr)
        m_pNode->text = Int64ToWString(value);
}

// Six significant digits are kept, so a value may not survive a round trip: 1234567.0 is stored as
// "1.23457e+06" and reads back as 1234570.
void CXMLElement::SetTextDouble(double value) const
{
    if (m_pNode != nullptr)
        m_pNode->text = DoubleToWString(value);
}

// The stored "True" or "False" reads back correctly through GetTextBool, which tests the first
// letter.
void CXMLElement::SetTextBool(bool value) const
{
    if (m_pNode != nullptr)
        m_pNode->text = BoolToWString(value);
}

// When the attribute is missing, value is not touched, so a caller can preset a default and ignore
// the result.
bool CXMLElement::GetAttribute(const wchar_t* wszName, std::wstring& value) const
{
    const std::wstring* pValue = FindAttribute(wszName);
    if (pValue == nullptr)
        return false;
    value = *pValue;
    return true;
}

bool CXMLElement::GetAttributeUTF8(const wchar_t* wszName, std::string& value) const
{
    const std::wstring* pValue = FindAttribute(wszName);
    if (pValue == nullptr)
        return false;
    ToUTF8(*pValue, value);
    return true;
}

// Like the other typed getters, it fails only for a missing attribute: one that is present but
// empty replaces the caller's default with 0.
bool CXMLElement::GetAttributeInt(const wchar_t* wszName, int32_t& value) const
{
    const std::wstring* pValue = FindAttribute(wszName);
    if (pValue == nullptr)
        return false;
    value = WStringToInt(*pValue);
    return true;
}

bool CXMLElement::GetAttributeInt64(const wchar_t* wszName, int64_t& value) const
{
    const std::wstring* pValue = FindAttribute(wszName);
    if (pValue == nullptr)
        return false;
    value = WStringToInt64(*pValue);
    return true;
}

bool CXMLElement::GetAttributeDouble(const wchar_t* wszName, double& value) const
{
    const std::wstring* pValue = FindAttribute(wszName);
    if (pValue == nullptr)
        return false;
    value = WStringToDouble(*pValue);
    return true;
}

bool CXMLElement::GetAttributeBool(const wchar_t* wszName, bool& value) const
{
    const std::wstring* pValue = FindAttribute(wszName);
    if (pValue == nullptr)
        return false;
    value = WStringToBool(*pValue);
    return true;
}

// Finds an attribute whatever prefix the document's author chose for the namespace.
bool CXMLElement::GetAttributeByNamespace(const wchar_t* wszLocalName, const wchar_t* wszURI,
                                          std::wstring& value) const
{
    if (m_pNode == nullptr)
        return false;
    const std::wstring_view localName = XMLTextView(wszLocalName);
    const std::wstring_view uri = XMLTextView(wszURI);
    for (const SXMLAttribute& attribute : m_pNode->attributes) {
        if (XMLLocalName(attribute.name) != localName)
            continue;
        // A matching local name with another namespace does not end the search: with a:id and b:id
        // present, asking for the URI of b passes over a:id and goes on.
        const std::wstring* pResolved = m_pNode->ResolvePrefix(XMLNamePrefix(attribute.name));
        if (pResolved != nullptr && *pResolved == uri) {
            value = attribute.value;
            return true;
        }
    }
    return false;
}

// The URI parameter is unnamed because it is not used; the overloads and typed setters that pass
// theirs on end here, so it has no effect for them either. The value is copied before the list
// changes, so it may refer to an attribute of this same element.
void CXMLElement::SetAttribute(const wchar_t* wszName, const wchar_t*, const std::wstring& value) const
{
    if (m_pNode != nullptr)
        m_pNode->attributes.Set(XMLTextView(wszName), value);
}

void CXMLElement::SetAttribute(const wchar_t* wszName, const wchar_t* wszURI, const wchar_t* wszValue) const
{
    SetAttribute(wszName, wszURI, std::wstring(XMLTextView(wszValue)));
}

void CXMLElement::SetAttributeUTF8(const wchar_t* wszName, const wchar_t* wszURI, const char* szValue) const
{
    // A null value is given length 0 without calling strlen, which must not receive a null
    // pointer.
    if (m_pNode != nullptr)
        SetAttribute(wszName, wszURI, FromUTF8(szValue, szValue != nullptr ? std::strlen(szValue) : 0));
}

// Takes the length from the string, whereas SetAttributeUTF8 stops at the first NUL.
void CXMLElement::SetAttributeUTF8String(const wchar_t* wszName, const wchar_t* wszURI, const std::string& value) const
{
    if (m_pNode != nullptr)
        SetAttribute(wszName, wszURI, FromUTF8(value.data(), value.size()));
}

// The handle is tested here although SetAttribute tests it again: this spares an empty handle the
// number formatting.
void CXMLElement::SetAttributeInt(const wchar_t* wszName, const wchar_t* wszURI, int32_t value) const
{
    if (m_pNode != nullptr)
        SetAttribute(wszName, wszURI, IntToWString(value));
}

void CXMLElement::SetAttributeInt64(const wchar_t* wszName, const wchar_t* wszURI, int64_t value) const
{
    if (m_pNode != nullptr)
        SetAttribute(wszName, wszURI, Int64ToWString(value));
}

// Rounds to six significant digits just as SetTextDouble does: 0.1234567 is stored as "0.123457".
void CXMLElement::SetAttributeDouble(const wchar_t* wszName, const wchar_t* wszURI, double value) const
{
    if (m_pNode != nullptr)
        SetAttribute(wszName, wszURI, DoubleToWString(value));
}

void CXMLElement::SetAttributeBool(const wchar_t* wszName, const wchar_t* wszURI, bool value) const
{
    if (m_pNode != nullptr)
        SetAttribute(wszName, wszURI, BoolToWString(value));
}
