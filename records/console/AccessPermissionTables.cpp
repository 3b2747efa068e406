/*
 * Holds the password and access level tables of users and devices, answers checks against them and
 * syncs them with XML. Methods that lock take m_lock, shared to read and exclusive to change, and
 * then work through helpers that expect it held: the Find...Index and ...Level lookups and the
 * ...Unlocked methods. Code already under the lock must use those helpers, since locking again on
 * the same thread can deadlock. Tables are edited by index: Grow appends a blank entry, Set fills
 * it, and Remove shifts the later ones down.
 */
#include "records/console/AccessPermissionTables.h"

#include <cstddef>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/TraceScope.h"
#include "core/digest/MD5.h"
#include "core/xml/XMLSystemNamespace.h"
#include "records/xml/RecordListSync.h"
#include "records/xml/RecordSync.h"
#include "records/xml/RecordUTF8.h"

namespace {

// Equal lengths and equal characters, looking at every character of the
// longer text whatever differs, so the time tells nothing of the content.
bool SameSecret(const std::wstring& a, const std::wstring& b)
{
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Differing lengths count from the start, because the missing characters are compared as 0: a
    // text and the same text with a trailing zero character would otherwise match.
    uint32_t diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t x = i < a.size() ? static_cast<uint32_t>(a[i]) : 0;
        const uint32_t y = i < b.size() ? static_cast<uint32_t>(b[i]) : 0;
        // Differences are gathered, with no early exit, so the number of rounds depends on the
        // lengths alone.
        diff |= x ^ y;
    }
    return diff == 0;
}

template <typename TEntry>
bool CheckPassword(const TEntry& entry, const std::wstring& password)
{
    // A stored hash takes precedence over a stored plain password. The comparison is exact, so a
    // hash that came from XML must have the letter case that HashAccessPassword produces. An entry
    // holding neither matches just an empty password.
    if (!entry.PasswordHash.empty()) {
        std::wstring hash;
        HashAccessPassword(password, hash);
        return SameSecret(hash, entry.PasswordHash);
    }
    return SameSecret(password, entry.Password);
}

template <typename TEntry>
bool ValidIndex(const std::vector<TEntry>& table, int32_t nIndex)
{
    // The sign is tested before the cast, so the -1 of a failed lookup is refused.
    return nIndex >= 0 && static_cast<size_t>(nIndex) < table.size();
}

template <typename TEntry>
bool RemoveAt(std::vector<TEntry>& table, int32_t nIndex)
{
    if (!ValidIndex(table, nIndex))
        return false;
    // Later entries move down by one, so an index kept from before may now name another entry.
    table.erase(table.begin() + nIndex);
    return true;
}

// A password attribute is written only when it holds something.
void SyncOptionalText(CXMLElement& item, const wchar_t* wszName, bool bWrite, std::wstring& value)
{
    if (!bWrite || !value.empty())
        SerializeStringAttribute(item, wszName, GetSystemXMLNamespaceURI(), bWrite, value);
}

// An entry whose level is missing or names no level grants nothing.
void SyncEntryLevel(CXMLElement& item, bool bWrite, AccessLevel& level)
{
    // The level is reset only on reading. A write runs under the shared lock and must leave the
    // entry as it is.
    if (!SerializeAccessLevelAttribute(item, L"cvn:DeviceAccessLevel", GetSystemXMLNamespaceURI(), bWrite, level) &&
        !bWrite)
        level = AccessLevelUndefined;
}

// Returns no verdict on a missing user name, unlike the device forms, whose result tells whether
// the device id was there.
void SyncUserPasswordEntry(CXMLElement& item, bool bWrite, SUserPasswordEntry& entry)
{
    SerializeStringAttribute(item, L"cvn:UserName", GetSystemXMLNamespaceURI(), bWrite, entry.UserName);
    SyncOptionalText(item, L"cvn:Password", bWrite, entry.Password);
    SyncOptionalText(item, L"cvn:PasswordHash", bWrite, entry.PasswordHash);
}

