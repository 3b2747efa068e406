#pragma once
// One synchronisation routine per record both writes and reads it: each
// function below either writes the field into the element (bWrite true) or
// reads it back. Reading never resets: an absent attribute or child leaves
// the field as it was and returns false.
#include <cstdint>
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"

// One row of an enumeration's name table; a row may have no name (nullptr).
struct SEnumNameRow {
    int32_t nValue;
    const wchar_t* wszName;
};

// The name of the first row with that value; nullptr when that row has no
// name or no row has the value.
const wchar_t* FindEnumName(const SEnumNameRow* pRows, int32_t nRows, int32_t nValue);
// The value of the first row named exactly wszName; false when none is.
bool FindEnumValue(const SEnumNameRow* pRows, int32_t nRows, const wchar_t* wszName, int32_t& nValue);

// Attribute of the element.
bool SerializeIntAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value);
bool SerializeBoolAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, bool& value);
bool SerializeStringAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::wstring& value);
bool SerializeDoubleAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, double& value);
bool SerializeInt64Attribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int64_t& value);
bool SerializeUTF8Attribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::string& value);
bool SerializeEnumAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value,
                            const SEnumNameRow* pRows, int32_t nRows);

// Text of the first child of that name (reused on writing, else appended).
bool SerializeIntChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value);
bool SerializeBoolChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, bool& value);
bool SerializeStringChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::wstring& value);
bool SerializeInt64Child(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int64_t& value);
bool SerializeDoubleChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, double& value);
bool SerializeUTF8Child(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, std::string& value);
bool SerializeEnumChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, int32_t& value,
                        const SEnumNameRow* pRows, int32_t nRows);

// The element's own text.
bool SerializeIntText(CXMLElement& element, bool bWrite, int32_t& value);
bool SerializeBoolText(CXMLElement& element, bool bWrite, bool& value);
bool SerializeInt64Text(CXMLElement& element, bool bWrite, int64_t& value);
bool SerializeDoubleText(CXMLElement& element, bool bWrite, double& value);
bool SerializeUTF8Text(CXMLElement& element, bool bWrite, std::string& value);

// A container child holding one item child per entry, in list order.
bool SerializeIntList(CXMLElement& element, const wchar_t* wszContainerName, const wchar_t* wszItemName, const wchar_t* wszURI,
                      bool bWrite, std::vector<int32_t>& values);

// Enumerations stored in a typed enum field go through an int on the way.
template <typename TEnum>
bool SerializeEnumAttribute(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, TEnum& value,
                            const SEnumNameRow* pRows, int32_t nRows) {
    int32_t n = static_cast<int32_t>(value);
    bool bResult = SerializeEnumAttribute(element, wszName, wszURI, bWrite, n, pRows, nRows);
    if (!bWrite) value = static_cast<TEnum>(n);
    return bResult;
}
template <typename TEnum>
bool SerializeEnumChild(CXMLElement& element, const wchar_t* wszName, const wchar_t* wszURI, bool bWrite, TEnum& value,
                        const SEnumNameRow* pRows, int32_t nRows) {
    int32_t n = static_cast<int32_t>(value);
    bool bResult = SerializeEnumChild(element, wszName, wszURI, bWrite, n, pRows, nRows);
    if (!bWrite) value = static_cast<TEnum>(n);
    return bResult;
}
