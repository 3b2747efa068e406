/*
 * Gives indexed access to a JSON array that grows when written past its end. The typed setters
 * wrap their value in a CJSONObject and go through SetElement, which checks the index and grows
 * the array. The typed getters fetch through GetElement and leave conversion and the returned
 * success flag to the ReadJSON helpers.
 */
#include "core/json/JSONArray.h"

#include "core/json/JSONHandleRead.h"

void CJSONArray::SetElement(int index, const CJSONObject& element)
{
    // Must come before the cast, which would turn -1 into a huge slot number.
    if (index < 0)
        return;
    const size_t slot = static_cast<size_t>(index);
    // The handle may be one of our own elements, which growing moves.
    const CJSONObject keep(element);
    // With 2 elements, index 5 resizes to 6, so slots 2 to 4 become filler elements.
    if (slot >= size())
        resize(slot + 1);
    (*this)[slot] = keep;
}

void CJSONArray::SetElementInt(int index, int iValue)
{
    SetElement(index, CJSONObject(iValue));
}

void CJSONArray::SetElementDouble(int index, double dValue)
{
    SetElement(index, CJSONObject(dValue));
}

void CJSONArray::SetElementBool(int index, bool bValue)
{
    SetElement(index, CJSONObject(bValue));
}

void CJSONArray::SetElementString(int index, const std::string& sUTF8)
{
    SetElement(index, CJSONObject(sUTF8));
}

void CJSONArray::SetElementWString(int index, const std::wstring& wsValue)
{
    SetElement(index, CJSONObject(wsValue));
}

void CJSONArray::SetElementUTF8Text(int index, const char* szUTF8)
{
    // Constructing a std::string from a null pointer is undefined, so null is replaced first.
    SetElement(index, CJSONObject(std::string(szUTF8 != nullptr ? szUTF8 : "")));
}

void CJSONArray::SetElementText(int index, const wchar_t* wszText)
{
    SetElement(index, CJSONObject(std::wstring(wszText != nullptr ? wszText : L"")));
}

CJSONObject CJSONArray::GetElement(int index) const
{
    // Reading never grows the array: with 3 elements, index 3 already yields a default handle.
    if (index < 0 || static_cast<size_t>(index) >= size())
        return CJSONObject();
    return (*this)[static_cast<size_t>(index)];
}

bool CJSONArray::GetElementInt(int index, int& iValue) const
{
    // A bad index arrives here as that default handle, so the helper decides the result.
    return ReadJSONInteger(GetElement(index), iValue);
}

bool CJSONArray::GetElementDouble(int index, double& dValue) const
{
    return ReadJSONDouble(GetElement(index), dValue);
}

bool CJSONArray::GetElementBool(int index, bool& bValue) const
{
    return ReadJSONBoolean(GetElement(index), bValue);
}

bool CJSONArray::GetElementUTF8(int index, std::string& sUTF8) const
{
    return ReadJSONUTF8(GetElement(index), sUTF8);
}

bool CJSONArray::GetElementString(int index, std::wstring& wsValue) const
{
    return ReadJSONString(GetElement(index), wsValue);
}