// Entries that lack their device id name no device and are dropped.
bool SyncDevicePasswordEntry(CXMLElement& item, bool bWrite, SDevicePasswordEntry& entry)
{
    const bool bHasDevice = SerializeIntAttribute(item, L"cvn:DeviceID", GetSystemXMLNamespaceURI(), bWrite, entry.DeviceID);
    SyncOptionalText(item, L"cvn:Password", bWrite, entry.Password);
    SyncOptionalText(item, L"cvn:PasswordHash", bWrite, entry.PasswordHash);
    return bHasDevice;
}

// The result reports the device id, as in the password form; a missing level does not count
// against the entry.
bool SyncDeviceAccessEntry(CXMLElement& item, bool bWrite, SDeviceAccessEntry& entry)
{
    const bool bHasDevice = SerializeIntAttribute(item, L"cvn:DeviceID", GetSystemXMLNamespaceURI(), bWrite, entry.DeviceID);
    SyncEntryLevel(item, bWrite, entry.DeviceAccessLevel);
    return bHasDevice;
}

void SyncUserAccessEntry(CXMLElement& item, bool bWrite, SUserAccessEntry& entry)
{
    SerializeStringAttribute(item, L"cvn:UserName", GetSystemXMLNamespaceURI(), bWrite, entry.UserName);
    SyncEntryLevel(item, bWrite, entry.DeviceAccessLevel);
}

// User name and device id are child elements here, not attributes.
bool SyncUserDeviceAccessEntry(CXMLElement& item, bool bWrite, SUserDeviceAccessEntry& entry)
{
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeStringChild(item, L"cvn:UserName", wszURI, bWrite, entry.UserName);
    const bool bHasDevice = SerializeIntChild(item, L"cvn:DeviceID", wszURI, bWrite, entry.DeviceID);
    // The level stays an attribute of the item, although the two keys are children.
    SyncEntryLevel(item, bWrite, entry.DeviceAccessLevel);
    return bHasDevice;
}

template <typename TEntry, typename FSyncItem>
void SyncTable(CXMLElement& element, const wchar_t* wszTable, const wchar_t* wszEntry, bool bWrite,
               std::vector<TEntry>& table, FSyncItem syncItem)
{
    // Each table has a container element of its own, which lets the three access tables share the
    // entry name cvn:AccessPermissionEntry.
    CXMLElement container = SyncGroupElement(element, wszTable, GetSystemXMLNamespaceURI(), bWrite);
    SerializeItemList(container, wszEntry, GetSystemXMLNamespaceURI(), bWrite, table, syncItem);
}

} // namespace

// Stored hashes are compared with the result of this function, so a change to the encoding or the
// digest would stop existing entries from matching.
void HashAccessPassword(const std::wstring& password, std::wstring& hash)
{
    // Real UTF-8 (four bytes above U+FFFF), as any MD5 tool of the text gives.
    std::string utf8;
    CodePointsToUTF8(password, utf8);
    std::string hex;
    MD5ToHexString(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), 1, hex);
    // Hex digits are plain ASCII, so widening them one by one is exact.
    hash.assign(hex.begin(), hex.end());
}

CAccessPermissionTables::CAccessPermissionTables()
{
    // No lock is needed, as no other thread can know the object yet.
    ResetUnlocked();
}

CAccessPermissionTables::CAccessPermissionTables(const CAccessPermissionTables& other)
{
    // Only the source is locked; the object under construction is not shared yet.
    std::shared_lock lock(other.m_lock);
    CopyFromUnlocked(other);
}

CAccessPermissionTables& CAccessPermissionTables::operator=(const CAccessPermissionTables& other)
{
    if (this == &other)
        return *this;
    // A copy first, so that the two locks are never held together.
    const CAccessPermissionTables copy(other);
    // With nested locks, two threads running a = b and b = a at once could each wait for the
    // other's lock.
    std::unique_lock lock(m_lock);
    CopyFromUnlocked(copy);
    return *this;
}

