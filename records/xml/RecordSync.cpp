/*
 * Moves one field at a time between a variable and XML, in the direction that bWrite gives. Scalar
 * writes set an attribute, a child's text or the element's own text, and their result tells
 * whether the element written to is valid. Reads hand back the getter's result, so a caller can
 * tell a field that was read from one that kept its earlier value. UTF-8 and enumeration fields
 * pass through a wide string on reading: the first is then encoded by CodePointsToUTF8, the second
 * looked up in a name table. The integer list stands apart, as it empties its vector before it
 * reads.
 */
#include "records/xml/RecordSync.h"

#include <cwchar>

#include "core/TraceScope.h"
#include "records/xml/RecordUTF8.h"

namespace {

// Exact and case-sensitive, so "pcmu" does not match "PCMU". The null tests come first because
// wcscmp needs two real strings and a table may hold unnamed rows; two null names do not count as
// equal.
bool SameName(const wchar_t* wszRowName, const wchar_t* wszName)
{
    return wszRowName != nullptr && wszName != nullptr && std::wcscmp(wszRowName, wszName) == 0;
}

// Narrow fields read back as real UTF-8 (see RecordUTF8.h).
bool ReadUTF8(bool bFound, const std::wstring& text, std::string& value)
{
    // Converts only what was found, so a missing field leaves value untouched instead of emptying
    // it.
    if (bFound)
        CodePointsToUTF8(text, value);
    return bFound;
}

// The child that carries a field's text: reused when there, else appended.
CXMLElement ChildForWriting(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI)
{
    // Reuse means that writing a record twice into the same element replaces the text instead of
    // adding a second child of that name.
    return element.FindOrCreateChild(wszName, wszURI, true);
}

} // namespace

// Row order matters when a value occurs twice: codec code 2 gives "PCMU" because that row stands
// before "G711". With nRows of 0 or less the loop never runs and the result is nullptr.
const wchar_t* FindEnumName(const SEnumNameRow* pRows, int32_t nRows, int32_t nValue)
{
    if (pRows == nullptr)
        return nullptr;
    // Only the first row with the value counts, named or not.
    for (int32_t i = 0; i < nRows; ++i) {
        if (pRows[i].nValue == nValue)
            return pRows[i].wszName;
    }
    return nullptr;
}

bool FindEnumValue(const SEnumNameRow* pRows, int32_t nRows, const wchar_t* wszName, int32_t& nValue)
{
    if (pRows == nullptr || wszName == nullptr)
        return false;
    for (int32_t i = 0; i < nRows; ++i) {
        if (SameName(pRows[i].wszName, wszName)) {
            // The only place where nValue is stored, so an unknown name leaves the caller's
            // variable as it was.
            nValue = pRows[i].nValue;
            return true;
        }
    }
    return false;
}

bool SerializeIntAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value)
{
    if (bWrite) {
        element.SetAttributeInt(wszName, wszURI, value);
        return element.IsValid();
    }
    // wszURI matters only for writing: this and the other reads find their attribute or child by
    // wszName alone.
    return element.GetAttributeInt(wszName, value);
}

bool SerializeBoolAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, bool& value)
{
    if (bWrite) {
        element.SetAttributeBool(wszName, wszURI, value);
        return element.IsValid();
    }
    return element.GetAttributeBool(wszName, value);
}

bool SerializeStringAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite,
                              std::wstring& value)
{
    if (bWrite) {
        element.SetAttribute(wszName, wszURI, value);
        return element.IsValid();
    }
    return element.GetAttribute(wszName, value);
}

bool SerializeDoubleAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, double& value)
{
    if (bWrite) {
        element.SetAttributeDouble(wszName, wszURI, value);
        return element.IsValid();
    }
    return element.GetAttributeDouble(wszName, value);
}

bool SerializeInt64Attribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int64_t& value)
{
    if (bWrite) {
        element.SetAttributeInt64(wszName, wszURI, value);
        return element.IsValid();
    }
    return element.GetAttributeInt64(wszName, value);
}

bool SerializeUTF8Attribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::string& value)
{
    if (bWrite) {
        element.SetAttributeUTF8String(wszName, wszURI, value);
        return element.IsValid();
    }
    std::wstring text;
    // ReadUTF8 takes text by reference, so it sees the string that GetAttribute filled, whichever
    // argument is evaluated first.
    return ReadUTF8(element.GetAttribute(wszName, text), text, value);
}

bool SerializeEnumAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value,
                            const SEnumNameRow* pRows, int32_t nRows)
{
    if (bWrite) {
        const wchar_t* wszValueName = FindEnumName(pRows, nRows, value);
        // Leaves before the element is touched, so a value without a name neither adds the
        // attribute nor changes one that is already there.
        if (wszValueName == nullptr || !element.IsValid())
            return false;
        element.SetAttribute(wszName, wszURI, wszValueName);
        return true;
    }
    std::wstring text;
    // An absent attribute and an unknown name both give false with value unchanged, so the caller
    // can't tell them apart by the result.
    if (!element.GetAttribute(wszName, text))
        return false;
    return FindEnumValue(pRows, nRows, text.c_str(), value);
}

