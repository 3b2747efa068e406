#pragma once
// Who may log in to the relay and what each user may do with each device.
// Stored passwords never leave the record: no operation returns a hash or a
// device's plain password, and nothing here logs them. Logins read the
// tables while peers edit them: every operation takes the tables' reader-
// writer lock (shared to read, exclusive to change).
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/xml/XMLElement.h"
#include "records/console/AccessLevel.h"

// Password is plain text, PasswordHash the MD5 of its UTF-8 bytes as 32
// upper-case hex digits; one of them is empty.
struct SUserPasswordEntry {
    std::wstring UserName;
    std::wstring Password;
    std::wstring PasswordHash;
};

struct SDevicePasswordEntry {
    int32_t DeviceID = 0;
    std::wstring Password;
    std::wstring PasswordHash;
};

struct SDeviceAccessEntry {
    int32_t DeviceID = 0;
    AccessLevel DeviceAccessLevel = AccessLevelUndefined;
};

struct SUserAccessEntry {
    std::wstring UserName;
    AccessLevel DeviceAccessLevel = AccessLevelUndefined;
};

struct SUserDeviceAccessEntry {
    std::wstring UserName;
    int32_t DeviceID = 0;
    AccessLevel DeviceAccessLevel = AccessLevelUndefined;
};

// The stored form of a password: MD5 of its UTF-8 bytes, upper-case hex.
void HashAccessPassword(const std::wstring& password, std::wstring& hash);

class CAccessPermissionTables {
public:
    CAccessPermissionTables();
    CAccessPermissionTables(const CAccessPermissionTables& other);
    CAccessPermissionTables& operator=(const CAccessPermissionTables& other);
    ~CAccessPermissionTables() = default;

    // Administrative by default, unlisted users and devices admitted, no
    // table entries.
    void Reset();

    // A new cvn:AccessPermissionTables under the parent.
    bool WriteXML(CXMLElement& parent);
    // Into the record as it is (no reset first).
    bool ReadXML(CXMLElement& element);
    bool SyncXML(CXMLElement& element, bool bWrite);

    AccessLevel GetDefaultDeviceAccessLevel() const;
    void SetDefaultDeviceAccessLevel(AccessLevel level);
    bool GetAllowUnlistedDevices() const;
    void SetAllowUnlistedDevices(bool bAllow);
    bool GetAllowUnlistedUsers() const;
    void SetAllowUnlistedUsers(bool bAllow);

    // Login checks; comparisons are exact and take the same time whatever
    // the texts hold.
    bool CheckUserPassword(const std::wstring& userName, const std::wstring& password) const;
    bool CheckDevicePassword(int32_t nDeviceID, const std::wstring& password) const;

    AccessLevel GetUserDefaultAccessLevel(const std::wstring& userName) const;
    AccessLevel GetDeviceDefaultAccessLevel(int32_t nDeviceID) const;
    AccessLevel GetUserDeviceAccessLevel(const std::wstring& userName, int32_t nDeviceID) const;
    bool IsDeviceDefaultAccessSufficient(int32_t nDeviceID, AccessLevel required) const;
    bool IsUserDeviceAccessSufficient(const std::wstring& userName, int32_t nDeviceID, AccessLevel required) const;

    // For the web interface's digest login: false when the user is unknown
    // or its first entry keeps a hash.
    bool GetUserPlainPassword(const std::wstring& userName, std::wstring& password) const;
    bool HasHashedUserPassword() const;

    // Table editing: indexed operations refuse (false) an index that is
    // negative or not below the count; finds give the first match or -1.
    // Growing appends an entry with empty texts, to be set next.
    int32_t GetUserPasswordEntriesCount() const;
    void GrowUserPasswordTable();
    bool GetUserName(int32_t nIndex, std::wstring& userName) const;
    // bKeepPlain false stores only the password's hash.
    bool SetUserPasswordEntry(int32_t nIndex, const std::wstring& userName, const std::wstring& password, bool bKeepPlain);
    bool RemoveUserPasswordEntry(int32_t nIndex);
    void ClearUserPasswordTable();
    int32_t FindUserPasswordEntry(const std::wstring& userName) const;

