#pragma once
// Typed reads of the value behind a handle, shared by the members map and
// the elements array: true only when the handle holds a value of that kind
// (or an integer, read as a double).
#include <string>

#include "core/json/JSONObject.h"
#include "core/json/JSONValue.h"
#include "core/text/UTF8.h"

inline bool ReadJSONInteger(const CJSONObject& handle, int& iValue)
{
    const SJSONValue* pValue = handle.GetValue();
    return pValue != nullptr && pValue->GetInteger(iValue);
}

inline bool ReadJSONDouble(const CJSONObject& handle, double& dValue)
{
    const SJSONValue* pValue = handle.GetValue();
    return pValue != nullptr && pValue->GetDouble(dValue);
}

inline bool ReadJSONBoolean(const CJSONObject& handle, bool& bValue)
{
    const SJSONValue* pValue = handle.GetValue();
    return pValue != nullptr && pValue->GetBoolean(bValue);
}

inline bool ReadJSONString(const CJSONObject& handle, std::wstring& wsValue)
{
    const SJSONValue* pValue = handle.GetValue();
    if (pValue == nullptr || pValue->kind != EJSONString)
        return false;
    wsValue = pValue->wsString;
    return true;
}

inline bool ReadJSONUTF8(const CJSONObject& handle, std::string& sUTF8)
{
    const SJSONValue* pValue = handle.GetValue();
    if (pValue == nullptr || pValue->kind != EJSONString)
        return false;
    WideToUTF8(pValue->wsString.data(), pValue->wsString.size(), sUTF8);
    return true;
}
