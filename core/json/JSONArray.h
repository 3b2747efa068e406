#pragma once
// The elements of a JSON array in index order; an element may be an empty
// handle. Setting never removes an element: empty handles and null values
// are stored as they are.
#include <string>
#include <vector>

#include "core/json/JSONObject.h"

class CJSONArray : public std::vector<CJSONObject> {
public:
    // A negative index does nothing; an index at or past the size first
    // grows the array to index + 1 elements with empty handles.
    void SetElement(int index, const CJSONObject& element);
    void SetElementInt(int index, int iValue);
    void SetElementDouble(int index, double dValue);
    void SetElementBool(int index, bool bValue);
    void SetElementString(int index, const std::string& sUTF8);
    void SetElementWString(int index, const std::wstring& wsValue);
    void SetElementUTF8Text(int index, const char* szUTF8);
    void SetElementText(int index, const wchar_t* wszText);

    // An empty handle when the index is outside 0 to size - 1.
    CJSONObject GetElement(int index) const;
    bool GetElementInt(int index, int& iValue) const;
    bool GetElementDouble(int index, double& dValue) const;
    bool GetElementBool(int index, bool& bValue) const;
    bool GetElementUTF8(int index, std::string& sUTF8) const;
    bool GetElementString(int index, std::wstring& wsValue) const;
};