// The caller holds the source's lock, or the source is a local copy. The lock itself is not
// copied. A new table or setting needs a line here, in ResetUnlocked and in SyncXMLUnlocked.
void CAccessPermissionTables::CopyFromUnlocked(const CAccessPermissionTables& other)
{
    m_defaultDeviceAccessLevel = other.m_defaultDeviceAccessLevel;
    m_bAllowUnlistedDevices = other.m_bAllowUnlistedDevices;
    m_bAllowUnlistedUsers = other.m_bAllowUnlistedUsers;
    m_userPasswords = other.m_userPasswords;
    m_devicePasswords = other.m_devicePasswords;
    m_defaultDeviceAccess = other.m_defaultDeviceAccess;
    m_defaultUserAccess = other.m_defaultUserAccess;
    m_userDeviceAccess = other.m_userDeviceAccess;
}

void CAccessPermissionTables::Reset()
{
    std::unique_lock lock(m_lock);
    ResetUnlocked();
}

// With these values and empty tables the password checks return true and each level lookup gives
// Administrative, until the tables are read or set.
void CAccessPermissionTables::ResetUnlocked()
{
    m_defaultDeviceAccessLevel = AccessLevelAdministrative;
    m_bAllowUnlistedDevices = true;
    m_bAllowUnlistedUsers = true;
    m_userPasswords.clear();
    m_devicePasswords.clear();
    m_defaultDeviceAccess.clear();
    m_defaultUserAccess.clear();
    m_userDeviceAccess.clear();
}

bool CAccessPermissionTables::WriteXML(CXMLElement& parent)
{
    CXMLElement element = parent.AppendChild(L"cvn:AccessPermissionTables", GetSystemXMLNamespaceURI());
    // Shared is enough because writing only reads the members. The sync helpers still take them by
    // non-const reference, so they must not change them when bWrite is true.
    std::shared_lock lock(m_lock);
    return SyncXMLUnlocked(element, true);
}

bool CAccessPermissionTables::ReadXML(CXMLElement& element)
{
    // Exclusive, so that no check sees half of the old tables and half of the new. The members are
    // not reset first; what the XML lacks is left to the sync functions.
    std::unique_lock lock(m_lock);
    return SyncXMLUnlocked(element, false);
}

// For a caller that already has the element: unlike WriteXML, it appends none. The direction
// decides the kind of lock.
bool CAccessPermissionTables::SyncXML(CXMLElement& element, bool bWrite)
{
    if (bWrite) {
        std::shared_lock lock(m_lock);
        return SyncXMLUnlocked(element, true);
    }
    std::unique_lock lock(m_lock);
    return SyncXMLUnlocked(element, false);
}

// Runs under the caller's lock, exclusive when reading and shared when writing. One sequence
// serves both directions, which keeps the element names and their order the same. The results of
// the single steps are not passed on; the return value tells just whether the element is valid.
bool CAccessPermissionTables::SyncXMLUnlocked(CXMLElement& element, bool bWrite)
{
    CTraceScope scope("APT::Sync");
    const wchar_t* wszURI = GetSystemXMLNamespaceURI();
    SerializeAccessLevelChild(element, L"cvn:DefaultDeviceAccessLevel", wszURI, bWrite, m_defaultDeviceAccessLevel);
    SerializeBoolChild(element, L"cvn:AllowUnlistedDevices", wszURI, bWrite, m_bAllowUnlistedDevices);
    SerializeBoolChild(element, L"cvn:AllowUnlistedUsers", wszURI, bWrite, m_bAllowUnlistedUsers);
    SyncTable(element, L"cvn:UserPasswordTable", L"cvn:UserPasswordEntry", bWrite, m_userPasswords, SyncUserPasswordEntry);
    SyncTable(element, L"cvn:DevicePasswordTable", L"cvn:DevicePasswordEntry", bWrite, m_devicePasswords,
              SyncDevicePasswordEntry);
    SyncTable(element, L"cvn:DefaultDeviceAccessPermissionsTable", L"cvn:AccessPermissionEntry", bWrite,
              m_defaultDeviceAccess, SyncDeviceAccessEntry);
    SyncTable(element, L"cvn:DefaultUserAccessPermissionsTable", L"cvn:AccessPermissionEntry", bWrite,
              m_defaultUserAccess, SyncUserAccessEntry);
    SyncTable(element, L"cvn:UserDeviceAccessPermissionsTable", L"cvn:AccessPermissionEntry", bWrite,
              m_userDeviceAccess, SyncUserDeviceAccessEntry);
    return element.IsValid();
}

