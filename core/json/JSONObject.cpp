/*
 * Keeps the reference count behind each handle right and passes reads and writes on to the value
 * it points to. A non-null pointer in a handle stands for one counted reference, taken when the
 * value is shared or created and given back on reset, reassignment or destruction. Setters go
 * through GetOrCreateValue, so writing to an empty handle gives it a value first. Getters test the
 * pointer instead and create nothing, so an empty handle stays empty when read.
 */
#include "core/json/JSONObject.h"

#include <utility>

#include "core/json/JSONValue.h"

CJSONObject::CJSONObject(SJSONValue* pValue) : m_pValue(pValue)
{
    if (m_pValue != nullptr)
        m_pValue->AddRef();
}

// The pointer starts as null here, so the typed constructors each get a new value that no other
// handle shares.
CJSONObject::CJSONObject(int iValue)
{
    GetOrCreateValue()->SetInteger(iValue);
}

CJSONObject::CJSONObject(double dValue)
{
    GetOrCreateValue()->SetDouble(dValue);
}

CJSONObject::CJSONObject(bool bValue)
{
    GetOrCreateValue()->SetBoolean(bValue);
}

CJSONObject::CJSONObject(const std::string& sUTF8)
{
    GetOrCreateValue()->SetString(sUTF8);
}

CJSONObject::CJSONObject(const std::wstring& wsValue)
{
    GetOrCreateValue()->SetWString(wsValue);
}

CJSONObject::CJSONObject(const CJSONObject& other) : CJSONObject(other.m_pValue) {}

// The reference changes hands without touching the count, and the source is left empty.
CJSONObject::CJSONObject(CJSONObject&& other) noexcept : m_pValue(std::exchange(other.m_pValue, nullptr)) {}

CJSONObject& CJSONObject::operator=(const CJSONObject& other)
{
    // Take the new reference first: the old value may hold the new one.
    if (other.m_pValue != nullptr)
        other.m_pValue->AddRef();
    // Assigning a handle to itself takes a count of 1 to 2 and back to 1, so the value survives.
    // The source is not read after the release, which may destroy it when it is stored inside the
    // old value.
    SJSONValue* pOld = std::exchange(m_pValue, other.m_pValue);
    if (pOld != nullptr)
        pOld->Release();
    return *this;
}

CJSONObject& CJSONObject::operator=(CJSONObject&& other) noexcept
{
    if (this != &other) {
        // The source is emptied before the old value is released, so its reference is held in one
        // place only, even if the source lives inside that old value.
        SJSONValue* pOld = std::exchange(m_pValue, std::exchange(other.m_pValue, nullptr));
        if (pOld != nullptr)
            pOld->Release();
    }
    return *this;
}

CJSONObject::~CJSONObject()
{
    Reset();
}

void CJSONObject::Reset()
{
    // The handle is already empty when the release runs, so a second reset finds nothing to give
    // back.
    if (SJSONValue* pOld = std::exchange(m_pValue, nullptr))
        pOld->Release();
}

// The returned pointer carries no reference of its own: it is good only while some handle still
// holds the value.
SJSONValue* CJSONObject::GetOrCreateValue()
{
    if (m_pValue == nullptr) {
        m_pValue = new SJSONValue();
        // This is the handle's own reference, matched by the release in Reset or in an assignment.
        m_pValue->AddRef();
    }
    return m_pValue;
}

// Changes the shared value in place: after b = a, a.SetInteger(5) makes b read 5 too. If a was
// empty when copied, b stays empty, as there was no value to share.
void CJSONObject::SetInteger(int iValue)
{
    GetOrCreateValue()->SetInteger(iValue);
}

void CJSONObject::SetDouble(double dValue)
{
    GetOrCreateValue()->SetDouble(dValue);
}

void CJSONObject::SetBoolean(bool bValue)
{
    GetOrCreateValue()->SetBoolean(bValue);
}

void CJSONObject::SetString(const std::string& sUTF8)
{
    GetOrCreateValue()->SetString(sUTF8);
}

void CJSONObject::SetWString(const std::wstring& wsValue)
{
    GetOrCreateValue()->SetWString(wsValue);
}

void CJSONObject::SetUTF8Text(const char* szUTF8)
{
    // A null pointer is passed on as empty text.
    GetOrCreateValue()->SetString(szUTF8 != nullptr ? szUTF8 : "");
}

void CJSONObject::SetText(const wchar_t* wszText)
{
    GetOrCreateValue()->SetWString(wszText != nullptr ? wszText : L"");
}

// Members

void CJSONObject::SetMember(const std::wstring& name, const CJSONObject& member)
{
    // The value is created before the member is looked at, so removing a name through an empty
    // handle still leaves it holding a value.
    GetOrCreateValue()->SetMember(name, member);
}

