/*
 * Holds one JSON value that changes kind in place and forwards object and array access to a child
 * container. Each setter goes through SetKind, directly or by way of MakeObject or MakeArray,
 * which drops the container the new kind does not use before the payload is stored. Getters test
 * the kind first and leave the out argument alone when it does not fit. The containers are created
 * on first use and owned here, so a pointer from MakeObject or MakeArray dies when the value
 * changes to another kind. Lifetime is a reference count inside the value itself.
 */
#include "core/json/JSONValue.h"

#include "core/json/JSONArray.h"
#include "core/json/JSONValuesMap.h"
#include "core/text/UTF8.h"

SJSONValue::~SJSONValue()
{
    // At most one of the two is set as long as the kind changes through SetKind, and deleting a
    // null pointer does nothing.
    delete pMembers;
    delete pElements;
}

void SJSONValue::Release()
{
    // A new value starts at 0, so a holder calls AddRef before its Release: 0 goes to 1 and back
    // to 0, which deletes. After this call the value may be touched only by someone who still
    // holds another reference.
    if (--iRefCount <= 0)
        delete this;
}

// Setting the same container kind again deletes nothing, which is what lets repeated SetMember or
// SetElement calls add to the existing content.
void SJSONValue::SetKind(EJSONValueKind newKind)
{
    kind = newKind;
    if (newKind != EJSONObject && pMembers != nullptr) {
        delete pMembers;
        // Nulled so that MakeObject later builds a fresh map and the destructor does not delete
        // the old one again.
        pMembers = nullptr;
    }
    if (newKind != EJSONArray && pElements != nullptr) {
        delete pElements;
        pElements = nullptr;
    }
}

void SJSONValue::SetNull()
{
    SetKind(EJSONNull);
}

void SJSONValue::SetInteger(int iValue)
{
    SetKind(EJSONInteger);
    iInteger = iValue;
}

void SJSONValue::SetDouble(double dValue)
{
    SetKind(EJSONDouble);
    dDouble = dValue;
}

void SJSONValue::SetBoolean(bool bValue)
{
    SetKind(EJSONBoolean);
    bBoolean = bValue;
}

void SJSONValue::SetString(const std::string& sUTF8)
{
    SetKind(EJSONString);
    UTF8ToWide(sUTF8.data(), sUTF8.size(), wsString);
}

void SJSONValue::SetWString(const std::wstring& wsValue)
{
    SetKind(EJSONString);
    wsString = wsValue;
}

CJSONValuesMap* SJSONValue::MakeObject()
{
    SetKind(EJSONObject);
    // After an array or a scalar the pointer is null and an empty map is made; a value that was an
    // object keeps its map, and with it its members.
    if (pMembers == nullptr)
        pMembers = new CJSONValuesMap();
    return pMembers;
}

CJSONArray* SJSONValue::MakeArray()
{
    SetKind(EJSONArray);
    if (pElements == nullptr)
        pElements = new CJSONArray();
    return pElements;
}

bool SJSONValue::GetInteger(int& iValue) const
{
    // There is no conversion from double: a 2.0 stored with kind double answers false here.
    if (kind != EJSONInteger)
        return false;
    iValue = iInteger;
    return true;
}

// A whole number is written without a fraction ("45", "2"), so an integer
// reads as a double too; the integer getter stays exact.
bool SJSONValue::GetDouble(double& dValue) const
{
    if (kind == EJSONInteger) {
        // Each int32_t fits a double exactly, so 45 reads as 45.0 with nothing rounded.
        dValue = static_cast<double>(iInteger);
        return true;
    }
    if (kind != EJSONDouble)
        return false;
    dValue = dDouble;
    return true;
}

bool SJSONValue::GetBoolean(bool& bValue) const
{
    if (kind != EJSONBoolean)
        return false;
    bValue = bBoolean;
    return true;
}

// Members: setters turn the value into an object first.

void SJSONValue::SetMember(const std::wstring& name, const CJSONObject& member)
{
    // The handle may live in the elements that turning into an object deletes.
    const CJSONObject keep(member);
    MakeObject()->SetMember(name, keep);
}

void SJSONValue::SetMemberInt(const std::wstring& name, int iValue)
{
    // Called on an array, MakeObject first deletes the elements; the new member then starts an
    // otherwise empty object.
    MakeObject()->SetMemberInt(name, iValue);
}

void SJSONValue::SetMemberDouble(const std::wstring& name, double dValue)
{
    MakeObject()->SetMemberDouble(name, dValue);
}