bool CAccessPermissionTables::CheckUserPassword(const std::wstring& userName, const std::wstring& password) const
{
    std::shared_lock lock(m_lock);
    const int32_t nIndex = FindUserPasswordIndex(userName);
    // For a name without an entry the setting alone decides, and the password is not looked at.
    if (nIndex < 0)
        return m_bAllowUnlistedUsers;
    return CheckPassword(m_userPasswords[static_cast<size_t>(nIndex)], password);
}

bool CAccessPermissionTables::CheckDevicePassword(int32_t nDeviceID, const std::wstring& password) const
{
    std::shared_lock lock(m_lock);
    const int32_t nIndex = FindDevicePasswordIndex(nDeviceID);
    // As with users, a device without a password entry is decided by the setting, whatever the
    // password.
    if (nIndex < 0)
        return m_bAllowUnlistedDevices;
    return CheckPassword(m_devicePasswords[static_cast<size_t>(nIndex)], password);
}

// The first entry with exactly this name decides, even if its level is below the general default.
// The comparison is case-sensitive.
AccessLevel CAccessPermissionTables::UserDefaultLevel(const std::wstring& userName) const
{
    for (const SUserAccessEntry& entry : m_defaultUserAccess) {
        if (entry.UserName == userName)
            return entry.DeviceAccessLevel;
    }
    return m_defaultDeviceAccessLevel;
}

// Looks at the device alone; user entries play no part.
AccessLevel CAccessPermissionTables::DeviceDefaultLevel(int32_t nDeviceID) const
{
    for (const SDeviceAccessEntry& entry : m_defaultDeviceAccess) {
        if (entry.DeviceID == nDeviceID)
            return entry.DeviceAccessLevel;
    }
    return m_defaultDeviceAccessLevel;
}

// Goes from the most specific entry to the most general: the pair of user and device, then the
// device, then the user, then the general default. The first one found decides, not the highest.
// With a device entry of Searchable and a user entry of Passive, the user gets Searchable on that
// device and Passive on devices without an entry. A pair entry of Undefined also ends the search.
AccessLevel CAccessPermissionTables::UserDeviceLevel(const std::wstring& userName, int32_t nDeviceID) const
{
    const int32_t nIndex = FindUserDeviceAccessIndex(userName, nDeviceID);
    if (nIndex >= 0)
        return m_userDeviceAccess[static_cast<size_t>(nIndex)].DeviceAccessLevel;
    // DeviceDefaultLevel cannot be called here: it returns the general default when the device has
    // no entry, and the user's own entry would then never be reached.
    for (const SDeviceAccessEntry& entry : m_defaultDeviceAccess) {
        if (entry.DeviceID == nDeviceID)
            return entry.DeviceAccessLevel;
    }
    return UserDefaultLevel(userName);
}

bool CAccessPermissionTables::IsDeviceDefaultAccessSufficient(int32_t nDeviceID, AccessLevel required) const
{
    std::shared_lock lock(m_lock);
    // Answers for the device without regard to who asks; IsUserDeviceAccessSufficient is the form
    // that includes the user.
    return IsAccessLevelSufficient(DeviceDefaultLevel(nDeviceID), required);
}

bool CAccessPermissionTables::IsUserDeviceAccessSufficient(const std::wstring& userName, int32_t nDeviceID,
                                                           AccessLevel required) const
{
    std::shared_lock lock(m_lock);
    return IsAccessLevelSufficient(UserDeviceLevel(userName, nDeviceID), required);
}

