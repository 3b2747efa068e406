/*
 * Checks the layer's COM-style automation from a caller's side: calls by name, conversion between
 * variant kinds, error codes and type library registration. A member table describes a small test
 * object; CallByName looks the name up, reverses the arguments and goes through Invoke, which
 * checks and converts them before the object's Call sees them. Call records what it got, so a test
 * can compare what was passed with what arrived. The registration test works on a temporary
 * configuration folder and puts the environment back afterwards.
 */
#include <optional>

#include "platform/FileSystem.h"
#include "platform/RegistryStore.h"
#include "platform/ui/Automation.h"

namespace {

const VARTYPE kOneText[] = {VT_BSTR};
const VARTYPE kIntAndDouble[] = {VT_I4, VT_R8};
const VARTYPE kOneBool[] = {VT_BOOL};
const VARTYPE kOneInt[] = {VT_I4};

// Count has two rows under one id, one to read and one to write; Call tells them apart by the
// flags alone. Child has a read row only, which the read-only check further down relies on.
const SDispatchMember kTestMembers[] = {
    {L"Echo", 1, DISPATCH_METHOD, kOneText, 1, VT_BSTR},
    {L"AddNumbers", 2, DISPATCH_METHOD, kIntAndDouble, 2, VT_R8},
    {L"Negate", 3, DISPATCH_METHOD, kOneBool, 1, VT_BOOL},
    {L"Child", 4, DISPATCH_PROPERTYGET, nullptr, 0, VT_DISPATCH},
    {L"Count", 5, DISPATCH_PROPERTYGET, nullptr, 0, VT_I4},
    {L"Count", 5, DISPATCH_PROPERTYPUT, kOneInt, 1, VT_EMPTY},
    {L"Clear", 6, DISPATCH_METHOD, nullptr, 0, VT_EMPTY},
};

class CTestAutomationObject final : public CDispatchObject {
public:
    CTestAutomationObject() : CDispatchObject(kTestMembers, std::size(kTestMembers)) {}
    // One entry for each call that reached Call, holding the arguments first to last and already
    // converted to the table's kinds.
    std::vector<std::vector<VARIANT>> calls;
    int32_t nCount = 0;

protected:
    // Indexes args without looking at its size or kinds, because a call with a wrong count or an
    // argument that cannot be converted is refused before it gets here.
    HRESULT Call(const SDispatchMember& member, uint16_t wFlags, const std::vector<VARIANT>& args, VARIANT& result) override
    {
        calls.push_back(args);
        switch (member.id) {
        case 1: result = MakeVariant(L"echo:" + args[0].bstrVal); break;
        case 2: result = MakeVariant(args[0].lVal + args[1].dblVal); break;
        case 3: result = MakeVariant(args[0].boolVal == VARIANT_FALSE); break;
        // The child is a new object with its own calls and count, so what a test does to it does
        // not show in the parent.
        case 4: result = MakeVariant(std::shared_ptr<CDispatchObject>(std::make_shared<CTestAutomationObject>())); break;
        case 5:
            if (wFlags & DISPATCH_PROPERTYPUT)
                nCount = args[0].lVal;
            else
                result = MakeVariant(nCount);  // a number the table turns into VT_I4
            break;
        // Clear ends here and leaves result alone; the empty result its test expects therefore has
        // to come from the caller of Call.
        default: break;
        }
        return S_OK;
    }
};

DISPID IdOf(const CDispatchObject& object, const wchar_t* wszName)
{
    std::vector<DISPID> ids;
    object.GetIDsOfNames({wszName}, ids);
    return ids.at(0);
}

// Calls as a script does: arguments given first to last, passed reversed.
HRESULT CallByName(CDispatchObject& object, const wchar_t* wszName, uint16_t wFlags, std::vector<VARIANT> args, VARIANT* pResult,
                   uint32_t* puArgErr = nullptr)
{
    DISPPARAMS params;
    // COM wants the last argument first: {2.0, 0.25} is passed as {0.25, 2.0}.
    params.rgvarg.assign(args.rbegin(), args.rend());
    return object.Invoke(IdOf(object, wszName), wFlags, params, pResult, puArgErr);
}

}  // namespace