void SJSONValue::SetMemberBool(const std::wstring& name, bool bValue)
{
    MakeObject()->SetMemberBool(name, bValue);
}

void SJSONValue::SetMemberString(const std::wstring& name, const std::string& sUTF8)
{
    MakeObject()->SetMemberString(name, sUTF8);
}

void SJSONValue::SetMemberWString(const std::wstring& name, const std::wstring& wsValue)
{
    MakeObject()->SetMemberWString(name, wsValue);
}

void SJSONValue::SetMemberUTF8Text(const std::wstring& name, const char* szUTF8)
{
    MakeObject()->SetMemberUTF8Text(name, szUTF8);
}

void SJSONValue::SetMemberText(const std::wstring& name, const wchar_t* wszText)
{
    MakeObject()->SetMemberText(name, wszText);
}

CJSONObject SJSONValue::GetMember(const std::wstring& name) const
{
    // kind is a public field, so it can say object while no map was made; the pointer test turns
    // that into an empty handle.
    return kind == EJSONObject && pMembers != nullptr ? pMembers->GetMember(name) : CJSONObject();
}

bool SJSONValue::GetMemberInt(const std::wstring& name, int& iValue) const
{
    return kind == EJSONObject && pMembers != nullptr && pMembers->GetMemberInt(name, iValue);
}

bool SJSONValue::GetMemberDouble(const std::wstring& name, double& dValue) const
{
    return kind == EJSONObject && pMembers != nullptr && pMembers->GetMemberDouble(name, dValue);
}

bool SJSONValue::GetMemberBool(const std::wstring& name, bool& bValue) const
{
    return kind == EJSONObject && pMembers != nullptr && pMembers->GetMemberBool(name, bValue);
}

bool SJSONValue::GetMemberUTF8(const std::wstring& name, std::string& sUTF8) const
{
    return kind == EJSONObject && pMembers != nullptr && pMembers->GetMemberUTF8(name, sUTF8);
}

bool SJSONValue::GetMemberString(const std::wstring& name, std::wstring& wsValue) const
{
    return kind == EJSONObject && pMembers != nullptr && pMembers->GetMemberString(name, wsValue);
}

// Elements: setters turn the value into an array first.

void SJSONValue::SetElement(int index, const CJSONObject& element)
{
    // The handle may live in the members that turning into an array deletes.
    const CJSONObject keep(element);
    MakeArray()->SetElement(index, keep);
}

void SJSONValue::SetElementInt(int index, int iValue)
{
    MakeArray()->SetElementInt(index, iValue);
}

void SJSONValue::SetElementDouble(int index, double dValue)
{
    MakeArray()->SetElementDouble(index, dValue);
}

void SJSONValue::SetElementBool(int index, bool bValue)
{
    MakeArray()->SetElementBool(index, bValue);
}

void SJSONValue::SetElementString(int index, const std::string& sUTF8)
{
    MakeArray()->SetElementString(index, sUTF8);
}

void SJSONValue::SetElementWString(int index, const std::wstring& wsValue)
{
    MakeArray()->SetElementWString(index, wsValue);
}

void SJSONValue::SetElementUTF8Text(int index, const char* szUTF8)
{
    MakeArray()->SetElementUTF8Text(index, szUTF8);
}

void SJSONValue::SetElementText(int index, const wchar_t* wszText)
{
    MakeArray()->SetElementText(index, wszText);
}

CJSONObject SJSONValue::GetElement(int index) const
{
    return kind == EJSONArray && pElements != nullptr ? pElements->GetElement(index) : CJSONObject();
}

bool SJSONValue::GetElementInt(int index, int& iValue) const
{
    // The kind test ends the chain early, so on a wrong kind the array is not asked and iValue
    // stays as it was.
    return kind == EJSONArray && pElements != nullptr && pElements->GetElementInt(index, iValue);
}

bool SJSONValue::GetElementDouble(int index, double& dValue) const
{
    return kind == EJSONArray && pElements != nullptr && pElements->GetElementDouble(index, dValue);
}

bool SJSONValue::GetElementBool(int index, bool& bValue) const
{
    return kind == EJSONArray && pElements != nullptr && pElements->GetElementBool(index, bValue);
}

bool SJSONValue::GetElementUTF8(int index, std::string& sUTF8) const
{
    return kind == EJSONArray && pElements != nullptr && pElements->GetElementUTF8(index, sUTF8);
}

bool SJSONValue::GetElementString(int index, std::wstring& wsValue) const
{
    return kind == EJSONArray && pElements != nullptr && pElements->GetElementString(index, wsValue);
}