bool CAccessPermissionTables::GetUserPlainPassword(const std::wstring& userName, std::wstring& password) const
{
    std::shared_lock lock(m_lock);
    const int32_t nIndex = FindUserPasswordIndex(userName);
    if (nIndex < 0)
        return false;
    const SUserPasswordEntry& entry = m_userPasswords[static_cast<size_t>(nIndex)];
    // A hash cannot be turned back into text, so such an entry fails and password is left
    // untouched. An entry with neither field filled succeeds with an empty text.
    if (!entry.PasswordHash.empty())
        return false;
    password = entry.Password;
    return true;
}

// True as soon as one entry holds a hash, which means GetUserPlainPassword cannot serve that
// entry.
bool CAccessPermissionTables::HasHashedUserPassword() const
{
    std::shared_lock lock(m_lock);
    for (const SUserPasswordEntry& entry : m_userPasswords) {
        if (!entry.PasswordHash.empty())
            return true;
    }
    return false;
}

// The count holds only at the moment of the call. Another thread may change the table before the
// next one, so the methods that take an index check it again.
int32_t CAccessPermissionTables::GetUserPasswordEntriesCount() const
{
    std::shared_lock lock(m_lock);
    return static_cast<int32_t>(m_userPasswords.size());
}

void CAccessPermissionTables::GrowUserPasswordTable()
{
    std::unique_lock lock(m_lock);
    // The blank entry comes last: with 3 entries before, its index is 3. It has to be filled with
    // SetUserPasswordEntry.
    m_userPasswords.emplace_back();
}

bool CAccessPermissionTables::GetUserName(int32_t nIndex, std::wstring& userName) const
{
    std::shared_lock lock(m_lock);
    // On failure userName keeps the value the caller gave it.
    if (!ValidIndex(m_userPasswords, nIndex))
        return false;
    userName = m_userPasswords[static_cast<size_t>(nIndex)].UserName;
    return true;
}

// Replaces name and password together. The name is not checked against other entries; with
// duplicates, the lookup finds the one with the lowest index.
bool CAccessPermissionTables::SetUserPasswordEntry(int32_t nIndex, const std::wstring& userName,
                                                   const std::wstring& password, bool bKeepPlain)
{
    std::unique_lock lock(m_lock);
    if (!ValidIndex(m_userPasswords, nIndex))
        return false;
    SUserPasswordEntry& entry = m_userPasswords[static_cast<size_t>(nIndex)];
    entry.UserName = userName;
    // Exactly one form is kept and the other cleared. A hash left over from before would win in
    // CheckPassword and make the new plain password fail.
    if (bKeepPlain) {
        entry.Password = password;
        entry.PasswordHash.clear();
    } else {
        entry.Password.clear();
        HashAccessPassword(password, entry.PasswordHash);
    }
    return true;
}

bool CAccessPermissionTables::RemoveUserPasswordEntry(int32_t nIndex)
{
    std::unique_lock lock(m_lock);
    return RemoveAt(m_userPasswords, nIndex);
}

void CAccessPermissionTables::ClearUserPasswordTable()
{
    std::unique_lock lock(m_lock);
    // From here on each user name is unlisted, so CheckUserPassword answers with
    // m_bAllowUnlistedUsers.
    m_userPasswords.clear();
}