TEST(UiAutomation, EachVariantKindGoesInAndComesOut)
{
    auto pObject = std::make_shared<CTestAutomationObject>();
    VARIANT result;
    // The lower-case name also checks that the lookup ignores case, since the table says Echo.
    ASSERT_EQ(CallByName(*pObject, L"echo", DISPATCH_METHOD, {MakeVariant(std::wstring(L"caf\u00E9"))}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(result.bstrVal, L"echo:caf\u00E9");

    // A script's numbers are doubles; the first parameter is an integer.
    ASSERT_EQ(CallByName(*pObject, L"AddNumbers", DISPATCH_METHOD, {MakeVariant(2.0), MakeVariant(0.25)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_R8);
    EXPECT_EQ(result.dblVal, 2.25) << "the arguments kept their order";
    EXPECT_EQ(pObject->calls.back()[0].vt, VT_I4);

    ASSERT_EQ(CallByName(*pObject, L"Negate", DISPATCH_METHOD, {MakeVariant(true)}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_BOOL);
    EXPECT_EQ(result.boolVal, VARIANT_FALSE);

    ASSERT_EQ(CallByName(*pObject, L"Child", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    ASSERT_EQ(result.vt, VT_DISPATCH);
    ASSERT_NE(result.pdispVal, nullptr);
    VARIANT fromChild;
    ASSERT_EQ(CallByName(*result.pdispVal, L"Echo", DISPATCH_METHOD, {MakeVariant(int32_t{7})}, &fromChild), S_OK);
    EXPECT_EQ(fromChild.bstrVal, L"echo:7");

    // Text goes into an integer property: "12" is stored as 12. A write gives nothing back, so the
    // result pointer may be null.
    ASSERT_EQ(CallByName(*pObject, L"Count", DISPATCH_PROPERTYPUT, {MakeVariant(std::wstring(L"12"))}, nullptr), S_OK);
    ASSERT_EQ(CallByName(*pObject, L"Count", DISPATCH_PROPERTYGET, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_I4);
    EXPECT_EQ(result.lVal, 12);

    // Filled beforehand, so the check for VT_EMPTY fails if the call merely leaves the old result
    // in place.
    result = MakeVariant(int32_t{1});
    ASSERT_EQ(CallByName(*pObject, L"Clear", DISPATCH_METHOD, {}, &result), S_OK);
    EXPECT_EQ(result.vt, VT_EMPTY);
}

TEST(UiAutomation, ConversionsFollowVariantChangeType)
{
    struct SCase {
        VARIANT from;
        VARTYPE to;
        HRESULT hr;
        VARIANT expected;
    };
    const std::wstring hello = L"hello";
    // Each row converts one value. Halves round to the even neighbour, so 2.5 gives 2 while " 7.5
    // " gives 8 once its blanks are skipped. 1e10 is beyond the 32-bit maximum of 2147483647 and
    // overflows. True is -1 as a number and as text, and a number other than zero is true. An
    // empty variant becomes 0, but empty text is a type mismatch.
    const SCase cases[] = {
        {MakeVariant(2.5), VT_I4, S_OK, MakeVariant(int32_t{2})},  // halves go to even
        {MakeVariant(3.5), VT_I4, S_OK, MakeVariant(int32_t{4})},
        {MakeVariant(-2.5), VT_I4, S_OK, MakeVariant(int32_t{-2})},
        {MakeVariant(2.6), VT_I4, S_OK, MakeVariant(int32_t{3})},
        {MakeVariant(1e10), VT_I4, DISP_E_OVERFLOW, {}},
        {MakeVariant(std::wstring(L"42")), VT_I4, S_OK, MakeVariant(int32_t{42})},
        {MakeVariant(std::wstring(L" 7.5 ")), VT_I4, S_OK, MakeVariant(int32_t{8})},
        {MakeVariant(hello), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {MakeVariant(std::wstring(L"")), VT_I4, DISP_E_TYPEMISMATCH, {}},
        {MakeVariant(true), VT_I4, S_OK, MakeVariant(int32_t{-1})},
        {VARIANT(), VT_I4, S_OK, MakeVariant(int32_t{0})},
        {MakeVariant(std::wstring(L"1.5e3")), VT_R8, S_OK, MakeVariant(1500.0)},
        {MakeVariant(int32_t{-3}), VT_R8, S_OK, MakeVariant(-3.0)},
        {MakeVariant(true), VT_R8, S_OK, MakeVariant(-1.0)},
        {MakeVariant(hello), VT_R8, DISP_E_TYPEMISMATCH, {}},
        {MakeVariant(std::wstring(L"TRUE")), VT_BOOL, S_OK, MakeVariant(true)},
        {MakeVariant(std::wstring(L"false")), VT_BOOL, S_OK, MakeVariant(false)},
        {MakeVariant(std::wstring(L"2")), VT_BOOL, S_OK, MakeVariant(true)},
        {MakeVariant(std::wstring(L"maybe")), VT_BOOL, DISP_E_TYPEMISMATCH, {}},
        {MakeVariant(int32_t{0}), VT_BOOL, S_OK, MakeVariant(false)},
        {MakeVariant(0.5), VT_BOOL, S_OK, MakeVariant(true)},
        {MakeVariant(int32_t{-12}), VT_BSTR, S_OK, MakeVariant(std::wstring(L"-12"))},
        {MakeVariant(0.1), VT_BSTR, S_OK, MakeVariant(std::wstring(L"0.1"))},
        {MakeVariant(1e20), VT_BSTR, S_OK, MakeVariant(std::wstring(L"1E+20"))},
        {MakeVariant(3.0), VT_BSTR, S_OK, MakeVariant(std::wstring(L"3"))},
        {MakeVariant(true), VT_BSTR, S_OK, MakeVariant(std::wstring(L"-1"))},
        {VARIANT(), VT_BSTR, S_OK, MakeVariant(std::wstring())},
        {MakeVariant(std::shared_ptr<CDispatchObject>(std::make_shared<CTestAutomationObject>())), VT_BSTR, DISP_E_TYPEMISMATCH, {}},
        {MakeVariant(int32_t{1}), VT_DISPATCH, DISP_E_TYPEMISMATCH, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const SCase& c = cases[i];
        // A marker that no row expects as its result: a failed conversion must leave it as it was,
        // a successful one must replace it.
        VARIANT out = MakeVariant(std::wstring(L"untouched"));
        EXPECT_EQ(VariantChangeType(&out, c.from, c.to), c.hr) << "case " << i;
        if (c.hr != S_OK) {
            EXPECT_EQ(out.bstrVal, L"untouched") << "case " << i;
            continue;
        }
        EXPECT_EQ(out.vt, c.to) << "case " << i;
        // Compares the fields of the other kinds as well, so a number that still carries the text
        // "untouched" fails its row.
        EXPECT_EQ(out.lVal, c.expected.lVal) << "case " << i;
        EXPECT_EQ(out.dblVal, c.expected.dblVal) << "case " << i;
        EXPECT_EQ(out.boolVal, c.expected.boolVal) << "case " << i;
        EXPECT_EQ(out.bstrVal, c.expected.bstrVal) << "case " << i;
    }
}

TEST(UiAutomation, WrongCountsNamesKindsAndInterfacesGetTheirErrors)
{
    auto pObject = std::make_shared<CTestAutomationObject>();
    VARIANT result;
    EXPECT_EQ(CallByName(*pObject, L"Echo", DISPATCH_METHOD, {}, &result), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(CallByName(*pObject, L"Echo", DISPATCH_METHOD, {MakeVariant(1.0), MakeVariant(2.0)}, &result), DISP_E_BADPARAMCOUNT);
    uint32_t argErr = 99;
    EXPECT_EQ(CallByName(*pObject, L"AddNumbers", DISPATCH_METHOD, {MakeVariant(std::wstring(L"x")), MakeVariant(1.0)}, &result, &argErr),
              DISP_E_TYPEMISMATCH);
    // {"x", 1.0} is passed as {1.0, "x"}, which puts the bad argument at index 1.
    EXPECT_EQ(argErr, 1u) << "the first parameter is the last of COM's array";
    EXPECT_TRUE(pObject->calls.empty()) << "no failed call reached the object";

    std::vector<DISPID> ids;
    EXPECT_EQ(pObject->GetIDsOfNames({L"ECHO", L"NoSuchMethod", L"count"}, ids), DISP_E_UNKNOWNNAME);
    // An unknown name does not stop the lookup: the name after it still gets its id, each in its
    // own place.
    EXPECT_EQ(ids, (std::vector<DISPID>{1, DISPID_UNKNOWN, 5}));
    EXPECT_EQ(pObject->Invoke(DISPID_UNKNOWN, DISPATCH_METHOD, DISPPARAMS(), &result), DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(pObject->Invoke(4, DISPATCH_PROPERTYPUT, DISPPARAMS(), &result), DISP_E_MEMBERNOTFOUND) << "Child is read-only";

    std::shared_ptr<CDispatchObject> pFound;
    EXPECT_EQ(pObject->QueryInterface(IID_IDispatch, &pFound), S_OK);
    EXPECT_EQ(pFound, pObject);
    const IID other = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(pObject->QueryInterface(other, &pFound), E_NOINTERFACE);
    // pFound still held the object from the query before, so the failed query has to clear it.
    EXPECT_EQ(pFound, nullptr);
}

TEST(UiAutomation, RegisterTypeLibWritesItsKeysToTheStore)
{
    std::string folder;
    ASSERT_TRUE(PlatformMakePrivateTempFolder("typelib-test-", folder));
    std::optional<std::string> old;
    if (const char* szOld = getenv("XDG_CONFIG_HOME"))
        old = szOld;
    // Has to come before the registration, so that the keys land in the temporary folder and not
    // in the person's own settings.
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);

    STypeLibInfo library;
    library.guid = L"{6A1F0C3E-2B4D-4E5F-9A7B-1C2D3E4F5A6B}";
    library.wMajorVersion = 1;
    // Key names give the version in hexadecimal, so 1.10 is looked up as 1.a below.
    library.wMinorVersion = 10;
    library.name = L"GeoPane 1.0 Type Library";
    library.interfaces = {{L"{0B9E4D21-7C3A-4F18-8E2D-5A6B7C8D9E0F}", L"IGeoPaneAutomation"}};
    ASSERT_EQ(RegisterTypeLib(library, L"/opt/cvn/geopane.gpv", L"/opt/cvn"), S_OK);

    // Gives different markers for a key that is absent and for a key without the asked value; an
    // empty name reads the key's default value.
    auto read = [](const std::wstring& subKey, const std::wstring& name) {
        HKEY hKey = nullptr;
        SRegistryValue value;
        if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, subKey, KEY_READ, &hKey) != ERROR_SUCCESS)
            return std::wstring(L"<missing key>");
        const LSTATUS status = RegQueryValueEx(hKey, name, &value);
        RegCloseKey(hKey);
        return status == ERROR_SUCCESS ? value.text : std::wstring(L"<missing value>");
    };
    const std::wstring libraryKey = L"SOFTWARE\\Classes\\TypeLib\\" + library.guid + L"\\1.a";
    EXPECT_EQ(read(libraryKey, L""), library.name);
    EXPECT_EQ(read(libraryKey + L"\\0\\win64", L""), L"/opt/cvn/geopane.gpv");
    EXPECT_EQ(read(libraryKey + L"\\FLAGS", L""), L"0");
    EXPECT_EQ(read(libraryKey + L"\\HELPDIR", L""), L"/opt/cvn");
    const std::wstring interfaceKey = L"SOFTWARE\\Classes\\Interface\\" + library.interfaces[0].iid;
    EXPECT_EQ(read(interfaceKey, L""), L"IGeoPaneAutomation");
    EXPECT_EQ(read(interfaceKey + L"\\TypeLib", L""), library.guid);
    EXPECT_EQ(read(interfaceKey + L"\\TypeLib", L"Version"), L"1.a");
    // The key itself exists as the parent of 1.a, but the name belongs to the version below it, so
    // there is no default value here.
    EXPECT_EQ(read(L"SOFTWARE\\Classes\\TypeLib\\" + library.guid, L""), L"<missing value>");
    HKEY hUser = nullptr;
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, L"SOFTWARE\\Classes", KEY_READ, &hUser), ERROR_FILE_NOT_FOUND);

    if (old)
        setenv("XDG_CONFIG_HOME", old->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(system(("rm -rf '" + folder + "'").c_str()), 0);
}