    int32_t GetDevicePasswordEntriesCount() const;
    void GrowDevicePasswordTable();
    bool GetPasswordDeviceId(int32_t nIndex, int32_t& nDeviceID) const;
    // Device passwords are always stored as hashes.
    bool SetDevicePasswordEntry(int32_t nIndex, int32_t nDeviceID, const std::wstring& password);
    bool RemoveDevicePasswordEntry(int32_t nIndex);
    void ClearDevicePasswordTable();
    int32_t FindDevicePasswordEntry(int32_t nDeviceID) const;

    int32_t GetDefaultDeviceAccessEntriesCount() const;
    void GrowDefaultDeviceAccessTable();
    bool GetDefaultDeviceAccessEntry(int32_t nIndex, int32_t& nDeviceID, AccessLevel& level) const;
    bool SetDefaultDeviceAccessEntry(int32_t nIndex, int32_t nDeviceID, AccessLevel level);
    bool RemoveDefaultDeviceAccessEntry(int32_t nIndex);
    void ClearDefaultDeviceAccessTable();

    // The default user access table is filled only from XML.
    int32_t GetDefaultUserAccessEntriesCount() const;

    int32_t GetUserDeviceAccessEntriesCount() const;
    void GrowUserDeviceAccessTable();
    bool GetUserDeviceAccessEntry(int32_t nIndex, std::wstring& userName, int32_t& nDeviceID, AccessLevel& level) const;
    bool SetUserDeviceAccessEntry(int32_t nIndex, const std::wstring& userName, int32_t nDeviceID, AccessLevel level);
    bool RemoveUserDeviceAccessEntry(int32_t nIndex);
    void ClearUserDeviceAccessTable();
    int32_t FindUserDeviceAccessEntry(const std::wstring& userName, int32_t nDeviceID) const;

    // Two device applications reaching each other, as one exclusive edit.
    // Grant: the target user's password is added (as a hash) when missing,
    // and the target user gets Active on the source device (no device
    // secret is kept after login, so none is added for the source device). Withdraw: the requesting user drops to Searchable
    // on the target device, and the target user's entry for the source
    // device goes.
    struct SMutualAccessRequest {
        bool bGrant = false;
        std::wstring requestingUserName;
        int32_t iTargetDeviceID = 0;
        int32_t iSourceDeviceID = 0;
        std::wstring targetUserName;
        std::wstring targetUserPassword;
    };
    struct SMutualAccessChange {
        bool bRequestingSide = false;
        bool bTargetSide = false;
    };
    SMutualAccessChange ChangeMutualDeviceAccess(const SMutualAccessRequest& request);

private:
    // The same without the lock, for callers that hold it.
    void ResetUnlocked();
    bool SyncXMLUnlocked(CXMLElement& element, bool bWrite);
    void CopyFromUnlocked(const CAccessPermissionTables& other);
    int32_t FindUserPasswordIndex(const std::wstring& userName) const;
    int32_t FindDevicePasswordIndex(int32_t nDeviceID) const;
    int32_t FindUserDeviceAccessIndex(const std::wstring& userName, int32_t nDeviceID) const;
    AccessLevel UserDefaultLevel(const std::wstring& userName) const;
    AccessLevel DeviceDefaultLevel(int32_t nDeviceID) const;
    AccessLevel UserDeviceLevel(const std::wstring& userName, int32_t nDeviceID) const;

    mutable std::shared_mutex m_lock;
    AccessLevel m_defaultDeviceAccessLevel;
    bool m_bAllowUnlistedDevices;
    bool m_bAllowUnlistedUsers;
    std::vector<SUserPasswordEntry> m_userPasswords;
    std::vector<SDevicePasswordEntry> m_devicePasswords;
    std::vector<SDeviceAccessEntry> m_defaultDeviceAccess;
    std::vector<SUserAccessEntry> m_defaultUserAccess;
    std::vector<SUserDeviceAccessEntry> m_userDeviceAccess;
};