bool SerializeIntChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value)
{
    if (bWrite) {
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetTextInt(value);
        return child.IsValid();
    }
    // An absent child comes back as an empty handle, and the getter's false on it becomes the
    // result, so no separate test is needed. The other child reads work in the same way.
    return element.FindChild(wszName).GetTextInt(value);
}

bool SerializeBoolChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, bool& value)
{
    if (bWrite) {
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetTextBool(value);
        return child.IsValid();
    }
    return element.FindChild(wszName).GetTextBool(value);
}

bool SerializeStringChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::wstring& value)
{
    if (bWrite) {
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetText(value);
        return child.IsValid();
    }
    return element.FindChild(wszName).GetText(value);
}

bool SerializeInt64Child(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int64_t& value)
{
    if (bWrite) {
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetTextInt64(value);
        return child.IsValid();
    }
    return element.FindChild(wszName).GetTextInt64(value);
}

bool SerializeDoubleChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, double& value)
{
    if (bWrite) {
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetTextDouble(value);
        return child.IsValid();
    }
    return element.FindChild(wszName).GetTextDouble(value);
}

bool SerializeUTF8Child(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::string& value)
{
    if (bWrite) {
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetTextUTF8(value);
        return child.IsValid();
    }
    std::wstring text;
    return ReadUTF8(element.FindChild(wszName).GetText(text), text, value);
}

bool SerializeEnumChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value,
                        const SEnumNameRow* pRows, int32_t nRows)
{
    if (bWrite) {
        // A value without a named row leaves no child behind at all.
        const wchar_t* wszValueName = FindEnumName(pRows, nRows, value);
        if (wszValueName == nullptr)
            return false;
        // Called only once the name is known, because this step may append the child.
        CXMLElement child = ChildForWriting(element, wszName, wszURI);
        child.SetText(wszValueName);
        return child.IsValid();
    }
    std::wstring text;
    if (!element.FindChild(wszName).GetText(text))
        return false;
    // For example, the text ".Net Application" with the application type table stores 17. A text
    // that no row has returns false and keeps value.
    return FindEnumValue(pRows, nRows, text.c_str(), value);
}

// Looks up no child, so the caller has to pass the very element that holds the number, such as one
// item of a list. The other text functions expect the same.
bool SerializeIntText(CXMLElement& element, bool bWrite, int32_t& value)
{
    if (bWrite) {
        element.SetTextInt(value);
        return element.IsValid();
    }
    return element.GetTextInt(value);
}

bool SerializeBoolText(CXMLElement& element, bool bWrite, bool& value)
{
    if (bWrite) {
        element.SetTextBool(value);
        return element.IsValid();
    }
    return element.GetTextBool(value);
}

bool SerializeInt64Text(CXMLElement& element, bool bWrite, int64_t& value)
{
    if (bWrite) {
        element.SetTextInt64(value);
        return element.IsValid();
    }
    return element.GetTextInt64(value);
}

bool SerializeDoubleText(CXMLElement& element, bool bWrite, double& value)
{
    if (bWrite) {
        element.SetTextDouble(value);
        return element.IsValid();
    }
    return element.GetTextDouble(value);
}

bool SerializeUTF8Text(CXMLElement& element, bool bWrite, std::string& value)
{
    if (bWrite) {
        element.SetTextUTF8(value);
        return element.IsValid();
    }
    std::wstring text;
    // As with attributes, the wide text is read first and encoded only when the getter succeeded.
    return ReadUTF8(element.GetText(text), text, value);
}

bool SerializeIntList(CXMLElement& element, const wchar_t* wszContainerName, const wchar_t* wszItemName, const wchar_t* wszURI,
                      bool bWrite, std::vector<int32_t>& values)
{
    CTraceScope scope("RS::SIL");
    if (bWrite) {
        // Appended even when values is empty, so that an empty list can later be told from one
        // that was never written.
        CXMLElement container = element.FindOrCreateChild(wszContainerName, wszURI, true);
        if (!container.IsValid())
            return false;
        // Without this, writing twice would double the list: {4, 7} would be followed by another
        // {4, 7}. Children of other names stay in the container.
        container.RemoveChildrenByName(wszItemName);
        for (int32_t nValue : values)
            container.AppendChild(wszItemName, wszURI).SetTextInt(nValue);
        return true;
    }
    // An absent container still means an empty list.
    values.clear();
    CXMLElement container = element.FindChild(wszContainerName);
    // The vector is empty by now in either case; false says that the container was absent, while
    // an empty container gives true.
    if (!container.IsValid())
        return false;
    std::wstring name;
    for (CXMLElement item = container.GetFirstChild(); item.IsValid(); item = item.GetNextSibling()) {
        // The null test has to stand before the comparison, as a wide string can't be compared
        // with a null pointer. Children of other names are passed over, not treated as errors.
        if (!item.GetName(name) || wszItemName == nullptr || name != wszItemName)
            continue;
        // Set afresh for each item and stored whether or not the getter succeeds, so an item that
        // yields no number still keeps its place. Three items of which the second yields none
        // give, for example, {5, 0, 7}.
        int32_t nValue = 0;
        item.GetTextInt(nValue);
        values.push_back(nValue);
    }
    return true;
}
