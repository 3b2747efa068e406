#pragma once
// A handle to a shared JSON value. Copies share the value: a change through
// one handle is seen through all of them. Counts are plain integers, so a
// value and all its handles belong to one thread at a time. An empty handle
// reads as null and is written as "null"; setters create the value first.
#include <cstddef>
#include <string>

struct SJSONValue;

class CJSONObject {
public:
    CJSONObject() = default;
    // Shares the value (adds to its count); null gives an empty handle.
    explicit CJSONObject(SJSONValue* pValue);
    explicit CJSONObject(int iValue);
    explicit CJSONObject(double dValue);
    explicit CJSONObject(bool bValue);
    explicit CJSONObject(const std::string& sUTF8);
    explicit CJSONObject(const std::wstring& wsValue);
    // A literal would otherwise turn into a boolean.
    CJSONObject(const char*) = delete;
    CJSONObject(const wchar_t*) = delete;
    CJSONObject(const CJSONObject& other);
    CJSONObject(CJSONObject&& other) noexcept;
    CJSONObject& operator=(const CJSONObject& other);
    CJSONObject& operator=(CJSONObject&& other) noexcept;
    ~CJSONObject();

    void Reset();
    SJSONValue* GetValue() const { return m_pValue; }
    SJSONValue* GetOrCreateValue();

    void SetInteger(int iValue);
    void SetDouble(double dValue);
    void SetBoolean(bool bValue);
    void SetString(const std::string& sUTF8);
    void SetWString(const std::wstring& wsValue);
    void SetUTF8Text(const char* szUTF8);
    void SetText(const wchar_t* wszText);

    // Members; the value becomes an object. An empty handle or a null value
    // removes the member of that name.
    void SetMember(const std::wstring& name, const CJSONObject& member);
    void SetMemberInt(const std::wstring& name, int iValue);
    void SetMemberDouble(const std::wstring& name, double dValue);
    void SetMemberBool(const std::wstring& name, bool bValue);
    void SetMemberString(const std::wstring& name, const std::string& sUTF8);
    void SetMemberWString(const std::wstring& name, const std::wstring& wsValue);
    void SetMemberUTF8Text(const std::wstring& name, const char* szUTF8);
    void SetMemberText(const std::wstring& name, const wchar_t* wszText);
    CJSONObject GetMember(const std::wstring& name) const;
    bool GetMemberInt(const std::wstring& name, int& iValue) const;
    bool GetMemberDouble(const std::wstring& name, double& dValue) const;
    bool GetMemberBool(const std::wstring& name, bool& bValue) const;
    bool GetMemberUTF8(const std::wstring& name, std::string& sUTF8) const;
    bool GetMemberString(const std::wstring& name, std::wstring& wsValue) const;

    // Elements; the value becomes an array. A negative index does nothing;
    // an index past the end grows the array with empty handles.
    void SetElement(int index, const CJSONObject& element);
    void SetElementInt(int index, int iValue);
    void SetElementDouble(int index, double dValue);
    void SetElementBool(int index, bool bValue);
    void SetElementString(int index, const std::string& sUTF8);
    void SetElementWString(int index, const std::wstring& wsValue);
    void SetElementUTF8Text(int index, const char* szUTF8);
    void SetElementText(int index, const wchar_t* wszText);
    CJSONObject GetElement(int index) const;
    bool GetElementInt(int index, int& iValue) const;
    bool GetElementDouble(int index, double& dValue) const;
    bool GetElementBool(int index, bool& bValue) const;
    bool GetElementUTF8(int index, std::string& sUTF8) const;
    bool GetElementString(int index, std::wstring& wsValue) const;

    void AppendText(std::wstring& text) const;
    void ToText(std::wstring& text) const;
    void ToUTF8Text(std::string& text) const;

    // Parses the whole text into the value (created when the handle is
    // empty); on failure the value keeps what was read and is to be dropped.
    bool FromText(const wchar_t* wszText);
    bool FromUTF8Text(const char* szText, size_t length);
    // Parses one value at the position and moves it past the value; on
    // failure it is left where parsing stopped (at the end of the text
    // when the text ran out).
    bool ParseValueAt(const wchar_t*& pwszPosition);

private:
    SJSONValue* m_pValue = nullptr;
};
