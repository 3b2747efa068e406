/*
 * Converts variants between kinds and runs calls on objects that are described by member tables.
 * Names become ids in GetIDsOfNames; Invoke then finds the table row, checks the argument count,
 * converts each argument with VariantChangeType, passes them to the object's Call and converts
 * what comes back. Failures travel as HRESULT codes, and the caller's result is written only at
 * the end. RegisterTypeLib stands apart from the calls and only writes registry keys.
 */
#include "platform/ui/Automation.h"

#include <charconv>
#include <cmath>
#include <cwctype>

#include "platform/RegistryStore.h"

namespace {

bool EqualIgnoringCase(const std::wstring& a, const wchar_t* b)
{
    // Both texts must end together, so "Tru" does not match "True". The length test on a also
    // refuses a string with a null inside it, where b has already ended.
    size_t i = 0;
    for (; i < a.size() && b[i] != L'\0'; ++i) {
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i])))
            return false;
    }
    return i == a.size() && b[i] == L'\0';
}

// A number in the C locale, with blanks around it; false for anything else.
bool ParseNumber(const std::wstring& text, double& value)
{
    // from_chars reads narrow characters. Refusing anything above 0x7F first keeps the cast below
    // from turning some other character into a digit.
    std::string ascii;
    for (wchar_t c : text) {
        if (c > 0x7F)
            return false;
        ascii += static_cast<char>(c);
    }
    size_t start = ascii.find_first_not_of(" \t");
    const size_t end = ascii.find_last_not_of(" \t");
    if (start == std::string::npos)
        return false;
    // from_chars takes no leading plus, so it is stepped over. A lone "+" leaves an empty range,
    // which from_chars reports as an error.
    if (ascii[start] == '+')
        ++start;
    const char* pFirst = ascii.data() + start;
    const char* pLast = ascii.data() + end + 1;
    const auto [pEnd, error] = std::from_chars(pFirst, pLast, value);
    // The whole text must be used: "12abc" parses 12 but stops before pLast and fails. from_chars
    // also accepts "inf" and "nan", which isfinite turns away. value may be changed even when the
    // answer is false.
    return error == std::errc() && pEnd == pLast && std::isfinite(value);
}

HRESULT DoubleToI4(double value, int32_t& out)
{
    // Written as a negation so that NaN, for which both comparisons are false, fails too. The
    // lower bound is included because -2147483648.5 rounds to the even -2147483648; the upper one
    // is not, because 2147483647.5 would round to 2147483648.
    if (!(value >= -2147483648.5 && value < 2147483647.5))
        return DISP_E_OVERFLOW;
    const double rounded = std::nearbyint(value);  // halves to even
    // nearbyint follows the thread's rounding mode. Rounding upward would make 2147483647.2 into
    // 2147483648, and casting that to int32_t is undefined, so the range is tested again.
    if (rounded < -2147483648.0 || rounded > 2147483647.0)
        return DISP_E_OVERFLOW;
    out = static_cast<int32_t>(rounded);
    return S_OK;
}

std::wstring DoubleToText(double value)
{
    char buffer[64];
    // At most 15 significant digits, without trailing zeros: 0.1 + 0.2 gives "0.3". Large and tiny
    // values take an exponent, whose letter is raised below: 1e20 becomes "1E+20".
    const auto [pEnd, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 15);
    if (error != std::errc())
        return L"";
    std::wstring text;
    for (const char* p = buffer; p < pEnd; ++p)
        text += static_cast<wchar_t>(*p == 'e' ? 'E' : *p);
    return text;
}

}  // namespace

