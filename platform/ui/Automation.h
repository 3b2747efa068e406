#pragma once
// A small automation layer: objects that script and host code call by
// method and property name, with variants. Each object class has one static
// table of its members (name, id, kind, parameter kinds, result kind); the
// layer checks the call against it and converts the arguments before the
// object sees them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ComTypes.h"

using DISPID = int32_t;
using VARTYPE = uint16_t;
using VARIANT_BOOL = int16_t;

constexpr DISPID DISPID_UNKNOWN = -1;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_R8 = 5;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_DISPATCH = 9;
constexpr VARTYPE VT_BOOL = 11;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

constexpr uint16_t DISPATCH_METHOD = 1;
constexpr uint16_t DISPATCH_PROPERTYGET = 2;
constexpr uint16_t DISPATCH_PROPERTYPUT = 4;

class CDispatchObject;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    int32_t lVal = 0;
    double dblVal = 0;
    VARIANT_BOOL boolVal = VARIANT_FALSE;
    std::wstring bstrVal;
    std::shared_ptr<CDispatchObject> pdispVal;
};

VARIANT MakeVariant(int32_t value);
VARIANT MakeVariant(double value);
VARIANT MakeVariant(bool value);
VARIANT MakeVariant(const std::wstring& value);
VARIANT MakeVariant(std::shared_ptr<CDispatchObject> pObject);

// As VariantChangeType with no flags, for empty, string, integer, double and
// bool: numbers round to the nearest integer (halves to even) and fail with
// DISP_E_OVERFLOW outside 32 bits; a bool is -1 or 0 as a number and a
// string; a string becomes a number when it is one (in the C locale) and a
// bool when it is "True" or "False" in any case or a number; empty is 0,
// false or "". An object converts to nothing else. *pDest is left as it was
// on failure.
HRESULT VariantChangeType(VARIANT* pDest, const VARIANT& source, VARTYPE vt);

// Arguments in COM's order: the last parameter first.
struct DISPPARAMS {
    std::vector<VARIANT> rgvarg;
};

struct SDispatchMember {
    const wchar_t* wszName;
    DISPID id;
    uint16_t wFlags;             // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT, or them together
    const VARTYPE* pParameters;  // the kinds, in declaration order
    size_t nParameters;
    VARTYPE result;              // VT_EMPTY for none
};

// The interface ids QueryInterface knows.
struct IID {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const IID&) const = default;
};
constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

class CDispatchObject : public std::enable_shared_from_this<CDispatchObject> {
public:
    CDispatchObject(const SDispatchMember* pMembers, size_t nMembers) : m_pMembers(pMembers), m_nMembers(nMembers) {}
    virtual ~CDispatchObject() = default;
    CDispatchObject(const CDispatchObject&) = delete;
    CDispatchObject& operator=(const CDispatchObject&) = delete;

    // IUnknown and IDispatch give this object; any other id E_NOINTERFACE.
    virtual HRESULT QueryInterface(const IID& iid, std::shared_ptr<CDispatchObject>* ppObject);
    // Names match without regard to case. An unknown one gets DISPID_UNKNOWN
    // and the call DISP_E_UNKNOWNNAME; the others still get their ids.
    HRESULT GetIDsOfNames(const std::vector<std::wstring>& names, std::vector<DISPID>& ids) const;
    // DISP_E_MEMBERNOTFOUND for an unknown id or kind, DISP_E_BADPARAMCOUNT
    // for another number of arguments, DISP_E_TYPEMISMATCH (with the
    // argument's COM index in *puArgErr) for one that does not convert.
    HRESULT Invoke(DISPID id, uint16_t wFlags, const DISPPARAMS& params, VARIANT* pResult, uint32_t* puArgErr = nullptr);

protected:
    // The arguments converted to the table's kinds, in declaration order;
    // the result is converted to the table's result kind afterwards.
    virtual HRESULT Call(const SDispatchMember& member, uint16_t wFlags, const std::vector<VARIANT>& arguments, VARIANT& result) = 0;

private:
    const SDispatchMember* m_pMembers;
    size_t m_nMembers;
};

// What registering a type library records: the library and its dispatch
// interfaces, GUIDs in their "{...}" form.
struct STypeLibInterface {
    std::wstring iid;
    std::wstring name;
};
struct STypeLibInfo {
    std::wstring guid;
    uint16_t wMajorVersion = 1;
    uint16_t wMinorVersion = 0;
    std::wstring name;
    std::vector<STypeLibInterface> interfaces;
};
// Writes the keys Windows writes under HKEY_LOCAL_MACHINE\SOFTWARE\Classes:
// TypeLib\{guid}\major.minor (name, 0\win64 = the file, FLAGS, HELPDIR) and
// Interface\{iid} for each interface; S_OK, or E_FAIL when the store cannot
// be written.
HRESULT RegisterTypeLib(const STypeLibInfo& library, const std::wstring& path, const std::wstring& helpFolder);
