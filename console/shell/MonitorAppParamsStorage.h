#pragma once
// The session document: every setting of the console in one XML file. It
// points at the live records of the frame, the behaviour and the relay core
// (a null pointer skips that record), so a load changes the running console
// and a save writes its current state; it owns only the recordings list.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "console/shell/FirstStartPasswords.h"

class CAccessPermissionTables;
class CMediaRecorderConfiguration;
class CMonitorConnectionParameters;
class CMonitorIdentification;
class CRecordingsList;
class CSoftwareUpdatesConfiguration;
struct SLocalMonitorSettings;
struct SLoggingParameters;

class ISaveable {
public:
    virtual bool Save() = 0;

protected:
    ~ISaveable() = default;
};

// The session file carries passwords in clear: only its owner reads it.
constexpr int kSessionFileMode = 0600;

class CMonitorAppParamsStorage final : public ISaveable {
public:
    CMonitorAppParamsStorage();
    ~CMonitorAppParamsStorage();
    CMonitorAppParamsStorage(const CMonitorAppParamsStorage&) = delete;
    CMonitorAppParamsStorage& operator=(const CMonitorAppParamsStorage&) = delete;

    // Writes the whole document to the file name, mode 0600. A failure is
    // logged at level 3 with the file and the cause (left in errno).
    bool Save() override;
    // False, with no record changed, for an unreadable or malformed file or
    // another root. The connection parameters and the identification are
    // reset first when the file has their element, so no password of an
    // earlier session carries over to another one's servers.
    bool Load();
    // 128 MiB files when a session gives no recorder settings.
    void SetRecorderDefaults();

    void SetFileName(const std::wstring& fileName) { m_fileName = fileName; }
    // Where the hashes of passwords made at the first start are kept (empty:
    // such a password holds for one run); Load completes the access tables'
    // open administrator entries from there (FirstStartPasswords.h).
    void SetFirstStartStore(const std::wstring& path) { m_firstStartStore = path; }
    // The passwords that loads made since the last call, to be shown once.
    std::vector<SFirstStartPassword> TakeMadePasswords() { return std::exchange(m_madePasswords, {}); }
    const std::wstring& GetFileName() const { return m_fileName; }

    CMonitorIdentification* m_pMonitorIdentification = nullptr;
    CMonitorConnectionParameters* m_pConnectionParameters = nullptr;
    SLocalMonitorSettings* m_pLocalMonitorSettings = nullptr;
    SLoggingParameters* m_pLoggingParameters = nullptr;
    CMediaRecorderConfiguration* m_pMediaRecorderConfiguration = nullptr;
    CSoftwareUpdatesConfiguration* m_pSoftwareUpdatesConfiguration = nullptr;
    CRecordingsList* GetRecordingsList() { return m_pRecordingsList.get(); }
    CAccessPermissionTables* m_pAccessPermissionTables = nullptr;

private:
    std::unique_ptr<CRecordingsList> m_pRecordingsList;
    std::wstring m_fileName;
    std::wstring m_firstStartStore;
    std::vector<SFirstStartPassword> m_madePasswords;
};