VARIANT MakeVariant(int32_t value)
{
    VARIANT v;
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT MakeVariant(double value)
{
    VARIANT v;
    v.vt = VT_R8;
    v.dblVal = value;
    return v;
}

VARIANT MakeVariant(bool value)
{
    VARIANT v;
    v.vt = VT_BOOL;
    // True is -1, not 1, so readers of boolVal compare with VARIANT_FALSE and do not test for 1.
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// Pass a std::wstring, not a bare wide literal: a pointer converts to bool by a standard
// conversion, which outranks building a string, so the literal would select the bool overload.
VARIANT MakeVariant(const std::wstring& value)
{
    VARIANT v;
    v.vt = VT_BSTR;
    v.bstrVal = value;
    return v;
}

VARIANT MakeVariant(std::shared_ptr<CDispatchObject> pObject)
{
    VARIANT v;
    v.vt = VT_DISPATCH;
    // The variant shares ownership, so the object lives at least as long as the variant and its
    // copies.
    v.pdispVal = std::move(pObject);
    return v;
}

// The new value is built in a local and moved to *pDest in the last step. This keeps *pDest intact
// on every failure and lets pDest point at source itself.
HRESULT VariantChangeType(VARIANT* pDest, const VARIANT& source, VARTYPE vt)
{
    if (pDest == nullptr)
        return E_POINTER;
    // The same kind is a plain copy without any check of the value, and it is the only way an
    // object gets through: the next test refuses objects in both directions, even to VT_EMPTY.
    if (source.vt == vt) {
        *pDest = source;
        return S_OK;
    }
    if (source.vt == VT_DISPATCH || vt == VT_DISPATCH)
        return DISP_E_TYPEMISMATCH;
    VARIANT out;
    out.vt = vt;
    switch (vt) {
    case VT_EMPTY:
        break;
    case VT_I4:
        switch (source.vt) {
        case VT_EMPTY: out.lVal = 0; break;
        case VT_BOOL: out.lVal = source.boolVal != VARIANT_FALSE ? -1 : 0; break;
        case VT_R8: {
            const HRESULT hr = DoubleToI4(source.dblVal, out.lVal);
            if (hr != S_OK)
                return hr;
            break;
        }
        // Two steps with two different errors: " 2.5 " parses and rounds to 2, "abc" is a type
        // mismatch, and "1e10" parses but overflows.
        case VT_BSTR: {
            double value = 0;
            if (!ParseNumber(source.bstrVal, value))
                return DISP_E_TYPEMISMATCH;
            const HRESULT hr = DoubleToI4(value, out.lVal);
            if (hr != S_OK)
                return hr;
            break;
        }
        default: return DISP_E_TYPEMISMATCH;
        }
        break;
    case VT_R8:
        switch (source.vt) {
        case VT_EMPTY: out.dblVal = 0; break;
        case VT_BOOL: out.dblVal = source.boolVal != VARIANT_FALSE ? -1.0 : 0.0; break;
        // A double holds every 32-bit integer exactly, so nothing is rounded here.
        case VT_I4: out.dblVal = source.lVal; break;
        case VT_BSTR:
            if (!ParseNumber(source.bstrVal, out.dblVal))
                return DISP_E_TYPEMISMATCH;
            break;
        default: return DISP_E_TYPEMISMATCH;
        }
        break;
    case VT_BOOL: {
        bool b = false;
        switch (source.vt) {
        case VT_EMPTY: b = false; break;
        case VT_I4: b = source.lVal != 0; break;
        case VT_R8:
            // NaN compares unequal to 0 and would otherwise come out as true.
            if (std::isnan(source.dblVal))
                return DISP_E_TYPEMISMATCH;
            b = source.dblVal != 0;
            break;
        case VT_BSTR: {
            double value = 0;
            // The words are tried first and must match without blanks, while a number may have
            // them: " 0 " is false, but " True" is a mismatch.
            if (EqualIgnoringCase(source.bstrVal, L"True"))
                b = true;
            else if (EqualIgnoringCase(source.bstrVal, L"False"))
                b = false;
            else if (ParseNumber(source.bstrVal, value))
                b = value != 0;
            else
                return DISP_E_TYPEMISMATCH;
            break;
        }
        default: return DISP_E_TYPEMISMATCH;
        }
        out.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
    case VT_BSTR:
        switch (source.vt) {
        case VT_EMPTY: break;
        case VT_I4: out.bstrVal = std::to_wstring(source.lVal); break;
        case VT_R8: out.bstrVal = DoubleToText(source.dblVal); break;
        // The text is the number and not the word; "-1" reads back as true through ParseNumber.
        case VT_BOOL: out.bstrVal = source.boolVal != VARIANT_FALSE ? L"-1" : L"0"; break;
        default: return DISP_E_TYPEMISMATCH;
        }
        break;
    default:
        return DISP_E_TYPEMISMATCH;
    }
    *pDest = std::move(out);
    return S_OK;
}

// shared_from_this needs an object that a shared_ptr already owns; on any other it throws
// bad_weak_ptr. An unknown id empties *ppObject, so the caller is not left with an earlier
// pointer.
HRESULT CDispatchObject::QueryInterface(const IID& iid, std::shared_ptr<CDispatchObject>* ppObject)
{
    if (ppObject == nullptr)
        return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch) {
        *ppObject = shared_from_this();
        return S_OK;
    }
    ppObject->reset();
    return E_NOINTERFACE;
}

HRESULT CDispatchObject::GetIDsOfNames(const std::vector<std::wstring>& names, std::vector<DISPID>& ids) const
{
    // Starting from DISPID_UNKNOWN lets the test after the search tell a miss from a hit. The
    // search goes on after a miss, and the first matching row wins.
    ids.assign(names.size(), DISPID_UNKNOWN);
    HRESULT hr = S_OK;
    for (size_t n = 0; n < names.size(); ++n) {
        for (size_t i = 0; i < m_nMembers; ++i) {
            if (EqualIgnoringCase(names[n], m_pMembers[i].wszName)) {
                ids[n] = m_pMembers[i].id;
                break;
            }
        }
        if (ids[n] == DISPID_UNKNOWN)
            hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

HRESULT CDispatchObject::Invoke(DISPID id, uint16_t wFlags, const DISPPARAMS& params, VARIANT* pResult, uint32_t* puArgErr)
{
    const SDispatchMember* pMember = nullptr;
    for (size_t i = 0; i < m_nMembers; ++i) {
        // A method may be called as a property get too, as scripts do.
        const uint16_t wAccepted = (m_pMembers[i].wFlags & DISPATCH_METHOD) != 0
                                       ? static_cast<uint16_t>(m_pMembers[i].wFlags | DISPATCH_PROPERTYGET)
                                       : m_pMembers[i].wFlags;
        // The id and the kind must both match, so a property may have separate rows for get and
        // put under one id. One shared bit is enough: flags of 3 (method and get) match a row of 2
        // (get).
        if (m_pMembers[i].id == id && (wFlags & wAccepted) != 0) {
            pMember = &m_pMembers[i];
            break;
        }
    }
    if (pMember == nullptr)
        return DISP_E_MEMBERNOTFOUND;
    // The count must be exact; there are no optional parameters.
    if (params.rgvarg.size() != pMember->nParameters)
        return DISP_E_BADPARAMCOUNT;
    const size_t n = pMember->nParameters;
    std::vector<VARIANT> arguments(n);
    // With three parameters, k = 0 reads rgvarg[2] and k = 2 reads rgvarg[0]. An error is reported
    // by the index in rgvarg, so a bad first parameter gives 2.
    for (size_t k = 0; k < n; ++k) {
        // rgvarg[0] is the last parameter.
        const VARIANT& given = params.rgvarg[n - 1 - k];
        // Any failed conversion is reported as a type mismatch, a number outside 32 bits included.
        if (VariantChangeType(&arguments[k], given, pMember->pParameters[k]) != S_OK) {
            if (puArgErr != nullptr)
                *puArgErr = static_cast<uint32_t>(n - 1 - k);
            return DISP_E_TYPEMISMATCH;
        }
    }
    VARIANT result;
    const HRESULT hr = Call(*pMember, wFlags, arguments, result);
    // Any answer but S_OK goes straight to the caller, and *pResult stays as it was.
    if (hr != S_OK)
        return hr;
    // By now the object has done its work. A result that does not convert fails the call but
    // undoes nothing, and a null pResult just drops the result.
    if (pResult != nullptr) {
        if (pMember->result == VT_EMPTY)
            *pResult = VARIANT();
        else if (VariantChangeType(pResult, result, pMember->result) != S_OK)
            return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

HRESULT RegisterTypeLib(const STypeLibInfo& library, const std::wstring& path, const std::wstring& helpFolder)
{
    if (library.guid.empty() || path.empty())
        return E_INVALIDARG;
    auto text = [](const std::wstring& value) {
        SRegistryValue v;
        v.type = REG_SZ;
        v.text = value;
        return v;
    };
    // Writes one value and closes the key whether or not the write succeeded. An empty name stands
    // for the key's default value, as in the Windows registry.
    auto setKey = [](const std::wstring& subKey, const std::wstring& name, const SRegistryValue& value) {
        HKEY hKey = nullptr;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, subKey, KEY_WRITE, &hKey) != ERROR_SUCCESS)
            return false;
        const bool bOk = RegSetValueEx(hKey, name, value) == ERROR_SUCCESS;
        RegCloseKey(hKey);
        return bOk;
    };
    wchar_t version[32];
    // Both parts are hexadecimal: version 1.10 gives the key "1.a".
    swprintf(version, 32, L"%x.%x", library.wMajorVersion, library.wMinorVersion);
    const std::wstring libraryKey = L"SOFTWARE\\Classes\\TypeLib\\" + library.guid + L"\\" + version;
    // The chain stops at the first write that fails. Keys written before it stay, since nothing is
    // rolled back.
    bool bOk = setKey(libraryKey, L"", text(library.name)) && setKey(libraryKey + L"\\0\\win64", L"", text(path)) &&
               setKey(libraryKey + L"\\FLAGS", L"", text(L"0")) && setKey(libraryKey + L"\\HELPDIR", L"", text(helpFolder));
    for (const STypeLibInterface& entry : library.interfaces) {
        const std::wstring interfaceKey = L"SOFTWARE\\Classes\\Interface\\" + entry.iid;
        bOk = bOk && setKey(interfaceKey, L"", text(entry.name)) &&
              setKey(interfaceKey + L"\\ProxyStubClsid32", L"", text(L"{00020424-0000-0000-C000-000000000046}")) &&
              setKey(interfaceKey + L"\\TypeLib", L"", text(library.guid)) &&
              setKey(interfaceKey + L"\\TypeLib", L"Version", text(version));
    }
    return bOk ? S_OK : E_FAIL;
}