void CJSONObject::SetMemberInt(const std::wstring& name, int iValue)
{
    GetOrCreateValue()->SetMemberInt(name, iValue);
}

void CJSONObject::SetMemberDouble(const std::wstring& name, double dValue)
{
    GetOrCreateValue()->SetMemberDouble(name, dValue);
}

void CJSONObject::SetMemberBool(const std::wstring& name, bool bValue)
{
    GetOrCreateValue()->SetMemberBool(name, bValue);
}

void CJSONObject::SetMemberString(const std::wstring& name, const std::string& sUTF8)
{
    GetOrCreateValue()->SetMemberString(name, sUTF8);
}

void CJSONObject::SetMemberWString(const std::wstring& name, const std::wstring& wsValue)
{
    GetOrCreateValue()->SetMemberWString(name, wsValue);
}

void CJSONObject::SetMemberUTF8Text(const std::wstring& name, const char* szUTF8)
{
    // Unlike in SetUTF8Text, a null pointer is handed on unchanged.
    GetOrCreateValue()->SetMemberUTF8Text(name, szUTF8);
}

void CJSONObject::SetMemberText(const std::wstring& name, const wchar_t* wszText)
{
    GetOrCreateValue()->SetMemberText(name, wszText);
}

CJSONObject CJSONObject::GetMember(const std::wstring& name) const
{
    // Setting through an empty result creates a value that belongs to no parent; it has to be
    // stored with SetMember.
    return m_pValue != nullptr ? m_pValue->GetMember(name) : CJSONObject();
}

bool CJSONObject::GetMemberInt(const std::wstring& name, int& iValue) const
{
    // With an empty handle the test stops at the pointer, so the output keeps what the caller had
    // in it.
    return m_pValue != nullptr && m_pValue->GetMemberInt(name, iValue);
}

bool CJSONObject::GetMemberDouble(const std::wstring& name, double& dValue) const
{
    return m_pValue != nullptr && m_pValue->GetMemberDouble(name, dValue);
}

bool CJSONObject::GetMemberBool(const std::wstring& name, bool& bValue) const
{
    return m_pValue != nullptr && m_pValue->GetMemberBool(name, bValue);
}

bool CJSONObject::GetMemberUTF8(const std::wstring& name, std::string& sUTF8) const
{
    return m_pValue != nullptr && m_pValue->GetMemberUTF8(name, sUTF8);
}

bool CJSONObject::GetMemberString(const std::wstring& name, std::wstring& wsValue) const
{
    return m_pValue != nullptr && m_pValue->GetMemberString(name, wsValue);
}

// Elements

void CJSONObject::SetElement(int index, const CJSONObject& element)
{
    GetOrCreateValue()->SetElement(index, element);
}

void CJSONObject::SetElementInt(int index, int iValue)
{
    // With two elements, index 4 grows the array to five, and elements 2 and 3 are empty handles.
    GetOrCreateValue()->SetElementInt(index, iValue);
}

void CJSONObject::SetElementDouble(int index, double dValue)
{
    GetOrCreateValue()->SetElementDouble(index, dValue);
}

void CJSONObject::SetElementBool(int index, bool bValue)
{
    GetOrCreateValue()->SetElementBool(index, bValue);
}

void CJSONObject::SetElementString(int index, const std::string& sUTF8)
{
    GetOrCreateValue()->SetElementString(index, sUTF8);
}

void CJSONObject::SetElementWString(int index, const std::wstring& wsValue)
{
    GetOrCreateValue()->SetElementWString(index, wsValue);
}

void CJSONObject::SetElementUTF8Text(int index, const char* szUTF8)
{
    GetOrCreateValue()->SetElementUTF8Text(index, szUTF8);
}

void CJSONObject::SetElementText(int index, const wchar_t* wszText)
{
    GetOrCreateValue()->SetElementText(index, wszText);
}

CJSONObject CJSONObject::GetElement(int index) const
{
    return m_pValue != nullptr ? m_pValue->GetElement(index) : CJSONObject();
}

bool CJSONObject::GetElementInt(int index, int& iValue) const
{
    return m_pValue != nullptr && m_pValue->GetElementInt(index, iValue);
}

bool CJSONObject::GetElementDouble(int index, double& dValue) const
{
    return m_pValue != nullptr && m_pValue->GetElementDouble(index, dValue);
}

bool CJSONObject::GetElementBool(int index, bool& bValue) const
{
    return m_pValue != nullptr && m_pValue->GetElementBool(index, bValue);
}

bool CJSONObject::GetElementUTF8(int index, std::string& sUTF8) const
{
    return m_pValue != nullptr && m_pValue->GetElementUTF8(index, sUTF8);
}

bool CJSONObject::GetElementString(int index, std::wstring& wsValue) const
{
    return m_pValue != nullptr && m_pValue->GetElementString(index, wsValue);
}