// The caller holds the lock. Returns the first exact match or -1, and the index is good only while
// that lock is held.
int32_t CAccessPermissionTables::FindUserPasswordIndex(const std::wstring& userName) const
{
    for (size_t i = 0; i < m_userPasswords.size(); ++i) {
        if (m_userPasswords[i].UserName == userName)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CAccessPermissionTables::GetDevicePasswordEntriesCount() const
{
    std::shared_lock lock(m_lock);
    return static_cast<int32_t>(m_devicePasswords.size());
}

void CAccessPermissionTables::GrowDevicePasswordTable()
{
    std::unique_lock lock(m_lock);
    // The new entry goes to the end and is filled with SetDevicePasswordEntry.
    m_devicePasswords.emplace_back();
}

bool CAccessPermissionTables::GetPasswordDeviceId(int32_t nIndex, int32_t& nDeviceID) const
{
    std::shared_lock lock(m_lock);
    if (!ValidIndex(m_devicePasswords, nIndex))
        return false;
    nDeviceID = m_devicePasswords[static_cast<size_t>(nIndex)].DeviceID;
    return true;
}

bool CAccessPermissionTables::SetDevicePasswordEntry(int32_t nIndex, int32_t nDeviceID, const std::wstring& password)
{
    std::unique_lock lock(m_lock);
    if (!ValidIndex(m_devicePasswords, nIndex))
        return false;
    SDevicePasswordEntry& entry = m_devicePasswords[static_cast<size_t>(nIndex)];
    entry.DeviceID = nDeviceID;
    // There is no plain form for devices here: a plain password that came in through XML is
    // dropped once the entry is set.
    entry.Password.clear();
    HashAccessPassword(password, entry.PasswordHash);
    return true;
}

bool CAccessPermissionTables::RemoveDevicePasswordEntry(int32_t nIndex)
{
    std::unique_lock lock(m_lock);
    return RemoveAt(m_devicePasswords, nIndex);
}

void CAccessPermissionTables::ClearDevicePasswordTable()
{
    std::unique_lock lock(m_lock);
    // Leaves m_bAllowUnlistedDevices to decide each device check.
    m_devicePasswords.clear();
}

// Needs the caller's lock; for duplicate ids the first entry counts, otherwise -1.
int32_t CAccessPermissionTables::FindDevicePasswordIndex(int32_t nDeviceID) const
{
    for (size_t i = 0; i < m_devicePasswords.size(); ++i) {
        if (m_devicePasswords[i].DeviceID == nDeviceID)
            return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t CAccessPermissionTables::GetDefaultDeviceAccessEntriesCount() const
{
    std::shared_lock lock(m_lock);
    return static_cast<int32_t>(m_defaultDeviceAccess.size());
}

void CAccessPermissionTables::GrowDefaultDeviceAccessTable()
{
    std::unique_lock lock(m_lock);
    m_defaultDeviceAccess.emplace_back();
}

bool CAccessPermissionTables::GetDefaultDeviceAccessEntry(int32_t nIndex, int32_t& nDeviceID, AccessLevel& level) const
{
    std::shared_lock lock(m_lock);
    // Both outputs stay untouched when the index is out of range.
    if (!ValidIndex(m_defaultDeviceAccess, nIndex))
        return false;
    const SDeviceAccessEntry& entry = m_defaultDeviceAccess[static_cast<size_t>(nIndex)];
    nDeviceID = entry.DeviceID;
    level = entry.DeviceAccessLevel;
    return true;
}

bool CAccessPermissionTables::SetDefaultDeviceAccessEntry(int32_t nIndex, int32_t nDeviceID, AccessLevel level)
{
    std::unique_lock lock(m_lock);
    if (!ValidIndex(m_defaultDeviceAccess, nIndex))
        return false;
    // Overwrites the entry as a whole. The braces fill the members in order, so the struct must
    // keep the device id ahead of the level.
    m_defaultDeviceAccess[static_cast<size_t>(nIndex)] = {nDeviceID, level};
    return true;
}

bool CAccessPermissionTables::RemoveDefaultDeviceAccessEntry(int32_t nIndex)
{
    std::unique_lock lock(m_lock);
    return RemoveAt(m_defaultDeviceAccess, nIndex);
}

void CAccessPermissionTables::ClearDefaultDeviceAccessTable()
{
    std::unique_lock lock(m_lock);
    // Devices then fall back to the user's entry or the general default.
    m_defaultDeviceAccess.clear();
}

// No method here edits this table by index; its entries come from XML or from a copied object.
int32_t CAccessPermissionTables::GetDefaultUserAccessEntriesCount() const
{
    std::shared_lock lock(m_lock);
    return static_cast<int32_t>(m_defaultUserAccess.size());
}

int32_t CAccessPermissionTables::GetUserDeviceAccessEntriesCount() const
{
    std::shared_lock lock(m_lock);
    return static_cast<int32_t>(m_userDeviceAccess.size());
}

void CAccessPermissionTables::GrowUserDeviceAccessTable()
{
    std::unique_lock lock(m_lock);
    // Until SetUserDeviceAccessEntry fills it, the blank entry already takes part in lookups.
    m_userDeviceAccess.emplace_back();
}

bool CAccessPermissionTables::GetUserDeviceAccessEntry(int32_t nIndex, std::wstring& userName, int32_t& nDeviceID,
                                                       AccessLevel& level) const
{
    std::shared_lock lock(m_lock);
    if (!ValidIndex(m_userDeviceAccess, nIndex))
        return false;
    const SUserDeviceAccessEntry& entry = m_userDeviceAccess[static_cast<size_t>(nIndex)];
    userName = entry.UserName;
    nDeviceID = entry.DeviceID;
    level = entry.DeviceAccessLevel;
    return true;
}

bool CAccessPermissionTables::SetUserDeviceAccessEntry(int32_t nIndex, const std::wstring& userName, int32_t nDeviceID,
                                                       AccessLevel level)
{
    std::unique_lock lock(m_lock);
    if (!ValidIndex(m_userDeviceAccess, nIndex))
        return false;
    // The pair is not checked for duplicates; a second entry for the same user and device has no
    // effect while an earlier one exists.
    m_userDeviceAccess[static_cast<size_t>(nIndex)] = {userName, nDeviceID, level};
    return true;
}

bool CAccessPermissionTables::RemoveUserDeviceAccessEntry(int32_t nIndex)
{
    std::unique_lock lock(m_lock);
    return RemoveAt(m_userDeviceAccess, nIndex);
}

void CAccessPermissionTables::ClearUserDeviceAccessTable()
{
    std::unique_lock lock(m_lock);
    m_userDeviceAccess.clear();
}

// The caller holds the lock. Both keys must match, and the integer is compared first, which spares
// a string comparison when the device differs.
int32_t CAccessPermissionTables::FindUserDeviceAccessIndex(const std::wstring& userName, int32_t nDeviceID) const
{
    for (size_t i = 0; i < m_userDeviceAccess.size(); ++i) {
        if (m_userDeviceAccess[i].DeviceID == nDeviceID && m_userDeviceAccess[i].UserName == userName)
            return static_cast<int32_t>(i);
    }
    return -1;
}

// The locked form for outside callers. The lock is released on return, so the index can be out of
// date by the time it is used; the methods taking it check just its range.
int32_t CAccessPermissionTables::FindUserPasswordEntry(const std::wstring& userName) const
{
    std::shared_lock lock(m_lock);
    return FindUserPasswordIndex(userName);
}

int32_t CAccessPermissionTables::FindDevicePasswordEntry(int32_t nDeviceID) const
{
    std::shared_lock lock(m_lock);
    return FindDevicePasswordIndex(nDeviceID);
}

int32_t CAccessPermissionTables::FindUserDeviceAccessEntry(const std::wstring& userName, int32_t nDeviceID) const
{
    std::shared_lock lock(m_lock);
    return FindUserDeviceAccessIndex(userName, nDeviceID);
}

AccessLevel CAccessPermissionTables::GetUserDefaultAccessLevel(const std::wstring& userName) const
{
    std::shared_lock lock(m_lock);
    return UserDefaultLevel(userName);
}

AccessLevel CAccessPermissionTables::GetDeviceDefaultAccessLevel(int32_t nDeviceID) const
{
    std::shared_lock lock(m_lock);
    return DeviceDefaultLevel(nDeviceID);
}

AccessLevel CAccessPermissionTables::GetUserDeviceAccessLevel(const std::wstring& userName, int32_t nDeviceID) const
{
    std::shared_lock lock(m_lock);
    return UserDeviceLevel(userName, nDeviceID);
}

// Grants or withdraws access in one step under a single exclusive lock, so no other thread sees a
// half-made change. A grant lists the target user if needed and gives at least Active on the
// source device. A withdrawal lowers the requesting user on the target device and removes the
// target user's entry for the source device. The flags returned tell which side was changed; both
// stay false when all was already in place.
CAccessPermissionTables::SMutualAccessChange CAccessPermissionTables::ChangeMutualDeviceAccess(
    const SMutualAccessRequest& request)
{
    SMutualAccessChange change;
    std::unique_lock lock(m_lock);
    if (request.bGrant) {
        // A user already listed keeps the present password, and the one in the request is ignored.
        if (FindUserPasswordIndex(request.targetUserName) < 0) {
            SUserPasswordEntry entry;
            entry.UserName = request.targetUserName;
            HashAccessPassword(request.targetUserPassword, entry.PasswordHash);
            m_userPasswords.push_back(std::move(entry));
            change.bTargetSide = true;
        }
    } else {
        const int32_t nOwn = FindUserDeviceAccessIndex(request.requestingUserName, request.iTargetDeviceID);
        // Only levels above Searchable (2) are lowered: Active (6) becomes 2, while Forbidden (1)
        // stays. If there is no entry, none is created.
        if (nOwn >= 0 && m_userDeviceAccess[static_cast<size_t>(nOwn)].DeviceAccessLevel > AccessLevelSearchable) {
            m_userDeviceAccess[static_cast<size_t>(nOwn)].DeviceAccessLevel = AccessLevelSearchable;
            change.bRequestingSide = true;
        }
    }
    const int32_t nIndex = FindUserDeviceAccessIndex(request.targetUserName, request.iSourceDeviceID);
    if (nIndex >= 0 && request.bGrant) {
        AccessLevel& level = m_userDeviceAccess[static_cast<size_t>(nIndex)].DeviceAccessLevel;
        // A grant never lowers: Passive (5) rises to Active (6), while Administrative (8) stays
        // and does not set the flag.
        if (level < AccessLevelActive) {
            level = AccessLevelActive;
            change.bTargetSide = true;
        }
    } else if (nIndex >= 0) {
        // Without the entry, the target user's level on this device comes from the device, user or
        // general default, in the order UserDeviceLevel follows.
        m_userDeviceAccess.erase(m_userDeviceAccess.begin() + nIndex);
        change.bTargetSide = true;
    } else if (request.bGrant) {
        // A withdrawal that finds no entry reaches neither branch and leaves the target side
        // unchanged.
        m_userDeviceAccess.push_back({request.targetUserName, request.iSourceDeviceID, AccessLevelActive});
        change.bTargetSide = true;
    }
    return change;
}

AccessLevel CAccessPermissionTables::GetDefaultDeviceAccessLevel() const
{
    std::shared_lock lock(m_lock);
    return m_defaultDeviceAccessLevel;
}

void CAccessPermissionTables::SetDefaultDeviceAccessLevel(AccessLevel level)
{
    std::unique_lock lock(m_lock);
    // Takes effect at once for lookups that find no entry of their own; existing entries keep
    // their levels.
    m_defaultDeviceAccessLevel = level;
}

bool CAccessPermissionTables::GetAllowUnlistedDevices() const
{
    std::shared_lock lock(m_lock);
    return m_bAllowUnlistedDevices;
}

void CAccessPermissionTables::SetAllowUnlistedDevices(bool bAllow)
{
    std::unique_lock lock(m_lock);
    // Matters just for devices without a password entry; listed ones still have to match theirs.
    m_bAllowUnlistedDevices = bAllow;
}

bool CAccessPermissionTables::GetAllowUnlistedUsers() const
{
    std::shared_lock lock(m_lock);
    return m_bAllowUnlistedUsers;
}

void CAccessPermissionTables::SetAllowUnlistedUsers(bool bAllow)
{
    std::unique_lock lock(m_lock);
    // Listed users are not affected, since their entry is checked before this setting is looked
    // at.
    m_bAllowUnlistedUsers = bAllow;
}
