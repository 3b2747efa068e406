#pragma once
// A JSON value: one kind at a time and the payload that kind names. Changing
// the kind deletes the members unless the new kind is object and the
// elements unless it is array; the other payloads keep stale contents that
// are not read. The count is a plain integer (one thread at a time).
#include <cstdint>
#include <string>

#include "core/json/JSONObject.h"

class CJSONValuesMap;
class CJSONArray;

enum EJSONValueKind : int32_t {
    EJSONNull = 0,
    EJSONInteger = 1,
    EJSONDouble = 2,
    EJSONBoolean = 3,
    EJSONString = 4,
    EJSONObject = 5,
    EJSONArray = 6,
};

// The deepest nesting of objects and arrays that the reader takes; deeper
// text fails. Each level is one level of recursion, on threads of 100000
// bytes. Measured there, with the writer and destruction too: a parse that
// fails and logs inside 64 nested objects uses about 26 KB of the stack in
// the release build and 51 KB under AddressSanitizer, thread start
// included (288 and 608 bytes a level; arrays take less). 64 leaves the
// callers most of the stack in both, and no message of the system nests
// nearly that deep.
constexpr int kJSONMaxNestingDepth = 64;

struct SJSONValue {
    EJSONValueKind kind = EJSONNull;
    int32_t iInteger = 0;
    double dDouble = 0.0;
    bool bBoolean = false;
    std::wstring wsString;
    CJSONValuesMap* pMembers = nullptr;
    CJSONArray* pElements = nullptr;
    int32_t iRefCount = 0;

    SJSONValue() = default;
    ~SJSONValue();
    SJSONValue(const SJSONValue&) = delete;
    SJSONValue& operator=(const SJSONValue&) = delete;

    void AddRef() { ++iRefCount; }
    // Destroys the value when the count reaches 0.
    void Release();

    void SetNull();
    void SetInteger(int iValue);
    void SetDouble(double dValue);
    void SetBoolean(bool bValue);
    void SetString(const std::string& sUTF8);
    void SetWString(const std::wstring& wsValue);
    // Kind object; an existing members map stays with its members.
    CJSONValuesMap* MakeObject();
    // Kind array; an existing elements vector stays with its elements.
    CJSONArray* MakeArray();

    // True and the payload only when the kind matches exactly; the double
    // getter also gives an integer as a double.
    bool GetInteger(int& iValue) const;
    bool GetDouble(double& dValue) const;
    bool GetBoolean(bool& bValue) const;

    // Setters make the value an object; getters answer false (or an empty
    // handle) unless it is one.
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

    // Setters make the value an array; getters answer false (or an empty
    // handle) unless it is one.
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

private:
    void SetKind(EJSONValueKind newKind);
};
