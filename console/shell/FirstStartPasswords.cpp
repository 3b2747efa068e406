#include "console/shell/FirstStartPasswords.h"

#include <cstdint>

#include "core/io/FileWrappers.h"
#include "core/text/UTF8.h"
#include "core/xml/XMLDocument.h"
#include "core/xml/XMLSystemNamespace.h"
#include "platform/SecureRandom.h"
#include "records/console/AccessPermissionTables.h"

namespace {

constexpr wchar_t kTablesName[] = L"cvn:AccessPermissionTables";
constexpr wchar_t kStoreRootName[] = L"cvn:FirstStartPasswords";
constexpr wchar_t kPassword[] = L"cvn:Password";
constexpr wchar_t kPasswordHash[] = L"cvn:PasswordHash";
constexpr int kStoreFileMode = 0600;

// 20 of 62 letters and digits: about 119 bits, and nothing that a shell, a
// URL's user part or a form needs to escape.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kAlphabetSize = sizeof(kAlphabet) - 1;
constexpr size_t kPasswordLength = 20;

// One kind of password table whose entries the first start may complete.
// A device table can stand beside the users' with its own test and label.
struct SFirstStartTable {
    const wchar_t* wszTable;
    const wchar_t* wszEntry;
    const wchar_t* wszKey;
    const char* szLabel;
    // Whether an entry with this key that gives no password gets one.
    bool (*pfnNeedsPassword)(const CAccessPermissionTables& tables, const std::wstring& key);
};

bool IsAdministrator(const CAccessPermissionTables& tables, const std::wstring& userName)
{
    return IsAccessLevelSufficient(tables.GetUserDefaultAccessLevel(userName), AccessLevelAdministrative);
}

// A device entry names one id; left open it would admit anybody who
// claims that id with no password.
bool IsListedDevice(const CAccessPermissionTables&, const std::wstring&)
{
    return true;
}

const SFirstStartTable kTables[] = {
    {L"cvn:UserPasswordTable", L"cvn:UserPasswordEntry", L"cvn:UserName", "web administrator", &IsAdministrator},
    {L"cvn:DevicePasswordTable", L"cvn:DevicePasswordEntry", L"cvn:DeviceID", "device", &IsListedDevice},
};

bool MakePassword(std::string& password)
{
    password.clear();
    while (password.size() < kPasswordLength) {
        uint8_t aBytes[32];
        if (!PlatformGetRandomBytes(aBytes, sizeof(aBytes)))
            return false;
        // Bytes past the last whole multiple of the alphabet would favour
        // its first letters.
        for (uint8_t byte : aBytes)
            if (byte < 256 - 256 % kAlphabetSize && password.size() < kPasswordLength)
                password += kAlphabet[byte % kAlphabetSize];
    }
    return true;
}

// What HashAccessPassword writes; any other text in the store would lock
// the user out unseen, so a new password replaces it.
bool IsStoredHash(const std::wstring& hash)
{
    if (hash.size() != 32)
        return false;
    for (wchar_t c : hash)
        if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F')))
            return false;
    return true;
}

bool GivesNoPassword(const CXMLElement& entry)
{
    std::wstring value;
    for (const wchar_t* wszName : {kPassword, kPasswordHash})
        if (entry.GetAttribute(wszName, value) && !value.empty())
            return false;
    return true;
}

// The first entry of the table with this key, as lookups take it.
CXMLElement FindEntry(const CXMLElement& table, const SFirstStartTable& kind, const std::wstring& key)
{
    std::wstring name;
    std::wstring value;
    for (CXMLElement entry = table.GetFirstChild(); entry.IsValid(); entry = entry.GetNextSibling())
        if (entry.GetName(name) && name == kind.wszEntry && entry.GetAttribute(kind.wszKey, value) && value == key)
            return entry;
    return CXMLElement();
}

// The user's store: its tables element, or an empty handle when the file
// exists but does not parse (it is then left alone).
CXMLElement OpenStore(CXMLDocument& store, const std::wstring& storePath)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    if (!storePath.empty() && FileExists(storePath)) {
        const CXMLElement root = store.LoadFromFile(storePath);
        std::wstring name;
        if (!root.IsValid() || !root.GetName(name) || name != kStoreRootName)
            return CXMLElement();
        return root.FindOrCreateChild(kTablesName, wszURI, true);
    }
    return store.CreateRootElement(kStoreRootName, wszURI).AppendChild(kTablesName, wszURI);
}

} // namespace

std::string FormatFirstStartPassword(const SFirstStartPassword& made, bool bWithPassword)
{
    return made.label + ": " + made.name + ", password: " +
           (bWithPassword ? made.password : std::string("(shown on standard error when it was made)"));
}

bool CompleteFirstStartPasswords(const CXMLElement& tables, const std::wstring& storePath,
                                 std::vector<SFirstStartPassword>& made)
{
    if (!tables.IsValid())
        return true;
    // The levels as the session gives them decide who is an administrator.
    CAccessPermissionTables levels;
    CXMLElement readable = tables;
    levels.ReadXML(readable);

    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    CXMLDocument store;
    CXMLElement storeTables;
    bool bStoreOpened = false;
    bool bStoreChanged = false;
    bool bComplete = true;
    const size_t nBefore = made.size();
    for (const SFirstStartTable& kind : kTables) {
        const CXMLElement table = tables.FindChild(kind.wszTable);
        std::wstring name;
        std::wstring key;
        for (CXMLElement entry = table.GetFirstChild(); entry.IsValid(); entry = entry.GetNextSibling()) {
            if (!entry.GetName(name) || name != kind.wszEntry || !entry.GetAttribute(kind.wszKey, key))
                continue;
            // Later entries with the same key are never consulted.
            if (!(FindEntry(table, kind, key) == entry) || !GivesNoPassword(entry) ||
                !kind.pfnNeedsPassword(levels, key))
                continue;
            if (!bStoreOpened) {
                storeTables = OpenStore(store, storePath);
                bStoreOpened = true;
            }
            const CXMLElement storeTable =
                storeTables.IsValid() ? storeTables.FindOrCreateChild(kind.wszTable, wszURI, true) : CXMLElement();
            const CXMLElement kept = FindEntry(storeTable, kind, key);
            std::wstring hash;
            if (kept.IsValid() && kept.GetAttribute(kPasswordHash, hash) && IsStoredHash(hash)) {
                entry.SetAttribute(kPasswordHash, wszURI, hash);
                continue;
            }
            SFirstStartPassword password{kind.szLabel, MakeUTF8String(key), std::string()};
            // Without a random source nobody logs in as this user: no
            // hash text matches "-".
            if (!MakePassword(password.password)) {
                entry.SetAttribute(kPasswordHash, wszURI, L"-");
                bComplete = false;
                continue;
            }
            std::wstring wide;
            UTF8ToWide(password.password.data(), password.password.size(), wide);
            HashAccessPassword(wide, hash);
            entry.SetAttribute(kPasswordHash, wszURI, hash);
            if (storeTable.IsValid()) {
                CXMLElement keep = kept.IsValid() ? kept : storeTable.AppendChild(kind.wszEntry, wszURI);
                keep.SetAttribute(kind.wszKey, wszURI, key);
                keep.SetAttribute(kPasswordHash, wszURI, hash);
                bStoreChanged = true;
            }
            made.push_back(std::move(password));
        }
    }
    if (!storeTables.IsValid() || storePath.empty())
        return bComplete && made.size() == nBefore;
    return bComplete && (!bStoreChanged || store.SaveToFile(storePath, kStoreFileMode));
}
